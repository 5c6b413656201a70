// Who may file and follow a join request: only a device talking straight to the
// server from a private network, naming the server by a private address or a local
// host name. Forwarding proxies are refused outright, since behind one the peer address
// says nothing about where the request came from.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

#include "server/api_error.hpp"
#include "server/http.hpp"

namespace tavren {

inline constexpr std::string_view JOIN_FORWARDED_MESSAGE =
    "加入共享知识库不接受转发来源，请直接连接服务器地址";
inline constexpr std::string_view JOIN_PRIVATE_ONLY_MESSAGE =
    "加入共享知识库仅支持局域网或 Tailscale 私有地址";

// Nothing when the request may proceed, else a 403:
// - JOIN_FORWARDED_MESSAGE when a "forwarded", "x-forwarded-for" or "x-real-ip" header
//   is present (any value);
// - JOIN_PRIVATE_ONLY_MESSAGE unless both the host and the peer are acceptable. The
//   host comes from the authority of an absolute-form `target`, else from the first
//   "host" header, which must be a well-formed URI authority of visible ASCII. After
//   dropping user information and port, brackets and trailing dots, and lower-casing,
//   the host must be "localhost", a strict IPv4 or IPv6 literal in a private or
//   loopback range, or a name ending in .local, .lan, .internal, .home.arpa or the
//   tailnet suffix; names are never resolved. The peer must be private or loopback.
std::optional<ApiError> check_join_origin(const boost::asio::ip::address& peer,
                                          std::string_view target, const HttpHeaders& headers);

// The normalised host of a well-formed authority ("user@Host.:80" gives "host"), or
// nothing when `authority` is not one.
std::optional<std::string> join_origin_host(std::string_view authority);

}  // namespace tavren
