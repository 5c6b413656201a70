#include "lib/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <ios>
#include <iterator>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

TEST(IoErrorText, OsErrorsShowDescriptionAndCode) {
  EXPECT_EQ(io_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(std::error_code(EISDIR, std::system_category())),
            "Is a directory (os error 21)");
  const std::error_code stream = std::make_error_code(std::io_errc::stream);
  EXPECT_EQ(io_error_text(stream), stream.message());

  errno = EACCES;
  EXPECT_EQ(errno_text(), "Permission denied (os error 13)");
}

TEST(PlainRelativePath, Table) {
  struct Case {
    const char* path;
    bool plain;
  };
  const Case cases[] = {
      {"", false},       {"/a", false},     {"/", false},       {"a", true},
      {"a/b", true},     {"a/./b", true},   {"a/b/", true},     {"a//b/", true},
      {"a/.", true},     {".", false},      {"./a", false},     {".//a", false},
      {"..", false},     {"../a", false},   {"a/../b", false},  {"a/..", false},
      {".a", true},      {"a/.b/..c", true}, {"...", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_plain_relative_path(c.path), c.plain);
  }
}

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path() / "x";
    fs::create_directory(dir_);
  }

  static void write(const fs::path& path, std::string_view text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  test_support::TempDir root_{"private-file"};
  fs::path dir_;
};

TEST_F(PrivateFile, NewFileHasModeOwnerOnlyAndNoTemporaryLeft) {
  const std::string bytes("-----BEGIN CERT-----\n\0\xff", 23);
  auto written = write_private_file(dir_ / "ca.pem", bytes, true);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(read_file(dir_ / "ca.pem"), bytes);
  EXPECT_EQ(mode_of(dir_ / "ca.pem"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "ca.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PrivateFile, ReplacingReadableFileYieldsOwnerOnlyMode) {
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace);
    write(dir_ / "key.pem", "old contents that are longer", 0644);
    auto written = write_private_file(dir_ / "key.pem", "new", replace);
    ASSERT_TRUE(written.ok()) << written.error().message;
    // Without `replace` the rename still overwrites the target.
    EXPECT_EQ(read_file(dir_ / "key.pem"), "new");
    EXPECT_EQ(mode_of(dir_ / "key.pem"), 0600u);
  }
}

TEST_F(PrivateFile, ModeIsOwnerOnlyUnderRestrictiveUmask) {
  mode_t previous = ::umask(0277);
  auto written = write_private_file(dir_ / "claim", "secret", false);
  ::umask(previous);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(mode_of(dir_ / "claim"), 0600u);
}

TEST_F(PrivateFile, LeftoverTemporaryBesideTargetIsRemoved) {
  struct Case {
    const char* target;
    const char* temporary;
  };
  const Case cases[] = {
      {"ca.pem", "ca.tmp"},     {"host-owner.claim", "host-owner.tmp"},
      {"plain", "plain.tmp"},   {".hidden", ".hidden.tmp"},
      {"a.b.c", "a.b.tmp"},     {"trailing.", "trailing.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    write(dir_ / c.temporary, "stale", 0400);
    auto written = write_private_file(dir_ / c.target, "fresh", false);
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(read_file(dir_ / c.target), "fresh");
    EXPECT_FALSE(fs::exists(dir_ / c.temporary));
  }
}

TEST_F(PrivateFile, MissingDirectoryNamesTargetAndOsError) {
  const fs::path target = root_.path() / "missing" / "ca.pem";
  auto written = write_private_file(target, "x", true);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message,
            "无法写入私有文件(" + target.string() + "): No such file or directory (os error 2)");
}

TEST_F(PrivateFile, FailureAfterCreateLeavesTemporaryAndReportsOsErrorAlone) {
  // A non-empty directory at the target can be neither unlinked nor renamed over.
  fs::create_directories(dir_ / "ca.pem" / "inside");
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace);
    auto written = write_private_file(dir_ / "ca.pem", "x", replace);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir_ / "ca.tmp"), "x");
  }
}

TEST_F(PrivateFile, ReplaceThroughSymlinkSwapsTheLinkNotItsTarget) {
  write(dir_ / "real.pem", "untouched", 0644);
  fs::create_symlink(dir_ / "real.pem", dir_ / "link.pem");
  auto written = write_private_file(dir_ / "link.pem", "new", true);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.pem"));
  EXPECT_EQ(read_file(dir_ / "link.pem"), "new");
  EXPECT_EQ(read_file(dir_ / "real.pem"), "untouched");
}

TEST_F(PrivateFile, ReadUtf8File) {
  write(dir_ / "good.txt", "知识 ok\n", 0600);
  write(dir_ / "bad.txt", "ok\xff", 0600);
  write(dir_ / "empty.txt", "", 0600);

  auto good = read_utf8_file(dir_ / "good.txt");
  ASSERT_TRUE(good.ok()) << good.error().message;
  EXPECT_EQ(*good, "知识 ok\n");
  auto empty = read_utf8_file(dir_ / "empty.txt");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  struct Case {
    fs::path path;
    const char* message;
  };
  const Case failures[] = {
      {dir_ / "bad.txt", "stream did not contain valid UTF-8"},
      {dir_ / "absent.txt", "No such file or directory (os error 2)"},
      {dir_, "Is a directory (os error 21)"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.path.string());
    auto text = read_utf8_file(c.path);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, c.message);
  }
}

TEST(UniqueFdTest, ClosesOnResetAndOnMoveAssignment) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    UniqueFd a(first);
    UniqueFd b(second);
    a = std::move(b);
    EXPECT_EQ(::fcntl(first, F_GETFD), -1);
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b.valid());
    a.reset(a.get());  // resetting to the held descriptor must not close it
    EXPECT_NE(::fcntl(second, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(second, F_GETFD), -1);
}

}  // namespace
}  // namespace tavren
