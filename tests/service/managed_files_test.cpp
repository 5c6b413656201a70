#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/text.hpp"
#include "ops_fixture.hpp"
#include "service/service.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

// Every fsync(2) of this test program passes here first, so that a test can see which
// files were synced and under which name.
namespace {
std::mutex synced_mutex;
std::vector<std::string> synced_paths;
}  // namespace

extern "C" int fsync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  {
    std::lock_guard lock(synced_mutex);
    synced_paths.emplace_back(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

std::vector<std::string> take_synced_paths() {
  std::lock_guard lock(synced_mutex);
  return std::exchange(synced_paths, {});
}

constexpr const char* kInvalid = "文件名无效";

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(ValidateFileNameTest, AcceptsTheFinalComponentAndRefusesControlsAndEmptyNames) {
  struct Case {
    std::string name;
    std::string expected;  // the stored name, or the message
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"a/b/周报 2024.docx", "周报 2024.docx"},
      {"dir/name.txt/", "name.txt"},
      {"\xc2\xa0no-break.txt", "\xc2\xa0no-break.txt"},  // U+00A0 is the first allowed
      {"", kInvalid},
      {".", kInvalid},
      {"..", kInvalid},
      {"a/..", kInvalid},
      {"/", kInvalid},
      {"line\nbreak.txt", kInvalid},
      {"tab\t.txt", kInvalid},
      {"del\x7f.txt", kInvalid},
      {"next\xc2\x85line.txt", kInvalid},  // U+0085, a C1 control
      {"c1\xc2\x9f.txt", kInvalid},       // U+009F, the last C1 control
      {"bad\xff.txt", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_file_name(c.name);
    EXPECT_EQ(result ? *result : result.error().message, c.expected);
  }
}

TEST(ValidateFileNameTest, LongNamesAreCutToTheCharacterAndByteLimitsKeepingTheExtension) {
  const std::string han = "周";          // 3 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
  struct Case {
    const char* what;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"240 ASCII characters stay", repeat("a", 240), repeat("a", 240)},
      {"300 ASCII characters without extension", repeat("a", 300), repeat("a", 240)},
      {"300 ASCII characters keep .pdf", repeat("a", 300) + ".pdf", repeat("a", 236) + ".pdf"},
      {"85 Chinese characters fill 255 bytes", repeat(han, 85), repeat(han, 85)},
      {"90 Chinese characters are cut to 255 bytes", repeat(han, 90), repeat(han, 85)},
      {"100 Chinese characters keep .pdf within 255 bytes", repeat(han, 100) + ".pdf",
       repeat(han, 83) + ".pdf"},
      {"a cut never splits a character", repeat(emoji, 70) + ".txt", repeat(emoji, 62) + ".txt"},
      {"a dotted stem keeps only its last extension", "2024.05 " + repeat(han, 90) + ".pptx",
       "2024.05 " + repeat(han, 80) + ".pptx"},
      {"an extension too long to keep is cut with the rest", "a." + repeat("x", 300),
       "a." + repeat("x", 238)},
      {"a leading dot is no extension", "." + repeat("x", 300), "." + repeat("x", 239)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = validate_file_name(c.name);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.expected);
    EXPECT_LE(utf8_length(*result), STORED_FILE_NAME_CHARS_MAX);
    EXPECT_LE(result->size(), STORED_FILE_NAME_BYTES_MAX);
    EXPECT_TRUE(is_valid_utf8(*result));
  }
}

TEST(ValidateFileNameTest, ACutChineseNameCanBeWrittenToDisk) {
  TempDir dir;
  auto name = validate_file_name(repeat("周", 120) + ".pdf");
  ASSERT_TRUE(name) << name.error().message;
  auto written = write_managed_file(dir / "token" / *name, "x");
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(dir / "token" / *name), "x");
}

TEST(WriteManagedFileTest, CreatesTheDirectoryAndLeavesOnlyTheTarget) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "file.txt";
  ASSERT_TRUE(write_managed_file(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_managed_file(target, std::string("second\0bytes", 12)));
  EXPECT_EQ(read_file(target), std::string("second\0bytes", 12));
  EXPECT_EQ(entries(dir / "a" / "b"), std::vector<std::string>{"file.txt"});
}

// The bytes reach the disk under the temporary name, before the rename makes them
// visible, and the rename itself is made durable by syncing the directory.
TEST(WriteManagedFileTest, TheFileIsSyncedBeforeTheRenameAndTheDirectoryAfterIt) {
  TempDir dir;
  const fs::path target = dir / "tok" / "file.txt";
  take_synced_paths();
  ASSERT_TRUE(write_managed_file(target, "content"));
  const std::vector<std::string> synced = take_synced_paths();
  ASSERT_EQ(synced.size(), 2u);
  const fs::path file = synced[0];
  EXPECT_EQ(file.parent_path(), fs::canonical(dir / "tok"));
  EXPECT_TRUE(file.filename().string().starts_with(".upload-")) << file;
  EXPECT_TRUE(file.filename().string().ends_with(".part")) << file;
  EXPECT_EQ(fs::path(synced[1]), fs::canonical(dir / "tok"));
  EXPECT_EQ(read_file(target), "content");
}

