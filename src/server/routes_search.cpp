#include <exception>
#include <optional>
#include <utility>

#include "lib/text.hpp"
#include "server/api_records.hpp"
#include "server/auth.hpp"
#include "server/extract.hpp"
#include "server/handlers.hpp"

namespace tavren {

boost::asio::awaitable<HttpResponse> handle_search(RouteContext& ctx) {
  auto reading = read_json_body<SearchRequest>(ctx);
  TAVREN_CO_TRY_ASSIGN(SearchRequest request, co_await std::move(reading));
  TAVREN_CO_TRY(authenticate(*ctx.service, ctx.request.headers));
  if (request.collection_ids.size() > SEARCH_COLLECTIONS_MAX) {
    co_return ApiError(400, search_collections_limit_message());
  }
  // A blank query costs no model, no permit and no blocking thread.
  if (trim_unicode_whitespace(request.query).empty()) co_return json_text_response(200, "[]");

  // The model is made ready before a permit is asked for, never while holding one.
  if (!ctx.service->is_model_ready()) {
    auto loading = KnowledgeService::ensure_model_loaded(ctx.service, ctx.runtime);
    Result<void> loaded = co_await std::move(loading);
    if (!loaded) co_return ApiError(503, std::move(loaded).error().message);
  }
  if (ctx.request.abandoned()) co_return empty_response(503);

  auto waiting = ctx.service->search_gate.acquire_for(SEARCH_PERMIT_WAIT);
  std::optional<AsyncSemaphore::Permit> permit = co_await std::move(waiting);
  if (!permit) co_return ApiError(503, "检索请求较多，请稍后重试");
  // A client that gave up while this request waited gets no search: the permit goes
  // straight back for the requests still waiting.
  if (ctx.request.abandoned()) co_return empty_response(503);

  // The job owns the permit and its own service reference: whatever becomes of the
  // request, the permit goes back to the gate when the search has ended.
  // The transport marks the request abandoned when the client goes; SQLite then stops
  // the search where it is, and the permit comes back at once. The handler awaits the
  // job, so the request outlives it.
  const HttpRequest* http_request = &ctx.request;
  auto job = [service = ctx.service, request = std::move(request), permit = std::move(permit),
              http_request]() mutable {
    auto hits = service->search(request, [http_request] { return http_request->abandoned(); });
    permit.reset();
    service.reset();
    return hits;
  };
  Result<std::vector<SearchHit>> hits;
  std::exception_ptr failure;
  try {
    auto searching = ctx.runtime.spawn_blocking(std::move(job));
    hits = co_await std::move(searching);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return task_join_error_response(failure);
  if (!hits) co_return ApiError(400, std::move(hits).error().message);
  co_return json_response(200, *hits);
}

boost::asio::awaitable<HttpResponse> handle_source_window(RouteContext& ctx) {
  auto reading = read_json_body<SourceWindowRequest>(ctx);
  TAVREN_CO_TRY_ASSIGN(const SourceWindowRequest request, co_await std::move(reading));
  TAVREN_CO_TRY(authenticate(*ctx.service, ctx.request.headers));
  auto window = ctx.service->source_window(request.collection_id, request.document_id,
                                           request.start_ord, request.limit);
  if (!window) co_return ApiError(404, std::move(window).error().message);
  co_return json_response(200, *window);
}

}  // namespace tavren
