// The router and its layers, called without a transport: route table, body limits,
// expected-server-id check, framework rejections, authentication and access rules.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "server/api_records.hpp"
#include "server/router.hpp"

namespace tavren {
namespace {

using test_support::Answer;
using test_support::ApiServer;
using test_support::kManageToken;
using test_support::kOtherOwnerToken;
using test_support::kOwnerToken;
using test_support::kReadToken;
using test_support::kRevokedToken;

constexpr const char* kPlain = "text/plain; charset=utf-8";

std::string message_of(const Answer& answer) {
  auto decoded = decode_api_message(answer.body);
  EXPECT_TRUE(decoded.ok()) << answer.body;
  return decoded.ok() ? *decoded : std::string();
}

TEST(IntegerText, Grammar) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-3", -3},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"+0009223372036854775807", 9223372036854775807},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"1.0", std::nullopt},
      {"%31", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_integer_text(text), value);
  }
}

TEST(BodyLimit, MethodAndPathTogether) {
  constexpr std::size_t kUpload = UPLOAD_BODY_LIMIT;
  constexpr std::size_t kDefault = DEFAULT_BODY_LIMIT;
  static_assert(kUpload == 65u * 1048576u && kDefault == 16384u);
  const std::string nines(20, '9');
  const std::tuple<const char*, std::string, std::size_t> cases[] = {
      {"PUT", "/api/v1/documents/+12", kUpload},
      {"PUT", "/api/v1/documents/-3", kUpload},
      {"PUT", "/api/v1/documents/0012", kUpload},
      {"PUT", "/api/v1/documents/12a", kDefault},
      {"PUT", "/api/v1/documents/", kDefault},
      {"PUT", "/api/v1/documents/" + nines, kDefault},
      {"PUT", "/api/v1/documents/12/", kDefault},
      {"PUT", "/api/v1/documents/%31", kDefault},  // not decoded
      {"POST", "/api/v1/documents/12", kDefault},
      {"DELETE", "/api/v1/documents/12", kDefault},
      {"put", "/api/v1/documents/12", kDefault},
      {"POST", "/api/v1/collections/5/documents", kUpload},
      {"POST", "/api/v1/collections/-5/documents", kUpload},
      {"PUT", "/api/v1/collections/5/documents", kDefault},
      {"GET", "/api/v1/collections/5/documents", kDefault},
      {"POST", "/api/v1/collections//documents", kDefault},
      {"POST", "/api/v1/collections/+/documents", kDefault},
      {"POST", "/api/v1/collections/5/documents/", kDefault},
      {"POST", "/api/v1/collections/5/6/documents", kDefault},
      {"POST", "/api/v1/collections/documents", kDefault},
      {"POST", "/api/v2/join-requests", kDefault},
      {"POST", "", kDefault},
  };
  for (const auto& [method, path, limit] : cases) {
    SCOPED_TRACE(std::string(method) + " " + path);
    EXPECT_EQ(request_body_limit(method, path), limit);
  }
  // The query is not part of the path the test looks at.
  HttpRequest request;
  request.set_target("/api/v1/collections/5/documents?x=1");
  EXPECT_EQ(request_body_limit("POST", request.path), kUpload);
}

TEST(RouteTable, AllRoutesInOrder) {
  const auto routes = api_routes();
  ASSERT_EQ(routes.size(), 34u);
  std::set<std::string_view> paths;
  for (const Route& route : routes) paths.insert(route.path);
  EXPECT_EQ(paths.size(), 27u);
  EXPECT_EQ(routes.front().path, "/api/v1/info");
  EXPECT_EQ(routes[19].method, "POST");
  EXPECT_EQ(routes[19].path, "/api/v2/owner/model");
  EXPECT_EQ(routes.back().path, "/api/v1/source/window");
  for (std::size_t i : {2u, 3u, 4u}) EXPECT_EQ(routes[i].body_limit, DEFAULT_BODY_LIMIT);
}

