#include "backup/restore_repair.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(RestoreRollbackDir, AppendsToTheFinalName) {
  struct Case {
    fs::path data_dir;
    fs::path rollback;
  };
  const Case cases[] = {
      {"tavren-knowledge-data", "tavren-knowledge-data.restore-backup"},
      {"/srv/tavren-knowledge-data", "/srv/tavren-knowledge-data.restore-backup"},
      {"store.old", "store.old.restore-backup"},
      {"/srv/store.old", "/srv/store.old.restore-backup"},
      {".hidden", ".hidden.restore-backup"},
      {"a.b.c", "a.b.c.restore-backup"},
      {"x.", "x..restore-backup"},
      {"数据", "数据.restore-backup"},
      // Trailing separators and "." pieces name the same directory; the rollback
      // directory must still lie beside it, never inside it.
      {"/srv/data/", "/srv/data.restore-backup"},
      {"/srv/data/.", "/srv/data.restore-backup"},
      {"./data", "./data.restore-backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir.string());
    EXPECT_EQ(restore_rollback_dir(c.data_dir), c.rollback);
  }
}

TEST(RestoreRollbackDir, TheEarlierFormOnlyWhereItDiffers) {
  struct Case {
    fs::path data_dir;
    std::optional<fs::path> legacy;
  };
  const Case cases[] = {
      {"tavren-knowledge-data", std::nullopt},
      {".hidden", std::nullopt},
      {"/srv/data/", std::nullopt},
      {"store.old", "store.restore-backup"},
      {"/srv/a.b.c", "/srv/a.b.restore-backup"},
      {"x.", "x.restore-backup"},
      {"X.restore-backup", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir.string());
    EXPECT_EQ(legacy_restore_rollback_dir(c.data_dir), c.legacy);
  }
}

TEST(RestoreRollbackDir, NoneWithoutAFinalNameOrForItsOwnName) {
  for (const fs::path data_dir : {"", "/", ".", "..", "/srv/..", "X.restore-backup",
                                  "/srv/data.restore-backup/", "a.b.restore-backup"}) {
    SCOPED_TRACE(data_dir.string());
    EXPECT_EQ(restore_rollback_dir(data_dir), std::nullopt);
  }
}

using State = std::map<std::string, std::string>;

class RestoreRepairTest : public ::testing::Test {
 protected:
  // Directories of the temporary root, each holding one file "marker".
  void build(const State& state) {
    for (const auto& [name, marker] : state) {
      fs::create_directories(root_ / name);
      std::ofstream(root_ / name / "marker") << marker;
    }
  }

  State snapshot() const {
    State state;
    for (const auto& entry : fs::directory_iterator(root_.path())) {
      std::ifstream in(entry.path() / "marker");
      state[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return state;
  }

  TempDir root_;
};

TEST_F(RestoreRepairTest, RepairTable) {
  struct Case {
    const char* label;
    const char* data_dir;
    State before;
    State after;
    bool notice = false;  // the earlier-form directory is named on standard error
  };
  const Case cases[] = {
      {"stopped after moving the data aside: old data back in place",
       "data",
       {{"data.restore-backup", "old"}},
       {{"data", "old"}}},
      {"stopped after moving the restored data in: restored data stay",
       "data",
       {{"data", "restored"}, {"data.restore-backup", "old"}},
       {{"data", "restored"}}},
      {"finished restore: nothing to do", "data", {{"data", "restored"}}, {{"data", "restored"}}},
      {"neither present: nothing is created", "data", {}, {}},
      {"extension kept: store.old uses store.old.restore-backup, and the earlier form stays",
       "store.old",
       {{"store.restore-backup", "store's"}, {"store.old.restore-backup", "old"}},
       {{"store.old", "old"}, {"store.restore-backup", "store's"}},
       true},
      {"the earlier form stays beside a present data directory",
       "store.old",
       {{"store.old", "live"}, {"store.restore-backup", "store's"}},
       {{"store.old", "live"}, {"store.restore-backup", "store's"}},
       true},
      {"the earlier form is the current one for a name without an extension",
       "store",
       {{"store", "restored"}, {"store.restore-backup", "old"}},
       {{"store", "restored"}}},
      {"trailing separator: rollback directory found beside the data directory",
       "data/",
       {{"data.restore-backup", "old"}},
       {{"data", "old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& entry : fs::directory_iterator(root_.path())) fs::remove_all(entry);
    build(c.before);
    auto result = recover_interrupted_restore(root_ / c.data_dir);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(snapshot(), c.after);
    if (c.notice) {
      EXPECT_EQ(*result, "旧版恢复留下的回滚目录(" + (root_ / "store.restore-backup").string() +
                             ")可能属于同一位置的另一数据目录，已保留未动；确认无用后可手动删除");
    } else {
      EXPECT_EQ(*result, std::nullopt);
    }
  }
}

// A data directory named "X.restore-backup" is its own rollback directory: "both
// present" would otherwise remove the data directory itself.
TEST_F(RestoreRepairTest, DataDirNamedLikeItsRollbackDirIsLeftAlone) {
  build({{"X.restore-backup", "live"}});
  auto result = recover_interrupted_restore(root_ / "X.restore-backup");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(snapshot(), (State{{"X.restore-backup", "live"}}));
}

TEST_F(RestoreRepairTest, FailedRenameBackIsReportedAndKeepsTheRollbackDir) {
  // A dangling link in the data directory's place: its metadata cannot be read, and a
  // directory cannot be renamed over it.
  build({{"data.restore-backup", "old"}});
  ASSERT_EQ(::symlink("nowhere", (root_ / "data").c_str()), 0);
  auto result = recover_interrupted_restore(root_ / "data");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "无法恢复中断前的共享知识库数据：Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_directory(root_ / "data.restore-backup"));
  EXPECT_TRUE(fs::is_symlink(root_ / "data"));
}

}  // namespace
}  // namespace tavren
