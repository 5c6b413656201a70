#include <algorithm>

#include "api_fixture.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>

#include "lib/hash.hpp"
#include "model_download/download.hpp"
#include "support/model_files.hpp"

namespace tavren::test_support {
namespace {

namespace asio = boost::asio;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void add_device(const KnowledgeService& service, const std::string& id, const std::string& scope,
                const std::string& token, bool revoked) {
  auto added = service.store.with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY(db.execute(
        "INSERT INTO devices (id, name, scope, token_hash, created_at, last_seen_at, revoked) "
        "VALUES (?, ?, ?, ?, 1700000000, 1700000001, ?)",
        id, "device " + id, scope, sha256_hex(token), std::int64_t{revoked ? 1 : 0}));
    return {};
  });
  check(added.ok(), added.ok() ? "" : added.error().message);
}

asio::awaitable<void> serve_into(HttpsServer* server, asio::ip::tcp::acceptor acceptor,
                                 std::shared_ptr<std::promise<Result<void>>> done) {
  auto serving = server->serve(std::move(acceptor));
  done->set_value(co_await std::move(serving));
}

// The router's answer to `request`, with the request listed in `in_flight` meanwhile.
asio::awaitable<HttpResponse> observed(const HttpHandler* router, InFlightRequests* in_flight,
                                       HttpRequest& request) {
  in_flight->add(&request);
  struct Done {
    InFlightRequests* in_flight;
    const HttpRequest* request;
    ~Done() { in_flight->remove(request); }
  } done{in_flight, &request};
  co_return co_await (*router)(request);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::size_t InFlightRequests::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t InFlightRequests::abandoned() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      requests_.begin(), requests_.end(), [](const HttpRequest* r) { return r->abandoned(); }));
}

void InFlightRequests::add(const HttpRequest* request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
}

void InFlightRequests::remove(const HttpRequest* request) {
  std::lock_guard lock(mutex_);
  std::erase(requests_, request);
}

ApiServer::ApiServer(ApiOptions options) {
  // A model download a test starts goes to a closed loopback port, never to the hub.
  check(setenv(MODEL_BASE_URL_ENV, "http://127.0.0.1:9/", 1) == 0, "model base URL");
  data_ = root_ / "data";
  model_ = root_ / "model";
  if (options.with_model) copy_model_files(kFixtureModelDir, model_);
  auto runtime = Runtime::create({.worker_threads = 4, .blocking_threads = 4});
  check(runtime.ok(), "runtime");
  runtime_ = std::move(runtime).value();
  auto opened = KnowledgeService::open(data_, model_);
  check(opened.ok(), opened.ok() ? "" : opened.error().message);
  service_ = opened->first;
  lock_.emplace(std::move(opened->second));

  auto host = service_->store.create_host_owner_device("host-owner", "Host TAVREN",
                                                       sha256_hex(kOwnerToken),
                                                       HOST_OWNER_DEVICE_META_KEY);
  check(host.ok(), host.ok() ? "" : host.error().message);
  add_device(*service_, "other-owner", "owner", kOtherOwnerToken, false);
  add_device(*service_, "manager", "manage", kManageToken, false);
  add_device(*service_, "reader", "read", kReadToken, false);
  add_device(*service_, "revoked", "manage", kRevokedToken, true);
  router_ = build_router(service_, *runtime_);
}

ApiServer::~ApiServer() {
  if (server_) {
    server_->stop();
    served_->get_future().wait_for(std::chrono::seconds(10));
  }
  server_.reset();
  // Detached work goes with the runtime, before the service it refers to.
  router_ = nullptr;
  runtime_.reset();
  service_.reset();
  lock_.reset();
}

Answer ApiServer::call(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::optional<std::string>& body) {
  HttpRequest request;
  request.method = method;
  request.set_target(target);
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  request.peer = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 40000);
  if (body) request.set_body_source(fixed_body_source(*body));
  return call(request);
}

Answer ApiServer::call(HttpRequest& request) {
  HttpResponse response = runtime_->block_on(router_(request));
  Answer answer;
  answer.status = response.status;
  for (const auto& [name, value] : response.headers) answer.headers.emplace(lower(name), value);
  answer.body = std::move(response.body);
  // A streamed body is taken whole, as a client would.
  if (response.stream && request.method != "HEAD") {
    auto collect = [&]() -> boost::asio::awaitable<bool> {
      for (;;) {
        Result<std::string> piece = co_await response.stream();
        if (!piece) co_return false;
        if (piece->empty()) co_return true;
        answer.largest_piece = std::max(answer.largest_piece, piece->size());
        answer.body += *piece;
      }
    };
    answer.stream_failed = !runtime_->block_on(collect());
  }
  return answer;
}

Answer ApiServer::call_json(const std::string& method, const std::string& target,
                            const std::string& body, const std::string& token) {
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
  if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
  return call(method, target, headers, body);
}

void ApiServer::start() {
  HttpHandler handler = [this](HttpRequest& request) {
    return observed(&router_, &in_flight_, request);
  };
  auto creating = HttpsServer::create(*runtime_, service_->tls_identity.cert_path,
                                      service_->tls_identity.key_path, std::move(handler));
  auto created = runtime_->block_on(std::move(creating));
  check(created.ok(), created.ok() ? "" : created.error().message);
  server_ = std::move(created).value();
  asio::ip::tcp::acceptor acceptor(runtime_->executor(),
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor.local_endpoint().port();
  served_ = std::make_shared<std::promise<Result<void>>>();
  runtime_->spawn(serve_into(server_.get(), std::move(acceptor), served_));
}

std::string ApiServer::url(const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + target;
}

std::string ApiServer::ca_path() const { return (data_ / "tls" / "ca.pem").string(); }

ChildOutcome ApiServer::curl_raw(const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout,
                                 const std::function<bool()>& stop) {
  std::vector<std::string> all = {"-sS", "--noproxy", "*", "--cacert", ca_path()};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/usr/bin/curl", all, inherited_environment(), {}, {}, timeout, stop);
}

Answer ApiServer::curl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> all = {"-i"};
  all.insert(all.end(), args.begin(), args.end());
  const ChildOutcome outcome = curl_raw(all, timeout);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  return parse_curl_output(outcome.out);
}

std::string ApiServer::write_temp(const std::string& name, const std::string& bytes) {
  const auto path = root_ / name;
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return path.string();
}

Answer parse_curl_output(const std::string& out) {
  Answer answer;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) return answer;
    const std::string block = out.substr(pos, end - pos);
    pos = end + 4;
    const std::size_t line_end = block.find("\r\n");
    const std::string status_line = block.substr(0, line_end);
    const std::size_t space = status_line.find(' ');
    answer.version = status_line.substr(0, space);
    answer.status = static_cast<unsigned>(std::stoul(status_line.substr(space + 1, 3)));
    answer.headers.clear();
    std::size_t at = line_end == std::string::npos ? block.size() : line_end + 2;
    while (at < block.size()) {
      std::size_t next = block.find("\r\n", at);
      if (next == std::string::npos) next = block.size();
      const std::string line = block.substr(at, next - at);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        answer.headers.emplace(lower(line.substr(0, colon)), value);
      }
      at = next + 2;
    }
    if (answer.status >= 200) break;  // an interim answer precedes the real one
  }
  answer.body = out.substr(pos);
  return answer;
}

}  // namespace tavren::test_support