class RouterTest : public ::testing::Test {
 protected:
  ApiServer api_;
};

TEST_F(RouterTest, UnknownPathsAndMethods) {
  for (const char* path : {"/api/v1/info/", "/", "/api/v1", "/api/v3/info", "/api/v1/documents/",
                           "/api/v1//info", "/API/v1/info"}) {
    SCOPED_TRACE(path);
    const Answer answer = api_.call("GET", path);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, "");
  }
  const std::tuple<const char*, const char*, const char*> not_allowed[] = {
      {"DELETE", "/api/v1/info", "GET,HEAD"},
      {"POST", "/api/v1/info", "GET,HEAD"},
      {"GET", "/api/v1/search", "POST"},
      {"HEAD", "/api/v1/search", "POST"},
      {"GET", "/api/v1/documents/7", "PUT,DELETE"},
      {"DELETE", "/api/v1/documents/status", "POST"},  // the literal segment wins
      {"PUT", "/api/v2/owner/model", "GET,HEAD,POST"},
      {"GET", "/api/v2/owner/devices/x", "PATCH,DELETE"},
  };
  for (const auto& [method, path, allow] : not_allowed) {
    SCOPED_TRACE(std::string(method) + " " + path);
    const Answer answer = api_.call(method, path);
    EXPECT_EQ(answer.status, 405u);
    EXPECT_EQ(answer.header("allow"), allow);
    EXPECT_EQ(answer.body, "");
  }
  // HEAD runs the GET route.
  const Answer head = api_.call("HEAD", "/api/v1/info");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "application/json");
  // Query strings do not take part in matching.
  EXPECT_EQ(api_.call("GET", "/api/v1/info?x=1&y").status, 200u);
}

TEST_F(RouterTest, ExpectedServerIdOnEveryPath) {
  const std::string id = api_.service().server_id;
  for (const char* path : {"/api/v1/info", "/nowhere", "/api/v1/search", "/api/v2/join-requests"}) {
    SCOPED_TRACE(path);
    Answer wrong = api_.call("GET", path, {{"X-Tavren-Expected-Server-Id", id + "x"}});
    EXPECT_EQ(wrong.status, 409u);
    EXPECT_EQ(wrong.header("content-type"), "application/json");
    EXPECT_EQ(message_of(wrong), "共享知识库服务身份与连接记录不一致");
    EXPECT_EQ(message_of(api_.call("POST", path, {{"x-tavren-expected-server-id", ""}})),
              "共享知识库服务身份与连接记录不一致");
    Answer bad = api_.call("GET", path, {{"x-tavren-expected-server-id", id + "\x80"}});
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(message_of(bad), "共享知识库服务身份无效");
    EXPECT_EQ(api_.call("GET", path, {{"x-tavren-expected-server-id", "\x01"}}).status, 400u);
    // Tabs and spaces are acceptable bytes, but the value is not trimmed.
    EXPECT_EQ(api_.call("GET", path, {{"x-tavren-expected-server-id", " " + id}}).status, 409u);
    EXPECT_EQ(api_.call("GET", path, {{"x-tavren-expected-server-id", id + "\t"}}).status, 409u);
  }
  EXPECT_EQ(api_.call("GET", "/api/v1/info", {{"x-tavren-expected-server-id", id}}).status, 200u);
  EXPECT_EQ(api_.call("GET", "/nowhere", {{"x-tavren-expected-server-id", id}}).status, 404u);
  // The first of several values decides.
  EXPECT_EQ(api_.call("GET", "/api/v1/info",
                      {{"x-tavren-expected-server-id", id}, {"x-tavren-expected-server-id", "x"}})
                .status,
            200u);
  EXPECT_EQ(api_.call("GET", "/api/v1/info",
                      {{"x-tavren-expected-server-id", "x"}, {"x-tavren-expected-server-id", id}})
                .status,
            409u);
}

