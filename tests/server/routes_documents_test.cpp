// The collection, document and file routes straight through the router: access rules,
// the answers and statuses of each route, and what an upload leaves on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/json.hpp"
#include "api_fixture.hpp"
#include "lib/hash.hpp"
#include "lib/token.hpp"
#include "test_server.hpp"

namespace tavren {
namespace {

using test_support::Answer;
using test_support::ApiOptions;
using test_support::ApiServer;
using test_support::eventually;
using test_support::kManageToken;
using test_support::kOwnerToken;
using test_support::kReadToken;

constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kReadOnly = R"({"message":"该设备只有只读访问权限"})";
constexpr const char* kSizeMessage = R"({"message":"文件必须小于 64 MiB"})";
constexpr const char* kNoFileField = R"({"message":"请求中没有 file 字段"})";
constexpr const char* kParseError = R"({"message":"Error parsing `multipart/form-data` request"})";
constexpr std::size_t kMiB = 1024 * 1024;

JsonValue parse(const std::string& body) {
  auto parsed = parse_json(body);
  EXPECT_TRUE(parsed.ok()) << body;
  return parsed.ok() ? std::move(parsed).value() : JsonValue{};
}

// The member `key` of a JSON object: a string's text or a number's lexeme, "null",
// "true"/"false", or "<absent>".
std::string field(const JsonValue& object, const std::string& key) {
  for (const JsonMember& member : object.members) {
    if (member.key != key) continue;
    switch (member.value.kind) {
      case JsonValue::Kind::Null:
        return "null";
      case JsonValue::Kind::Boolean:
        return member.value.boolean ? "true" : "false";
      default:
        return member.value.text;
    }
  }
  return "<absent>";
}
std::string field(const std::string& body, const std::string& key) {
  return field(parse(body), key);
}

std::vector<std::pair<std::string, std::string>> auth(const std::string& token) {
  if (token.empty()) return {};
  return {{"authorization", "Bearer " + token}};
}

// A multipart body with boundary "BoUnDaRy": each part is its content-disposition
// parameters and its content.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [params, content] : parts) {
    body += "--BoUnDaRy\r\nContent-Disposition: form-data; " + params +
            "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += content;
    body += "\r\n";
  }
  body += "--BoUnDaRy--\r\n";
  return body;
}
std::string file_form(const std::string& file_name, const std::string& content) {
  return form({{"name=\"file\"; filename=\"" + file_name + "\"", content}});
}

class DocumentRoutes : public ::testing::Test {
 protected:
  Answer send(const std::string& method, const std::string& target, const std::string& token,
              const std::optional<std::string>& body = std::nullopt,
              const std::string& content_type = "application/json") {
    auto headers = auth(token);
    if (body) headers.emplace_back("content-type", content_type);
    return api_.call(method, target, headers, body);
  }
  Answer upload(std::int64_t collection, const std::string& body,
                const std::string& token = kManageToken) {
    return send("POST", "/api/v1/collections/" + std::to_string(collection) + "/documents", token,
                body, "multipart/form-data; boundary=BoUnDaRy");
  }
  Answer replace(std::int64_t document, const std::string& body,
                 const std::string& token = kManageToken) {
    return send("PUT", "/api/v1/documents/" + std::to_string(document), token, body,
                "multipart/form-data; boundary=BoUnDaRy");
  }
  std::int64_t create_collection(const std::string& name) {
    const Answer created =
        send("POST", "/api/v1/collections", kManageToken, R"({"name":")" + name + "\"}");
    EXPECT_EQ(created.status, 200u) << created.body;
    return std::stoll(field(created.body, "id"));
  }
  // Entries directly under the documents directory.
  std::vector<std::string> document_dirs() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(api_.service().documents_dir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  StoredDocument stored(std::int64_t id) {
    auto found = api_.service().store.get_document(id, true);
    EXPECT_TRUE(found.ok() && found->has_value());
    return found.ok() && found->has_value() ? **found : StoredDocument{};
  }

  ApiServer api_;
};