TEST(WriteManagedFileTest, FailuresAreIoTextsAndLeaveNoTemporaryFile) {
  TempDir dir;
  std::ofstream(dir / "plain") << "x";
  fs::create_directories(dir / "token");
  struct Case {
    const char* what;
    fs::path target;
    std::string message;
    fs::path checked;  // a directory that must hold no temporary file afterwards
  };
  const std::vector<Case> cases = {
      {"no parent", "/", "受管文件路径无效", {}},
      {"the parent is a file", dir / "plain" / "sub" / "x.txt",
       "Not a directory (os error 20)", {}},
      {"a name the file system refuses", dir / "token" / repeat("n", 256),
       "File name too long (os error 36)", dir / "token"},
      {"the target is a directory", dir / "token" / ".." / "token",
       "Is a directory (os error 21)", dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = write_managed_file(c.target, "content");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    if (c.checked.empty()) continue;
    for (const std::string& name : entries(c.checked)) {
      EXPECT_FALSE(name.starts_with(".upload-")) << name;
    }
  }
}

class ResolveSourceTest : public test_support::ServiceFixture {};

TEST_F(ResolveSourceTest, ALiveDocumentResolvesToItsCanonicalFile) {
  const std::int64_t id = document(collection(), "tok/a.txt", "hello");
  auto source = service_->resolve_document_source(id);
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(source->document.document.id, id);
  EXPECT_EQ(source->document.storage_path, "tok/a.txt");
  EXPECT_EQ(source->path, fs::canonical(service_->documents_dir / "tok" / "a.txt"));
}

TEST_F(ResolveSourceTest, EveryUnsafeOrMissingSourceIsRefusedWithItsMessage) {
  const fs::path docs = service_->documents_dir;
  const fs::path outside = root_ / "outside";
  write(outside / "a.txt", "secret");
  struct Case {
    const char* what;
    std::string storage_path;
    std::function<void()> arrange;
    std::string message;
    bool trash = false;
  };
  const std::vector<Case> cases = {
      {"the document is trashed", "t1/a.txt", [] {}, "文档不存在或已删除", true},
      {"a path leaving the documents directory", "../outside/a.txt", [] {}, "受管源文件路径无效"},
      {"an absolute path", (outside / "a.txt").string(), [] {}, "受管源文件路径无效"},
      {"a file that was deleted", "t2/a.txt", [&] { fs::remove(docs / "t2" / "a.txt"); },
       "受管源文件丢失"},
      {"a path naming a directory", "t3",
       [&] {
         fs::remove(docs / "t3");
         fs::create_directories(docs / "t3" / "sub");
       },
       "受管源文件丢失"},
      {"a token directory replaced by a link", "t4/a.txt",
       [&] {
         fs::remove_all(docs / "t4");
         fs::create_directory_symlink(outside, docs / "t4");
       },
       "受管源文件路径包含符号链接"},
      {"the file replaced by a link", "t5/a.txt",
       [&] {
         fs::remove(docs / "t5" / "a.txt");
         fs::create_symlink(outside / "a.txt", docs / "t5" / "a.txt");
       },
       "受管源文件路径包含符号链接"},
  };
  const std::int64_t collection_id = collection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = std::string("content of ") + c.what;
    const bool inside = is_plain_relative_path(c.storage_path);
    if (inside) write(docs / c.storage_path, content);
    const std::int64_t id = document(collection_id, c.storage_path, content, false);
    if (c.trash) {
      ASSERT_TRUE(store().trash_document(id));
    }
    c.arrange();
    auto source = service_->resolve_document_source(id);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().message, c.message);
  }
  auto unknown = service_->resolve_document_source(999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "文档不存在或已删除");
}

TEST_F(ResolveSourceTest, AMissingOrLinkedDocumentsDirectoryIsRefused) {
  const std::int64_t id = document(collection(), "tok/a.txt", "hello");
  const fs::path docs = service_->documents_dir;
  const fs::path moved = root_ / "moved-documents";
  fs::rename(docs, moved);
  auto missing = service_->resolve_document_source(id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "受管源文件目录丢失");

  fs::create_directory_symlink(moved, docs);
  auto linked = service_->resolve_document_source(id);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "受管源文件目录无效");

  fs::remove(docs);
  write(docs, "not a directory");
  auto file = service_->resolve_document_source(id);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "受管源文件目录无效");
}

TEST_F(ResolveSourceTest, RemovingManagedFilesStaysInsideTheDocumentsDirectory) {
  const fs::path docs = service_->documents_dir;
  const fs::path outside = root_ / "outside";
  write(outside / "keep.txt", "keep");
  write(docs / "alone" / "a.txt", "a");
  write(docs / "shared" / "a.txt", "a");
  write(docs / "shared" / "b.txt", "b");
  fs::create_directory_symlink(outside, docs / "link");
  const std::vector<std::string> paths = {"alone/a.txt", "shared/a.txt", "link/keep.txt",
                                          "../outside/keep.txt", "missing/x.txt", ""};
  service_->remove_managed_files(paths);
  EXPECT_FALSE(fs::exists(docs / "alone")) << "an emptied directory goes with its file";
  EXPECT_FALSE(fs::exists(docs / "shared" / "a.txt"));
  EXPECT_TRUE(fs::exists(docs / "shared" / "b.txt")) << "a directory still in use stays";
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(docs));
}

TEST_F(ResolveSourceTest, TheDocumentsDirectoryStaysWhenItsLastFileGoes) {
  const fs::path docs = service_->documents_dir;
  write(docs / "top.txt", "t");
  write(docs / "tok" / "a.txt", "a");
  const std::vector<std::string> paths = {"tok/a.txt", "top.txt", "tok/../top.txt", "."};
  service_->remove_managed_files(paths);
  EXPECT_TRUE(fs::is_directory(docs));
  EXPECT_TRUE(fs::is_empty(docs));
}

}  // namespace
}  // namespace tavren
