#include "client/health_check.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime.hpp"
#include "server/https_server.hpp"
#include "service/tls_identity.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::TempDir;

constexpr const char* kUntrusted = "不受信任的健康检查仅限本机回环地址";
constexpr const char* kOverLimit = "知识库服务器响应超过 64 KiB 上限";
constexpr const char* kMinimalInfo =
    R"({"serverId":"s","name":"TAVREN Knowledge","version":"1.0.4","ready":false})";

// Short limits, so that a silent peer fails the test quickly.
const HealthCheckTimeouts kQuick{.connect = 2000ms, .request = 1500ms};

// What the test server answers to every request.
struct Reply {
  unsigned status = 200;
  std::string body = kMinimalInfo;
  // Sent in pieces without a declared length.
  bool streamed = false;
  std::string location;
  // Declares this length and then sends nothing for a while.
  std::size_t stalled_length = 0;
};

Reply reply(unsigned status, std::string body, bool streamed = false) {
  Reply out;
  out.status = status;
  out.body = std::move(body);
  out.streamed = streamed;
  return out;
}

struct ServerState {
  std::mutex mutex;
  Reply reply;
  std::vector<std::string> targets;
  bool saw_authorization = false;
};

asio::awaitable<Result<std::string>> next_piece(std::shared_ptr<std::string> rest) {
  const std::size_t n = std::min<std::size_t>(rest->size(), 4096);
  std::string piece = rest->substr(0, n);
  rest->erase(0, n);
  co_return piece;
}

asio::awaitable<Result<std::string>> stall_piece() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Result<std::string>(Error("stalled"));
}

asio::awaitable<HttpResponse> answer(std::shared_ptr<ServerState> state, HttpRequest& request) {
  Reply reply;
  {
    std::lock_guard lock(state->mutex);
    state->targets.push_back(request.target);
    if (request.headers.contains("authorization")) state->saw_authorization = true;
    reply = state->reply;
  }
  HttpResponse response;
  response.status = reply.status;
  response.headers.set("content-type", "application/json");
  if (!reply.location.empty()) response.headers.set("location", reply.location);
  if (reply.stalled_length != 0) {
    response.headers.set("content-length", std::to_string(reply.stalled_length));
    response.stream = [] { return stall_piece(); };
  } else if (reply.streamed) {
    auto rest = std::make_shared<std::string>(std::move(reply.body));
    response.stream = [rest] { return next_piece(rest); };
  } else {
    response.body = std::move(reply.body);
  }
  co_return response;
}

// An HTTPS server with a fresh identity on a loopback address and a system-chosen port.
class InfoServer {
 public:
  explicit InfoServer(const asio::ip::address& address) {
    auto identity = ensure_tls_identity(dir_.path());
    if (!identity) throw std::runtime_error(identity.error().message);
    auto runtime = Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    if (!runtime) throw std::runtime_error(runtime.error().message);
    runtime_ = std::move(*runtime);
    auto state = state_;
    HttpHandler handler = [state](HttpRequest& request) { return answer(state, request); };
    auto created = runtime_->block_on(HttpsServer::create(*runtime_, identity->cert_path,
                                                          identity->key_path, std::move(handler)));
    if (!created) throw std::runtime_error(created.error().message);
    server_ = std::move(*created);
    asio::ip::tcp::acceptor acceptor(runtime_->executor(), asio::ip::tcp::endpoint(address, 0));
    port_ = acceptor.local_endpoint().port();
    auto done = std::make_shared<std::promise<void>>();
    served_ = done->get_future();
    runtime_->spawn(serve(server_.get(), std::move(acceptor), done));
  }

  ~InfoServer() {
    server_->stop();
    EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    server_.reset();
    runtime_.reset();
  }

  unsigned short port() const { return port_; }
  void set_reply(Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(reply);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
  }
  bool saw_authorization() {
    std::lock_guard lock(state_->mutex);
    return state_->saw_authorization;
  }

 private:
  static asio::awaitable<void> serve(HttpsServer* server, asio::ip::tcp::acceptor acceptor,
                                     std::shared_ptr<std::promise<void>> done) {
    auto served = co_await server->serve(std::move(acceptor));
    EXPECT_TRUE(served) << served.error().message;
    done->set_value();
  }

  TempDir dir_{"tavren-health"};
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<HttpsServer> server_;
  unsigned short port_ = 0;
  std::future<void> served_;
};

std::string https_loopback(unsigned short port, const std::string& rest = "") {
  return "https://127.0.0.1:" + std::to_string(port) + rest;
}

std::string failure(const Result<void>& result) {
  return result ? std::string("<success>") : result.error().message;
}

// ---- the reader and the error texts ----

