// The API through the real HTTPS server on loopback, spoken to by curl over HTTP/2 and
// HTTP/1.1: layers and rejections as clients see them, and the search route on an
// indexed collection with the fixture model.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "test_server.hpp"
#include "lib/hash.hpp"
#include "service/embedding.hpp"
#include "support/temp_dir.hpp"
#include "server/api_records.hpp"
#include "server/server.hpp"

namespace tavren {
namespace {

using test_support::Answer;
using test_support::ApiOptions;
using test_support::ApiServer;
using test_support::kReadToken;

constexpr const char* kPlain = "text/plain; charset=utf-8";

class ApiOverProtocols : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { api_.start(); }

  // curl in the protocol under test, with extra arguments before the URL.
  Answer get(const std::string& target, std::vector<std::string> args = {}) {
    args.insert(args.begin(), GetParam());
    args.push_back(api_.url(target));
    Answer answer = api_.curl(args);
    EXPECT_EQ(answer.version, std::string(GetParam()) == "--http2" ? "HTTP/2" : "HTTP/1.1");
    return answer;
  }
  Answer post_json(const std::string& target, const std::string& body,
                   std::vector<std::string> args = {}) {
    const std::string file = api_.write_temp("body.json", body);
    args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", "@" + file});
    return get(target, args);
  }

  ApiServer api_;
};

TEST_P(ApiOverProtocols, RoutesAndLayers) {
  const Answer info = get("/api/v1/info");
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.header("content-type"), "application/json");
  EXPECT_TRUE(info.body.starts_with("{\"serverId\":")) << info.body;

  const Answer head = get("/api/v1/info", {"-I"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.body, "");

  const Answer missing = get("/api/v1/info/");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");

  const Answer wrong_method = get("/api/v1/info", {"-X", "DELETE"});
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.header("allow"), "GET,HEAD");

  const std::string id = api_.service().server_id;
  for (const char* path : {"/api/v1/info", "/no/route"}) {
    const Answer refused = get(path, {"-H", "x-tavren-expected-server-id: " + id + "0"});
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, R"({"message":"共享知识库服务身份与连接记录不一致"})");
    EXPECT_EQ(refused.header("content-type"), "application/json");
    const Answer invalid = get(path, {"-H", "x-tavren-expected-server-id: \xc3\xa9"});
    EXPECT_EQ(invalid.status, 400u);
    EXPECT_EQ(invalid.body, R"({"message":"共享知识库服务身份无效"})");
  }
  EXPECT_EQ(get("/api/v1/info", {"-H", "x-tavren-expected-server-id: " + id}).status, 200u);
  EXPECT_EQ(get("/no/route", {"-H", "x-tavren-expected-server-id: " + id}).status, 404u);
}

