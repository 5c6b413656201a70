#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
      {"health check before everything", join({scope, backup, restore, claim, health}),
       "健康检查尚不可用"},
      {"claim recovery before scope, backup and restore", join({restore, backup, scope, claim}),
       "恢复本机所有者尚不可用"},
      {"scope change before backup and restore", join({restore, backup, scope}),
       "设备权限修改尚不可用"},
      {"scope change with owner",
       {"--host-owner-scope", "owner", "--host-owner-device", "dev"},
       "设备权限修改尚不可用"},
      {"backup wins over restore, then refuses it", join({restore, backup}), "备份参数无效"},
      {"backup without a recipient", {"--backup-output", "{dir}/out.age"}, "备份参数无效"},
      {"backup with its checks passed takes the lock", backup, "数据目录锁尚不可用"},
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
      {"restore with its checks passed takes the lock", restore, "数据目录锁尚不可用"},
      {"restore content-only takes the lock",
       {"--restore-input", "{dir}/in.age", "--restore-identity-file", "{dir}/identity.txt",
        "--restore-mode", "content-only"},
       "数据目录锁尚不可用"},
      {"no mode option serves", {"--bind", "127.0.0.1:0"}, "服务尚不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto child = run_server_binary(expand(c.words), {}, dir_.string());
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "Error: " + c.error + "\n");
  }
  // No mode got as far as touching the default data directory.
  EXPECT_FALSE(fs::exists(dir_ / "tavren-knowledge-data"));
}

// Every thread would need a stack larger than the whole address space allowed.
TEST(ProgramEntry, ARuntimeThatCannotStartEndsWithStatus101) {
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