struct Rejection {
  const char* method;
  const char* target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  unsigned status;
  std::string prefix;
};

TEST_F(RouterTest, FrameworkRejectionsComeBeforeAccess) {
  const std::string json = "application/json";
  const std::string big(16385, ' ');
  const std::vector<Rejection> cases = {
      {"POST", "/api/v1/search", {}, R"({"query":"q"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/v1/search", {{"content-type", "text/plain"}}, R"({"query":"q"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/v1/search", {{"content-type", "application/jsonx"}}, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/v1/search", {{"content-type", "text/json"}}, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      // The content type is checked before the length.
      {"POST", "/api/v1/search", {{"content-type", "text/plain"}}, big, 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/v1/search", {{"content-type", json}}, big, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/api/v2/join-requests", {{"content-type", json}}, std::string(20000, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/api/v1/search", {{"content-type", json}}, "", 400,
       "Failed to parse the request body as JSON: "},
      {"POST", "/api/v1/search", {{"content-type", json}}, std::nullopt, 400,
       "Failed to parse the request body as JSON: "},
      {"POST", "/api/v1/search", {{"content-type", json}}, R"({"query":"q")", 400,
       "Failed to parse the request body as JSON: "},
      {"POST", "/api/v1/search", {{"content-type", json}}, R"({"query":"q"} [])", 400,
       "Failed to parse the request body as JSON: "},
      {"POST", "/api/v1/search", {{"content-type", json}}, R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `query`"},
      {"POST", "/api/v1/search", {{"content-type", json}}, R"({"query":"q","limit":-1})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/api/v1/search", {{"content-type", json}}, R"({"query":"a","query":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `query`"},
      {"POST", "/api/v1/collections", {{"content-type", json}}, R"({"name":"a","x":1,"x":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `x`"},
      {"POST", "/api/v1/search", {{"content-type", json}}, R"("q")", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/api/v1/source/window", {{"content-type", json}},
       R"({"collectionId":1,"documentId":1,"startOrd":0,"limit":-1})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"PATCH", "/api/v2/owner/devices/x", {{"content-type", json}}, R"({"scope":"Owner"})", 422,
       "Failed to deserialize the JSON body into the target type: unknown variant"},
      {"GET", "/api/v1/collections?includeDeleted=yes", {}, std::nullopt, 400,
       "Failed to deserialize query string: "},
      {"GET", "/api/v1/collections?includeDeleted=1", {}, std::nullopt, 400,
       "Failed to deserialize query string: "},
      {"GET", "/api/v2/owner/devices?limit=&offset=0", {}, std::nullopt, 400,
       "Failed to deserialize query string: "},
      {"GET", "/api/v2/owner/trash/documents?limit=1&limit=1", {}, std::nullopt, 400,
       "Failed to deserialize query string: "},
      {"GET", "/api/v2/owner/devices?x=1&x=2", {}, std::nullopt, 400,
       "Failed to deserialize query string: duplicate field `x`"},
      {"GET", "/api/v1/collections/3/documents?offset=-1", {}, std::nullopt, 400,
       "Failed to deserialize query string: "},
      {"DELETE", "/api/v1/documents/abc", {}, std::nullopt, 400, "Invalid URL: "},
      {"DELETE", "/api/v1/documents/99999999999999999999", {}, std::nullopt, 400, "Invalid URL: "},
      {"DELETE", "/api/v2/owner/trash/collections/1.5", {}, std::nullopt, 400, "Invalid URL: "},
      {"PUT", "/api/v1/collections/x", {{"content-type", json}}, R"({"name":"n"})", 400,
       "Invalid URL: "},
      // The path id is read before the query, the query before the body.
      {"GET", "/api/v1/collections/x/documents?offset=-1", {}, std::nullopt, 400, "Invalid URL: "},
      {"PUT", "/api/v1/collections/1", {{"content-type", json}}, R"({"description":"d"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"POST", "/api/v1/collections/1/documents", {{"content-type", json}}, "{}", 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"POST", "/api/v1/collections/1/documents", {{"content-type", "multipart/form-data"}},
       std::nullopt, 400, "Invalid `boundary` for `multipart/form-data` request"},
      {"PUT", "/api/v1/documents/1", {}, std::nullopt, 400,
       "Invalid `boundary` for `multipart/form-data` request"},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " +
                 (c.body ? c.body->substr(0, 60) : "(no body)"));
    // Without a token, with a read token: the same rejection.
    for (const char* token : {"", kReadToken}) {
      auto headers = c.headers;
      if (*token != '\0') headers.emplace_back("authorization", std::string("Bearer ") + token);
      const Answer answer = api_.call(c.method, c.target, headers, c.body);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_TRUE(answer.body.starts_with(c.prefix)) << answer.body;
      EXPECT_EQ(answer.header("content-type"), kPlain);
    }
  }
  // The 415 body is the prefix alone, and the 413 body is exact.
  EXPECT_EQ(api_.call("POST", "/api/v1/search", {}, "{}").body,
            "Expected request with `Content-Type: application/json`");
  // JSON media types the reader accepts.
  for (const char* type : {"application/json; charset=utf-8", "APPLICATION/JSON",
                           "application/vnd.api+json", "application/problem+JSON"}) {
    SCOPED_TRACE(type);
    const Answer answer =
        api_.call("POST", "/api/v1/search", {{"content-type", type}}, R"({"query":"q"})");
    EXPECT_EQ(answer.status, 401u) << answer.body;
  }
  // A body of exactly the limit is read.
  std::string exact = R"({"query":"q","pad":")";
  exact.append(DEFAULT_BODY_LIMIT - exact.size() - 2, 'x').append("\"}");
  ASSERT_EQ(exact.size(), DEFAULT_BODY_LIMIT);
  EXPECT_EQ(api_.call("POST", "/api/v1/search", {{"content-type", json}}, exact).status, 401u);
}

TEST_F(RouterTest, AuthorizationHeaderVariants) {
  const std::tuple<std::vector<std::string>, unsigned, const char*> cases[] = {
      {{}, 401, "缺少访问令牌"},
      {{"bearer manage-token"}, 401, "缺少访问令牌"},
      {{"BEARER manage-token"}, 401, "缺少访问令牌"},
      {{"Bearer"}, 401, "缺少访问令牌"},
      {{"Bearer "}, 401, "缺少访问令牌"},
      {{"Bearer    \t "}, 401, "缺少访问令牌"},
      {{"Bearer\tmanage-token"}, 401, "缺少访问令牌"},
      {{"Basic bWFuYWdl"}, 401, "缺少访问令牌"},
      {{"manage-token"}, 401, "缺少访问令牌"},
      {{"Bearer manage-token\x80"}, 401, "缺少访问令牌"},
      {{"Bearer \xe4\xb8\xad"}, 401, "缺少访问令牌"},
      {{"Bearer unknown"}, 401, "访问令牌无效或已撤销"},
      {{"Bearer manage-token2"}, 401, "访问令牌无效或已撤销"},
      {{"Bearer manage token"}, 401, "访问令牌无效或已撤销"},
      {{std::string("Bearer ") + kRevokedToken}, 401, "访问令牌无效或已撤销"},
      {{"Bearer  manage-token "}, 200, nullptr},
      {{"Bearer \tmanage-token\t"}, 200, nullptr},
      // Only the first value counts.
      {{"Bearer manage-token", "Bearer unknown"}, 200, nullptr},
      {{"Bearer unknown", "Bearer manage-token"}, 401, "访问令牌无效或已撤销"},
  };
  for (const auto& [values, status, message] : cases) {
    SCOPED_TRACE(values.empty() ? "(none)" : values.front());
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& value : values) headers.emplace_back("Authorization", value);
    const Answer answer = api_.call("GET", "/api/v1/access", headers);
    EXPECT_EQ(answer.status, status) << answer.body;
    if (message != nullptr) {
      EXPECT_EQ(message_of(answer), message);
    } else {
      // The device as authentication read it: no creation or last-seen time.
      EXPECT_EQ(answer.body,
                R"({"id":"manager","name":"device manager","scope":"manage","createdAt":0,)"
                R"("lastSeenAt":null,"revoked":false})");
    }
  }
}