TEST_P(ApiOverProtocols, FrameworkRejectionTexts) {
  const std::string file = api_.write_temp("plain.txt", R"({"query":"q"})");
  const Answer unsupported = get("/api/v1/search", {"-H", "content-type: text/plain",
                                                    "--data-binary", "@" + file});
  EXPECT_EQ(unsupported.status, 415u);
  EXPECT_EQ(unsupported.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(unsupported.header("content-type"), kPlain);

  const Answer too_large = post_json("/api/v2/join-requests", std::string(20000, ' '));
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");

  const Answer big_search = post_json("/api/v1/search", std::string(16385, ' '));
  EXPECT_EQ(big_search.status, 413u);

  const Answer malformed = post_json("/api/v1/search", R"({"query":)");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_TRUE(malformed.body.starts_with("Failed to parse the request body as JSON: "))
      << malformed.body;

  const Answer shape = post_json("/api/v1/search", R"({"query":"q","limit":-1})");
  EXPECT_EQ(shape.status, 422u);
  EXPECT_TRUE(shape.body.starts_with("Failed to deserialize the JSON body into the target type: "))
      << shape.body;
  EXPECT_EQ(shape.header("content-type"), kPlain);

  const Answer query = get("/api/v1/collections?includeDeleted=yes");
  EXPECT_EQ(query.status, 400u);
  EXPECT_TRUE(query.body.starts_with("Failed to deserialize query string: ")) << query.body;

  const Answer path = get("/api/v1/documents/12a", {"-X", "DELETE"});
  EXPECT_EQ(path.status, 400u);
  EXPECT_TRUE(path.body.starts_with("Invalid URL: ")) << path.body;

  const Answer boundary = post_json("/api/v1/collections/1/documents", "{}");
  EXPECT_EQ(boundary.status, 400u);
  EXPECT_EQ(boundary.body, "Invalid `boundary` for `multipart/form-data` request");

  const Answer unknown = post_json("/api/v1/search", R"({"query":"q"})",
                                   {"-H", "authorization: Bearer nobody"});
  EXPECT_EQ(unknown.status, 401u);
  EXPECT_EQ(unknown.body, R"({"message":"访问令牌无效或已撤销"})");

  const Answer blank = post_json("/api/v1/search", "{\"query\":\" \\t\\n\xe3\x80\x80\"}",
                                 {"-H", std::string("authorization: Bearer ") + kReadToken});
  EXPECT_EQ(blank.status, 200u);
  EXPECT_EQ(blank.body, "[]");
  EXPECT_EQ(blank.header("content-type"), "application/json");
}

TEST_P(ApiOverProtocols, AuthorizationVariants) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, R"({"message":"缺少访问令牌"})"},
      {{"-H", "authorization: bearer manage-token"}, R"({"message":"缺少访问令牌"})"},
      {{"-H", "authorization: Bearer "}, R"({"message":"缺少访问令牌"})"},
      {{"-H", "authorization: Bearer \xe2\x82\xac"}, R"({"message":"缺少访问令牌"})"},
      {{"-H", "authorization: Bearer nobody"}, R"({"message":"访问令牌无效或已撤销"})"},
      {{"-H", std::string("authorization: Bearer ") + test_support::kRevokedToken},
       R"({"message":"访问令牌无效或已撤销"})"},
  };
  // HTTP/2 refuses field values with white space at either end, so those go over
  // HTTP/1.1 only.
  const bool h2 = std::string(GetParam()) == "--http2";
  for (const auto& [args, body] : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    if (h2 && !args.empty() && args.back().ends_with(' ')) continue;
    const Answer answer = get("/api/v1/access", args);
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, body);
  }
  const Answer ok = get("/api/v1/access", {"-H", h2 ? "authorization: Bearer  \tread-token"
                                                    : "authorization: Bearer  read-token "});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"id":"reader","name":"device reader","scope":"read","createdAt":0,)"
                     R"("lastSeenAt":null,"revoked":false})");
  // A read device may search but not write.
  const Answer write = post_json("/api/v1/collections", R"({"name":"n"})",
                                 {"-H", "authorization: Bearer read-token"});
  EXPECT_EQ(write.status, 403u);
  EXPECT_EQ(write.body, R"({"message":"该设备只有只读访问权限"})");
  const Answer owner = get("/api/v2/owner/devices", {"-H", "authorization: Bearer manage-token"});
  EXPECT_EQ(owner.status, 403u);
  EXPECT_EQ(owner.body, R"({"message":"该操作仅限共享知识库所有者"})");
}

INSTANTIATE_TEST_SUITE_P(Curl, ApiOverProtocols, ::testing::Values("--http2", "--http1.1"),
                         [](const auto& info) {
                           return std::string(info.param) == "--http2" ? "http2" : "http1";
                         });

