#include "service/data_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/dir_lock.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/working_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::DirectoryInodeLock;
using test_support::read_file;
using test_support::TempDir;
using test_support::WorkingDir;

constexpr const char* kBusy =
    "共享知识库服务正在运行或另一进程正在操作数据目录，请先停止服务后重试";

// The descriptor of this process that is open on `path`, found through /proc.
std::optional<int> open_fd_on(const fs::path& path) {
  const fs::path wanted = fs::canonical(path);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target == wanted) return std::stoi(entry.path().filename().string());
  }
  return std::nullopt;
}

class DataDirLockTest : public ::testing::Test {
 protected:
  // A lock that waited instead of failing at once would hang the suite; the alarm's
  // default action ends it instead.
  void SetUp() override { ::alarm(30); }
  void TearDown() override { ::alarm(0); }

  TempDir root_;
  fs::path data_ = root_ / "data";
  fs::path lock_file_ = root_ / ".data.data.lock";
};

TEST_F(DataDirLockTest, SecondLockOfOneDirectoryFailsAtOnceInProcess) {
  auto first = lock_data_dir(data_);
  ASSERT_TRUE(first) << first.error().message;

  // The same directory spelled differently reaches the same lock file.
  for (const fs::path& again : {data_, root_ / "data/", root_ / "./data/."}) {
    SCOPED_TRACE(again.string());
    const auto start = std::chrono::steady_clock::now();
    auto second = lock_data_dir(again);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, kBusy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  EXPECT_FALSE(fs::exists(data_)) << "locking must not create the data directory";
}

TEST_F(DataDirLockTest, EveryPathToOneDirectoryTakesOneLock) {
  fs::create_directories(root_ / "real/data");
  fs::create_directory(root_ / "other");
  fs::create_directory_symlink("real/data", root_ / "data-link");
  fs::create_directory_symlink("real", root_ / "parent-link");
  auto first = lock_data_dir(root_ / "real/data");
  ASSERT_TRUE(first) << first.error().message;
  for (const fs::path& again : {root_ / "data-link", root_ / "parent-link/data",
                                root_ / "other/../real/data", root_ / "data-link/../data"}) {
    SCOPED_TRACE(again.string());
    auto second = lock_data_dir(again);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, kBusy);
  }
  // A directory not made yet is named as written below the part that exists.
  auto fresh = lock_data_dir(root_ / "parent-link/new");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fs::is_regular_file(root_ / "real/.new.data.lock"));
  EXPECT_FALSE(lock_data_dir(root_ / "real/new"));
  // No stray lock files beside the links.
  EXPECT_FALSE(fs::exists(root_ / ".data-link.data.lock"));
}

TEST_F(DataDirLockTest, LockHeldByAnotherProcessIsBusyUntilThatProcessEnds) {
  int locked[2], go[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(locked[0]);
    ::close(go[1]);
    auto lock = lock_data_dir(data_);
    const char report = lock ? 'L' : 'F';
    if (::write(locked[1], &report, 1) != 1) ::_exit(2);
    // Holds the lock until told to go, or at most 10 s so a fault cannot hang the suite.
    pollfd wait_for_go{go[0], POLLIN, 0};
    (void)::poll(&wait_for_go, 1, 10000);
    ::_exit(lock ? 0 : 1);
  }
  ::close(locked[1]);
  ::close(go[0]);

  char report = 0;
  ASSERT_EQ(::read(locked[0], &report, 1), 1);
  EXPECT_EQ(report, 'L');

  const auto start = std::chrono::steady_clock::now();
  auto busy = lock_data_dir(data_);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, kBusy);
  EXPECT_LT(waited, std::chrono::seconds(2));

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(locked[0]);
  ::close(go[1]);

  auto after = lock_data_dir(data_);
  EXPECT_TRUE(after) << after.error().message;
}

TEST_F(DataDirLockTest, ReleasedOrDestroyedLockCanBeTakenAgain) {
  {
    auto first = lock_data_dir(data_);
    ASSERT_TRUE(first) << first.error().message;
    first->release();
    auto second = lock_data_dir(data_);
    ASSERT_TRUE(second) << second.error().message;
    // release() leaves the handle open but must not have unlocked the newer holder.
    auto third = lock_data_dir(data_);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, kBusy);
  }
  auto after_destruction = lock_data_dir(data_);
  EXPECT_TRUE(after_destruction) << after_destruction.error().message;
  EXPECT_TRUE(fs::exists(lock_file_)) << "the lock file is never deleted";
}

TEST_F(DataDirLockTest, MovedLockStaysHeld) {
  auto first = lock_data_dir(data_);
  ASSERT_TRUE(first) << first.error().message;
  std::optional<DataDirLock> moved(std::move(*first));
  auto busy = lock_data_dir(data_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, kBusy);
  moved.reset();
  EXPECT_TRUE(lock_data_dir(data_));
}

TEST_F(DataDirLockTest, AnExistingDirectoryIsLockedItself) {
  fs::create_directory(data_);
  {
    DirectoryInodeLock other(data_);
    ASSERT_TRUE(other.take());
    auto busy = lock_data_dir(data_);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, kBusy);
    // The refusal leaves the lock file free.
    other.drop();
    auto taken = lock_data_dir(data_);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_FALSE(other.take());
    // Holding the directory it already holds is no conflict with itself.
    EXPECT_TRUE(taken->hold_directory(data_)) << "self-conflict";
    EXPECT_FALSE(other.take());
    taken->release();
    EXPECT_TRUE(other.take());
  }
  auto after = lock_data_dir(data_);
  EXPECT_TRUE(after) << after.error().message;
}