enum class Rule { None, Device, Write, Owner, HostOwner, Join, Listing };

struct Guarded {
  const char* method;
  std::string target;
  Rule rule;
  std::optional<std::string> body = std::nullopt;  // JSON; absent: no body
  const char* content_type = "application/json";
};

TEST_F(RouterTest, ScopeMatrix) {
  const std::vector<Guarded> routes = {
      {"GET", "/api/v1/info", Rule::None},
      {"GET", "/api/v1/access", Rule::Device},
      {"POST", "/api/v2/join-requests", Rule::Join,
       R"({"deviceName":"d","deviceTokenHash":"h","claimSecret":"c"})"},
      {"POST", "/api/v2/join-requests/j/status", Rule::Join, R"({"claimSecret":"c"})"},
      {"POST", "/api/v2/join-requests/j/cancel", Rule::Join, R"({"claimSecret":"c"})"},
      {"GET", "/api/v2/owner/shares", Rule::Owner},
      {"POST", "/api/v2/owner/shares", Rule::Owner, R"({"endpoints":[]})"},
      {"DELETE", "/api/v2/owner/shares/s", Rule::Owner},
      {"GET", "/api/v2/owner/join-requests?limit=2", Rule::Owner},
      {"POST", "/api/v2/owner/join-requests/j/approve", Rule::Owner, R"({"scope":"read"})"},
      {"POST", "/api/v2/owner/join-requests/j/reject", Rule::Owner},
      {"GET", "/api/v2/owner/devices", Rule::Owner},
      {"PATCH", "/api/v2/owner/devices/d", Rule::Owner, R"({})"},
      {"DELETE", "/api/v2/owner/devices/d", Rule::Owner},
      {"GET", "/api/v2/owner/trash/collections", Rule::Owner},
      {"DELETE", "/api/v2/owner/trash/collections/1", Rule::Owner},
      {"GET", "/api/v2/owner/trash/documents", Rule::Owner},
      {"DELETE", "/api/v2/owner/trash/documents/1", Rule::Owner},
      {"GET", "/api/v2/owner/model", Rule::Owner},
      {"POST", "/api/v2/owner/model", Rule::HostOwner},
      {"GET", "/api/v1/collections", Rule::Device},
      {"GET", "/api/v1/collections?includeDeleted=false", Rule::Device},
      {"GET", "/api/v1/collections?includeDeleted=true", Rule::Listing},
      {"POST", "/api/v1/collections", Rule::Write, R"({"name":"n"})"},
      {"PUT", "/api/v1/collections/1", Rule::Write, R"({"name":"n"})"},
      {"DELETE", "/api/v1/collections/1", Rule::Write},
      {"POST", "/api/v1/collections/1/restore", Rule::Write},
      {"GET", "/api/v1/collections/1/documents", Rule::Device},
      {"GET", "/api/v1/collections/1/documents?includeDeleted=true", Rule::Listing},
      {"POST", "/api/v1/collections/1/documents", Rule::Write, std::nullopt,
       "multipart/form-data; boundary=xyz"},
      {"POST", "/api/v1/documents/status", Rule::Device, R"({"documentIds":[]})"},
      {"PUT", "/api/v1/documents/1", Rule::Write, std::nullopt, "multipart/form-data; boundary=b"},
      {"DELETE", "/api/v1/documents/1", Rule::Write},
      {"POST", "/api/v1/documents/1/restore", Rule::Write},
      {"GET", "/api/v1/documents/1/download", Rule::Device},
      {"POST", "/api/v1/search", Rule::Device, R"({"query":"   "})"},
  };
  struct Caller {
    const char* name;
    const char* token;
  };
  const Caller callers[] = {{"none", ""},
                            {"read", kReadToken},
                            {"manage", kManageToken},
                            {"other owner", kOtherOwnerToken},
                            {"host owner", kOwnerToken}};
  std::map<std::string, unsigned> first_status;
  for (const Guarded& route : routes) {
    for (const Caller& caller : callers) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " as " + caller.name);
      std::vector<std::pair<std::string, std::string>> headers = {
          {"content-type", route.content_type}};
      const std::string token = caller.token;
      if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
      const Answer answer = api_.call(route.method, route.target, headers, route.body);
      const bool anonymous = token.empty();
      const bool reader = token == kReadToken;
      const bool owner = token == kOwnerToken || token == kOtherOwnerToken;
      unsigned status = 0;
      std::string message;
      switch (route.rule) {
        case Rule::None:
          status = 200;
          break;
        case Rule::Join:
          // No device token is read: every caller gets what the first one got.
          if (first_status.emplace(route.target, answer.status).second) continue;
          status = first_status[route.target];
          break;
        case Rule::Device:
          if (anonymous) status = 401;
          break;
        case Rule::Write:
        case Rule::Listing:
          if (anonymous) {
            status = 401;
          } else if (reader) {
            status = 403;
            message = "该设备只有只读访问权限";
          }
          break;
        case Rule::Owner:
        case Rule::HostOwner:
          if (anonymous) {
            status = 401;
          } else if (!owner) {
            status = 403;
            message = "该操作仅限共享知识库所有者";
          } else if (route.rule == Rule::HostOwner && token != kOwnerToken) {
            status = 403;
            message = "模型下载只能由宿主本机 TAVREN 启动";
          }
          break;
      }
      if (status == 0) {
        // Passed the rule: whatever the handler answers, it is no access refusal.
        EXPECT_NE(answer.status, 401u) << answer.body;
        EXPECT_NE(answer.status, 403u) << answer.body;
      } else {
        EXPECT_EQ(answer.status, status) << answer.body;
        if (status == 401 && route.rule != Rule::Join) {
          EXPECT_EQ(message_of(answer), "缺少访问令牌");
        }
        if (!message.empty()) {
          EXPECT_EQ(message_of(answer), message);
        }
      }
    }
  }
}