TEST(ServeHttps, ReportsBindFailure) {
  ApiServer api;
  boost::asio::ip::tcp::acceptor taken(
      api.runtime().executor(),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto endpoint = taken.local_endpoint();
  auto serving = serve_https(endpoint, build_router(api.shared_service(), api.runtime()),
                             api.service().tls_identity, api.runtime());
  const Result<void> ended = api.runtime().block_on(std::move(serving));
  ASSERT_FALSE(ended.ok());
  EXPECT_NE(ended.error().message.find("in use"), std::string::npos) << ended.error().message;

  TlsIdentity missing = api.service().tls_identity;
  missing.key_path = api.data_dir() / "no-such-key.pem";
  auto reading = serve_https(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
                             build_router(api.shared_service(), api.runtime()), missing,
                             api.runtime());
  const Result<void> unreadable = api.runtime().block_on(std::move(reading));
  ASSERT_FALSE(unreadable.ok());
}

// ---- Search ----

constexpr const char* kTexts[] = {
    "apples and pears grow in the orchard", "the orchard keeper sells apple cider",
    "rain falls on the mountain village",   "a village market sells fresh pears",
    "mountain paths climb above the clouds", "cider presses run all autumn long",
    "知识库检索测试文本",                   "检索服务返回融合排序的结果",
    "clouds gather over the orchard",       "fresh bread from the village bakery",
    "pears ripen late in the season",       "the bakery opens before the market",
};

class SearchRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loading = KnowledgeService::ensure_model_loaded(api_.shared_service(), api_.runtime());
    const Result<void> loaded = api_.runtime().block_on(std::move(loading));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    model_ = api_.service().embedder.get();
    ASSERT_NE(model_, nullptr);
    const KnowledgeStore& store = api_.service().store;
    collection_ = store.create_collection("fruit", std::nullopt).value().id;
    other_ = store.create_collection("other", std::nullopt).value().id;
    // Three documents of four chunks each, in the first collection; one in the other.
    for (int d = 0; d < 3; ++d) index_document(collection_, d, 4 * d, 4);
    index_document(other_, 3, 0, 2);
    api_.start();
  }

  void index_document(std::int64_t collection, int number, int first, int count) {
    const KnowledgeStore& store = api_.service().store;
    const std::string name = "doc" + std::to_string(number) + ".txt";
    const std::string content = "content of " + name;
    auto added = store.add_document(collection, name, std::string("txt"), "d/" + name,
                                    static_cast<std::int64_t>(content.size()), sha256_hex(content));
    ASSERT_TRUE(added.ok()) << added.error().message;
    IndexedDocument indexed;
    indexed.name = name;
    indexed.ext = "txt";
    indexed.storage_path = "d/" + name;
    indexed.size = static_cast<std::int64_t>(content.size());
    indexed.sha256 = sha256_hex(content);
    for (int i = first; i < first + count; ++i) indexed.chunks.chunks.emplace_back(kTexts[i]);
    auto vectors = model_->embed_batch(indexed.chunks.chunks);
    ASSERT_TRUE(vectors.ok()) << vectors.error().message;
    indexed.chunks.vectors = std::move(vectors).value();
    auto saved = store.save_document_index(added->document.id, indexed);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    documents_.push_back(added->document.id);
  }

  // What the store itself answers for the trimmed query, as the route would write it.
  std::string expected(const std::vector<std::int64_t>& ids, const std::string& query,
                       std::uint64_t k) {
    auto vector = model_->embed_query(query);
    EXPECT_TRUE(vector.ok());
    auto hits = api_.service().store.search(ids, query, *vector, k);
    EXPECT_TRUE(hits.ok());
    return to_json(*hits);
  }

  Answer search(const std::string& body, const char* protocol = "--http2",
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const std::string file = api_.write_temp("search-" + std::to_string(++requests_) + ".json", body);
    return api_.curl({protocol, "-H", "content-type: application/json", "-H",
                      std::string("authorization: Bearer ") + kReadToken, "--data-binary",
                      "@" + file, api_.url("/api/v1/search")},
                     timeout);
  }

  static std::size_t hit_count(const std::string& body) {
    std::size_t count = 0;
    for (std::size_t at = body.find("\"collectionId\":"); at != std::string::npos;
         at = body.find("\"collectionId\":", at + 1)) {
      ++count;
    }
    return count;
  }

  ApiServer api_{ApiOptions{.with_model = true}};
  std::shared_ptr<EmbeddingModel> model_;
  std::int64_t collection_ = 0;
  std::int64_t other_ = 0;
  std::vector<std::int64_t> documents_;
  int requests_ = 0;
};

TEST_F(SearchRoute, AnswersTheStoreHitsInFusedOrder) {
  const std::string ids = std::to_string(collection_);
  for (const char* protocol : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(protocol);
    const Answer answer =
        search(R"({"query":"  orchard pears  ","collectionIds":[)" + ids + "]}", protocol);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body, expected({collection_}, "orchard pears", 8));
    EXPECT_EQ(hit_count(answer.body), 8u);
    EXPECT_EQ(answer.body.find("\"collectionId\":" + std::to_string(other_)), std::string::npos);
  }
  // The scores descend.
  const Answer answer = search(R"({"query":"village","collectionIds":[)" + ids + "]}");
  std::vector<double> scores;
  for (std::size_t at = answer.body.find("\"score\":"); at != std::string::npos;
       at = answer.body.find("\"score\":", at + 1)) {
    scores.push_back(std::stod(answer.body.substr(at + 8)));
  }
  ASSERT_FALSE(scores.empty());
  for (std::size_t i = 1; i < scores.size(); ++i) EXPECT_GE(scores[i - 1], scores[i]);
}

