// The built server with the fixture model, whose tokenizer.json has the model hub's layout:
// the model loads, a document with runs of white space indexes and is found, and ONNX
// Runtime leaves no telemetry behind (its cache under HOME and its per-process debug log).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "main/running_server.hpp"
#include "support/curl.hpp"
#include "support/files.hpp"
#include "support/loopback_port.hpp"
#include "support/model_files.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kModel = fs::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model/xlmr-tiny";

using Answer = test_support::CurlAnswer;

// One request as the owner; `extra` are curl's arguments for the method and body.
Answer request(const std::string& url, const std::string& token, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-H", "Authorization: Bearer " + token};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return test_support::curl_https(args);
}

std::optional<std::string> first_match(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return std::nullopt;
  return match[1].str();
}

// HOME for the child only: set while it starts, the test's own put back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ServerWithHubLayoutModel, IndexesAndFindsADocumentAndLeavesNoRuntimeTelemetry) {
  test_support::TempDir scratch("tavren-telemetry");
  test_support::TempDir logs("tavren-telemetry-logs");
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  test_support::copy_model_files(kModel, scratch.path() / "model");

  const unsigned short port = test_support::free_loopback_port();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  std::optional<test_support::RunningServer> server;
  const auto started = fs::file_time_type::clock::now();
  {
    // The server must switch the telemetry off by itself: nothing is inherited that does.
    ScopedVariable fresh_home("HOME", home.c_str());
    ScopedVariable no_setting("ORT_DISABLE_TELEMETRY", nullptr);
    server.emplace(std::vector<std::string>{"--bind", "127.0.0.1:" + std::to_string(port),
                                            "--data-dir", "./data", "--model-dir", "./model"},
                   scratch.path(), logs.path());
  }
  ASSERT_TRUE(server->await_healthy(base)) << server->err();
  const auto token = first_match(test_support::read_file(scratch.path() / "data/host-owner.claim"),
                                 "\"token\":\"([^\"]+)\"");
  ASSERT_TRUE(token);

  const Answer created = request(base + "/api/v1/collections", *token,
                                 {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                  R"({"name":"空白测试"})"});
  ASSERT_EQ(created.status, 200) << created.body;
  const auto collection = first_match(created.body, "\"id\":([0-9]+)");
  ASSERT_TRUE(collection) << created.body;

  // Runs of spaces, tabs and a blank line: exactly where the hub's Replace step acts.
  const fs::path document = scratch.path() / "spaced.txt";
  test_support::write_file(document,
                           "The  household   archive\t\tkeeps   receipts.\n\n  知识库   保存  发票  ");
  const Answer uploaded = request(base + "/api/v1/collections/" + *collection + "/documents",
                                  *token, {"-F", "file=@" + document.string()});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;

  Answer listed;
  for (int attempt = 0; attempt < 300; ++attempt) {
    listed = request(base + "/api/v1/collections/" + *collection + "/documents", *token, {});
    if (listed.body.find("\"status\":\"ready\"") != std::string::npos ||
        listed.body.find("\"status\":\"failed\"") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(listed.body.find("\"status\":\"ready\""), std::string::npos) << listed.body;

  const Answer found = request(base + "/api/v1/search", *token,
                               {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                R"({"query":"household   archive","collectionIds":[)" +
                                    *collection + R"(]})"});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("receipts"), std::string::npos) << found.body;

  const Answer model = request(base + "/api/v2/owner/model", *token, {});
  ASSERT_EQ(model.status, 200) << model.body;
  EXPECT_NE(model.body.find("\"ready\":true"), std::string::npos) << model.body;
  EXPECT_NE(model.body.find("\"error\":null"), std::string::npos) << model.body;

  const pid_t pid = server->pid();
  server->stop();
  EXPECT_FALSE(fs::exists(home / ".cache/Microsoft"));
  // A log left by an earlier process that had the same id is older than this server.
  const fs::path log = "/tmp/mat-debug-" + std::to_string(pid) + ".log";
  std::error_code ec;
  const auto written = fs::last_write_time(log, ec);
  EXPECT_TRUE(ec || written < started) << log;
}

}  // namespace
}  // namespace tavren
