#include "service/share_link.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>

#include "client/server_address.hpp"
#include "lib/net.hpp"

namespace tavren {

namespace {

constexpr const char* kHttpsRequired = "分享地址必须使用 HTTPS";
constexpr const char* kPrivateRequired = "分享地址必须是局域网或 Tailnet 中可达的私网地址";

// Domain suffixes that only resolve inside a home network or a tailnet.
constexpr std::array<std::string_view, 5> kLocalSuffixes = {".local", ".lan", ".internal",
                                                            ".home.arpa", TAILNET_DNS_SUFFIX};

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '*' || c == '-' || c == '.' || c == '_';
}

void append_pair(std::string& out, std::string_view name, std::string_view value) {
  if (out.back() != '?') out += '&';
  out += form_urlencode(name);
  out += '=';
  out += form_urlencode(value);
}

// True for a host (as the URL parser serialises it) that a share may name.
bool is_shareable_host(std::string_view host) {
  if (host.empty()) return false;
  boost::system::error_code error;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    const auto address =
        boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
    return !error && is_private_network_ip(boost::asio::ip::address(address), false);
  }
  // The parser leaves IPv4 hosts in dotted-decimal form; anything else is a domain.
  const auto address = boost::asio::ip::make_address_v4(std::string(host), error);
  if (!error) return is_private_network_ip(boost::asio::ip::address(address), false);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::any_of(kLocalSuffixes.begin(), kLocalSuffixes.end(),
                     [&](std::string_view suffix) { return host.ends_with(suffix); });
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string build_share_link(std::string_view server_id, std::string_view identity,
                             std::string_view ca_b64, std::string_view secret,
                             std::span<const std::string> endpoints) {
  std::string link(SHARE_LINK_BASE);
  link += '?';
  append_pair(link, "server", server_id);
  append_pair(link, "identity", identity);
  append_pair(link, "ca", ca_b64);
  append_pair(link, "share", secret);
  for (const std::string& endpoint : endpoints) append_pair(link, "endpoint", endpoint);
  return link;
}

Result<std::string> accept_share_endpoint(std::string_view text) {
  TAVREN_TRY_ASSIGN(std::string normalized, normalize_server_url(text));
  if (!normalized.starts_with("https://")) return fail(kHttpsRequired);
  auto url = parse_server_url(normalized);
  if (!url || !is_shareable_host(url->host)) return fail(kPrivateRequired);
  return normalized;
}

std::int64_t share_expires_at(std::int64_t now, std::optional<std::uint64_t> hours) {
  // Clamped before multiplying, so no requested value can overflow.
  const std::uint64_t lifetime_hours =
      !hours ? SHARE_DEFAULT_HOURS : *hours == 0 ? 1 : std::min(*hours, SHARE_MAX_HOURS);
  return now + static_cast<std::int64_t>(lifetime_hours * 3600);
}

}  // namespace tavren