TEST_F(SearchRoute, LimitsAndCollections) {
  const std::string both = std::to_string(collection_) + "," + std::to_string(other_);
  EXPECT_EQ(hit_count(search(R"({"query":"orchard","limit":0,"collectionIds":[)" + both + "]}").body),
            1u);
  const Answer all = search(R"({"query":"orchard","limit":1000,"collectionIds":[)" + both + "]}");
  EXPECT_EQ(all.body, expected({collection_, other_}, "orchard", 50));
  EXPECT_EQ(hit_count(all.body), 14u);
  // No collections: the model is used and a permit taken, and nothing is found.
  const Answer none = search(R"({"query":"orchard"})");
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, "[]");

  std::string ids200;
  for (int i = 0; i < 200; ++i) ids200.append(i == 0 ? "" : ",").append(std::to_string(collection_));
  const Answer at_cap = search(R"({"query":"orchard","collectionIds":[)" + ids200 + "]}");
  EXPECT_EQ(at_cap.status, 200u);
  const Answer over = search(R"({"query":"orchard","collectionIds":[)" + ids200 + ",1]}");
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, R"({"message":"单次检索最多选择 200 个知识集"})");
}

TEST_F(SearchRoute, BusyGateAnswers503AfterTenSeconds) {
  std::vector<AsyncSemaphore::Permit> held;
  while (auto permit = api_.service().search_gate.try_acquire()) held.push_back(std::move(*permit));
  ASSERT_FALSE(held.empty());
  const std::string body = R"({"query":"orchard","collectionIds":[)" + std::to_string(collection_) + "]}";

  const auto started = std::chrono::steady_clock::now();
  const Answer refused = search(body, "--http2", std::chrono::seconds(25));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"message":"检索请求较多，请稍后重试"})");
  EXPECT_GE(waited, std::chrono::milliseconds(9800));
  EXPECT_LT(waited, std::chrono::seconds(15));
  // Blank queries need no permit.
  EXPECT_EQ(search(R"({"query":"  "})").body, "[]");

  // A permit given back within the wait lets the waiting search through.
  AsyncSemaphore& gate = api_.service().search_gate;
  auto later = std::async(std::launch::async, [this, &body] { return search(body, "--http1.1"); });
  ASSERT_TRUE(test_support::eventually([&] { return gate.waiting() == 1; }));
  held.pop_back();
  const Answer admitted = later.get();
  EXPECT_EQ(admitted.status, 200u) << admitted.body;
  EXPECT_EQ(admitted.body, expected({collection_}, "orchard", 8));
}

TEST_F(SearchRoute, SourceWindow) {
  const std::string read = std::string("authorization: Bearer ") + kReadToken;
  auto window = [&](const std::string& body) {
    const std::string file = api_.write_temp("window.json", body);
    return api_.curl({"--http2", "-H", "content-type: application/json", "-H", read,
                      "--data-binary", "@" + file, api_.url("/api/v1/source/window")});
  };
  const std::string doc = std::to_string(documents_[1]);
  const Answer ok = window(R"({"collectionId":)" + std::to_string(collection_) +
                           R"(,"documentId":)" + doc + R"(,"startOrd":1,"limit":2})");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  auto expected = api_.service().source_window(collection_, documents_[1], 1, 2);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(ok.body, to_json(*expected));
  EXPECT_NE(ok.body.find(R"("chunks":[{"ord":1,"text":")" + std::string(kTexts[5])), std::string::npos)
      << ok.body;
  for (const std::string& body :
       {R"({"collectionId":)" + std::to_string(other_) + R"(,"documentId":)" + doc +
            R"(,"startOrd":0,"limit":2})",
        std::string(R"({"collectionId":1,"documentId":999,"startOrd":0,"limit":2})")}) {
    const Answer missing = window(body);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"message":"来源不属于该知识集或已删除"})");
  }
}