TEST_F(DocumentRoutes, CollectionsLifecycleAndAccess) {
  const Answer created = send("POST", "/api/v1/collections", kManageToken,
                              R"({"name":"  Notes  ","description":"d"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(created.header("content-type"), "application/json");
  EXPECT_EQ(field(created.body, "name"), "Notes");
  EXPECT_EQ(field(created.body, "description"), "d");
  const std::string id = field(created.body, "id");

  EXPECT_EQ(send("POST", "/api/v1/collections", kReadToken, R"({"name":"x"})").body, kReadOnly);
  EXPECT_EQ(send("POST", "/api/v1/collections", "", R"({"name":"x"})").status, 401u);
  const Answer bad_name = send("POST", "/api/v1/collections", kManageToken,
                               "{\"name\":\"" + std::string(121, 'n') + "\"}");
  EXPECT_EQ(bad_name.status, 400u);
  EXPECT_EQ(bad_name.body, R"({"message":"名称无效或过长"})");

  const Answer renamed =
      send("PUT", "/api/v1/collections/" + id, kManageToken, R"({"name":"Renamed"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(field(renamed.body, "name"), "Renamed");
  EXPECT_EQ(field(renamed.body, "description"), "null");
  const Answer missing = send("PUT", "/api/v1/collections/999999", kManageToken, R"({"name":"x"})");
  EXPECT_EQ(missing.status, 400u);
  // A body without a name is the framework's rejection, even without a token.
  const Answer no_name = send("PUT", "/api/v1/collections/" + id, "", R"({"description":"d"})");
  EXPECT_EQ(no_name.status, 422u);
  EXPECT_EQ(no_name.header("content-type"), kPlain);
  EXPECT_EQ(send("PUT", "/api/v1/collections/abc", "", R"({"name":"x"})").status, 400u);

  // Listing: any device, but the trashed ones only with write access.
  EXPECT_EQ(send("GET", "/api/v1/collections", kReadToken).status, 200u);
  EXPECT_EQ(send("GET", "/api/v1/collections?includeDeleted=true", kReadToken).body, kReadOnly);
  EXPECT_EQ(send("GET", "/api/v1/collections?includeDeleted=true", kManageToken).status, 200u);
  const Answer bad_query = send("GET", "/api/v1/collections?includeDeleted=yes", "");
  EXPECT_EQ(bad_query.status, 400u);
  EXPECT_EQ(bad_query.header("content-type"), kPlain);

  const Answer trashed = send("DELETE", "/api/v1/collections/" + id, kManageToken);
  EXPECT_EQ(trashed.status, 204u);
  EXPECT_EQ(trashed.body, "");
  EXPECT_FALSE(trashed.headers.contains("content-type"));
  EXPECT_EQ(send("GET", "/api/v1/collections", kReadToken).body.find("Renamed"), std::string::npos);
  const Answer with_deleted = send("GET", "/api/v1/collections?includeDeleted=true", kOwnerToken);
  EXPECT_NE(with_deleted.body.find("Renamed"), std::string::npos);
  EXPECT_EQ(send("DELETE", "/api/v1/collections/" + id, kManageToken).status, 400u);
  EXPECT_EQ(send("DELETE", "/api/v1/collections/" + id, kReadToken).body, kReadOnly);

  const Answer restored = send("POST", "/api/v1/collections/" + id + "/restore", kManageToken);
  EXPECT_EQ(restored.status, 204u);
  EXPECT_EQ(restored.body, "");
  const Answer again = send("POST", "/api/v1/collections/" + id + "/restore", kManageToken);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, R"({"message":"回收站中未找到该知识集"})");
  EXPECT_NE(send("GET", "/api/v1/collections", kReadToken).body.find("Renamed"), std::string::npos);
}

TEST_F(DocumentRoutes, DocumentListStatusTrashAndRestore) {
  const std::int64_t collection = create_collection("Docs");
  const Answer uploaded = upload(collection, file_form("a.txt", "alpha text"));
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  const std::string id = field(uploaded.body, "id");
  const std::string list = "/api/v1/collections/" + std::to_string(collection) + "/documents";

  const Answer listed = send("GET", list, kReadToken);
  ASSERT_EQ(listed.status, 200u);
  const JsonValue docs = parse(listed.body);
  ASSERT_EQ(docs.items.size(), 1u);
  EXPECT_EQ(field(docs.items[0], "id"), id);
  EXPECT_EQ(send("GET", list + "?includeDeleted=true", kReadToken).body, kReadOnly);
  EXPECT_EQ(send("GET", list + "?limit=x", "").status, 400u);

  // The status call is open to read devices and bounded by the service.
  const Answer status = send("POST", "/api/v1/documents/status", kReadToken,
                             R"({"documentIds":[)" + id + ",424242]}");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(parse(status.body).items.size(), 1u);
  std::string ids;
  for (int i = 1; i <= 501; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
  const Answer too_many =
      send("POST", "/api/v1/documents/status", kReadToken, R"({"documentIds":[)" + ids + "]}");
  EXPECT_EQ(too_many.status, 400u);
  EXPECT_EQ(too_many.body, R"({"message":"单次最多查询 500 份文档状态"})");

  EXPECT_EQ(send("DELETE", "/api/v1/documents/" + id, kReadToken).body, kReadOnly);
  const Answer trashed = send("DELETE", "/api/v1/documents/" + id, kManageToken);
  EXPECT_EQ(trashed.status, 204u);
  EXPECT_EQ(trashed.body, "");
  for (const std::string& target :
       {"/api/v1/documents/" + id, std::string("/api/v1/documents/987654")}) {
    const Answer gone = send("DELETE", target, kManageToken);
    EXPECT_EQ(gone.status, 400u);
    EXPECT_EQ(gone.body, R"({"message":"文档不存在或已删除"})");
  }
  EXPECT_EQ(parse(send("GET", list, kReadToken).body).items.size(), 0u);
  EXPECT_EQ(parse(send("GET", list + "?includeDeleted=true", kManageToken).body).items.size(), 1u);

  // Downloading a trashed document is a 404 with the service's message.
  const Answer download = send("GET", "/api/v1/documents/" + id + "/download", kReadToken);
  EXPECT_EQ(download.status, 404u);
  EXPECT_TRUE(download.body.starts_with("{\"message\":")) << download.body;

  EXPECT_EQ(send("POST", "/api/v1/documents/" + id + "/restore", kManageToken).status, 204u);
  EXPECT_EQ(send("POST", "/api/v1/documents/" + id + "/restore", kManageToken).status, 400u);
  EXPECT_EQ(parse(send("GET", list, kReadToken).body).items.size(), 1u);
}

TEST_F(DocumentRoutes, UploadStoresRegistersAndDetectsDuplicates) {
  const std::int64_t collection = create_collection("Up");
  const Answer first = upload(collection, file_form("a/b/Report.PDF", "%PDF-not-really"));
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(field(first.body, "name"), "Report.PDF");
  EXPECT_EQ(field(first.body, "ext"), "pdf");
  EXPECT_EQ(field(first.body, "size"), "15");
  EXPECT_EQ(field(first.body, "sha256"), sha256_hex("%PDF-not-really"));
  EXPECT_EQ(field(first.body, "alreadyExists"), "<absent>");
  const std::int64_t id = std::stoll(field(first.body, "id"));
  const std::string storage_path = stored(id).storage_path;
  ASSERT_EQ(storage_path.size(), 24u + 1 + 10) << storage_path;
  EXPECT_TRUE(base64url_decode(storage_path.substr(0, 24)).has_value()) << storage_path;
  EXPECT_EQ(storage_path.substr(24), "/Report.PDF");
  EXPECT_EQ(document_dirs().size(), 1u);

  // The same bytes again: the first document, and no second directory left behind.
  const Answer duplicate = upload(collection, file_form("other-name.txt", "%PDF-not-really"));
  ASSERT_EQ(duplicate.status, 200u) << duplicate.body;
  EXPECT_EQ(field(duplicate.body, "id"), std::to_string(id));
  EXPECT_EQ(field(duplicate.body, "name"), "Report.PDF");
  EXPECT_EQ(field(duplicate.body, "alreadyExists"), "true");
  EXPECT_EQ(document_dirs().size(), 1u);

  // Into another collection it is a document of its own.
  const std::int64_t other = create_collection("Other");
  const Answer elsewhere = upload(other, file_form("Report.PDF", "%PDF-not-really"));
  ASSERT_EQ(elsewhere.status, 200u);
  EXPECT_NE(field(elsewhere.body, "id"), std::to_string(id));
  EXPECT_EQ(field(elsewhere.body, "alreadyExists"), "<absent>");
  EXPECT_EQ(document_dirs().size(), 2u);

  // Without a model the detached indexing marks the document failed.
  EXPECT_TRUE(eventually([&] { return stored(id).document.status == "failed"; }));
}

TEST_F(DocumentRoutes, UploadFieldRules) {
  const std::int64_t collection = create_collection("Fields");

  const Answer unnamed = upload(collection, form({{"name=\"file\"", "plain words"}}));
  ASSERT_EQ(unnamed.status, 200u) << unnamed.body;
  EXPECT_EQ(field(unnamed.body, "name"), "document");
  EXPECT_EQ(field(unnamed.body, "ext"), "null");

  const Answer no_file = upload(
      collection, form({{"name=\"title\"", "t"}, {"name=\"File\"; filename=\"x.txt\"", "x"}}));
  EXPECT_EQ(no_file.status, 400u);
  EXPECT_EQ(no_file.body, kNoFileField);
  EXPECT_EQ(upload(collection, form({})).body, kNoFileField);

  // Two "file" parts: the first counts, and whatever follows it is never read.
  const Answer two = upload(collection, form({{"name=\"title\"", "t"},
                                              {"name=\"file\"; filename=\"one.txt\"", "first"},
                                              {"name=\"file\"; filename=\"two.txt\"", "second"}}));
  ASSERT_EQ(two.status, 200u) << two.body;
  EXPECT_EQ(field(two.body, "name"), "one.txt");
  EXPECT_EQ(field(two.body, "size"), "5");
  const Answer garbage_after =
      upload(collection,
             "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; "
             "filename=\"g.txt\"\r\n\r\nbefore garbage\r\n--BoUnDaRy\r\n\x01\x02");
  EXPECT_EQ(garbage_after.status, 200u) << garbage_after.body;

  const Answer ends_with_dot = upload(collection, file_form("trailing.", "dot"));
  ASSERT_EQ(ends_with_dot.status, 200u);
  EXPECT_EQ(field(ends_with_dot.body, "ext"), "");

  for (const std::string& name : {std::string(""), std::string("a/.."), std::string("a\tb")}) {
    const Answer invalid = upload(collection, file_form(name, "x"));
    EXPECT_EQ(invalid.status, 400u) << name;
    EXPECT_EQ(invalid.body, R"({"message":"文件名无效"})") << name;
  }

  for (const std::string& body : {std::string(), std::string("not multipart at all"),
                                  std::string("--BoUnDaRy\r\nContent-Disposition: form-data; "
                                              "name=\"file\"\r\n\r\ncut off")}) {
    const Answer broken = upload(collection, body);
    EXPECT_EQ(broken.status, 400u);
    EXPECT_EQ(broken.body, kParseError);
  }

  // The framework's boundary check comes before the access rule.
  for (const char* type : {"application/octet-stream", "multipart/form-data",
                           "multipart/form-data; boundary=", "multipart/mixed; boundary=B"}) {
    const Answer rejected = send("POST", "/api/v1/collections/1/documents", "", "x", type);
    EXPECT_EQ(rejected.status, 400u) << type;
    EXPECT_EQ(rejected.body, "Invalid `boundary` for `multipart/form-data` request");
    EXPECT_EQ(rejected.header("content-type"), kPlain);
  }
  EXPECT_EQ(upload(collection, file_form("a.txt", "x"), kReadToken).body, kReadOnly);
  EXPECT_EQ(upload(collection, file_form("a.txt", "x"), "").status, 401u);
}

TEST_F(DocumentRoutes, UploadSizeLimits) {
  const std::int64_t collection = create_collection("Sizes");
  const Answer empty = upload(collection, file_form("empty.txt", ""));
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, kSizeMessage);

  const std::string largest(64 * kMiB, 'a');
  const Answer at_limit = upload(collection, file_form("big.txt", largest));
  ASSERT_EQ(at_limit.status, 200u) << at_limit.body.substr(0, 200);
  EXPECT_EQ(field(at_limit.body, "size"), std::to_string(64 * kMiB));

  const Answer over = upload(collection, file_form("big.txt", largest + "b"));
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, kSizeMessage);

  // A body over 65 MiB is a multipart failure, whatever it holds.
  const Answer body_over = upload(collection, file_form("big.txt", std::string(65 * kMiB, 'c')));
  EXPECT_EQ(body_over.status, 400u);
  EXPECT_EQ(body_over.body, kParseError);
  EXPECT_EQ(document_dirs().size(), 1u);
}

