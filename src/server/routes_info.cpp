#include "server/api_records.hpp"
#include "server/auth.hpp"
#include "server/handlers.hpp"

namespace tavren {

boost::asio::awaitable<HttpResponse> handle_get_info(RouteContext& ctx) {
  auto info = ctx.service->server_info();
  if (!info) co_return ApiError(500, info.error().message);
  co_return json_response(200, *info);
}

boost::asio::awaitable<HttpResponse> handle_get_access(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const Device caller, authenticate(*ctx.service, ctx.request.headers));
  co_return json_response(200, caller);
}

}  // namespace tavren
