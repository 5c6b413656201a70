#include <utility>

#include "server/api_records.hpp"
#include "server/auth.hpp"
#include "server/extract.hpp"
#include "server/handlers.hpp"

namespace tavren {
namespace {

// The answer of the routes that answer nothing on success.
HttpResponse no_content(Result<void> done) {
  if (!done) return ApiError(400, std::move(done).error().message);
  return empty_response(204);
}

}  // namespace

boost::asio::awaitable<HttpResponse> handle_list_collections(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const IncludeDeletedQuery query, read_query<IncludeDeletedQuery>(ctx));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, query.include_deleted));
  auto listed = ctx.service->list_collections(query.include_deleted);
  if (!listed) co_return ApiError(500, std::move(listed).error().message);
  co_return json_response(200, *listed);
}

boost::asio::awaitable<HttpResponse> handle_create_collection(RouteContext& ctx) {
  auto reading = read_json_body<CreateCollectionRequest>(ctx);
  TAVREN_CO_TRY_ASSIGN(const CreateCollectionRequest body, co_await std::move(reading));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, true));
  auto created = ctx.service->create_collection(body.name, body.description);
  if (!created) co_return ApiError(400, std::move(created).error().message);
  co_return json_response(200, *created);
}

boost::asio::awaitable<HttpResponse> handle_update_collection(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  auto reading = read_json_body<CreateCollectionRequest>(ctx);
  TAVREN_CO_TRY_ASSIGN(const CreateCollectionRequest body, co_await std::move(reading));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, true));
  auto updated = ctx.service->update_collection(id, body.name, body.description);
  if (!updated) co_return ApiError(400, std::move(updated).error().message);
  co_return json_response(200, *updated);
}

boost::asio::awaitable<HttpResponse> handle_delete_collection(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, true));
  co_return no_content(ctx.service->trash_collection(id));
}

boost::asio::awaitable<HttpResponse> handle_restore_collection(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, true));
  co_return no_content(ctx.service->restore_collection(id));
}

boost::asio::awaitable<HttpResponse> handle_list_documents(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  TAVREN_CO_TRY_ASSIGN(const DocumentListQuery query, read_query<DocumentListQuery>(ctx));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, query.include_deleted));
  auto listed = ctx.service->list_documents(id, query.include_deleted, query.limit, query.offset);
  if (!listed) co_return ApiError(500, std::move(listed).error().message);
  co_return json_response(200, *listed);
}

boost::asio::awaitable<HttpResponse> handle_document_status(RouteContext& ctx) {
  auto reading = read_json_body<DocumentStatusRequest>(ctx);
  TAVREN_CO_TRY_ASSIGN(const DocumentStatusRequest body, co_await std::move(reading));
  TAVREN_CO_TRY(authenticate(*ctx.service, ctx.request.headers));
  auto statuses = ctx.service->document_statuses(body.document_ids);
  if (!statuses) co_return ApiError(400, std::move(statuses).error().message);
  co_return json_response(200, *statuses);
}

boost::asio::awaitable<HttpResponse> handle_delete_document(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, true));
  co_return no_content(ctx.service->trash_document(id));
}

boost::asio::awaitable<HttpResponse> handle_restore_document(RouteContext& ctx) {
  TAVREN_CO_TRY_ASSIGN(const std::int64_t id, path_integer(ctx));
  TAVREN_CO_TRY(require_access(*ctx.service, ctx.request.headers, true));
  co_return no_content(ctx.service->restore_document(id));
}

}  // namespace tavren
