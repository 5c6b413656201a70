#include <exception>
#include <string>
#include <utility>

#include "server/api_records.hpp"
#include "server/extract.hpp"
#include "server/handlers.hpp"
#include "server/join_origin.hpp"

namespace tavren {
namespace {

namespace asio = boost::asio;

// A joining device must not find its claim or the server's answer in any cache.
HttpResponse no_store(HttpResponse response) {
  response.headers.set("cache-control", "no-store");
  return response;
}

// What the status and cancel routes read before their checks.
struct ClaimInputs {
  boost::asio::ip::address peer;
  std::string id;
  std::string claim_secret;
};

asio::awaitable<Extracted<ClaimInputs>> read_claim_inputs(RouteContext& ctx) {
  ClaimInputs inputs{ctx.request.peer.address(), {}, {}};
  auto id = path_text(ctx);
  if (!id) co_return std::move(id).error();
  inputs.id = std::move(id).value();
  auto reading = read_json_body<JoinRequestClaim>(ctx);
  Extracted<JoinRequestClaim> body = co_await std::move(reading);
  if (!body) co_return std::move(body).error();
  inputs.claim_secret = std::move(body->claim_secret);
  co_return inputs;
}

// The origin check and the shared status/cancel budget, in that order, so that a
// refused origin costs no budget.
std::optional<ApiError> admit_claim(RouteContext& ctx, const ClaimInputs& inputs) {
  if (auto refused = check_join_origin(inputs.peer, ctx.request.target, ctx.request.headers)) {
    return refused;
  }
  auto admitted = ctx.service->check_join_status_rate(inputs.peer);
  if (!admitted) return join_error_response(std::move(admitted).error().message);
  return std::nullopt;
}

// Runs `operation` (service, id, claim secret) as a blocking job that owns its own
// service reference and copies of the texts; the service's refusal answers
// `refusal_status`, success 200 without caching.
template <class Operation>
asio::awaitable<HttpResponse> run_claim_job(RouteContext& ctx, ClaimInputs inputs,
                                            unsigned refusal_status, Operation operation) {
  auto job = [service = ctx.service, id = std::move(inputs.id),
              secret = std::move(inputs.claim_secret),
              operation] { return operation(*service, id, secret); };
  using Outcome = std::invoke_result_t<decltype(job)&>;
  Outcome outcome;
  std::exception_ptr failure;
  try {
    auto running = ctx.runtime.spawn_blocking(std::move(job));
    outcome = co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return task_join_error_response(failure);
  if (!outcome) co_return ApiError(refusal_status, std::move(outcome).error().message);
  co_return no_store(json_response(200, *outcome));
}

}  // namespace

asio::awaitable<HttpResponse> handle_create_join_request(RouteContext& ctx) {
  const boost::asio::ip::address peer = ctx.request.peer.address();
  auto reading = read_json_body<JoinRequestCreate>(ctx);
  TAVREN_CO_TRY_ASSIGN(const JoinRequestCreate body, co_await std::move(reading));
  if (auto refused = check_join_origin(peer, ctx.request.target, ctx.request.headers)) {
    co_return *refused;
  }
  auto created = ctx.service->create_join_request(peer, body.device_name, body.device_token_hash,
                                                  body.claim_secret, body.share_secret);
  if (!created) co_return join_error_response(std::move(created).error().message);
  co_return no_store(json_response(201, *created));
}

asio::awaitable<HttpResponse> handle_join_request_status(RouteContext& ctx) {
  auto reading = read_claim_inputs(ctx);
  TAVREN_CO_TRY_ASSIGN(ClaimInputs inputs, co_await std::move(reading));
  if (auto refused = admit_claim(ctx, inputs)) co_return *refused;
  auto polling = run_claim_job(
      ctx, std::move(inputs), 404,
      [](const KnowledgeService& service, const std::string& id, const std::string& secret) {
        return service.join_request_status(id, secret);
      });
  co_return co_await std::move(polling);
}

asio::awaitable<HttpResponse> handle_cancel_join_request(RouteContext& ctx) {
  auto reading = read_claim_inputs(ctx);
  TAVREN_CO_TRY_ASSIGN(ClaimInputs inputs, co_await std::move(reading));
  if (auto refused = admit_claim(ctx, inputs)) co_return *refused;
  auto cancelling = run_claim_job(
      ctx, std::move(inputs), 409,
      [](const KnowledgeService& service, const std::string& id, const std::string& secret) {
        return service.cancel_join_request(id, secret);
      });
  co_return co_await std::move(cancelling);
}

}  // namespace tavren
