#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavren {

// Private (10/8, 172.16/12, 192.168/16), link-local (169.254/16), shared (100.64/10),
// IPv6 unique-local (fc00::/7) and link-local (fe80::/10); IPv4-mapped IPv6 judged by
// its IPv4 part. Loopback (127/8, ::1) counts only when `allow_loopback`.
bool is_private_network_ip(const boost::asio::ip::address& address, bool allow_loopback);

// A literal socket address: "a.b.c.d:port" or "[v6]:port" (optionally "[v6%scope]:port"
// with a numeric scope). Host names, missing ports and extra text are refused.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace tavren