TEST(DecodeServerInfoTest, ReadsEveryMemberAndSkipsOthers) {
  auto info = decode_server_info(
      R"({"serverId":"id","identity":"ab","name":"n","version":"1.0.4","protocolVersion":2,)"
      R"("tlsCa":"ca","initialized":true,"ready":true,"modelPresent":true,"model":"bge",)"
      R"("extra":[null,{"x":1}]} )"
      "\t\r\n");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->server_id, "id");
  EXPECT_EQ(info->identity, "ab");
  EXPECT_EQ(info->name, "n");
  EXPECT_EQ(info->version, "1.0.4");
  EXPECT_EQ(info->protocol_version, 2u);
  EXPECT_EQ(info->tls_ca, "ca");
  EXPECT_TRUE(info->initialized);
  EXPECT_TRUE(info->ready);
  EXPECT_TRUE(info->model_present);
  EXPECT_EQ(info->model, "bge");

  auto minimal = decode_server_info(kMinimalInfo);
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->identity, "");
  EXPECT_EQ(minimal->protocol_version, 0u);
  EXPECT_FALSE(minimal->initialized);
  EXPECT_FALSE(minimal->model_present);
}

TEST(DecodeServerInfoTest, RefusesWhatAGenericMappingWouldGuess) {
  struct Case {
    const char* body;
    const char* error_start;
  };
  const Case cases[] = {
      {R"({"serverId":"s","name":"n","version":"v"})", "missing field `ready`"},
      {R"({"serverId":"s","name":"n","version":"v","ready":true,"identity":null})",
       "invalid type: null, expected a string"},
      {R"({"serverId":"s","name":"n","version":"v","ready":null})",
       "invalid type: null, expected a boolean"},
      {R"({"serverId":"s","name":"n","version":"v","ready":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"serverId":"s","name":"n","name":"m","version":"v","ready":true})",
       "duplicate field `name`"},
      {R"({"serverId":"s","name":"n","version":"v","ready":true,"x":1,"x":1})",
       "duplicate field `x`"},
      {R"({"serverId":"s","name":"n","version":"v","ready":true,"protocolVersion":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"serverId":"s","name":"n","version":"v","ready":true,"protocolVersion":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"serverId":"s","name":"n","version":"v","ready":true,"protocolVersion":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"([1])", "invalid type: sequence, expected struct ServerInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto info = decode_server_info(c.body);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().rfind(c.error_start, 0), 0u) << info.error();
    EXPECT_NE(info.error().find(" at line 1 column "), std::string::npos) << info.error();
  }
  // Nothing but white space may follow the value.
  for (const char* body : {"{} x", "\f", " {\"serverId\":\"s\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decode_server_info(std::string(kMinimalInfo) + body));
  }
}

TEST(ServerErrorMessageTest, PrefersTheServersOwnMessage) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {503, R"({"message":"x"})", "x"},
      {500, R"( {"other":1, "message":"正在维护"} )", "正在维护"},
      {500, " oops ", "知识库服务器返回 HTTP 500: oops"},
      {404, "", "知识库服务器返回 HTTP 404"},
      {502, " \n\t ", "知识库服务器返回 HTTP 502"},
      {500, R"({"message":1})", R"(知识库服务器返回 HTTP 500: {"message":1})"},
      {400, "bad \xff byte", "知识库服务器返回 HTTP 400: bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(server_error_message(c.status, c.body), c.message);
  }
}

// ---- addresses refused before any connection ----

TEST(HealthCheckTest, RefusesEveryHostButLoopback) {
  struct Case {
    const char* address;
    const char* message;
  };
  const Case cases[] = {
      {"https://192.168.1.10:3210", kUntrusted},
      {"https://10.0.0.1", kUntrusted},
      {"https://example.com:3210", kUntrusted},
      // The address rules drop the trailing dot for their own loopback test; this one
      // compares the host exactly.
      {"https://localhost.:3210", kUntrusted},
      {"https://[::ffff:127.0.0.1]:3210", kUntrusted},
      {"https://[fe80::1]:3210", kUntrusted},
      {"http://192.168.1.10:3210", "共享知识库连接必须使用 HTTPS；仅本机回环地址允许 HTTP"},
      {"ftp://127.0.0.1", "服务地址必须是 http:// 或 https:// 地址"},
      {"https://user@127.0.0.1", "服务地址不能包含用户名或密码"},
      {"not a url", "服务地址无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(run_health_check(c.address, kQuick)), c.message);
    // Refused by the rules, not by a connection attempt running into its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
}

// ---- against a server ----

TEST(HealthCheckTest, SucceedsAgainstAnUntrustedCertificateOnLoopback) {
  InfoServer server(asio::ip::address_v4::loopback());
  EXPECT_EQ(failure(run_health_check(https_loopback(server.port()))), "<success>");
  EXPECT_EQ(failure(run_health_check("https://localhost:" + std::to_string(server.port()) +
                                     "/some/path?q=1#frag")),
            "<success>");
  // The URL parser lower-cases the host before the loopback rule sees it.
  EXPECT_EQ(failure(run_health_check("https://LocalHost:" + std::to_string(server.port()))),
            "<success>");
  // No token and nothing of the given path reach the server.
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{"/api/v1/info", "/api/v1/info", "/api/v1/info"}));
  EXPECT_FALSE(server.saw_authorization());
}

