// Document files through the real HTTPS server on loopback, as curl sends them over
// HTTP/2 and HTTP/1.1: multipart uploads from -F, duplicates, indexing until the text is
// searchable, replacement and downloads of the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "api_fixture.hpp"
#include "lib/hash.hpp"
#include "test_server.hpp"

namespace tavren {
namespace {

using test_support::Answer;
using test_support::ApiOptions;
using test_support::ApiServer;
using test_support::eventually;
using test_support::kManageToken;
using test_support::kReadToken;
using test_support::pattern_bytes;

std::string field(const std::string& body, const std::string& key) {
  auto parsed = parse_json(body);
  if (!parsed) return "<not json>";
  for (const JsonMember& member : parsed->members) {
    if (member.key != key) continue;
    if (member.value.kind == JsonValue::Kind::Boolean)
      return member.value.boolean ? "true" : "false";
    if (member.value.kind == JsonValue::Kind::Null) return "null";
    return member.value.text;
  }
  return "<absent>";
}

class FilesOverProtocols : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    api_.start();
    auto created = api_.service().create_collection("Files", std::nullopt);
    ASSERT_TRUE(created.ok());
    collection_ = created->id;
  }

  Answer request(const std::string& target, std::vector<std::string> args,
                 const std::string& token = kManageToken) {
    args.insert(args.begin(), {GetParam(), "-H", "authorization: Bearer " + token});
    args.push_back(api_.url(target));
    Answer answer = api_.curl(args, std::chrono::seconds(60));
    EXPECT_EQ(answer.version, std::string(GetParam()) == "--http2" ? "HTTP/2" : "HTTP/1.1");
    return answer;
  }
  std::string upload_target() const {
    return "/api/v1/collections/" + std::to_string(collection_) + "/documents";
  }
  // -F with a file written under `file` holding `bytes`, plus further -F fields.
  Answer send_file(const std::string& target, const std::string& file, const std::string& bytes,
                   const std::string& form_extra = "", std::vector<std::string> more = {},
                   const std::string& method = "POST") {
    const std::string path = api_.write_temp(file, bytes);
    std::vector<std::string> args = {"-X", method};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"-F", "file=@" + path + form_extra});
    return request(target, args);
  }
  bool becomes_ready(const std::string& id) {
    return eventually(
        [&] {
          auto found = api_.service().store.get_document(std::stoll(id), false);
          return found.ok() && found->has_value() && (*found)->document.status == "ready";
        },
        std::chrono::seconds(60));
  }
  Answer search(const std::string& query) {
    const std::string body =
        R"({"query":")" + query + R"(","collectionIds":[)" + std::to_string(collection_) + "]}";
    const std::string file = api_.write_temp("search.json", body);
    return request("/api/v1/search",
                   {"-H", "content-type: application/json", "--data-binary", "@" + file},
                   kReadToken);
  }

  ApiServer api_{ApiOptions{.with_model = true}};
  std::int64_t collection_ = 0;
};

TEST_P(FilesOverProtocols, UploadIndexSearchReplaceDownload) {
  const std::string text = "The lighthouse keeper counts seabirds every morning.";
  const Answer uploaded = send_file(upload_target(), "keeper.txt", text);
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  EXPECT_EQ(field(uploaded.body, "name"), "keeper.txt");
  EXPECT_EQ(field(uploaded.body, "ext"), "txt");
  EXPECT_EQ(field(uploaded.body, "sha256"), sha256_hex(text));
  const std::string id = field(uploaded.body, "id");

  const Answer duplicate = send_file(upload_target(), "again.txt", text);
  ASSERT_EQ(duplicate.status, 200u) << duplicate.body;
  EXPECT_EQ(field(duplicate.body, "id"), id);
  EXPECT_EQ(field(duplicate.body, "alreadyExists"), "true");

  ASSERT_TRUE(becomes_ready(id));
  const Answer status = request(
      "/api/v1/documents/status",
      {"-H", "content-type: application/json", "--data-binary", R"({"documentIds":[)" + id + "]}"},
      kReadToken);
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find("\"status\":\"ready\""), std::string::npos) << status.body;
  const Answer found = search("lighthouse seabirds");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_NE(found.body.find("lighthouse keeper"), std::string::npos) << found.body;

  const Answer download = request("/api/v1/documents/" + id + "/download", {}, kReadToken);
  ASSERT_EQ(download.status, 200u);
  EXPECT_EQ(download.body, text);
  EXPECT_EQ(download.header("content-type"), "text/plain");
  EXPECT_EQ(download.header("content-disposition"), "attachment");
  EXPECT_EQ(download.header("x-tavren-filename-b64"), "a2VlcGVyLnR4dA");
  EXPECT_EQ(download.header("content-length"), std::to_string(text.size()));

  const Answer head = request("/api/v1/documents/" + id + "/download", {"-I"}, kReadToken);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("x-tavren-filename-b64"), "a2VlcGVyLnR4dA");

  const std::string newer = "Orchard pears ripen slowly in the valley.";
  const Answer replaced = send_file("/api/v1/documents/" + id, "orchard.md", newer, "", {}, "PUT");
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(field(replaced.body, "id"), id);
  EXPECT_EQ(field(replaced.body, "name"), "orchard.md");
  EXPECT_EQ(field(replaced.body, "status"), "ready");
  const Answer after = request("/api/v1/documents/" + id + "/download", {}, kReadToken);
  EXPECT_EQ(after.body, newer);
  EXPECT_EQ(after.header("content-type"), "text/markdown");
  EXPECT_NE(search("orchard pears").body.find("Orchard pears"), std::string::npos);
}

