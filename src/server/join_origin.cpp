#include "server/join_origin.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "lib/net.hpp"
#include "service/share_link.hpp"
#include "lib/text.hpp"

namespace tavren {
namespace {

namespace ip = boost::asio::ip;

constexpr std::array<std::string_view, 3> kForwardingHeaders = {"forwarded", "x-forwarded-for",
                                                                "x-real-ip"};

// Names that only resolve inside a home network or a tailnet.
constexpr std::array<std::string_view, 5> kLocalSuffixes = {".local", ".lan", ".internal",
                                                            ".home.arpa", TAILNET_DNS_SUFFIX};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Unreserved characters, sub-delimiters, percent escapes and the bytes of `extra`.
bool is_plain_run(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_unreserved(c) || is_sub_delim(c) || extra.find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// authority = [ userinfo "@" ] host [ ":" port ], host a bracketed literal or a
// registered name, port digits only.
bool is_authority(std::string_view text) {
  if (text.empty()) return false;
  const auto at = text.rfind('@');
  if (at != std::string_view::npos) {
    if (!is_plain_run(text.substr(0, at), ":")) return false;
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (!is_plain_run(text.substr(1, close - 1), ":")) return false;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const auto colon = text.find(':');
    if (!is_plain_run(text.substr(0, colon), "")) return false;
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), is_digit);
}

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

// The authority of an absolute-form request target ("https://host:1/p"), if it is one.
std::optional<std::string_view> target_authority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 || !is_alpha(target.front())) {
    return std::nullopt;
  }
  for (char c : target.substr(0, scheme_end)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<ip::address> strict_ip_literal(const std::string& host) {
  boost::system::error_code error;
  const ip::address_v4 v4 = ip::make_address_v4(host, error);
  if (!error) return ip::address(v4);
  // A zone index names an interface of the client, not of this server.
  if (host.find('%') != std::string::npos) return std::nullopt;
  const ip::address_v6 v6 = ip::make_address_v6(host, error);
  if (!error) return ip::address(v6);
  return std::nullopt;
}

bool is_acceptable_host(const std::string& host) {
  if (host == "localhost") return true;
  if (const auto literal = strict_ip_literal(host)) return is_private_network_ip(*literal, true);
  return std::any_of(kLocalSuffixes.begin(), kLocalSuffixes.end(), [&](std::string_view suffix) {
    return std::string_view(host).ends_with(suffix);
  });
}

ApiError private_only() { return ApiError(403, std::string(JOIN_PRIVATE_ONLY_MESSAGE)); }

}  // namespace

std::optional<std::string> join_origin_host(std::string_view authority) {
  if (!is_authority(authority)) return std::nullopt;
  std::string_view host = authority;
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii_lowercase(host);
}

std::optional<ApiError> check_join_origin(const ip::address& peer, std::string_view target,
                                          const HttpHeaders& headers) {
  for (std::string_view name : kForwardingHeaders) {
    if (headers.contains(name)) return ApiError(403, std::string(JOIN_FORWARDED_MESSAGE));
  }
  std::optional<std::string_view> authority = target_authority(target);
  if (!authority) {
    authority = headers.get("host");
    if (!authority || !is_header_text(*authority)) return private_only();
  }
  const std::optional<std::string> host = join_origin_host(*authority);
  if (!host || !is_acceptable_host(*host)) return private_only();
  if (!is_private_network_ip(peer, true)) return private_only();
  return std::nullopt;
}

}  // namespace tavren
