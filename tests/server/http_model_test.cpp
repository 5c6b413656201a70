#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "lib/runtime.hpp"
#include "server/http.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

using boost::asio::awaitable;
using testing::ElementsAre;

TEST(HttpHeaders, NamesAreLowerCaseAndLookupsIgnoreCase) {
  HttpHeaders headers;
  headers.add("Content-Type", "text/plain");
  headers.add("X-Tavren-Expected-Server-Id", "first");
  headers.add("x-tavren-expected-server-id", "second");
  EXPECT_EQ(headers.get("content-type"), "text/plain");
  EXPECT_EQ(headers.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(headers.get("X-TAVREN-EXPECTED-SERVER-ID"), "first");
  EXPECT_THAT(headers.get_all("x-tavren-expected-server-id"), ElementsAre("first", "second"));
  EXPECT_FALSE(headers.get("authorization").has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("content-type", "x-tavren-expected-server-id",
                                 "x-tavren-expected-server-id"));

  headers.set("X-TAVREN-EXPECTED-SERVER-ID", "only");
  EXPECT_THAT(headers.get_all("x-tavren-expected-server-id"), ElementsAre("only"));
  headers.remove("Content-Type");
  EXPECT_FALSE(headers.contains("content-type"));
  EXPECT_EQ(headers.size(), 1u);
}

TEST(HttpRequest, TargetSplitsIntoRawPathAndQuery) {
  struct Case {
    std::string target, path, query;
  };
  for (const Case& c : {
           Case{"/api/v1/collections/5/documents?x=1", "/api/v1/collections/5/documents", "x=1"},
           Case{"/a%20b?c=%2F&&d", "/a%20b", "c=%2F&&d"},
           Case{"/p?", "/p", ""},
           Case{"/p?a?b", "/p", "a?b"},
           Case{"/", "/", ""},
           Case{"https://host:3210/p/q?z", "/p/q", "z"},
           Case{"https://host:3210?z", "", "z"},
           Case{"https://host", "", ""},
           Case{"*", "*", ""},
       }) {
    SCOPED_TRACE(c.target);
    HttpRequest request;
    request.set_target(c.target);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
  }
}

class Bodies : public testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create({.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }
  std::unique_ptr<Runtime> runtime_;
};

awaitable<Result<std::string, BodyError>> read_with(HttpRequest& request, std::size_t limit) {
  co_return co_await request.read_body(limit);
}

TEST_F(Bodies, FixedSourceHonoursTheLimit) {
  struct Case {
    std::string bytes;
    std::size_t limit;
    bool fits;
  };
  for (const Case& c : {Case{"", 0, true}, Case{"abc", 3, true}, Case{"abcd", 3, false},
                        Case{std::string(20000, 'x'), 16384, false}}) {
    SCOPED_TRACE(c.bytes.size());
    HttpRequest request;
    request.set_body_source(fixed_body_source(c.bytes));
    auto body = runtime_->block_on(read_with(request, c.limit));
    ASSERT_EQ(body.ok(), c.fits);
    if (c.fits) {
      EXPECT_EQ(*body, c.bytes);
    } else {
      EXPECT_EQ(body.error(), BodyError::too_large);
    }
  }
  HttpRequest without_body;
  auto body = runtime_->block_on(read_with(without_body, 0));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "");
}

awaitable<Result<std::vector<std::string>>> drain(HttpBodyStream stream) {
  std::vector<std::string> pieces;
  for (int guard = 0; guard < 1000; ++guard) {
    auto piece = co_await stream();
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return pieces;
    pieces.push_back(std::move(*piece));
  }
  co_return fail("no end");
}

TEST_F(Bodies, FileStreamDeliversTheFileInPieces) {
  test_support::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 150000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::ofstream(dir / "file.bin", std::ios::binary) << bytes;

  UniqueFd file(::open((dir / "file.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  auto pieces = runtime_->block_on(drain(file_body_stream(*runtime_, std::move(file))));
  ASSERT_TRUE(pieces) << pieces.error().message;
  EXPECT_GT(pieces->size(), 1u);
  std::string joined;
  for (const auto& piece : *pieces) joined += piece;
  EXPECT_TRUE(joined == bytes);

  // A descriptor that cannot be read fails the stream with the system's text.
  UniqueFd write_only(::open((dir / "file.bin").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(write_only.valid());
  auto failed = runtime_->block_on(drain(file_body_stream(*runtime_, std::move(write_only))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace tavren
