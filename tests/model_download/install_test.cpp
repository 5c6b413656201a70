#include "model_download/install.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kBusy = "另一进程正在准备知识库模型，请稍后刷新并重试";
constexpr const char* kLockName = ".bge-m3.install.lock";
constexpr const char* kRenameError = "Invalid cross-device link (os error 18)";
constexpr const char* kRemoveError = "Device or resource busy (os error 16)";

// A model directory: two files that both carry `marker`, so a partial one is visible.
void make_model(const fs::path& dir, const std::string& marker) {
  fs::create_directories(dir);
  write_file(dir / "model.onnx", marker);
  write_file(dir / "tokenizer.json", marker);
}

// The marker of a whole model directory, "partial" for one missing a file, and a plain
// file's content prefixed by "file:".
std::string describe(const fs::path& entry) {
  if (fs::is_regular_file(entry)) return "file:" + read_file(entry);
  const std::string onnx = read_file(entry / "model.onnx");
  const std::string tokenizer = read_file(entry / "tokenizer.json");
  if (!fs::exists(entry / "model.onnx") || !fs::exists(entry / "tokenizer.json") ||
      onnx != tokenizer) {
    return "partial";
  }
  return onnx;
}

using State = std::map<std::string, std::string>;

// Every entry of `dir` but the install lock file, described as above.
State snapshot(const fs::path& dir) {
  State state;
  if (!fs::exists(dir)) return state;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != kLockName) state[name] = describe(entry.path());
  }
  return state;
}

void build(const fs::path& dir, const State& state) {
  fs::create_directories(dir);
  for (const auto& [name, content] : state) {
    if (content.starts_with("file:")) {
      write_file(dir / name, content.substr(5));
    } else {
      make_model(dir / name, content);
    }
  }
}

// Real file-system calls, except the renames and removals listed, which fail, and an
// optional hook run before every call (which may throw to stand for a crash).
using Renames = std::vector<std::pair<fs::path, fs::path>>;
using Removes = std::vector<fs::path>;

struct FaultyFs {
  explicit FaultyFs(Renames renames = {}, Removes removes = {}, Removes unreadable = {})
      : failing_renames(std::move(renames)),
        failing_removes(std::move(removes)),
        unreadable_entries(std::move(unreadable)) {}

  Renames failing_renames;
  Removes failing_removes;
  Removes unreadable_entries;
  std::function<void(const std::string& call)> before;
  std::vector<std::string> calls;

  InstallFsOps ops() {
    InstallFsOps real = InstallFsOps::system();
    InstallFsOps ops;
    ops.rename = [this, real](const fs::path& from, const fs::path& to) {
      record("rename " + from.filename().string() + " -> " + to.filename().string());
      for (const auto& [f, t] : failing_renames) {
        if (f == from && t == to) return std::error_code(EXDEV, std::system_category());
      }
      return real.rename(from, to);
    };
    ops.remove_all = [this, real](const fs::path& path) {
      record("remove " + path.filename().string());
      for (const fs::path& p : failing_removes) {
        if (p == path) return std::error_code(EBUSY, std::system_category());
      }
      return real.remove_all(path);
    };
    ops.inspect = [this, real](const fs::path& path) {
      for (const fs::path& p : unreadable_entries) {
        if (p == path) return std::error_code(EIO, std::system_category());
      }
      return real.inspect(path);
    };
    return ops;
  }

 private:
  void record(const std::string& call) {
    calls.push_back(call);
    if (before) before(call);
  }
};

class ModelDirTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return models_ / name; }

  TempDir root_;
  fs::path models_ = root_ / "models";
  fs::path model_ = models_ / "bge-m3";
  fs::path backup_ = models_ / "bge-m3.backup";
  fs::path candidate_ = root_ / "candidate";
};

// ---- install lock ----

