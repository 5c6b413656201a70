// create_backup: its checks in their order, the snapshot of database and documents,
// the archive it writes, the refusal of backups a restore could not take, and the
// placement of the finished file.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backup/archive.hpp"
#include "backup/backup.hpp"
#include "backup/create_backup.hpp"
#include "backup/files.hpp"
#include "backup_test_util.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using backup_test::Entry;
using test_support::expect_ok;
using test_support::TempDir;

std::vector<std::string> leftovers(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

class CreateBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = age::X25519Identity::generate().value();
    recipient_ = age::format_recipient(identity_.recipient());
    facts_ = backup_test::populate_data_dir(data_, "a");
    fs::create_directories(out_dir_);
  }

  Result<BackupManifest> backup(const fs::path& output, const BackupOptions& options = {}) {
    return create_backup(data_, output, {recipient_}, options);
  }

  void expect_nothing_left() {
    EXPECT_EQ(leftovers(root_.path(), ".tavren-knowledge-backup-snapshot-"), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(out_dir_)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }

  TempDir root_{"tavren-backup"};
  fs::path data_ = root_ / "tavren-knowledge-data";
  fs::path out_dir_ = root_ / "out";
  age::X25519Identity identity_ = age::X25519Identity::generate().value();
  std::string recipient_;
  backup_test::HostFacts facts_;
};

