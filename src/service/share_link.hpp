// Share links: the custom-scheme URI an owner hands to a joining device, and the rules
// for the server addresses it may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace tavren {

inline constexpr const char* SHARE_LINK_BASE = "tavren-knowledge://share";
// The DNS suffix of Tailscale tailnets.
inline constexpr const char* TAILNET_DNS_SUFFIX = ".ts.net";
inline constexpr std::size_t SHARE_ENDPOINTS_MAX = 8;
// Share lifetimes in hours: when none is given, and the most allowed.
inline constexpr std::uint64_t SHARE_DEFAULT_HOURS = 24;
inline constexpr std::uint64_t SHARE_MAX_HOURS = 168;

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte "%XX" with upper-case digits.
std::string form_urlencode(std::string_view text);

// SHARE_LINK_BASE, "?", then server, identity, ca, share and one endpoint pair per
// endpoint, in that order, each name=value form-encoded and joined by "&".
std::string build_share_link(std::string_view server_id, std::string_view identity,
                             std::string_view ca_b64, std::string_view secret,
                             std::span<const std::string> endpoints);

// The normalised base URL of an endpoint a share may name: HTTPS to a private-network
// address (loopback excluded) or to a local or tailnet domain name. Else a message.
Result<std::string> accept_share_endpoint(std::string_view text);

// When a share created at `now` expires: absent hours give SHARE_DEFAULT_HOURS, 0 gives
// one hour, anything else at most SHARE_MAX_HOURS.
std::int64_t share_expires_at(std::int64_t now, std::optional<std::uint64_t> hours);

}  // namespace tavren