TEST_F(DocumentRoutes, UploadIntoMissingOrTrashedCollectionLeavesNoFile) {
  const std::int64_t collection = create_collection("Gone");
  ASSERT_EQ(
      send("DELETE", "/api/v1/collections/" + std::to_string(collection), kManageToken).status,
      204u);
  for (const std::int64_t target : {collection, std::int64_t{777777}}) {
    const Answer refused = upload(target, file_form("a.txt", "content"));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"message":"Query returned no rows"})");
  }
  EXPECT_TRUE(document_dirs().empty());
}

// A write that fails once its directory exists (here: past the file-size limit) leaves
// neither the temporary file nor the directory.
TEST_F(DocumentRoutes, FailedWriteLeavesNothingBehind) {
  const std::int64_t collection = create_collection("Full");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Answer refused = upload(collection, file_form("large.txt", std::string(10000, 'z')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find("os error 27"), std::string::npos) << refused.body;
  EXPECT_TRUE(document_dirs().empty());
  EXPECT_EQ(parse(send("GET", "/api/v1/collections/" + std::to_string(collection) + "/documents",
                       kReadToken)
                      .body)
                .items.size(),
            0u);
}

// A download is streamed in pieces as the client takes them, never read whole.
TEST_F(DocumentRoutes, DownloadsStreamTheFileInPieces) {
  const std::int64_t collection = create_collection("Big");
  const std::string bytes = test_support::pattern_bytes(3 * 1024 * 1024 + 17, 5);
  const Answer uploaded = upload(collection, file_form("big.bin", bytes));
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  const Answer download =
      send("GET", "/api/v1/documents/" + field(uploaded.body, "id") + "/download", kReadToken);
  ASSERT_EQ(download.status, 200u);
  EXPECT_FALSE(download.stream_failed);
  EXPECT_EQ(download.header("content-length"), std::to_string(bytes.size()));
  EXPECT_TRUE(download.body == bytes);
  EXPECT_GT(download.largest_piece, 0u);
  EXPECT_LE(download.largest_piece, 64u * 1024);
}

TEST_F(DocumentRoutes, DownloadHeadersAndBytes) {
  const std::int64_t collection = create_collection("Dl");
  const std::string bytes = std::string("binary\0\xff bytes", 14);
  const std::string name = "\xe6\x8a\xa5\xe5\x91\x8a.PDF";  // 报告.PDF
  const Answer uploaded = upload(collection, file_form(name, bytes));
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  const std::string target = "/api/v1/documents/" + field(uploaded.body, "id") + "/download";

  const Answer download = send("GET", target, kReadToken);
  ASSERT_EQ(download.status, 200u) << download.body;
  EXPECT_EQ(download.body, bytes);
  EXPECT_EQ(download.header("content-type"), "application/pdf");
  EXPECT_EQ(download.header("content-disposition"), "attachment");
  EXPECT_EQ(download.header("x-tavren-filename-b64"), "5oql5ZGKLlBERg");
  EXPECT_EQ(send("GET", target, "").status, 401u);

  const Answer notes = upload(collection, file_form("notes", "just notes"));
  const Answer plain =
      send("GET", "/api/v1/documents/" + field(notes.body, "id") + "/download", kManageToken);
  EXPECT_EQ(plain.header("content-type"), "application/octet-stream");
  EXPECT_EQ(plain.header("x-tavren-filename-b64"), "bm90ZXM");
  EXPECT_EQ(plain.body, "just notes");

  EXPECT_EQ(send("GET", "/api/v1/documents/31337/download", kReadToken).status, 404u);

  // A stored file that has gone missing is no longer resolvable.
  const std::int64_t id = std::stoll(field(uploaded.body, "id"));
  std::filesystem::remove(api_.service().documents_dir / stored(id).storage_path);
  EXPECT_EQ(send("GET", target, kReadToken).status, 404u);
}

TEST_F(DocumentRoutes, ReplaceWithoutModelAnswersTheModelText) {
  const std::int64_t collection = create_collection("NoModel");
  const Answer uploaded = upload(collection, file_form("a.txt", "original"));
  const std::int64_t id = std::stoll(field(uploaded.body, "id"));
  const Answer with_content = replace(id, file_form("b.txt", "new content"));
  EXPECT_EQ(with_content.status, 400u);
  const std::string message = field(with_content.body, "message");
  EXPECT_FALSE(message.empty());
  // The model step comes before the size rule.
  const Answer empty = replace(id, file_form("b.txt", ""));
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(field(empty.body, "message"), message);
  EXPECT_EQ(stored(id).document.name, "a.txt");

  EXPECT_EQ(replace(id, form({{"name=\"title\"", "x"}})).body, kNoFileField);
  EXPECT_EQ(replace(id, file_form("b.txt", "x"), kReadToken).body, kReadOnly);
  const Answer not_multipart = send("PUT", "/api/v1/documents/" + std::to_string(id), "", "{}");
  EXPECT_EQ(not_multipart.status, 400u);
  EXPECT_EQ(not_multipart.body, "Invalid `boundary` for `multipart/form-data` request");
}

class ReplaceWithModel : public ::testing::Test {
 protected:
  ApiServer api_{ApiOptions{.with_model = true}};
};

Answer multipart_call(ApiServer& api, const std::string& method, const std::string& target,
                      const std::string& body) {
  return api.call(method, target,
                  {{"authorization", std::string("Bearer ") + kManageToken},
                   {"content-type", "multipart/form-data; boundary=BoUnDaRy"}},
                  body);
}

std::int64_t ready_document(ApiServer& api, std::int64_t collection, const std::string& name,
                            const std::string& text) {
  const Answer uploaded = multipart_call(
      api, "POST", "/api/v1/collections/" + std::to_string(collection) + "/documents",
      file_form(name, text));
  EXPECT_EQ(uploaded.status, 200u) << uploaded.body;
  const std::int64_t id = std::stoll(field(uploaded.body, "id"));
  EXPECT_TRUE(eventually(
      [&] {
        auto found = api.service().store.get_document(id, false);
        return found.ok() && found->has_value() && (*found)->document.status == "ready";
      },
      std::chrono::seconds(60)));
  return id;
}

TEST_F(ReplaceWithModel, ReplacesAndSizeRuleAppliesOnceTheModelIsReady) {
  auto created = api_.service().create_collection("Rep", std::nullopt);
  ASSERT_TRUE(created.ok());
  const std::int64_t id = ready_document(api_, created->id, "a.txt", "the original words");
  const std::string target = "/api/v1/documents/" + std::to_string(id);

  const Answer empty = multipart_call(api_, "PUT", target, file_form("b.txt", ""));
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, kSizeMessage);

  const Answer replaced = multipart_call(api_, "PUT", target, file_form("dir/b.md", "# new words"));
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(field(replaced.body, "id"), std::to_string(id));
  EXPECT_EQ(field(replaced.body, "name"), "b.md");
  EXPECT_EQ(field(replaced.body, "ext"), "md");
  EXPECT_EQ(field(replaced.body, "status"), "ready");
  EXPECT_EQ(field(replaced.body, "sha256"), sha256_hex("# new words"));
  const Answer download = api_.call("GET", target + "/download",
                                    {{"authorization", std::string("Bearer ") + kReadToken}});
  EXPECT_EQ(download.body, "# new words");
  EXPECT_EQ(download.header("content-type"), "text/markdown");

  const Answer missing =
      multipart_call(api_, "PUT", "/api/v1/documents/999999", file_form("b.txt", "x"));
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, R"({"message":"文档不存在或已删除"})");
}

