// Server addresses typed by a person or sent by a client, reduced to a canonical base
// URL (scheme, host, non-default port). Parsing follows the WHATWG URL Standard for
// absolute URLs, so an address means here what it means to a browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace tavren {

// An absolute http or https URL as the URL Standard's parser leaves it: every
// component percent-encoded, the scheme lower-cased, the host in canonical form.
struct ServerUrl {
  std::string scheme;                   // "http" or "https"
  std::string username;                 // empty when there is none
  std::optional<std::string> password;  // set whenever the user info held a ":"
  std::string host;                     // ASCII domain, dotted IPv4 or "[ipv6]"
  std::optional<std::uint16_t> port;    // absent when not given or the scheme's default
  std::vector<std::string> path;        // segments, each written after a "/"
  std::optional<std::string> query;     // without its "?"
  std::optional<std::string> fragment;  // without its "#"

  // The Standard's serialisation (a browser's `href`).
  std::string href() const;
};

// Trims Unicode white space and parses the rest as an absolute URL. Fails with
// "服务地址无效" when it is no URL, "服务地址必须是 http:// 或 https:// 地址" for any
// other scheme, and "服务地址不能包含用户名或密码" for a user name or any password.
Result<ServerUrl> parse_server_url(std::string_view text);

// parse_server_url, then plain http only towards a loopback host ("共享知识库连接必须
// 使用 HTTPS；仅本机回环地址允许 HTTP"); the result is server_base_url of the URL.
Result<std::string> normalize_server_url(std::string_view text);

// The URL without path, query and fragment and without a trailing "/": scheme, "://",
// host and, when it is not the scheme's default, ":" and the port.
std::string server_base_url(const ServerUrl& url);

// True for "localhost", 127.0.0.0/8 and ::1, after dropping trailing "." and the
// brackets of an IPv6 literal, without regard to ASCII case. An IPv4-mapped loopback
// address is not loopback.
bool is_loopback_host(std::string_view host);

}  // namespace tavren
