#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/hash.hpp"
#include "store/store.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::run_server_binary;

// A scratch directory that is also the child's working directory, so the default data
// directory would land inside it.
class ModeSelection : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "identity.txt") << "AGE-SECRET-KEY-1EXAMPLE\n"; }

  // "{dir}" in a word stands for the scratch directory.
  std::vector<std::string> expand(std::vector<std::string> words) const {
    for (auto& word : words) {
      if (auto at = word.find("{dir}"); at != std::string::npos) {
        word.replace(at, 5, dir_.string());
      }
    }
    return words;
  }

  test_support::TempDir scratch_{"tavren-modes"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(ModeSelection, TheFirstApplicableModeRunsAndItsFailureIsTheOnlyLine) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string error;  // the text after "Error: "
  };
  const std::vector<std::string> scope = {"--host-owner-device", "dev", "--host-owner-scope",
                                          "manage"};
  const std::vector<std::string> backup = {"--backup-output", "{dir}/out.age",
                                           "--backup-recipient", "age1x"};
  const std::vector<std::string> restore = {"--restore-input", "{dir}/in.age",
                                            "--restore-identity-file", "{dir}/identity.txt",
                                            "--restore-mode", "same-host"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<std::string> claim = {"--recover-host-owner-claim", "{dir}/claim"};
  const std::vector<std::string> health = {"--health-check", "127.0.0.1:3210"};

  const Case cases[] = {
      // The address is refused by the health check's own rules, so nothing is contacted.
      {"health check before everything", join({scope, backup, restore, claim, health}),
       "服务地址无效"},
      // Claim recovery opens the data directory first; one it cannot create fails it.
      {"claim recovery before scope, backup and restore",
       join({restore, backup, scope, claim, {"--data-dir", "{dir}/identity.txt/data"}}),
       "无法创建数据目录父目录({dir}/identity.txt): Not a directory (os error 20)"},
      {"scope change before backup and restore, without a database",
       join({restore, backup, scope, {"--data-dir", "{dir}/scope-data"}}),
       "共享知识库数据库不存在"},
      {"scope change with owner, without a database",
       {"--host-owner-scope", "owner", "--host-owner-device", "dev", "--data-dir",
        "{dir}/scope-data"},
       "共享知识库数据库不存在"},
      {"backup wins over restore, then refuses it", join({restore, backup}), "备份参数无效"},
      {"backup without a recipient", {"--backup-output", "{dir}/out.age"}, "备份参数无效"},
      {"backup with its checks passed takes the lock", backup, "共享知识库数据库不存在"},
      {"restore without identity or mode", {"--restore-input", "{dir}/in.age"},
       "恢复缺少解密密钥"},
      {"restore without identity",
       {"--restore-input", "{dir}/in.age", "--restore-mode", "same-host"},
       "恢复缺少解密密钥"},
      {"restore with an unreadable identity and no mode",
       {"--restore-input", "{dir}/in.age", "--restore-identity-file", "{dir}/missing.txt"},
       "No such file or directory (os error 2)"},
      {"restore with an unreadable identity and a mode",
       {"--restore-input", "{dir}/in.age", "--restore-identity-file", "{dir}/missing.txt",
        "--restore-mode", "content-only"},
       "No such file or directory (os error 2)"},
      {"restore with an identity and no mode",
       {"--restore-input", "{dir}/in.age", "--restore-identity-file", "{dir}/identity.txt"},
       "恢复模式无效"},
      {"restore with its checks passed takes the lock", restore, "恢复码或本机备份密钥无效"},
      {"restore content-only takes the lock",
       {"--restore-input", "{dir}/in.age", "--restore-identity-file", "{dir}/identity.txt",
        "--restore-mode", "content-only"},
       "恢复码或本机备份密钥无效"},
      {"no mode option serves", {"--bind", "127.0.0.1:0", "--data-dir", "{dir}/identity.txt/data"},
       "无法创建数据目录父目录({dir}/identity.txt): Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto child = run_server_binary(expand(c.words), {}, dir_.string());
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "Error: " + expand({c.error})[0] + "\n");
  }
  // The scope change found no database and created none.
  EXPECT_FALSE(fs::exists(dir_ / "scope-data"));
  // No mode got as far as touching the default data directory.
  EXPECT_FALSE(fs::exists(dir_ / "tavren-knowledge-data"));
}