// A failed write of the new file leaves the document, its old file and nothing else.
TEST_F(ReplaceWithModel, FailedWriteLeavesTheOldFileAlone) {
  auto created = api_.service().create_collection("Full", std::nullopt);
  ASSERT_TRUE(created.ok());
  const std::int64_t id = ready_document(api_, created->id, "a.txt", "the old words");
  const std::string target = "/api/v1/documents/" + std::to_string(id);
  const auto entries = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(api_.service().documents_dir)) {
      ++n;
    }
    return n;
  };
  ASSERT_EQ(entries(), 1u);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Answer refused =
      multipart_call(api_, "PUT", target, file_form("b.txt", std::string(10000, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find("os error 27"), std::string::npos) << refused.body;
  EXPECT_EQ(entries(), 1u);
  const Answer download = api_.call("GET", target + "/download",
                                    {{"authorization", std::string("Bearer ") + kReadToken}});
  EXPECT_EQ(download.body, "the old words");
}

// A replacement waits for the indexing job that holds the lock before its own starts.
TEST_F(ReplaceWithModel, WaitsForTheIndexLock) {
  auto created = api_.service().create_collection("Lock", std::nullopt);
  ASSERT_TRUE(created.ok());
  const std::int64_t id = ready_document(api_, created->id, "a.txt", "lock words");
  const std::string target = "/api/v1/documents/" + std::to_string(id);
  // Load the model first, so that only the lock can hold the request up.
  ASSERT_EQ(multipart_call(api_, "PUT", target, file_form("warm.txt", "warm words")).status, 200u);

  auto held = api_.service().index_lock.try_lock();
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> finished{false};
  Answer answer;
  std::thread request([&] {
    answer = multipart_call(api_, "PUT", target, file_form("c.txt", "after the lock"));
    finished = true;
  });
  // The request has come as far as the lock and waits there.
  ASSERT_TRUE(eventually([&] { return api_.service().index_lock.waiting() == 1; }));
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(api_.service().store.get_document(id, false).value()->document.name, "warm.txt");
  held.reset();
  EXPECT_TRUE(eventually([&] { return finished.load(); }, std::chrono::seconds(60)));
  request.join();
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(field(answer.body, "name"), "c.txt");
}

}  // namespace
}  // namespace tavren
