#include "lib/net.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavren {
namespace {

namespace ip = boost::asio::ip;

TEST(PrivateNetworkIp, Table) {
  enum Expect { kFalse, kTrue, kLoopback };
  struct Case {
    const char* address;
    Expect expect;
  };
  const Case cases[] = {
      {"10.0.0.0", kTrue},
      {"10.255.255.255", kTrue},
      {"9.255.255.255", kFalse},
      {"11.0.0.0", kFalse},
      {"172.15.255.255", kFalse},
      {"172.16.0.0", kTrue},
      {"172.31.255.255", kTrue},
      {"172.32.0.0", kFalse},
      {"192.168.0.0", kTrue},
      {"192.169.0.0", kFalse},
      {"169.254.1.1", kTrue},
      {"169.253.255.255", kFalse},
      {"100.63.255.255", kFalse},
      {"100.64.0.0", kTrue},
      {"100.127.255.255", kTrue},
      {"100.128.0.0", kFalse},
      {"127.0.0.1", kLoopback},
      {"127.255.255.255", kLoopback},
      {"0.0.0.0", kFalse},
      {"8.8.8.8", kFalse},
      {"224.0.0.1", kFalse},
      {"255.255.255.255", kFalse},
      {"::ffff:192.168.1.2", kTrue},
      {"::ffff:100.64.0.1", kTrue},
      {"::ffff:8.8.8.8", kFalse},
      {"::ffff:127.0.0.1", kLoopback},
      {"::192.168.1.2", kFalse},  // IPv4-compatible, not mapped
      {"::127.0.0.1", kFalse},
      {"::", kFalse},
      {"::1", kLoopback},
      {"fc00::1", kTrue},
      {"fd12::1", kTrue},
      {"fbff::1", kFalse},
      {"fe00::1", kFalse},
      {"fe80::1", kTrue},
      {"febf::1", kTrue},
      {"fec0::1", kFalse},
      {"ff02::1", kFalse},
      {"2001:db8::1", kFalse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const ip::address address = ip::make_address(c.address);
    for (bool loopback : {false, true}) {
      bool expected = c.expect == kLoopback ? loopback : c.expect == kTrue;
      EXPECT_EQ(is_private_network_ip(address, loopback), expected) << "loopback=" << loopback;
    }
  }
}

TEST(ParseSocketAddress, AcceptsLiteralAddresses) {
  struct Case {
    const char* text;
    const char* address;
    unsigned short port;
    unsigned long scope;
  };
  const Case cases[] = {
      {"0.0.0.0:3210", "0.0.0.0", 3210, 0},
      {"127.0.0.1:0", "127.0.0.1", 0, 0},
      {"255.255.255.255:65535", "255.255.255.255", 65535, 0},
      {"10.0.0.1:00080", "10.0.0.1", 80, 0},
      {"[::1]:8080", "::1", 8080, 0},
      {"[::]:80", "::", 80, 0},
      {"[fe80::1%2]:443", "fe80::1", 443, 2},
      {"[fe80::1%4294967295]:1", "fe80::1", 1, 4294967295ul},
      {"[::ffff:1.2.3.4]:1", "::ffff:1.2.3.4", 1, 0},
      {"[ABCD:0:00:000:0000:ef::1]:1", "abcd::ef:0:1", 1, 0},
      {"[1:2:3:4:5:6:7:8]:1", "1:2:3:4:5:6:7:8", 1, 0},
      {"[1:2:3:4:5:6:1.2.3.4]:1", "1:2:3:4:5:6:102:304", 1, 0},
      {"[1:2:3:4:5:6:7::]:1", "1:2:3:4:5:6:7:0", 1, 0},
      {"[::2:3:4:5:6:7:8]:1", "0:2:3:4:5:6:7:8", 1, 0},
      {"[1::1.2.3.4]:1", "1::102:304", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto endpoint = parse_socket_address(c.text);
    ASSERT_TRUE(endpoint.has_value());
    ip::address expected = ip::make_address(c.address);
    ip::address actual = endpoint->address();
    if (actual.is_v6()) {
      EXPECT_EQ(actual.to_v6().scope_id(), c.scope);
      ip::address_v6 unscoped = actual.to_v6();
      unscoped.scope_id(0);
      actual = unscoped;
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(endpoint->port(), c.port);
  }
}

TEST(ParseSocketAddress, RefusesEverythingElse) {
  const char* cases[] = {
      "",
      "localhost:3210",
      "example.com:80",
      "1.2.3.4",
      "1.2.3.4:",
      " 1.2.3.4:80",
      "1.2.3.4:80 ",
      "1.2.3.4 :80",
      "1.2.3.4:80/",
      "01.2.3.4:80",
      "1.2.3.04:80",
      "256.1.1.1:80",
      "1.2.3:80",
      "1.2.3.4.5:80",
      "1.2.3.4:65536",
      "1.2.3.4:99999999999999999999",
      "1.2.3.4:+80",
      "1.2.3.4:-1",
      "1.2.3.4%1:80",
      "::1:80",
      "[::1]",
      "[::1]:",
      "[::1]80",
      "[::1%]:80",
      "[::1%eth0]:80",
      "[fe80::1%4294967296]:80",
      "[1.2.3.4]:80",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[1:2:3:4:5:6:7]:1",
      "[1::2::3]:1",
      "[1.2.3.4::]:1",
      "[12345::]:1",
      "[1:2:3:4:5:6:7::8]:1",
      "[::1:2:3:4:5:6:7:8]:1",
      "[1:2:3:4:5:6:7:1.2.3.4]:1",
      "[:::]:1",
      "[::g]:1",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_socket_address(text).has_value());
  }
}

}  // namespace
}  // namespace tavren
