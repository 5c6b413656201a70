#include "test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "lib/hash.hpp"

namespace tavren::test_support {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

std::size_t query_number(const std::string& query, const std::string& key, std::size_t fallback) {
  const std::string wanted = key + "=";
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string_view pair(query.data() + at, end - at);
    if (pair.substr(0, wanted.size()) == wanted) {
      std::size_t value = fallback;
      const auto digits = pair.substr(wanted.size());
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return value;
    }
    at = end + 1;
  }
  return fallback;
}

HttpResponse text(unsigned status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.set("content-type", "text/plain");
  response.body = std::move(body);
  return response;
}

std::string peer_text(const HttpRequest& request) {
  return request.peer.address().to_string() + ":" + std::to_string(request.peer.port());
}

struct LiveGuard {
  explicit LiveGuard(Probe& p) : probe(p) { ++probe.live; }
  ~LiveGuard() { --probe.live; }
  Probe& probe;
};

awaitable<Result<std::string>> next_piece(std::shared_ptr<Probe> probe, std::shared_ptr<int> next,
                                          int pieces, std::size_t size) {
  if (*next >= pieces) co_return std::string();
  ++probe->stream_pieces;
  const char c = static_cast<char>('a' + *next % 26);
  ++*next;
  co_return std::string(size, c);
}

HttpResponse streamed(std::shared_ptr<Probe> probe, const HttpRequest& request) {
  const int pieces = static_cast<int>(query_number(request.query, "pieces", 1));
  const std::size_t size = query_number(request.query, "size", 1);
  HttpResponse response;
  if (query_number(request.query, "length", 0) == 1) {
    response.headers.set("content-length", std::to_string(pieces * size));
  }
  auto next = std::make_shared<int>(0);
  response.stream = [probe, next, pieces, size]() { return next_piece(probe, next, pieces, size); };
  return response;
}

awaitable<HttpResponse> sleep_then_answer(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(pause);
  co_await timer.async_wait(asio::use_awaitable);
  co_return text(200, "slept\n");
}

awaitable<HttpResponse> barrier(std::shared_ptr<Probe> probe, const HttpRequest& request) {
  const int wanted = static_cast<int>(query_number(request.query, "n", 1));
  {
    std::lock_guard lock(probe->mutex);
    probe->barrier_ports.insert(request.peer.port());
  }
  ++probe->at_barrier;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (probe->at_barrier.load() < wanted && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return text(probe->at_barrier.load() >= wanted ? 200 : 503, "barrier\n");
}

awaitable<HttpResponse> hold(std::shared_ptr<Probe> probe) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!probe->release.load() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return text(probe->release.load() ? 200 : 503, "held\n");
}

awaitable<HttpResponse> echo(std::shared_ptr<Probe> probe, HttpRequest& request) {
  std::size_t limit = kDefaultLimit;
  if (request.path.rfind("/small", 0) == 0) limit = kSmallLimit;
  if (request.path.rfind("/big", 0) == 0) limit = kBigLimit;
  auto body = co_await request.read_body(limit);
  if (!body) {
    if (body.error() == BodyError::too_large) co_return text(413, "too large\n");
    ++probe->broken_reads;
    co_return text(400, "broken\n");
  }
  std::string out;
  out += "method: " + request.method + "\n";
  out += "target: " + request.target + "\n";
  out += "path: " + request.path + "\n";
  out += "query: " + request.query + "\n";
  out += "version: " + std::string(http_version_text(request.version)) + "\n";
  out += "peer: " + peer_text(request) + "\n";
  for (const auto& [name, value] : request.headers) out += "header " + name + ": " + value + "\n";
  out += "body-size: " + std::to_string(body->size()) + "\n";
  out += "body-sha256: " + sha256_hex(*body) + "\n";
  auto response = text(200, std::move(out));
  response.headers.add("x-echo", "yes");
  co_return response;
}