// Several MiB arrive in many pieces (and over HTTP/1.1 after "100 Continue").
TEST_P(FilesOverProtocols, LargeBinaryUploadRoundTrips) {
  const std::string bytes = pattern_bytes(5 * 1024 * 1024 + 17, 7);
  const Answer uploaded =
      send_file(upload_target(), "blob.bin", bytes, ";filename=\xe6\x8a\xa5\xe5\x91\x8a.PDF",
                {"-F", "title=ignored"});
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  EXPECT_EQ(field(uploaded.body, "name"), "\xe6\x8a\xa5\xe5\x91\x8a.PDF");
  EXPECT_EQ(field(uploaded.body, "size"), std::to_string(bytes.size()));
  EXPECT_EQ(field(uploaded.body, "sha256"), sha256_hex(bytes));
  const Answer download =
      request("/api/v1/documents/" + field(uploaded.body, "id") + "/download", {}, kReadToken);
  ASSERT_EQ(download.status, 200u);
  EXPECT_EQ(download.body.size(), bytes.size());
  EXPECT_TRUE(download.body == bytes);
  EXPECT_EQ(download.header("content-type"), "application/pdf");
  EXPECT_EQ(download.header("x-tavren-filename-b64"), "5oql5ZGKLlBERg");

  if (std::string(GetParam()) == "--http1.1") {
    // Chunked: no declared length to size the content by.
    const std::string chunked = pattern_bytes(2 * 1024 * 1024 + 5, 9);
    const Answer sent = send_file(upload_target(), "chunked.bin", chunked, "",
                                  {"-H", "transfer-encoding: chunked"});
    ASSERT_EQ(sent.status, 200u) << sent.body;
    EXPECT_EQ(field(sent.body, "sha256"), sha256_hex(chunked));
  }
}

TEST_P(FilesOverProtocols, SizeAndFieldErrors) {
  const Answer empty = send_file(upload_target(), "empty.txt", "");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, R"({"message":"文件必须小于 64 MiB"})");
  EXPECT_EQ(empty.header("content-type"), "application/json");

  const Answer no_file = request(upload_target(), {"-F", "title=t", "-F", "File=@/dev/null"});
  EXPECT_EQ(no_file.status, 400u);
  EXPECT_EQ(no_file.body, R"({"message":"请求中没有 file 字段"})");

  const Answer not_multipart =
      request(upload_target(), {"-H", "content-type: text/plain", "--data-binary", "x"});
  EXPECT_EQ(not_multipart.status, 400u);
  EXPECT_EQ(not_multipart.body, "Invalid `boundary` for `multipart/form-data` request");

  const Answer read_only = request(upload_target(), {"-F", "file=@/dev/null"}, kReadToken);
  EXPECT_EQ(read_only.status, 403u);
}

