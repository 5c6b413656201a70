// The origin rule of the join routes as a table: forwarding headers, the authority the
// host is taken from, the host forms accepted, and the peer address.
#include "server/join_origin.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavren {
namespace {

enum class Verdict { Pass, Forwarded, PrivateOnly };

struct OriginCase {
  std::string peer;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  Verdict verdict;
};

constexpr const char* kLan = "192.168.1.20";
constexpr const char* kJoin = "/api/v2/join-requests";

OriginCase host_case(std::string host, Verdict verdict, std::string peer = kLan) {
  return {std::move(peer), kJoin, {{"host", std::move(host)}}, verdict};
}

std::string describe(const OriginCase& c) {
  std::string text = "peer " + c.peer + " target " + c.target;
  for (const auto& [name, value] : c.headers) text += " [" + name + ": " + value + "]";
  return text;
}

void expect_verdict(const OriginCase& c) {
  HttpHeaders headers;
  for (const auto& [name, value] : c.headers) headers.add(name, value);
  const auto refused = check_join_origin(boost::asio::ip::make_address(c.peer), c.target, headers);
  switch (c.verdict) {
    case Verdict::Pass:
      EXPECT_FALSE(refused.has_value()) << describe(c) << ": " << refused->message;
      break;
    case Verdict::Forwarded:
      ASSERT_TRUE(refused.has_value()) << describe(c);
      EXPECT_EQ(*refused, ApiError(403, "加入共享知识库不接受转发来源，请直接连接服务器地址"))
          << describe(c);
      break;
    case Verdict::PrivateOnly:
      ASSERT_TRUE(refused.has_value()) << describe(c);
      EXPECT_EQ(*refused, ApiError(403, "加入共享知识库仅支持局域网或 Tailscale 私有地址"))
          << describe(c);
      break;
  }
}

TEST(JoinOrigin, HostForms) {
  const std::vector<OriginCase> cases = {
      host_case("localhost", Verdict::Pass),
      host_case("LOCALHOST.", Verdict::Pass),
      host_case("localhost...", Verdict::Pass),
      host_case("localhost:3210", Verdict::Pass),
      host_case("[::1]:3210", Verdict::Pass),
      host_case("[::1]", Verdict::Pass),
      host_case("127.0.0.1:3210", Verdict::Pass),
      host_case("192.168.1.10:3210", Verdict::Pass),
      host_case("10.0.0.5", Verdict::Pass),
      host_case("172.16.0.1", Verdict::Pass),
      host_case("172.31.255.255", Verdict::Pass),
      host_case("100.64.0.1", Verdict::Pass),
      host_case("169.254.10.10", Verdict::Pass),
      host_case("[fd00::1]:3210", Verdict::Pass),
      host_case("[fe80::1]", Verdict::Pass),
      host_case("[FD7A:115C:A1E0::1]", Verdict::Pass),
      host_case("[::ffff:192.168.1.1]", Verdict::Pass),
      host_case("kb.lan", Verdict::Pass),
      host_case("KB.LAN:3210", Verdict::Pass),
      host_case("nas.home.arpa.", Verdict::Pass),
      host_case("printer.local", Verdict::Pass),
      host_case("box.internal", Verdict::Pass),
      host_case("laptop.tail1234.ts.net", Verdict::Pass),
      host_case("user:secret@kb.lan:3210", Verdict::Pass),
      host_case("a@b.example.com@kb.lan", Verdict::PrivateOnly),  // "@" is not userinfo
      host_case("example.com", Verdict::PrivateOnly),
      host_case("kb.lan.example.com", Verdict::PrivateOnly),
      host_case("localhost.example.com", Verdict::PrivateOnly),
      host_case("nas.localdomain", Verdict::PrivateOnly),
      host_case("lan", Verdict::PrivateOnly),
      host_case("ts.net", Verdict::PrivateOnly),
      host_case("8.8.8.8", Verdict::PrivateOnly),
      host_case("8.8.8.8:3210", Verdict::PrivateOnly),
      host_case("172.32.0.1", Verdict::PrivateOnly),
      host_case("0.0.0.0", Verdict::PrivateOnly),
      host_case("[2001:db8::1]:3210", Verdict::PrivateOnly),
      host_case("[::ffff:8.8.8.8]", Verdict::PrivateOnly),
      host_case("[::]", Verdict::PrivateOnly),
      // Only strict literals are addresses; these read as names without a local suffix.
      host_case("192.168.01.10", Verdict::PrivateOnly),
      host_case("0x7f.0.0.1", Verdict::PrivateOnly),
      host_case("127.1", Verdict::PrivateOnly),
      host_case("[fe80::1%25eth0]", Verdict::PrivateOnly),
      // Not a URI authority.
      host_case("", Verdict::PrivateOnly),
      host_case("kb.lan/x", Verdict::PrivateOnly),
      host_case("kb.lan?x", Verdict::PrivateOnly),
      host_case("kb.lan#x", Verdict::PrivateOnly),
      host_case("kb .lan", Verdict::PrivateOnly),
      host_case("kb.lan\t", Verdict::PrivateOnly),
      host_case("kb.lan:80:80", Verdict::PrivateOnly),
      host_case("kb.lan:port", Verdict::PrivateOnly),
      host_case("[::1", Verdict::PrivateOnly),
      host_case("::1", Verdict::PrivateOnly),
      host_case("k\xc3\xa9.lan", Verdict::PrivateOnly),
      host_case("kb.lan%", Verdict::PrivateOnly),
  };
  for (const OriginCase& c : cases) expect_verdict(c);
}

TEST(JoinOrigin, ForwardingHeadersAndAuthoritySource) {
  const std::vector<OriginCase> cases = {
      {kLan,
       kJoin,
       {{"host", "localhost"}, {"x-forwarded-for", "192.168.1.30"}},
       Verdict::Forwarded},
      {kLan, kJoin, {{"host", "kb.lan"}, {"Forwarded", ""}}, Verdict::Forwarded},
      {kLan, kJoin, {{"host", "kb.lan"}, {"X-Real-IP", "10.0.0.1"}}, Verdict::Forwarded},
      // Refused as forwarded before host and peer are looked at.
      {"8.8.8.8", kJoin, {{"host", "example.com"}, {"x-real-ip", "8.8.8.8"}}, Verdict::Forwarded},
      {kLan, kJoin, {{"x-forwarded-host", "kb.lan"}, {"host", "kb.lan"}}, Verdict::Pass},
      // No host at all.
      {kLan, kJoin, {}, Verdict::PrivateOnly},
      // The first host header decides.
      {kLan, kJoin, {{"host", "example.com"}, {"host", "localhost"}}, Verdict::PrivateOnly},
      {kLan, kJoin, {{"host", "localhost"}, {"host", "example.com"}}, Verdict::Pass},
      // An absolute-form target carries the authority; the host header is then unused.
      {kLan, "https://kb.lan:3210/api/v2/join-requests", {{"host", "example.com"}}, Verdict::Pass},
      {kLan, "https://kb.lan", {}, Verdict::Pass},
      {kLan,
       "https://example.com/api/v2/join-requests",
       {{"host", "localhost"}},
       Verdict::PrivateOnly},
      {kLan, "https://user@[::1]:1/x?y", {{"host", "example.com"}}, Verdict::Pass},
  };
  for (const OriginCase& c : cases) expect_verdict(c);
}

TEST(JoinOrigin, PeerAddresses) {
  const std::vector<OriginCase> cases = {
      host_case("localhost", Verdict::Pass, "127.0.0.1"),
      host_case("localhost", Verdict::Pass, "::1"),
      host_case("kb.lan", Verdict::Pass, "10.1.2.3"),
      host_case("kb.lan", Verdict::Pass, "100.101.102.103"),
      host_case("kb.lan", Verdict::Pass, "fd7a:115c:a1e0::5"),
      host_case("kb.lan", Verdict::Pass, "fe80::2"),
      host_case("kb.lan", Verdict::Pass, "::ffff:192.168.1.9"),
      host_case("localhost", Verdict::PrivateOnly, "8.8.8.8"),
      host_case("192.168.1.10", Verdict::PrivateOnly, "8.8.8.8"),
      host_case("kb.lan", Verdict::PrivateOnly, "2001:4860:4860::8888"),
      host_case("kb.lan", Verdict::PrivateOnly, "::ffff:8.8.4.4"),
      host_case("kb.lan", Verdict::PrivateOnly, "0.0.0.0"),
  };
  for (const OriginCase& c : cases) expect_verdict(c);
}

TEST(JoinOrigin, NormalisedHost) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"User:pw@NAS.Home.Arpa.:443", "nas.home.arpa"},
      {"[FE80::1]:80", "fe80::1"},
      {"kb.lan", "kb.lan"},
      {":3210", ""},
      {"kb.lan/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [authority, host] : cases) {
    EXPECT_EQ(join_origin_host(authority), host) << authority;
  }
}

}  // namespace
}  // namespace tavren