TEST_F(ModelDirTest, SecondHolderInSameProcessIsRefusedUntilRelease) {
  auto first = lock_model_install(model_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(fs::is_regular_file(models_ / kLockName));
  EXPECT_FALSE(fs::exists(model_));

  // One lock file whatever the model directory is called.
  for (const char* name : {"bge-m3", "bge-m3.int8", "other"}) {
    SCOPED_TRACE(name);
    auto second = lock_model_install(at(name));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, kBusy);
  }

  first->release();
  auto again = lock_model_install(at("other"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(lock_model_install(model_));
  again = lock_model_install(at("unrelated-parent/x"));  // move-assign frees the old lock
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(lock_model_install(model_));
  EXPECT_TRUE(fs::exists(models_ / kLockName)) << "the lock file is never deleted";
}

TEST_F(ModelDirTest, DestroyedLockIsFree) {
  { auto held = lock_model_install(model_); ASSERT_TRUE(held); }
  EXPECT_TRUE(lock_model_install(model_));
}

TEST_F(ModelDirTest, LockFailures) {
  auto root = lock_model_install("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "模型目录无父目录");

  write_file(root_ / "plain", "x");
  auto under_file = lock_model_install(root_ / "plain/sub/bge-m3");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "无法创建模型父目录(" + (root_ / "plain/sub").string() +
                                            "): Not a directory (os error 20)");

  fs::create_directories(models_ / kLockName);
  auto lock_is_dir = lock_model_install(model_);
  ASSERT_FALSE(lock_is_dir);
  EXPECT_EQ(lock_is_dir.error().message, "无法打开模型安装锁(" + (models_ / kLockName).string() +
                                             "): Is a directory (os error 21)");
}

// ---- recovery ----

TEST_F(ModelDirTest, RecoveryStateTable) {
  struct Case {
    const char* label;
    const char* model;  // the model directory's name in models/
    State before;
    State after;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"nothing there", "bge-m3", {}, {}},
      {"model only", "bge-m3", {{"bge-m3", "m"}}, {{"bge-m3", "m"}}},
      {"crash after moving the old model aside",
       "bge-m3",
       {{"bge-m3.backup", "old"}},
       {{"bge-m3", "old"}}},
      {"crash after moving the candidate in",
       "bge-m3",
       {{"bge-m3", "new"}, {"bge-m3.backup", "old"}},
       {{"bge-m3", "new"}}},
      {"crash while removing the backup",
       "bge-m3",
       {{"bge-m3", "new"}, {"bge-m3.backup", "partial"}},
       {{"bge-m3", "new"}}},
      {"a name with an extension has the backup name plus .backup",
       "bge-m3.int8",
       {{"bge-m3.int8.backup", "old"}},
       {{"bge-m3.int8", "old"}}},
      {"... and removes only that one beside its model",
       "bge-m3.int8",
       {{"bge-m3.int8", "new"}, {"bge-m3.int8.backup", "old"}, {"bge-m3.int8.backup.backup", "x"}},
       {{"bge-m3.int8", "new"}, {"bge-m3.int8.backup.backup", "x"}}},
      {"one legacy backup and no model",
       "bge-m3",
       {{".bge-m3.backup-1700000000", "old"}},
       {{"bge-m3", "old"}}},
      {"two legacy backups and no model",
       "bge-m3",
       {{".bge-m3.backup-1", "a"}, {".bge-m3.backup-2", "b"}},
       {{".bge-m3.backup-1", "a"}, {".bge-m3.backup-2", "b"}},
       "发现多份旧版模型备份，无法安全判断应恢复哪一份"},
      {"legacy backups of any type removed beside a model; look-alikes kept",
       "bge-m3",
       {{"bge-m3", "m"},
        {".bge-m3.backup-1", "a"},
        {".bge-m3.backup-2", "file:b"},
        {".bge-m3.backupx", "c"},
        {"bge-m3.backup-1", "d"},
        {".other.backup-1", "e"}},
       {{"bge-m3", "m"},
        {".bge-m3.backupx", "c"},
        {"bge-m3.backup-1", "d"},
        {".other.backup-1", "e"}}},
      {"restored backup makes legacy backups removable",
       "bge-m3",
       {{"bge-m3.backup", "old"}, {".bge-m3.backup-1", "a"}, {".bge-m3.backup-2", "b"}},
       {{"bge-m3", "old"}}},
      {"model named like its own backup is kept",
       "X.backup",
       {{"X.backup", "m"}, {".X.backup.backup-1", "a"}},
       {{"X.backup", "m"}}},
      {"model named like its own backup, missing, with one legacy backup",
       "X.backup",
       {{".X.backup.backup-1", "a"}},
       {{"X.backup", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(models_);
    build(models_, c.before);
    auto result = recover_model_backups(at(c.model));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, std::nullopt);
    }
    EXPECT_EQ(snapshot(models_), c.after);
  }
}

// bge-m3.backup may be bge-m3's own backup or one an earlier version made for
// bge-m3.int8; only bge-m3 acts on it.
TEST_F(ModelDirTest, ABackupInTheEarlierFormIsLeftToTheNameWithoutAnExtension) {
  const std::string notice = "旧版部署留下的模型备份(" + backup_.string() +
                             ")可能属于同一位置的另一模型目录，已保留未动；确认无用后可手动删除";
  for (const bool int8_present : {false, true}) {
    SCOPED_TRACE(int8_present ? "int8 present" : "int8 missing");
    fs::remove_all(models_);
    State before{{"bge-m3.backup", "old"}};
    if (int8_present) before["bge-m3.int8"] = "int8";
    build(models_, before);
    auto result = recover_model_backups(at("bge-m3.int8"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, notice);
    EXPECT_EQ(snapshot(models_), before);

    // A deployment of the int8 model moves it aside under its own name.
    write_file(candidate_ / "model.onnx", "candidate");
    auto deployed = deploy_model_candidate(candidate_, at("bge-m3.int8"));
    ASSERT_TRUE(deployed) << deployed.error().message;
    EXPECT_EQ(*deployed, notice);
    EXPECT_EQ(snapshot(models_).at("bge-m3.backup"), "old");
    EXPECT_EQ(read_file(at("bge-m3.int8") / "model.onnx"), "candidate");
  }
  auto owner = recover_model_backups(model_);
  ASSERT_TRUE(owner) << owner.error().message;
  EXPECT_EQ(*owner, std::nullopt);
  EXPECT_EQ(snapshot(models_).at("bge-m3"), "old");
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(ModelDirTest, RecoveryWithMissingParentDoesNothing) {
  auto result = recover_model_backups(root_ / "absent/bge-m3");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(ModelDirTest, RecoveryOfBareRelativeNameLooksInCurrentDirectory) {
  build(models_, {{".bge-m3.backup-1", "a"}});
  const fs::path saved = fs::current_path();
  fs::current_path(models_);
  auto result = recover_model_backups("bge-m3");
  fs::current_path(saved);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(snapshot(models_), (State{{"bge-m3", "a"}}));
}

TEST_F(ModelDirTest, RecoveryFailuresLeaveTheDirectoryAsFound) {
  const fs::path legacy = at(".bge-m3.backup-1");
  struct Case {
    const char* label;
    State before;
    FaultyFs faults;
    std::string message;
  };
  Case cases[] = {
      {"backup cannot be put back",
       {{"bge-m3.backup", "old"}},
       FaultyFs(Renames{{backup_, model_}}),
       "恢复上次中断留下的模型备份失败(" + backup_.string() + " -> " + model_.string() +
           "): " + kRenameError},
      {"backup cannot be removed",
       {{"bge-m3", "new"}, {"bge-m3.backup", "old"}},
       FaultyFs({}, {backup_}),
       "清理上次遗留的模型备份失败(" + backup_.string() + "): " + kRemoveError},
      {"single legacy backup cannot be restored",
       {{".bge-m3.backup-1", "old"}},
       FaultyFs(Renames{{legacy, model_}}),
       "恢复旧版中断留下的模型备份失败(" + legacy.string() + " -> " + model_.string() +
           "): " + kRenameError},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(models_);
    build(models_, c.before);
    auto result = recover_model_backups(model_, c.faults.ops());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(snapshot(models_), c.before);
  }
}

TEST_F(ModelDirTest, LegacyBackupsThatResistRemovalGiveANoticeNotAFailure) {
  build(models_, {{"bge-m3", "m"},
                  {".bge-m3.backup-1", "a"},
                  {".bge-m3.backup-2", "b"},
                  {".bge-m3.backup-3", "c"}});
  const fs::path first = at(".bge-m3.backup-1"), third = at(".bge-m3.backup-3");
  FaultyFs faults({}, {third, first});
  auto result = recover_model_backups(model_, faults.ops());
  ASSERT_TRUE(result) << result.error().message;
  // Named in sorted order, whatever order the faults were listed in.
  EXPECT_EQ(*result, "清理旧版模型备份失败：" + first.string() + ": " + kRemoveError + "；" +
                         third.string() + ": " + kRemoveError);
  EXPECT_EQ(snapshot(models_),
            (State{{"bge-m3", "m"}, {".bge-m3.backup-1", "a"}, {".bge-m3.backup-3", "c"}}));
}

TEST_F(ModelDirTest, ALegacyBackupThatCannotBeReadIsSkippedAndTheListingGoesOn) {
  build(models_, {{"bge-m3", "m"},
                  {".bge-m3.backup-1", "a"},
                  {".bge-m3.backup-2", "b"},
                  {".bge-m3.backup-3", "c"}});
  FaultyFs faults({}, {}, {at(".bge-m3.backup-2")});
  auto result = recover_model_backups(model_, faults.ops());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(snapshot(models_), (State{{"bge-m3", "m"}, {".bge-m3.backup-2", "b"}}));
}

TEST_F(ModelDirTest, UnlistableParentIsReported) {
  write_file(root_ / "plain", "x");
  auto result = recover_model_backups(root_ / "plain/bge-m3");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "无法检查模型父目录(" + (root_ / "plain").string() +
                                        "): Not a directory (os error 20)");
}

// ---- deployment ----

TEST_F(ModelDirTest, FreshDeploymentMovesTheCandidateWithoutBackup) {
  auto lock = lock_model_install(model_);
  ASSERT_TRUE(lock) << lock.error().message;
  make_model(candidate_, "new");
  FaultyFs fs_log;
  auto result = deploy_model_candidate(candidate_, model_, fs_log.ops());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(snapshot(models_), (State{{"bge-m3", "new"}}));
  EXPECT_FALSE(fs::exists(candidate_));
  EXPECT_EQ(fs_log.calls, (std::vector<std::string>{"rename candidate -> bge-m3"}));
}

TEST_F(ModelDirTest, DeploymentKeepsOldModelUntilTheNewOneIsInPlace) {
  build(models_, {{"bge-m3", "old"}});
  make_model(candidate_, "new");
  FaultyFs faults;
  std::optional<State> at_swap;
  faults.before = [&](const std::string& call) {
    if (call == "rename candidate -> bge-m3") at_swap = snapshot(models_);
  };
  auto result = deploy_model_candidate(candidate_, model_, faults.ops());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, std::nullopt);
  ASSERT_TRUE(at_swap.has_value());
  EXPECT_EQ(*at_swap, (State{{"bge-m3.backup", "old"}}));
  EXPECT_EQ(snapshot(models_), (State{{"bge-m3", "new"}}));
  EXPECT_EQ(faults.calls, (std::vector<std::string>{"rename bge-m3 -> bge-m3.backup",
                                                    "rename candidate -> bge-m3",
                                                    "remove bge-m3.backup"}));
}

TEST_F(ModelDirTest, DeploymentFirstRepairsWhatAnEarlierCrashLeft) {
  build(models_, {{"bge-m3.backup", "old"}, {".bge-m3.backup-1", "legacy"}});
  make_model(candidate_, "new");
  auto result = deploy_model_candidate(candidate_, model_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(snapshot(models_), (State{{"bge-m3", "new"}}));
}

// A crash is a process that stops before some file-system call: every prefix of the
// deployment's calls, also one that removed only part of the backup, must leave a state
// that the next recovery turns into one whole model.
TEST_F(ModelDirTest, CrashAtEveryStepIsRecoveredToAWholeModel) {
  struct Crash {};
  struct Case {
    std::size_t crash_before;  // index of the call that never happens
    bool partial_removal;      // the backup is half removed when the crash comes
    const char* model_after;
  };
  const Case cases[] = {
      {0, false, "old"}, {1, false, "old"}, {2, false, "new"}, {2, true, "new"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "crash before call " << c.crash_before
                                    << (c.partial_removal ? " (partial removal)" : ""));
    fs::remove_all(models_);
    fs::remove_all(candidate_);
    build(models_, {{"bge-m3", "old"}});
    make_model(candidate_, "new");

    FaultyFs crashing;
    crashing.before = [&](const std::string&) {
      if (crashing.calls.size() - 1 < c.crash_before) return;
      if (c.partial_removal) fs::remove(backup_ / "tokenizer.json");
      throw Crash{};
    };
    EXPECT_THROW((void)deploy_model_candidate(candidate_, model_, crashing.ops()), Crash);

    auto recovered = recover_model_backups(model_);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(snapshot(models_), (State{{"bge-m3", c.model_after}}));
  }
}

TEST_F(ModelDirTest, DeploymentFailuresTable) {
  struct Case {
    const char* label;
    State before;
    FaultyFs faults;
    std::string message;
    State after;
    bool candidate_kept;
  };
  Case cases[] = {
      {"old model cannot be moved aside",
       {{"bge-m3", "old"}},
       FaultyFs(Renames{{model_, backup_}}),
       std::string("备份现有模型失败: ") + kRenameError,
       {{"bge-m3", "old"}},
       true},
      {"candidate cannot be moved in: old model is rolled back",
       {{"bge-m3", "old"}},
       FaultyFs(Renames{{candidate_, model_}}),
       std::string("部署模型失败: ") + kRenameError,
       {{"bge-m3", "old"}},
       true},
      {"candidate cannot be moved in on a fresh deployment",
       {},
       FaultyFs(Renames{{candidate_, model_}}),
       std::string("部署模型失败: ") + kRenameError,
       {},
       true},
      {"swap and rollback both fail: old model stays in the backup",
       {{"bge-m3", "old"}},
       FaultyFs(Renames{{candidate_, model_}, {backup_, model_}}),
       std::string("部署模型失败: ") + kRenameError + "; 回滚旧模型也失败: " + kRenameError +
           "; 旧模型仍保留在 " + backup_.string(),
       {{"bge-m3.backup", "old"}},
       true},
      {"recovery refuses: nothing is deployed",
       {{".bge-m3.backup-1", "a"}, {".bge-m3.backup-2", "b"}},
       FaultyFs(),
       "发现多份旧版模型备份，无法安全判断应恢复哪一份",
       {{".bge-m3.backup-1", "a"}, {".bge-m3.backup-2", "b"}},
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(models_);
    fs::remove_all(candidate_);
    build(models_, c.before);
    make_model(candidate_, "new");
    auto result = deploy_model_candidate(candidate_, model_, c.faults.ops());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(snapshot(models_), c.after);
    EXPECT_EQ(fs::exists(candidate_), c.candidate_kept);

    // Whatever a failure left, the next recovery gives back the old model, if any.
    auto recovered = recover_model_backups(model_);
    if (!c.before.empty() && c.before.begin()->first == "bge-m3") {
      ASSERT_TRUE(recovered) << recovered.error().message;
      EXPECT_EQ(snapshot(models_), (State{{"bge-m3", "old"}}));
    }
  }
}

TEST_F(ModelDirTest, LooseEndsOfASuccessfulDeploymentAreNotices) {
  const fs::path legacy = at(".bge-m3.backup-1");
  const std::string legacy_notice =
      "清理旧版模型备份失败：" + legacy.string() + ": " + kRemoveError;
  const std::string cleanup_notice = "新模型已部署，但清理旧模型备份失败(" + backup_.string() +
                                     "): " + kRemoveError;
  struct Case {
    const char* label;
    FaultyFs faults;
    std::string notice;
    State after;
  };
  Case cases[] = {
      {"backup cannot be removed after the swap",
       FaultyFs({}, {backup_}),
       cleanup_notice,
       {{"bge-m3", "new"}, {"bge-m3.backup", "old"}}},
      {"legacy backup cannot be removed",
       FaultyFs({}, {legacy}),
       legacy_notice,
       {{"bge-m3", "new"}, {".bge-m3.backup-1", "a"}}},
      {"both",
       FaultyFs({}, {legacy, backup_}),
       legacy_notice + "；" + cleanup_notice,
       {{"bge-m3", "new"}, {"bge-m3.backup", "old"}, {".bge-m3.backup-1", "a"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(models_);
    build(models_, {{"bge-m3", "old"}, {".bge-m3.backup-1", "a"}});
    make_model(candidate_, "new");
    auto result = deploy_model_candidate(candidate_, model_, c.faults.ops());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.notice);
    EXPECT_EQ(snapshot(models_), c.after);
  }
  // The next recovery removes what was left behind and keeps the new model.
  auto recovered = recover_model_backups(model_);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(snapshot(models_), (State{{"bge-m3", "new"}}));
}

// "X.backup" is its own backup path: moving it aside is a no-op rename, and removing
// "the backup" afterwards would delete the model just deployed.
TEST_F(ModelDirTest, ModelNamedLikeItsOwnBackupIsNeverDeletedByDeployment) {
  const fs::path model = at("X.backup");

  build(models_, {{"X.backup", "old"}});
  make_model(candidate_, "new");
  auto over_existing = deploy_model_candidate(candidate_, model);
  ASSERT_FALSE(over_existing);
  EXPECT_EQ(over_existing.error().message, "备份现有模型失败: File exists (os error 17)");
  EXPECT_EQ(snapshot(models_), (State{{"X.backup", "old"}}));
  EXPECT_TRUE(fs::exists(candidate_));

  fs::remove_all(model);
  auto fresh = deploy_model_candidate(candidate_, model);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(snapshot(models_), (State{{"X.backup", "new"}}));
}

}  // namespace
}  // namespace tavren
