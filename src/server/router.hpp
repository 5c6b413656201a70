// The HTTP interface of the server: one table of routes under /api/v1 and /api/v2, and
// the layers every request passes, outermost first: the failure catcher (500 "Service
// panicked"), the expected-server-id check, the body limit, then route matching (empty
// 404 for an unknown path, 405 with "allow" for a known path's other methods, HEAD on
// GET routes) and the handler.
//
// A handler is a coroutine over one RouteContext. It reads its inputs in the fixed
// order through the extractors of server/extract.hpp (path id, query, body), whose
// rejections are the framework-style plain-text answers, then applies its access rule
// (server/auth.hpp), calls the service and writes its answer (server/api_records.hpp):
//
//   boost::asio::awaitable<HttpResponse> handle_x(RouteContext& ctx) {
//     TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
//     auto reading = read_json_body<CreateCollectionRequest>(ctx);
//     TAVREN_CO_TRY_ASSIGN(auto body, co_await std::move(reading));
//     TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, true));
//     ...
//     co_return json_response(200, record);
//   }
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "lib/async.hpp"
#include "lib/runtime.hpp"
#include "server/api_error.hpp"
#include "server/http.hpp"
#include "service/service.hpp"

namespace tavren {

// Request body limits: every request, except the two upload requests.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 16384;
inline constexpr std::size_t UPLOAD_BODY_LIMIT = 68157440;

inline constexpr std::string_view EXPECTED_SERVER_ID_HEADER = "x-tavren-expected-server-id";

// One routed request as its handler sees it.
struct RouteContext {
  // The request's own counted reference, released when the answer is built.
  std::shared_ptr<KnowledgeService> service;
  Runtime& runtime;
  HttpRequest& request;
  // The "{id}" segment as received (not percent-decoded); empty for routes without one.
  std::string_view path_id;
  // What the body readers may read.
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  // Downloads streamed at once across the router; excess ones wait their turn.
  std::shared_ptr<AsyncSemaphore> downloads{};
};

// Downloads the router streams at once: each holds its file open and a few pieces of
// it in memory.
inline constexpr std::size_t DOWNLOADS_AT_ONCE = 256;

using RouteHandler = boost::asio::awaitable<HttpResponse> (*)(RouteContext&);

struct Route {
  std::string_view method;
  std::string_view path;  // exact, with "{id}" standing for one non-empty segment
  RouteHandler handler;
  // A limit of the route's own, replacing the one the body-limit layer chose.
  std::optional<std::size_t> body_limit = std::nullopt;
};

// Every route, in registration order.
std::span<const Route> api_routes();

// The router over the shared service; its blocking jobs run on `runtime`, which must
// outlive it.
HttpHandler build_router(std::shared_ptr<KnowledgeService> service, Runtime& runtime);

// The body limit of a request: UPLOAD_BODY_LIMIT for POST /api/v1/collections/{n}/documents
// and PUT /api/v1/documents/{n} with n an integer as received, DEFAULT_BODY_LIMIT
// otherwise. `path` excludes the query.
std::size_t request_body_limit(std::string_view method, std::string_view path);

// The value of an optional "+" or "-" followed by one or more ASCII digits, within the
// signed 64-bit range; nothing for any other text.
std::optional<std::int64_t> parse_integer_text(std::string_view text);

// The expected-server-id check: nothing when the header is absent or names
// `server_id` exactly; 400 "共享知识库服务身份无效" for a value with bytes other than
// visible ASCII and tab; 409 "共享知识库服务身份与连接记录不一致" otherwise.
std::optional<ApiError> check_expected_server_id(const HttpHeaders& headers,
                                                 std::string_view server_id);

}  // namespace tavren