// Counts the texts it is asked to embed.
class CountingRunner final : public TextEmbeddingRunner {
 public:
  explicit CountingRunner(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) override {
    ++*calls_;
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(4, 0.5f));
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

class SearchAbandoned : public ::testing::TestWithParam<const char*> {};

TEST_P(SearchAbandoned, ClientGoneWhileWaitingForAPermitStartsNoSearch) {
  ApiServer api;
  auto calls = std::make_shared<std::atomic<int>>(0);
  api.service().embedder.set(
      EmbeddingModel::with_runner("counting", std::make_unique<CountingRunner>(calls)));
  api.start();
  AsyncSemaphore& gate = api.service().search_gate;
  const std::size_t permits = gate.available();
  std::vector<AsyncSemaphore::Permit> held;
  while (auto permit = gate.try_acquire()) held.push_back(std::move(*permit));

  const std::string file = api.write_temp("q.json", R"({"query":"anything","collectionIds":[1]})");
  const std::vector<std::string> args = {
      GetParam(), "-H", "content-type: application/json", "-H",
      std::string("authorization: Bearer ") + kReadToken, "--data-binary", "@" + file,
      api.url("/api/v1/search")};
  // The client gives up (is killed) while its request waits for a permit.
  const auto outcome =
      api.curl_raw(args, std::chrono::seconds(30), [&] { return gate.waiting() == 1; });
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.status, 128 + SIGKILL);
  // The server has seen the hang-up, and the request still waits for its permit.
  ASSERT_TRUE(test_support::eventually([&] { return api.in_flight().abandoned() == 1; }));
  EXPECT_EQ(gate.waiting(), 1u);
  held.clear();
  // The abandoned request takes the permit, gives it back and searches nothing.
  ASSERT_TRUE(test_support::eventually([&] { return api.in_flight().count() == 0; }));
  EXPECT_EQ(gate.available(), permits);
  EXPECT_EQ(calls->load(), 0);
  // A client that waits gets its search.
  const Answer answer = api.curl(args);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(calls->load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Curl, SearchAbandoned, ::testing::Values("--http2", "--http1.1"),
                         [](const auto& info) {
                           return std::string(info.param) == "--http2" ? "http2" : "http1";
                         });

// Records the texts it embeds.
class RecordingRunner final : public TextEmbeddingRunner {
 public:
  explicit RecordingRunner(std::shared_ptr<std::vector<std::string>> texts)
      : texts_(std::move(texts)) {}
  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) override {
    texts_->insert(texts_->end(), texts.begin(), texts.end());
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(4, 0.5f));
  }

 private:
  std::shared_ptr<std::vector<std::string>> texts_;
};

TEST(KnowledgeServiceSearch, ChecksTrimsAndEmbedsTheTrimmedQuery) {
  ApiServer api;
  KnowledgeService& service = api.service();
  auto missing = service.search(SearchRequest{{1}, "q", 8});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "embedding 模型未就绪");
  auto too_many = service.search(SearchRequest{std::vector<std::int64_t>(201, 1), "q", 8});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message, "单次检索最多选择 200 个知识集");
  auto blank = service.search(SearchRequest{{1}, "\xe3\x80\x80 \t\n", 8});
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->empty());

  auto texts = std::make_shared<std::vector<std::string>>();
  service.embedder.set(
      EmbeddingModel::with_runner("recording", std::make_unique<RecordingRunner>(texts)));
  auto none = service.search(SearchRequest{{}, "\xe3\x80\x80 two words\n", 0});
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*texts, std::vector<std::string>{"two words"});
}

TEST(SearchWithoutModel, AnswersTheLoadFailure) {
  ApiServer api;
  api.start();
  const std::string file = api.write_temp("q.json", R"({"query":"anything","collectionIds":[1]})");
  const std::vector<std::string> args = {
      "--http2", "-H", "content-type: application/json", "-H",
      std::string("authorization: Bearer ") + kReadToken, "--data-binary", "@" + file,
      api.url("/api/v1/search")};
  const Answer first = api.curl(args);
  EXPECT_EQ(first.status, 503u);
  auto message = decode_api_message(first.body);
  ASSERT_TRUE(message.ok()) << first.body;
  EXPECT_FALSE(message->empty());
  const Answer second = api.curl(args);
  EXPECT_EQ(second.status, 503u);
  EXPECT_EQ(second.body, first.body);
}

}  // namespace
}  // namespace tavren
