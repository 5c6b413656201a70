#include <string>
#include <utility>

#include "server/api_records.hpp"
#include "server/auth.hpp"
#include "server/extract.hpp"
#include "server/handlers.hpp"

namespace tavren {
namespace {

namespace asio = boost::asio;

// A list answer, or 500 with the service's text.
template <class T>
HttpResponse list_response(Result<std::vector<T>> listed) {
  if (!listed) return ApiError(500, std::move(listed).error().message);
  return json_response(200, *listed);
}

// A single record with 200, or the route's status with the service's text.
template <class T>
HttpResponse record_response(Result<T> done, unsigned refusal_status) {
  if (!done) return ApiError(refusal_status, std::move(done).error().message);
  return json_response(200, *done);
}

HttpResponse purge_response(Result<void> done) {
  if (!done) return ApiError(400, std::move(done).error().message);
  return empty_response(204);
}

}  // namespace

asio::awaitable<HttpResponse> handle_list_shares(RouteContext& ctx) {
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return list_response(ctx.service->list_shares());
}

asio::awaitable<HttpResponse> handle_create_share(RouteContext& ctx) {
  auto reading = read_json_body<ShareCreateRequest>(ctx);
  TAVREN_CO_TRY_ASSIGN(const ShareCreateRequest body, co_await std::move(reading));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return record_response(
      ctx.service->create_share(body.endpoints, body.auto_approve_read, body.expires_in_hours),
      400);
}

asio::awaitable<HttpResponse> handle_stop_share(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::string id, path_text(ctx));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return record_response(ctx.service->stop_share(id), 404);
}

asio::awaitable<HttpResponse> handle_list_join_requests(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const PageQuery query, read_query<PageQuery>(ctx));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return list_response(ctx.service->list_join_requests(query.limit, query.offset));
}

asio::awaitable<HttpResponse> handle_approve_join_request(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::string id, path_text(ctx));
  auto reading = read_json_body<ResolveJoinRequest>(ctx);
  TAVREN_CO_TRY_ASSIGN(const ResolveJoinRequest body, co_await std::move(reading));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  // The service refuses the owner scope itself.
  co_return record_response(ctx.service->approve_join_request(id, body.scope), 409);
}

asio::awaitable<HttpResponse> handle_reject_join_request(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::string id, path_text(ctx));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return record_response(ctx.service->reject_join_request(id), 409);
}

asio::awaitable<HttpResponse> handle_list_devices(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const PageQuery query, read_query<PageQuery>(ctx));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return list_response(ctx.service->list_devices(query.limit, query.offset));
}

asio::awaitable<HttpResponse> handle_update_device(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::string id, path_text(ctx));
  auto reading = read_json_body<UpdateDeviceRequest>(ctx);
  TAVREN_CO_TRY_ASSIGN(const UpdateDeviceRequest body, co_await std::move(reading));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  // Owner devices are made on the host only, never through the API.
  if (body.scope == DeviceScope::Owner) co_return ApiError(403, "所有者只能由主机本机 TAVREN 提升");
  auto updated = ctx.service->store.update_device(id, body.name, body.scope, body.revoked);
  if (!updated) co_return device_error_response(updated.error());
  co_return json_response(200, *updated);
}

asio::awaitable<HttpResponse> handle_remove_device(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::string id, path_text(ctx));
  TAVREN_CO_TRY_ASSIGN(const Device caller, require_owner(*ctx.service, ctx.request.headers));
  if (id == caller.id) co_return ApiError(403, "不能移除当前所有者设备");
  auto removed = ctx.service->store.remove_device(id);
  if (!removed) co_return device_error_response(removed.error());
  co_return empty_response(204);
}

asio::awaitable<HttpResponse> handle_list_trash_collections(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const PageQuery query, read_query<PageQuery>(ctx));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return list_response(ctx.service->list_trashed_collections(query.limit, query.offset));
}

asio::awaitable<HttpResponse> handle_purge_trash_collection(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return purge_response(ctx.service->purge_trashed_collection(id));
}

asio::awaitable<HttpResponse> handle_list_trash_documents(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const PageQuery query, read_query<PageQuery>(ctx));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return list_response(ctx.service->list_trashed_documents(query.limit, query.offset));
}

asio::awaitable<HttpResponse> handle_purge_trash_document(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return purge_response(ctx.service->purge_trashed_document(id));
}

asio::awaitable<HttpResponse> handle_get_model_status(RouteContext& ctx) {
  TAVREN_CO_TRY(require_owner(*ctx.service, ctx.request.headers));
  co_return json_response(200, ctx.service->model_status());
}

asio::awaitable<HttpResponse> handle_start_model_download(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const Device caller, require_owner(*ctx.service, ctx.request.headers));
  TAVREN_CO_TRY(require_host_owner_device(*ctx.service, caller));
  auto begun = ctx.service->begin_model_download();
  if (!begun) co_return ApiError(409, std::move(begun).error().message);
  // The task holds its own service reference and clears the flag when it ends; nobody
  // waits for it.
  ctx.runtime.spawn(model_download_task(ctx.service, ctx.runtime));
  co_return json_response(202, ctx.service->model_status());
}

}  // namespace tavren