TEST_F(ModeSelection, ClaimRecoveryToAPathWithoutAFileNameWritesNothing) {
  struct Case {
    std::string target;
    std::string reason;
  };
  const Case cases[] = {
      {"", "No such file or directory (os error 2)"},
      {".", "Is a directory (os error 21)"},
      {"..", "Is a directory (os error 21)"},
      {"{dir}/", "Is a directory (os error 21)"},
      {"{dir}/sub/..", "Is a directory (os error 21)"},
  };
  const fs::path data = dir_ / "data";
  for (const Case& c : cases) {
    const std::string target = expand({c.target})[0];
    SCOPED_TRACE("target '" + target + "'");
    auto child = run_server_binary({"--data-dir", data.string(), "--recover-host-owner-claim",
                                    target},
                                   {}, dir_.string());
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "");
    // Open's own notice about the missing model comes first.
    EXPECT_TRUE(child.err.ends_with("\nError: 无法写入私有文件(" + target + "): " + c.reason +
                                    "\n"))
        << child.err;
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{".data.data.lock", "data", "identity.txt"}));
  }
}

TEST_F(ModeSelection, TheScopeChangePrintsTheChangedDeviceAlone) {
  const fs::path data = dir_ / "data";
  std::string device_id = "member-dev-1";
  {
    auto store = KnowledgeStore::open(data / "knowledge.db");
    ASSERT_TRUE(store) << store.error().message;
    auto request = store->claim_share("req-1", sha256_hex("claim"), "书房 \"pc\"", device_id,
                                      sha256_hex("token"), std::nullopt, store->now() + 600);
    ASSERT_TRUE(request) << request.error().message;
    ASSERT_TRUE(store->approve_join_request("req-1", DeviceScope::Read));
  }
  struct Case {
    const char* scope;
    const char* printed;
  };
  for (const Case& c : {Case{"manage", "manage"}, Case{"owner", "owner"}}) {
    SCOPED_TRACE(c.scope);
    auto child = run_server_binary({"--data-dir", data.string(), "--host-owner-device", device_id,
                                    "--host-owner-scope", c.scope});
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err, "");
    auto store = KnowledgeStore::open(data / "knowledge.db");
    ASSERT_TRUE(store);
    const Device device = store->get_device(device_id).value().value();
    EXPECT_EQ(device_scope_text(device.scope), c.printed);
    const std::string expected = std::string("{\"id\":\"")
                                     .append(device_id)
                                     .append("\",\"name\":\"书房 \\\"pc\\\"\",\"scope\":\"")
                                     .append(c.printed)
                                     .append("\",\"createdAt\":")
                                     .append(std::to_string(device.created_at))
                                     .append(",\"lastSeenAt\":null,\"revoked\":false}");
    EXPECT_EQ(child.out, expected);
  }
  auto missing = run_server_binary({"--data-dir", data.string(), "--host-owner-device", "nobody",
                                    "--host-owner-scope", "manage"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: 成员设备不存在\n");
}

// Every thread would need a stack larger than the whole address space allowed.
TEST(ProgramEntry, ARuntimeThatCannotStartEndsWithStatus101) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers reserve their shadow memory at start, far beyond this address space.
  GTEST_SKIP() << "needs an uninstrumented server binary";
#endif
  const test_support::ChildLimits starved{.address_space_bytes = 192ul << 20,
                                          .stack_bytes = 256ul << 20};
  auto child = run_server_binary({"--version"}, {}, {}, starved);
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.status, 101);
  EXPECT_EQ(child.out, "");
  const std::string prefix = "Failed building the Runtime: ";
  const auto at = child.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << child.err;
  // The system's reason follows on the same line.
  const std::size_t start = at + prefix.size();
  EXPECT_FALSE(child.err.substr(start, child.err.find('\n', start) - start).empty())
      << child.err;
}

}  // namespace
}  // namespace tavren
