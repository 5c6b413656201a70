// A write into a fresh managed directory leaves nothing behind when it fails.
#include "service/new_managed_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "indexing_test_support.hpp"
#include "lib/hash.hpp"
#include "service/service.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// Every path below `root`, directories included.
std::vector<fs::path> everything_below(const fs::path& root) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  return paths;
}

TEST(NewManagedFile, IsWrittenAloneInItsOwnTokenDirectory) {
  test_support::TempDir documents("managed");
  auto written = write_new_managed_file(documents.path(), "报告 1.TXT", "content");
  ASSERT_TRUE(written.ok()) << written.error().message;
  const std::size_t slash = written->find('/');
  ASSERT_EQ(slash, 24u) << *written;
  EXPECT_EQ(written->substr(slash + 1), "报告 1.TXT");
  EXPECT_EQ(read_file(documents / *written), "content");
  EXPECT_EQ(everything_below(documents.path()),
            (std::vector<fs::path>{documents / written->substr(0, slash), documents / *written}));

  auto other = write_new_managed_file(documents.path(), "报告 1.TXT", "content");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *written);
}

// A name the file system refuses and a write that fails after the directory was made:
// the answer is write_managed_file's own, and nothing of the attempt stays.
TEST(NewManagedFile, AFailedWriteRemovesItsDirectoryAndTemporary) {
  const struct {
    const char* what;
    std::string name;
    std::size_t size;
    rlim_t file_size_limit;  // RLIM_INFINITY: as the process has it
    const char* message;
  } cases[] = {
      {"name too long", std::string(256, 'n') + ".txt", 10, RLIM_INFINITY,
       "File name too long (os error 36)"},
      {"write fails", "big.txt", 65536, 4096, "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    test_support::TempDir documents("managed");
    test_support::TempDir bare("managed-bare");
    const std::string bytes(c.size, 'x');
    Result<std::string> written = fail("not run");
    Result<void> plain = fail("not run");
    {
      std::optional<test_support::FileSizeLimit> limit;
      if (c.file_size_limit != RLIM_INFINITY) limit.emplace(c.file_size_limit);
      written = write_new_managed_file(documents.path(), c.name, bytes);
      plain = write_managed_file(bare / "token" / c.name, bytes);
    }
    ASSERT_FALSE(written.ok()) << c.what;
    EXPECT_EQ(written.error().message, c.message) << c.what;
    ASSERT_FALSE(plain.ok()) << c.what;
    EXPECT_EQ(written.error().message, plain.error().message) << c.what;
    EXPECT_TRUE(everything_below(documents.path()).empty()) << c.what;
    // What the bare write leaves is what the directory removal cleans up.
    EXPECT_TRUE(fs::is_directory(bare / "token")) << c.what;
  }
}

TEST(NewManagedFile, DiscardRemovesTheFileAndItsDirectoryOnly) {
  test_support::TempDir documents("managed");
  auto written = write_new_managed_file(documents.path(), "a.txt", "content");
  ASSERT_TRUE(written.ok());
  auto kept = write_new_managed_file(documents.path(), "b.txt", "other");
  ASSERT_TRUE(kept.ok());
  discard_new_managed_file(documents.path(), *written);
  EXPECT_EQ(everything_below(documents.path()).size(), 2u);
  EXPECT_TRUE(fs::exists(documents / *kept));

  // A directory holding something else stays; paths that are not "<token>/<name>" below
  // the directory are left alone.
  const fs::path token_dir = documents / kept->substr(0, kept->find('/'));
  test_support::write_file(token_dir / "extra", "x");
  discard_new_managed_file(documents.path(), *kept);
  EXPECT_FALSE(fs::exists(documents / *kept));
  EXPECT_TRUE(fs::exists(token_dir / "extra"));

  test_support::write_file(documents / "loose.txt", "x");
  for (const char* path : {"loose.txt", "../outside", "/etc/x", "a/b/c", ""}) {
    discard_new_managed_file(documents.path(), path);
  }
  EXPECT_TRUE(fs::exists(documents / "loose.txt"));
  EXPECT_TRUE(fs::is_directory(documents.path()));
}

// An upload's file is written piece by piece under a temporary name and hashed as it
// grows; only commit() gives it its name.
TEST(NewManagedFile, StreamedFileIsNamedOnlyWhenCommitted) {
  test_support::TempDir documents("managed");
  auto file = NewManagedFile::create(documents.path());
  ASSERT_TRUE(file.ok()) << file.error().message;
  for (const char* piece : {"con", "", "tent"}) ASSERT_TRUE(file->append(piece).ok());
  EXPECT_EQ(file->size(), 7u);
  const auto pending = everything_below(documents.path());
  ASSERT_EQ(pending.size(), 2u);
  const std::string part = pending[1].filename().string();
  EXPECT_TRUE(part.starts_with(".upload-") && part.ends_with(".part")) << part;
  EXPECT_EQ(read_file(pending[1]), "content");

  auto committed = file->commit("报告.txt");
  ASSERT_TRUE(committed.ok()) << committed.error().message;
  EXPECT_EQ(*committed, pending[0].filename().string() + "/报告.txt");
  EXPECT_EQ(file->sha256(), sha256_hex("content"));
  EXPECT_EQ(everything_below(documents.path()),
            (std::vector<fs::path>{pending[0], documents / *committed}));
}

TEST(NewManagedFile, StreamedFileNotCommittedLeavesNothing) {
  test_support::TempDir documents("managed");
  {
    auto dropped = NewManagedFile::create(documents.path());
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(dropped->append("half").ok());
  }
  EXPECT_TRUE(everything_below(documents.path()).empty());

  auto refused = NewManagedFile::create(documents.path());
  ASSERT_TRUE(refused.ok());
  ASSERT_TRUE(refused->append("bytes").ok());
  auto committed = refused->commit(std::string(256, 'n') + ".txt");
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message, "File name too long (os error 36)");
  EXPECT_TRUE(everything_below(documents.path()).empty());
}

}  // namespace
}  // namespace tavren