TEST_F(CreateBackupTest, ChecksComeInTheirOrder) {
  const std::string other = age::format_recipient(age::X25519Identity::generate().value().recipient());
  backup_test::write_file(out_dir_ / "exists.backup", "old");
  fs::create_symlink(data_ / "documents", root_ / "link-into-data");
  struct Case {
    std::string label;
    fs::path data;
    fs::path output;
    std::vector<std::string> recipients;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing database", root_ / "nothing", "/nonexistent/x", {}, "共享知识库数据库不存在"},
      {"no recipients", data_, "/nonexistent/x", {}, "备份接收密钥数量无效"},
      {"five recipients", data_, "/nonexistent/x", std::vector<std::string>(5, recipient_), "备份接收密钥数量无效"},
      {"trailing space", data_, "/nonexistent/x", {recipient_ + " "}, "备份接收密钥无效"},
      {"second bad", data_, "/nonexistent/x", {recipient_, "age1nope"}, "备份接收密钥无效"},
      {"bare name", data_, "plain.backup", {recipient_}, "备份目标路径无效"},
      {"root", data_, "/", {recipient_}, "备份目标路径无效"},
      {"missing directory", data_, root_ / "absent" / "x.backup", {recipient_}, "备份目标目录不存在"},
      {"inside data", data_, data_ / "x.backup", {recipient_}, "备份文件不能保存在共享知识库数据目录中"},
      {"below data", data_, data_ / "documents" / "x.backup", {recipient_},
       "备份文件不能保存在共享知识库数据目录中"},
      {"through a link", data_, root_ / "link-into-data" / "x.backup", {recipient_},
       "备份文件不能保存在共享知识库数据目录中"},
      {"existing output", data_, out_dir_ / "exists.backup", {recipient_, other}, "备份文件已存在，请选择其他名称"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = create_backup(c.data, c.output, c.recipients);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(backup_test::read_file(out_dir_ / "exists.backup"), "old");
  expect_nothing_left();
}

TEST_F(CreateBackupTest, BareNameWithDotSlashAndFourRecipientsAreAccepted) {
  const fs::path cwd = fs::current_path();
  fs::current_path(out_dir_);
  std::vector<std::string> four;
  std::vector<age::X25519Identity> identities;
  for (int i = 0; i < 4; ++i) {
    identities.push_back(age::X25519Identity::generate().value());
    four.push_back(age::format_recipient(identities.back().recipient()));
  }
  auto result = create_backup(data_, "./dot.backup", four);
  fs::current_path(cwd);
  ASSERT_TRUE(result.ok()) << result.error().message;
  for (const auto& identity : identities) {
    EXPECT_EQ(backup_test::open_backup(out_dir_ / "dot.backup", identity).size(), 9u);
  }
  expect_nothing_left();
}

TEST_F(CreateBackupTest, ArchiveHoldsManifestDatabaseAndDocumentTree) {
  const fs::path output = out_dir_ / "nightly.backup";
  const BackupManifest manifest = expect_ok(backup(output));
  EXPECT_EQ(manifest.format, 1u);
  EXPECT_EQ(manifest.server_id, facts_.server_id);
  EXPECT_EQ(manifest.document_count, 3u);
  ASSERT_EQ(manifest.documents.size(), 3u);
  EXPECT_TRUE(std::is_sorted(manifest.documents.begin(), manifest.documents.end(),
                             [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; }));
  std::uint64_t bytes = 0;
  for (const BackupFile& file : manifest.documents) {
    bytes += file.size;
    EXPECT_EQ(file.sha256, sha256_hex(backup_test::read_file(data_ / "documents" / file.path)));
  }
  EXPECT_EQ(manifest.document_bytes, bytes);

  auto entries = backup_test::open_backup(output, identity_);
  ASSERT_EQ(entries.size(), 9u);  // manifest, database, documents, 3 directories, 3 files
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[0].type, '\0');
  EXPECT_EQ(entries[0].mode, 0600u);
  EXPECT_EQ(entries[0].mtime, 0);
  EXPECT_EQ(entries[0].data, manifest_pretty_json(manifest));
  EXPECT_EQ(entries[1].name, "knowledge.db");
  EXPECT_EQ(entries[1].mode & 0170000, 0100000u);
  EXPECT_EQ(sha256_hex(entries[1].data), manifest.database_sha256);
  EXPECT_EQ(entries[2].name, "documents");
  EXPECT_EQ(entries[2].type, '5');
  EXPECT_EQ(entries[2].mode & 0170000, 0040000u);
  for (std::size_t i = 3; i < entries.size(); ++i) {
    EXPECT_TRUE(entries[i].name.starts_with("documents/")) << entries[i].name;
    EXPECT_FALSE(entries[i].name.ends_with("/"));
  }
  // The snapshot is a checked copy: a query on the archived database sees the rows.
  const fs::path copy = root_ / "copy.db";
  backup_test::write_file(copy, entries[1].data);
  EXPECT_EQ(backup_test::query_int(copy, "SELECT count(*) FROM documents"), 3);
  expect_nothing_left();
}

TEST_F(CreateBackupTest, ManifestHeaderBytesAreFixedWhateverTheUmask) {
  const mode_t old_umask = ::umask(0);
  const fs::path output = out_dir_ / "umask.backup";
  auto result = backup(output);
  ::umask(old_umask);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const std::string plain = backup_test::gunzip(backup_test::decrypt_bytes(backup_test::read_file(output), identity_));
  EXPECT_EQ(plain.substr(100, 8), std::string("0000600\0", 8));
  EXPECT_EQ(plain.substr(108, 16), std::string(16, '\0'));
  EXPECT_EQ(plain.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(plain[156], '\0');
  EXPECT_EQ(plain.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(plain.substr(265, 64), std::string(64, '\0'));
  // Second header: the database's own mode, owner and device zeros.
  const std::size_t manifest_blocks = (manifest_pretty_json(*result).size() + 511) / 512;
  const std::string db = plain.substr(512 * (1 + manifest_blocks), 512);
  EXPECT_EQ(db.substr(0, 13), std::string("knowledge.db\0", 13));
  EXPECT_EQ(db.substr(100, 3), "010");
  EXPECT_EQ(db.substr(329, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(db.substr(265, 64), std::string(64, '\0'));
}

TEST_F(CreateBackupTest, EmptyStoreGivesTwoEntries) {
  TempDir other("tavren-backup-empty");
  const fs::path data = other / "data";
  {
    auto store = expect_ok(KnowledgeStore::open(data / "knowledge.db"));
    expect_ok(store.set_meta("server_id", "lonely"));
  }
  const BackupManifest manifest = expect_ok(create_backup(data, out_dir_ / "empty.backup", {recipient_}));
  EXPECT_EQ(manifest.document_count, 0u);
  EXPECT_EQ(manifest.document_bytes, 0u);
  EXPECT_NE(manifest_pretty_json(manifest).find("\"documents\": []"), std::string::npos);
  const auto entries = backup_test::open_backup(out_dir_ / "empty.backup", identity_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[1].name, "knowledge.db");
}

TEST_F(CreateBackupTest, MissingServerIdFailsWithNoRows) {
  backup_test::exec_sql(data_ / "knowledge.db", "DELETE FROM meta WHERE key='server_id';");
  auto result = backup(out_dir_ / "x.backup");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "无法读取共享知识库身份：Query returned no rows");
  expect_nothing_left();
}

TEST_F(CreateBackupTest, DocumentRowsAreCheckedAgainstTheirFiles) {
  const fs::path db = data_ / "knowledge.db";
  const std::string first = "tok1a/notes.txt";
  struct Case {
    std::string label;
    std::function<void()> damage;
    std::string message;
  };
  const fs::path source = data_ / "documents" / first;
  const std::vector<Case> cases = {
      {"missing file", [&] { fs::remove(source); },
       "备份源文档不存在(" + source.string() + "): No such file or directory (os error 2)"},
      {"symbolic link",
       [&] {
         fs::remove(source);
         fs::create_symlink(data_ / "documents" / "tok3a" / "trashed.txt", source);
       },
       "备份源文档不是普通文件(" + source.string() + ")"},
      {"changed content", [&] { backup_test::write_file(source, "第一份文档 b"); },
       "源文档在备份期间发生变化(" + first + ")，请稍后重试"},
      {"changed size", [&] { backup_test::write_file(source, "short"); },
       "源文档在备份期间发生变化(" + first + ")，请稍后重试"},
      {"unsafe path", [&] { backup_test::exec_sql(db, "UPDATE documents SET storage_path='../x' WHERE id=1;"); },
       "备份清单包含不安全路径"},
      {"negative size", [&] { backup_test::exec_sql(db, "UPDATE documents SET size=-1 WHERE id=1;"); },
       "源文档在备份期间发生变化(" + first + ")，请稍后重试"},
  };
  const std::string original = backup_test::read_file(source);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.damage();
    auto result = backup(out_dir_ / "x.backup");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(fs::exists(out_dir_ / "x.backup"));
    expect_nothing_left();
    fs::remove(source);
    backup_test::write_file(source, original);
    backup_test::exec_sql(db, "UPDATE documents SET storage_path='" + first + "', size=" +
                                  std::to_string(original.size()) + " WHERE id=1;");
  }
  // A recorded hash in upper case still matches.
  backup_test::exec_sql(db, "UPDATE documents SET sha256=upper(sha256);");
  EXPECT_TRUE(backup(out_dir_ / "upper.backup").ok());
}

TEST(ListBackupFiles, SkipsPipesAndRefusesLinks) {
  TempDir dir("tavren-list");
  backup_test::write_file(dir / "a" / "one.txt", "1");
  backup_test::write_file(dir / "b" / "c" / "two.txt", "22");
  ASSERT_EQ(::mkfifo((dir / "a" / "pipe").c_str(), 0600), 0);
  auto files = expect_ok(list_backup_files(dir.path()));
  sort_backup_files(files);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "a/one.txt");
  EXPECT_EQ(files[1].path, "b/c/two.txt");
  EXPECT_EQ(files[1].size, 2u);
  EXPECT_EQ(files[1].sha256, sha256_hex("22"));
  EXPECT_TRUE(expect_ok(list_backup_files(dir / "missing")).empty());
  fs::create_symlink(dir / "a" / "one.txt", dir / "b" / "link");
  auto linked = list_backup_files(dir.path());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message, "源文档目录包含不受支持的符号链接");
}

TEST(PrivateDirectories, AreMode0700WhateverTheUmask) {
  TempDir dir("tavren-private");
  const mode_t old_umask = ::umask(0);
  auto made = backup_files::create_private_dir(dir.path(), ".prefix-");
  ::umask(old_umask);
  ASSERT_TRUE(made.ok());
  struct stat info;
  ASSERT_EQ(::stat(made->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const std::string name = made->filename().string();
  EXPECT_EQ(name.size(), std::string(".prefix-").size() + 6);
}

// ---- Backups a restore would refuse ----

TEST_F(CreateBackupTest, RefusesWhatTheRestoreLimitsWouldRefuse) {
  const fs::path probe = out_dir_ / "probe.backup";
  const BackupManifest manifest = expect_ok(backup(probe));
  const std::uint64_t manifest_bytes = manifest_pretty_json(manifest).size();
  const auto entries = backup_test::open_backup(probe, identity_);
  const std::uint64_t database_bytes = entries[1].data.size();
  const std::uint64_t total = manifest_bytes + database_bytes + manifest.document_bytes;
  std::uint64_t largest = 0;
  for (const auto& file : manifest.documents) largest = std::max(largest, file.size);

  struct Case {
    std::string label;
    BackupLimits limits;
    std::string limit_name;  // empty: accepted, and restorable under the same limits
  };
  auto with = [](auto set) {
    BackupLimits limits;
    set(limits);
    return limits;
  };
  const std::vector<Case> cases = {
      {"database over", with([&](BackupLimits& l) { l.database_bytes = database_bytes - 1; }),
       "BACKUP_DATABASE_BYTES_MAX"},
      {"total over", with([&](BackupLimits& l) { l.unpacked_bytes = total - 1; }), "BACKUP_UNPACKED_BYTES_MAX"},
      {"document over", with([&](BackupLimits& l) { l.document_bytes = largest - 1; }),
       "BACKUP_DOCUMENT_BYTES_MAX"},
      {"manifest over", with([&](BackupLimits& l) { l.manifest_bytes = manifest_bytes - 1; }),
       "BACKUP_MANIFEST_BYTES_MAX"},
      {"all exactly at", with([&](BackupLimits& l) {
         l.database_bytes = database_bytes;
         l.unpacked_bytes = total;
         l.document_bytes = largest;
         l.manifest_bytes = manifest_bytes;
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path output = out_dir_ / (c.label + ".backup");
    BackupOptions options;
    options.limits = c.limits;
    auto result = backup(output, options);
    if (!c.limit_name.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().message.find(c.limit_name), std::string::npos) << result.error().message;
      EXPECT_NE(result.error().message.find("无法恢复"), std::string::npos) << result.error().message;
      EXPECT_FALSE(fs::exists(output));
      expect_nothing_left();
      // The restore refuses the probe backup under the same limits, so the two agree.
      TempDir target("tavren-restore-limit");
      auto restored = restore_backup(target / "data", probe, age::format_identity(identity_), true, c.limits);
      ASSERT_FALSE(restored.ok());
      EXPECT_EQ(restored.error().message, "备份包含不安全的文件路径");
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      TempDir target("tavren-restore-limit");
      auto restored =
          restore_backup(target / "data", output, age::format_identity(identity_), true, c.limits);
      EXPECT_TRUE(restored.ok()) << restored.error().message;
    }
  }
}

// ---- Placement of the finished archive ----

class PlacementTest : public CreateBackupTest, public ::testing::WithParamInterface<ArchivePlacement> {};

TEST_P(PlacementTest, WritesTheOutputAndNeverReplacesOne) {
  BackupOptions options;
  options.placement = GetParam();
  const fs::path output = out_dir_ / "placed.backup";
  ASSERT_TRUE(backup(output, options).ok());
  EXPECT_EQ(backup_test::open_backup(output, identity_).size(), 9u);
  struct stat info;
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 1u);
  expect_nothing_left();

  // The output appears between the existence check and the placement.
  const fs::path snapshot = root_ / "snapshot.db";
  fs::copy_file(data_ / "knowledge.db", snapshot);
  const fs::path raced = out_dir_ / "raced.backup";
  backup_test::write_file(raced, "someone else's");
  const fs::path temporary = backup_temporary_path(raced);
  BackupManifest manifest;
  manifest.server_id = "s";
  const auto recipient = identity_.recipient();
  auto written = write_backup_archive(temporary, raced, std::span(&recipient, 1), manifest, snapshot,
                                      root_ / "no-documents", GetParam());
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().message.starts_with("无法保存备份；目标文件可能已存在，请选择其他名称：File exists"))
      << written.error().message;
  EXPECT_EQ(backup_test::read_file(raced), "someone else's");
}

INSTANTIATE_TEST_SUITE_P(AllWays, PlacementTest,
                         ::testing::Values(ArchivePlacement::Auto, ArchivePlacement::RenameNoReplace,
                                           ArchivePlacement::ExclusiveCopy));

TEST_F(CreateBackupTest, TemporaryNameFollowsOutputName) {
  EXPECT_EQ(backup_temporary_path("/x/nightly.backup"),
            fs::path("/x/.nightly.backup." + std::to_string(::getpid()) + ".tmp"));
  EXPECT_EQ(backup_temporary_path(std::string("/x/bad\xff")),
            fs::path("/x/.backup." + std::to_string(::getpid()) + ".tmp"));
}

// A FAT file system, where hard links do not exist: the backup still lands, through a
// rename that does not replace. Needs root, the vfat module and mkfs.vfat.
TEST_F(CreateBackupTest, BackupToFatDriveLandsWithoutHardLink) {
  const fs::path image = root_ / "fat.img";
  const fs::path mount_point = root_ / "fat";
  fs::create_directories(mount_point);
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FAT image needs root";
  if (std::system("command -v mkfs.vfat >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.vfat is not installed";
  const std::string make = "truncate -s 32M '" + image.string() + "' && mkfs.vfat '" + image.string() +
                           "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string mount_cmd = "mount -o loop '" + image.string() + "' '" + mount_point.string() + "' 2>/dev/null";
  if (std::system(mount_cmd.c_str()) != 0) {
    GTEST_SKIP() << "this kernel or container cannot loop-mount a vfat image";
  }
  const fs::path output = mount_point / "usb.backup";
  auto result = backup(output);
  const bool landed = result.ok() && fs::exists(output);
  std::vector<std::string> temporaries;
  for (const auto& entry : fs::directory_iterator(mount_point)) temporaries.push_back(entry.path().filename());
  const std::string bytes = landed ? backup_test::read_file(output) : std::string();
  // Refuses to replace there too.
  auto again = landed ? backup(output) : Result<BackupManifest>(Error("not run"));
  (void)::umount(mount_point.c_str());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(temporaries, std::vector<std::string>{"usb.backup"});
  EXPECT_EQ(backup_test::untar(backup_test::gunzip(backup_test::decrypt_bytes(bytes, identity_))).size(), 9u);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "备份文件已存在，请选择其他名称");
}

}  // namespace
}  // namespace tavren