TEST(HealthCheckTest, AcceptsAnyLoopbackAddress) {
  InfoServer other(asio::ip::make_address("127.8.9.10"));
  EXPECT_EQ(failure(run_health_check("https://127.8.9.10:" + std::to_string(other.port()))),
            "<success>");

  std::unique_ptr<InfoServer> v6;
  try {
    v6 = std::make_unique<InfoServer>(asio::ip::address_v6::loopback());
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  EXPECT_EQ(failure(run_health_check("https://[::1]:" + std::to_string(v6->port()))),
            "<success>");
}

TEST(HealthCheckTest, ReportsTheServersFailure) {
  InfoServer server(asio::ip::address_v4::loopback());
  struct Case {
    Reply reply;
    std::string message;
  };
  Reply redirect = reply(302, "");
  redirect.location = https_loopback(server.port(), "/api/v1/info");
  const Case cases[] = {
      {reply(503, R"({"message":"x"})"), "x"},
      {reply(500, " oops "), "知识库服务器返回 HTTP 500: oops"},
      {reply(404, ""), "知识库服务器返回 HTTP 404"},
      // A redirect is not followed: it is an answer outside 2xx.
      {redirect, "知识库服务器返回 HTTP 302"},
      {reply(200, R"({"serverId":"s","name":"n","version":"v"})"),
       "missing field `ready` at line 1 column 41"},
      {reply(200, R"({"serverId":"s","name":"n","version":"v","ready":true,"identity":null})"),
       "invalid type: null, expected a string at line 1 column 69"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    server.set_reply(c.reply);
    EXPECT_EQ(failure(run_health_check(https_loopback(server.port()), kQuick)), c.message);
  }
}

TEST(HealthCheckTest, ReadsAtMostSixtyFourKiB) {
  InfoServer server(asio::ip::address_v4::loopback());
  const std::string info = kMinimalInfo;
  const std::string exact = info + std::string(HEALTH_RESPONSE_LIMIT - info.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  struct Case {
    const char* label;
    Reply reply;
    std::string outcome;
  };
  const Case cases[] = {
      {"exactly the limit", reply(200, exact), "<success>"},
      {"exactly the limit, streamed", reply(200, exact, true), "<success>"},
      {"one byte over", reply(200, exact + " "), kOverLimit},
      {"one byte over, streamed", reply(200, exact + " ", true), kOverLimit},
      // The limit holds whatever the status.
      {"an error page over the limit", reply(500, std::string(100000, 'e')), kOverLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.set_reply(c.reply);
    EXPECT_EQ(failure(run_health_check(https_loopback(server.port()), kQuick)), c.outcome);
  }
}

TEST(HealthCheckTest, ADeclaredLengthOverTheLimitFailsBeforeTheBody) {
  InfoServer server(asio::ip::address_v4::loopback());
  Reply stalled;
  stalled.stalled_length = HEALTH_RESPONSE_LIMIT + 1;
  server.set_reply(stalled);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(run_health_check(https_loopback(server.port()), kQuick)), kOverLimit);
  // Not after waiting for a body that is not coming.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(HealthCheckTest, IgnoresProxyVariables) {
  InfoServer server(asio::ip::address_v4::loopback());
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  const auto outcome = failure(run_health_check(https_loopback(server.port()), kQuick));
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(outcome, "<success>");
}

TEST(HealthCheckTest, TransportFailuresCarryTheClientsText) {
  InfoServer server(asio::ip::address_v4::loopback());
  // Plain HTTP is allowed towards loopback, but a TLS-only server answers nothing usable.
  const auto plain =
      failure(run_health_check("http://127.0.0.1:" + std::to_string(server.port()), kQuick));
  EXPECT_NE(plain, "<success>");
  EXPECT_FALSE(plain.empty());

  // Nothing listens on a port just given back.
  const unsigned short free_port = test_support::free_loopback_port();
  const auto started = std::chrono::steady_clock::now();
  const auto refused = failure(run_health_check(https_loopback(free_port), kQuick));
  EXPECT_NE(refused, "<success>");
  EXPECT_FALSE(refused.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HealthCheckTest, ASilentPeerFailsAtTheRequestTimeout) {
  // A listener whose connections are never accepted: the kernel completes them, and
  // nothing ever answers the TLS hello.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const HealthCheckTimeouts timeouts{.connect = 3000ms, .request = 500ms};
  const auto started = std::chrono::steady_clock::now();
  const auto outcome =
      failure(run_health_check(https_loopback(silent.local_endpoint().port()), timeouts));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(outcome, "<success>");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace tavren