// The answer comes once the "file" part has been read, with a large part still behind it
// that is never read; and a body over the upload limit is refused while it arrives.
TEST_P(FilesOverProtocols, UnreadTailAndOversizedBody) {
  const std::string tail = api_.write_temp("tail.bin", pattern_bytes(3 * 1024 * 1024, 3));
  const Answer first =
      send_file(upload_target(), "head.txt", "head words", "", {"-F", "title=before"});
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string path = api_.write_temp("early.txt", "early words");
  const Answer early = request(upload_target(), {"-F", "file=@" + path, "-F", "rest=@" + tail});
  ASSERT_EQ(early.status, 200u) << early.body;
  EXPECT_EQ(field(early.body, "name"), "early.txt");
  EXPECT_EQ(field(early.body, "size"), "11");

  const std::string huge = api_.write_temp("huge.bin", std::string(66 * 1024 * 1024, 'h'));
  const std::string parse_error = R"({"message":"Error parsing `multipart/form-data` request"})";
  if (std::string(GetParam()) == "--http2") {
    // curl 7.88 drops a complete answer that is followed by RST_STREAM(NO_ERROR) while
    // it is still sending; nghttp shows what the server sent.
    const auto sent = test_support::run_nghttp(
        {"-v", "-H", std::string("authorization: Bearer ") + kManageToken, "-H",
         "content-type: multipart/form-data; boundary=zz", "-d", huge, api_.url(upload_target())},
        std::chrono::seconds(60));
    EXPECT_NE(sent.out.find(":status: 400"), std::string::npos) << sent.err;
    EXPECT_NE(sent.out.find(parse_error), std::string::npos);
  } else {
    const Answer oversized = request(upload_target(), {"-F", "file=@" + huge});
    EXPECT_EQ(oversized.status, 400u);
    EXPECT_EQ(oversized.body, parse_error);
  }
  // The connection's trouble is the request's alone: the server goes on answering.
  EXPECT_EQ(request("/api/v1/info", {}).status, 200u);
}

// The largest upload temporary under `documents`, 0 when there is none.
std::uintmax_t largest_part_file(const std::filesystem::path& documents) {
  std::uintmax_t largest = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(documents, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".upload-")) continue;
    std::error_code ignored;
    largest = std::max(largest, std::filesystem::file_size(it->path(), ignored));
  }
  return largest;
}

// An upload goes to its file as it arrives: its temporary grows while the client is
// still sending, instead of the whole body waiting in memory.
TEST_P(FilesOverProtocols, UploadIsWrittenAsItArrives) {
  const std::string bytes = pattern_bytes(2 * 1024 * 1024, 7);
  const std::string path = api_.write_temp("slow.bin", bytes);
  std::atomic<bool> done{false};
  Answer stored;
  std::thread client([&] {
    stored = request(upload_target(), {"--limit-rate", "1M", "-F", "file=@" + path});
    done = true;
  });
  bool seen_growing = false;
  const bool ended = eventually(
      [&] {
        if (!done && largest_part_file(api_.service().documents_dir) >= 512 * 1024) {
          seen_growing = true;
        }
        return seen_growing || done;
      },
      std::chrono::seconds(60));
  client.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(seen_growing) << "the temporary file did not grow during the upload";
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(field(stored.body, "sha256"), sha256_hex(bytes));
  EXPECT_EQ(largest_part_file(api_.service().documents_dir), 0u);
}

// The limit is decided by what is read: a body declared far over 65 MiB whose first
// "file" part ends early is stored, whether its length is declared or it comes chunked.
TEST_P(FilesOverProtocols, DeclaredLengthOverTheLimitWithAnEarlyFileIsStored) {
  std::string body =
      "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"early.txt\"\r\n\r\n"
      "early words\r\n--zz\r\nContent-Disposition: form-data; name=\"rest\"\r\n\r\n";
  body.append(66 * 1024 * 1024, 'r');
  body.append("\r\n--zz--\r\n");
  const std::string path = api_.write_temp("early-then-huge.bin", body);
  body.clear();
  body.shrink_to_fit();
  const std::string type = "content-type: multipart/form-data; boundary=zz";
  if (std::string(GetParam()) == "--http2") {
    // curl 7.88 drops a complete answer that is followed by RST_STREAM(NO_ERROR) while
    // it is still sending; nghttp shows what the server sent.
    const auto sent = test_support::run_nghttp(
        {"-v", "-H", std::string("authorization: Bearer ") + kManageToken, "-H", type, "-d", path,
         api_.url(upload_target())},
        std::chrono::seconds(60));
    EXPECT_NE(sent.out.find(":status: 200"), std::string::npos) << sent.err;
    EXPECT_NE(sent.out.find("\"name\":\"early.txt\""), std::string::npos);
  } else {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "content-length");
      std::vector<std::string> args = {"-H", type, "-H", "Expect:", "--data-binary", "@" + path};
      if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
      const Answer stored = request(upload_target(), args);
      EXPECT_EQ(stored.status, 200u) << stored.body;
      EXPECT_EQ(field(stored.body, "name"), "early.txt");
      EXPECT_EQ(field(stored.body, "size"), "11");
    }
  }
  EXPECT_EQ(request("/api/v1/info", {}).status, 200u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FilesOverProtocols, ::testing::Values("--http2", "--http1.1"),
                         [](const auto& info) {
                           return std::string(info.param) == "--http2" ? "Http2" : "Http11";
                         });

}  // namespace
}  // namespace tavren