awaitable<HttpResponse> handle(std::shared_ptr<Probe> probe, HttpRequest& request) {
  LiveGuard guard(*probe);
  {
    std::lock_guard lock(probe->mutex);
    probe->paths.push_back(request.path);
  }
  if (request.path == "/fixed") co_return text(200, "0123456789");
  if (request.path == "/ignore") co_return text(200, "ignored " + peer_text(request) + "\n");
  if (request.path == "/throw") throw std::runtime_error("handler failure");
  if (request.path == "/stream") co_return streamed(probe, request);
  if (request.path == "/sleep") {
    auto sleeping =
        sleep_then_answer(std::chrono::milliseconds(query_number(request.query, "ms", 100)));
    co_return co_await std::move(sleeping);
  }
  if (request.path == "/barrier") {
    auto waiting = barrier(probe, request);
    co_return co_await std::move(waiting);
  }
  if (request.path == "/hold") {
    auto holding = hold(probe);
    co_return co_await std::move(holding);
  }
  auto echoing = echo(probe, request);
  co_return co_await std::move(echoing);
}

awaitable<void> serve_into(HttpsServer* server, asio::ip::tcp::acceptor acceptor,
                           std::shared_ptr<std::promise<Result<void>>> done) {
  auto serving = server->serve(std::move(acceptor));
  done->set_value(co_await std::move(serving));
}

}  // namespace

std::string stream_bytes(int pieces, std::size_t size) {
  std::string out;
  for (int i = 0; i < pieces; ++i) out.append(size, static_cast<char>('a' + i % 26));
  return out;
}

std::unique_ptr<TestServer> TestServer::start(HttpsOptions options) {
  std::unique_ptr<TestServer> server(new TestServer());
  auto identity = ensure_tls_identity(server->dir_.path());
  if (!identity) throw std::runtime_error(identity.error().message);
  server->identity_ = *identity;
  server->ca_path_ = server->dir_.path() / "tls" / "ca.pem";
  auto runtime = Runtime::create({.worker_threads = 4, .blocking_threads = 4});
  if (!runtime) throw std::runtime_error(runtime.error().message);
  server->runtime_ = std::move(*runtime);

  auto probe = server->probe_;
  HttpHandler handler = [probe](HttpRequest& request) { return handle(probe, request); };
  auto created = server->runtime_->block_on(
      HttpsServer::create(*server->runtime_, server->identity_.cert_path,
                          server->identity_.key_path, std::move(handler), options));
  if (!created) throw std::runtime_error(created.error().message);
  server->server_ = std::move(*created);

  asio::ip::tcp::acceptor acceptor(server->runtime_->executor(),
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  server->port_ = acceptor.local_endpoint().port();
  auto done = std::make_shared<std::promise<Result<void>>>();
  server->served_ = done->get_future();
  server->runtime_->spawn(serve_into(server->server_.get(), std::move(acceptor), done));
  return server;
}

bool TestServer::stop(std::chrono::milliseconds bound) {
  if (stopped_) return true;
  server_->stop();
  if (served_.wait_for(bound) != std::future_status::ready) return false;
  stopped_ = true;
  auto outcome = served_.get();
  EXPECT_TRUE(outcome.ok()) << outcome.error().message;
  return true;
}

TestServer::~TestServer() {
  EXPECT_TRUE(stop()) << "serve() did not return after stop()";
  // Handlers of dead connections may still be finishing; the runtime goes last.
  eventually([this] { return probe_->live.load() == 0; });
  server_.reset();
  runtime_.reset();
}

std::string TestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

ChildOutcome run_curl(const TestServer& server, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout) {
  std::vector<std::string> all = {"-sS", "--noproxy", "*", "--cacert", server.ca_path().string()};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/usr/bin/curl", all, inherited_environment(), {}, {}, timeout);
}

ChildOutcome run_nghttp(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return run_program("/usr/bin/nghttp", args, inherited_environment(), {}, {}, timeout);
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const auto path = dir / name;
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return path.string();
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace tavren::test_support
