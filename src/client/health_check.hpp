// The health check: asks a server on this machine for its information and succeeds when
// a well-formed answer arrives. The server's certificate comes from its own authority,
// so it is not verified; in exchange only loopback hosts are ever contacted.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "service/service.hpp"

namespace tavren {

// The most answer body the check reads, whatever the status.
inline constexpr std::size_t HEALTH_RESPONSE_LIMIT = 65536;

struct HealthCheckTimeouts {
  std::chrono::milliseconds connect{3000};
  // From sending the request until the whole answer has been read.
  std::chrono::milliseconds request{8000};
};

// GETs "{base}/api/v1/info" of the normalised `address` (normalize_server_url), only
// when its host is "localhost" exactly, 127.0.0.0/8 or ::1 ("不受信任的健康检查仅限本机
// 回环地址" otherwise, before any connection). No certificate check, no redirect, no
// proxy, no token. Fails with the client library's text on a transport failure,
// "知识库服务器响应超过 64 KiB 上限" for a longer body, server_error_message for a
// status outside 2xx, and decode_server_info's text for a malformed 2xx body. Blocking.
Result<void> run_health_check(std::string_view address, const HealthCheckTimeouts& timeouts = {});

// The server's ApiMessage text when `body` is one; otherwise "知识库服务器返回 HTTP
// {status}: {text}" with the body as UTF-8 (invalid sequences replaced) trimmed, or
// "知识库服务器返回 HTTP {status}" when that is empty.
std::string server_error_message(unsigned status, std::string_view body);

// The whole body as one ServerInfo object: `serverId`, `name`, `version` (strings) and
// `ready` (boolean) required; `identity`, `tlsCa`, `model` (strings), `protocolVersion`
// (u32), `initialized`, `modelPresent` (booleans) optional. Null is never accepted, a
// member given twice is refused, other keys are skipped. The error names the fault and
// its position.
Result<ServerInfo, std::string> decode_server_info(std::string_view body);

}  // namespace tavren