TEST_F(DataDirLockTest, ADirectoryMadeAfterTheLockIsHeldOnceHeld) {
  auto lock = lock_data_dir(data_);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_TRUE(lock->hold_directory(data_)) << "nothing there yet is nothing to hold";
  fs::create_directory(data_);
  DirectoryInodeLock other(data_);
  ASSERT_TRUE(lock->hold_directory(data_));
  EXPECT_FALSE(other.take());
  ASSERT_TRUE(lock->hold_directory(data_));

  // Made elsewhere and already held there: the busy message, and the lock stays usable.
  auto second = lock_data_dir(root_ / "second");
  ASSERT_TRUE(second) << second.error().message;
  fs::create_directory(root_ / "second");
  DirectoryInodeLock holder(root_ / "second");
  ASSERT_TRUE(holder.take());
  auto busy = second->hold_directory(root_ / "second");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, kBusy);
  holder.drop();
  EXPECT_TRUE(second->hold_directory(root_ / "second"));
  EXPECT_FALSE(holder.take());
}

TEST_F(DataDirLockTest, LockDescriptorIsCloseOnExecAndFileIsNotTruncated) {
  { std::ofstream(lock_file_) << "kept"; }
  auto lock = lock_data_dir(data_);
  ASSERT_TRUE(lock) << lock.error().message;
  const std::optional<int> fd = open_fd_on(lock_file_);
  ASSERT_TRUE(fd.has_value());
  const int flags = ::fcntl(*fd, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_EQ(read_file(lock_file_), "kept");
}

TEST_F(DataDirLockTest, BareRelativeNameLocksInCurrentDirectory) {
  WorkingDir cwd(root_.path());
  auto lock = lock_data_dir("data");
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_TRUE(fs::is_regular_file(root_ / ".data.data.lock"));
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(DataDirLockTest, MissingParentsAreCreated) {
  auto lock = lock_data_dir(root_ / "a/b/c/store");
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_TRUE(fs::is_regular_file(root_ / "a/b/c/.store.data.lock"));
  EXPECT_FALSE(fs::exists(root_ / "a/b/c/store"));
}

TEST_F(DataDirLockTest, LockFileNameReplacesInvalidUtf8) {
  struct Case {
    std::string name;
    std::string lock_name;
  };
  const Case cases[] = {
      {"知识", ".知识.data.lock"},
      {"da\xfft", ".da\xEF\xBF\xBDt.data.lock"},
      // A truncated sequence is one replacement, its lead and continuation together.
      {"x\xe4\xb8", ".x\xEF\xBF\xBD.data.lock"},
      {"\xe4\xb8y", ".\xEF\xBF\xBDy.data.lock"},
      {"\xc0\xaf", ".\xEF\xBF\xBD\xEF\xBF\xBD.data.lock"},
      {"\xed\xa0\x80", ".\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.data.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_name);
    auto lock = lock_data_dir(root_ / c.name);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(fs::is_regular_file(root_ / c.lock_name));
  }
}

TEST_F(DataDirLockTest, PathsWithoutParentOrNameAreRefused) {
  struct Case {
    fs::path path;
    const char* message;
  };
  const Case cases[] = {
      {"/", "共享知识库数据目录无父目录"},
      {"", "共享知识库数据目录无父目录"},
      {root_ / "x/..", "共享知识库数据目录无效"},
      {"..", "共享知识库数据目录无效"},
      {".", "共享知识库数据目录无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto lock = lock_data_dir(c.path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, c.message);
  }
}

TEST_F(DataDirLockTest, FileSystemFailuresNameThePath) {
  { std::ofstream(root_ / "plain") << "x"; }
  fs::create_directory(lock_file_);

  auto under_file = lock_data_dir(root_ / "plain/sub/data");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "无法创建数据目录父目录(" + (root_ / "plain/sub").string() +
                                            "): Not a directory (os error 20)");

  auto lock_is_dir = lock_data_dir(data_);
  ASSERT_FALSE(lock_is_dir);
  EXPECT_EQ(lock_is_dir.error().message,
            "无法打开数据目录锁(" + lock_file_.string() + "): Is a directory (os error 21)");
}

TEST(DefaultModelDir, LiesUnderModels) {
  EXPECT_EQ(default_model_dir("/srv/data"), fs::path("/srv/data/models/bge-m3"));
  EXPECT_EQ(default_model_dir("data"), fs::path("data/models/bge-m3"));
}

TEST(WorkerCount, HalfTheProcessorsRoundedUpWithinOneToFour) {
  struct Case {
    std::size_t processors;
    std::size_t permits;
  };
  // 0 is an undeterminable count, taken as 2.
  const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2},
                        {5, 3}, {7, 4}, {8, 4}, {16, 4}, {256, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processors);
    EXPECT_EQ(worker_count_for(c.processors), c.permits);
  }
  EXPECT_GE(worker_count(), 1u);
  EXPECT_LE(worker_count(), 4u);
}

}  // namespace
}  // namespace tavren