// A body source that fails in an unexpected way.
class ThrowingBody final : public HttpBodySource {
 public:
  boost::asio::awaitable<Result<std::string, BodyError>> read_some(std::size_t) override {
    throw std::runtime_error("fault while reading");
    co_return std::string();
  }
};

TEST_F(RouterTest, FailureCatcherAnswersServicePanicked) {
  HttpRequest request;
  request.method = "POST";
  request.set_target("/api/v1/search");
  request.headers.add("content-type", "application/json");
  request.set_body_source(std::make_shared<ThrowingBody>());
  const Answer answer = api_.call(request);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "Service panicked");
  EXPECT_EQ(answer.header("content-type"), kPlain);
  // The router goes on serving.
  EXPECT_EQ(api_.call("GET", "/api/v1/info").status, 200u);
}

TEST_F(RouterTest, InfoNeedsNoToken) {
  const Answer answer = api_.call("GET", "/api/v1/info", {{"authorization", "Bearer nonsense"}});
  ASSERT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.body.starts_with("{\"serverId\":\"" + api_.service().server_id + "\","))
      << answer.body;
  EXPECT_NE(answer.body.find("\"initialized\":true,\"ready\":false,\"modelPresent\":false,"
                             "\"model\":\"bge-m3\"}"),
            std::string::npos)
      << answer.body;
}

}  // namespace
}  // namespace tavren
