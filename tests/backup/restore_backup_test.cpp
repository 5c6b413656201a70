// restore_backup: round trips in both modes, and every refusal before the swap (keys,
// damaged files, unsafe entries, limits, manifest and database mismatches), each of
// which leaves the data directory as it was and no staging directory behind; then
// the swap's own states.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "backup/archive.hpp"
#include "backup/backup.hpp"
#include "backup/manifest.hpp"
#include "backup/restore.hpp"
#include "backup/restore_repair.hpp"
#include "backup_test_util.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using backup_test::Entry;
using test_support::expect_ok;
using test_support::TempDir;

constexpr std::string_view kUnsafe = "备份包含不安全的文件路径";

// Every file below `dir` with its bytes, to tell whether a directory changed.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = backup_test::read_file(entry.path());
  }
  return files;
}

void set_manifest(std::vector<Entry>& entries, const std::function<void(BackupManifest&)>& edit) {
  Entry* entry = backup_test::find_entry(entries, "manifest.json");
  BackupManifest manifest = parse_backup_manifest(entry->data).value();
  edit(manifest);
  entry->data = manifest_pretty_json(manifest);
}

void edit_database(std::vector<Entry>& entries, const fs::path& scratch, std::string_view sql) {
  Entry* entry = backup_test::find_entry(entries, "knowledge.db");
  fs::remove(scratch);
  backup_test::write_file(scratch, entry->data);
  backup_test::exec_sql(scratch, sql);
  entry->data = backup_test::read_file(scratch);
  const std::string digest = sha256_hex(entry->data);
  set_manifest(entries, [&](BackupManifest& m) { m.database_sha256 = digest; });
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recipient_ = identity_.recipient();
    facts_a_ = backup_test::populate_data_dir(source_, "a");
    fs::create_directories(out_);
    manifest_ = expect_ok(create_backup(source_, backup_, {age::format_recipient(recipient_)}));
    entries_ = backup_test::open_backup(backup_, identity_);
  }

  std::string key() const { return age::format_identity(identity_) + "\n"; }

  Result<BackupManifest> restore(bool content_only, const fs::path& file) {
    return restore_backup(data_, file, key(), content_only);
  }

  // Seals `entries` into a new backup file.
  fs::path seal(const std::vector<Entry>& entries, const std::string& name = "edited.backup") {
    const fs::path file = out_ / name;
    backup_test::seal_backup(file, entries, recipient_);
    return file;
  }

  // A populated data directory at data_, remembered for comparison.
  void make_target() {
    facts_b_ = backup_test::populate_data_dir(data_, "b");
    before_ = tree(data_);
  }

  void expect_untouched() {
    EXPECT_EQ(tree(data_), before_);
    for (const auto& entry : fs::directory_iterator(data_.parent_path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".tavren-knowledge-restore-")) << name;
      EXPECT_NE(name, "tavren-knowledge-data.restore-backup");
    }
  }

  TempDir root_{"tavren-restore"};
  fs::path source_ = root_ / "a" / "tavren-knowledge-data";
  fs::path data_ = root_ / "b" / "tavren-knowledge-data";
  fs::path out_ = root_ / "out";
  fs::path backup_ = out_ / "a.backup";
  age::X25519Identity identity_ = age::X25519Identity::generate().value();
  age::X25519Recipient recipient_;
  backup_test::HostFacts facts_a_, facts_b_;
  BackupManifest manifest_;
  std::vector<Entry> entries_;
  std::map<std::string, std::string> before_;
};

TEST_F(RestoreTest, ContentOnlyKeepsContentAndDropsIdentity) {
  // The data directory does not exist yet: the restore creates it.
  auto restored = restore(true, backup_);
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_EQ(*restored, manifest_);
  const fs::path db = data_ / "knowledge.db";
  EXPECT_EQ(backup_test::query_int(db, "SELECT count(*) FROM collections"), 2);
  EXPECT_EQ(backup_test::query_int(db, "SELECT count(*) FROM documents"), 3);
  EXPECT_EQ(backup_test::query_int(db, "SELECT count(*) FROM documents WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(backup_test::query_int(db, "SELECT count(*) FROM chunks"), 3);
  EXPECT_EQ(backup_test::query_text(db, "SELECT value FROM meta WHERE key='embedding_model'"), "kept-a");
  for (const char* table : {"devices", "shares", "join_requests"}) {
    EXPECT_EQ(backup_test::query_int(db, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(backup_test::query_int(db, "SELECT count(*) FROM meta WHERE key IN ('server_id','server_identity',"
                                       "'server_name','host_owner_device_id')"),
            0);
  // Exactly the database and the documents: no manifest, CA, claim or models.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(data_)) top.push_back(entry.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"documents", "knowledge.db"}));
  std::map<std::string, std::string> documents = tree(data_ / "documents");
  EXPECT_EQ(documents, tree(source_ / "documents"));
  // Permission bits and times come from the archive, whose times are those of the
  // snapshot copies: no older than the source, no newer than the backup. The directory
  // itself is private.
  for (const auto& [path, bytes] : documents) {
    struct stat restored_info, source_info;
    ASSERT_EQ(::stat((data_ / "documents" / path).c_str(), &restored_info), 0);
    ASSERT_EQ(::stat((source_ / "documents" / path).c_str(), &source_info), 0);
    EXPECT_EQ(restored_info.st_mode & 0777, source_info.st_mode & 0777) << path;
    EXPECT_GE(restored_info.st_mtim.tv_sec, source_info.st_mtim.tv_sec) << path;
    EXPECT_LE(restored_info.st_mtim.tv_sec, manifest_.created_at) << path;
    EXPECT_EQ(restored_info.st_mtim.tv_nsec, 0) << path;
  }
  struct stat info;
  ASSERT_EQ(::stat(data_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(data_.parent_path() / "tavren-knowledge-data.restore-backup"));
}

TEST_F(RestoreTest, SameHostKeepsThisHostsDevicesIdentityCaAndClaim) {
  make_target();
  const fs::path db = data_ / "knowledge.db";
  const std::string devices_before =
      backup_test::query_text(db, "SELECT group_concat(id||':'||token_hash||':'||scope, ',') FROM "
                                  "(SELECT * FROM devices ORDER BY id)");
  auto restored = restore(false, backup_);
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_EQ(restored->server_id, facts_a_.server_id);
  // Content from the backup.
  EXPECT_EQ(backup_test::query_text(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM collections ORDER BY id)"),
            "资料-a,second-a");
  EXPECT_EQ(backup_test::query_int(db, "SELECT count(*) FROM documents"), 3);
  EXPECT_EQ(tree(data_ / "documents"), tree(source_ / "documents"));
  // This host's devices and identity, no shares or join requests.
  EXPECT_EQ(backup_test::query_text(db, "SELECT group_concat(id||':'||token_hash||':'||scope, ',') FROM "
                                        "(SELECT * FROM devices ORDER BY id)"),
            devices_before);
  EXPECT_EQ(backup_test::query_text(db, "SELECT value FROM meta WHERE key='server_id'"), facts_b_.server_id);
  EXPECT_EQ(backup_test::query_text(db, "SELECT value FROM meta WHERE key='server_identity'"), "identity-b");
  EXPECT_EQ(backup_test::query_text(db, "SELECT value FROM meta WHERE key='server_name'"), "name-b");
  EXPECT_EQ(backup_test::query_text(db, "SELECT value FROM meta WHERE key='host_owner_device_id'"), "owner-b");
  EXPECT_EQ(backup_test::query_text(db, "SELECT value FROM meta WHERE key='embedding_model'"), "kept-a");
  EXPECT_EQ(backup_test::query_int(db, "SELECT count(*) FROM shares"), 0);
  EXPECT_EQ(backup_test::query_int(db, "SELECT count(*) FROM join_requests"), 0);
  // The CA and the host-owner claim stay; the server certificate and models go.
  EXPECT_EQ(backup_test::read_file(data_ / "tls" / "ca.pem"), facts_b_.ca_pem);
  EXPECT_EQ(backup_test::read_file(data_ / "tls" / "ca-key.pem"), facts_b_.ca_key_pem);
  EXPECT_FALSE(fs::exists(data_ / "tls" / "server.pem"));
  EXPECT_EQ(backup_test::read_file(data_ / "host-owner.claim"), facts_b_.claim);
  struct stat info;
  ASSERT_EQ(::stat((data_ / "host-owner.claim").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(data_ / "models"));
  EXPECT_FALSE(fs::exists(data_ / "manifest.json"));
}

TEST_F(RestoreTest, SameHostNeedsAStoreAndAWholeCa) {
  {
    auto restored = restore(false, backup_);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message, "本机恢复需要现有共享知识库");
    EXPECT_FALSE(fs::exists(data_));
    expect_untouched();
  }
  make_target();
  fs::remove(data_ / "tls" / "ca-key.pem");
  before_ = tree(data_);
  auto restored = restore(false, backup_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "当前共享知识库的加密身份不完整，已拒绝恢复");
  expect_untouched();
  // Without any CA the restore goes ahead; the next open makes a new one.
  fs::remove(data_ / "tls" / "ca.pem");
  ASSERT_TRUE(restore(false, backup_).ok());
  EXPECT_FALSE(fs::exists(data_ / "tls" / "ca.pem"));
}

// Runs `sql` on `database` in a child that dies without closing its connection, so the
// change stays in the write-ahead log as a killed server leaves it.
void write_and_die(const fs::path& database, const std::string& sql) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = sqlite::Connection::open(database.string(), WRITER_OPEN_FLAGS);
    ::_exit(db && db->execute_batch(sql) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RestoreTest, AFailedSameHostRestoreLeavesEveryFileOfTheDataDirectoryAsItWas) {
  make_target();
  const fs::path db = data_ / "knowledge.db";
  const fs::path wal = data_ / "knowledge.db-wal";
  const fs::path rollback = root_ / "b" / "tavren-knowledge-data.restore-backup";
  struct Failure {
    std::string label;
    std::function<void()> set_up, tear_down;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {"half a CA", [&] { fs::rename(data_ / "tls" / "ca-key.pem", root_ / "ca-key.pem"); },
       [&] { fs::rename(root_ / "ca-key.pem", data_ / "tls" / "ca-key.pem"); },
       "当前共享知识库的加密身份不完整，已拒绝恢复"},
      {"a leftover rollback directory", [&] { fs::create_directory(rollback); },
       [&] { fs::remove(rollback); }, "恢复回滚目录已存在，请稍后重试"},
  };
  auto expect_each_failure_leaves_it = [&](const std::string& state) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(state + ", " + f.label);
      f.set_up();
      const auto before = tree(data_);
      auto restored = restore(false, backup_);
      ASSERT_FALSE(restored.ok());
      EXPECT_EQ(restored.error().message, f.message);
      EXPECT_EQ(tree(data_), before);
      f.tear_down();
    }
  };

  // A database closed cleanly: nothing may appear beside it either.
  ASSERT_FALSE(fs::exists(wal));
  expect_each_failure_leaves_it("no WAL");
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_FALSE(fs::exists(data_ / "knowledge.db-shm"));

  // A device added by a process that died: the row is only in the WAL.
  write_and_die(db, "INSERT INTO devices(id,name,scope,token_hash,created_at,revoked) "
                    "VALUES('wal-device','late','read','late-token',200,0);");
  ASSERT_GT(fs::file_size(wal), 0u);
  expect_each_failure_leaves_it("a row in the WAL");

  // Taking the host state itself fails: the current table has a column too many.
  write_and_die(db, "ALTER TABLE devices ADD COLUMN extra TEXT;");
  {
    SCOPED_TRACE("the host state cannot be taken");
    const auto before = tree(data_);
    auto restored = restore(false, backup_);
    ASSERT_FALSE(restored.ok());
    EXPECT_TRUE(restored.error().message.starts_with("无法保留本机成员和身份：")) << restored.error().message;
    EXPECT_EQ(tree(data_), before);
  }
  write_and_die(db, "ALTER TABLE devices DROP COLUMN extra;");
  for (const auto& entry : fs::directory_iterator(data_.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavren-knowledge-restore-"));
  }

  // The row in the WAL is among the devices the restore keeps.
  ASSERT_TRUE(restore(false, backup_).ok());
  EXPECT_EQ(backup_test::query_text(db, "SELECT name FROM devices WHERE id='wal-device'"), "late");
}

TEST_F(RestoreTest, IdentityTextMustBeExactlyOneKey) {
  make_target();
  const std::string k = age::format_identity(identity_);
  const std::string other = age::format_identity(age::X25519Identity::generate().value());
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"# created: today\n" + k + "\n", "恢复码或本机备份密钥无效"},
      {k + "\n" + other + "\n", "恢复码或本机备份密钥无效"},
      {"", "恢复码或本机备份密钥无效"},
      {"age1notakey", "恢复码或本机备份密钥无效"},
      {other, "无法解密备份，请检查恢复码"},
      {"\n\n  " + k + " \n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto restored = restore_backup(data_, backup_, c.text, true);
    if (c.message.empty()) {
      EXPECT_TRUE(restored.ok()) << restored.error().message;
    } else {
      ASSERT_FALSE(restored.ok());
      EXPECT_EQ(restored.error().message, c.message);
      expect_untouched();
    }
  }
}

TEST_F(RestoreTest, BackupPathChecks) {
  make_target();
  fs::copy_file(backup_, data_ / "inside.backup");
  before_ = tree(data_);
  struct Case {
    fs::path data;
    fs::path file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {data_, "bare.backup", "备份文件路径无效"},
      {data_, data_ / "inside.backup", "不能从共享知识库数据目录内恢复备份"},
      {data_, out_ / "missing.backup", "无法打开备份：No such file or directory (os error 2)"},
      {"bare-data", backup_, "共享知识库数据目录无效"},
      {root_ / "b" / "x.restore-backup", backup_, "共享知识库数据目录无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto restored = restore_backup(c.data, c.file, key(), true);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message, c.message);
    expect_untouched();
  }
}

TEST_F(RestoreTest, DamagedFilesFailAndLeaveTheDataDirectory) {
  make_target();
  // Several payload chunks, so damage can land inside an entry's data.
  std::vector<Entry> entries = entries_;
  const std::string noise = backup_test::noise(300'000);
  entries.push_back({"documents/big/noise.bin", '0', 0100644, 0, noise, {}});
  set_manifest(entries, [&](BackupManifest& m) {
    m.documents.push_back({"big/noise.bin", noise.size(), sha256_hex(noise)});
    ++m.document_count;
    m.document_bytes += noise.size();
  });
  const std::string bytes = backup_test::read_file(seal(entries, "noisy.backup"));
  const std::size_t header = bytes.find("\n--- ") + 1;
  const std::size_t payload = bytes.find('\n', header) + 1;
  ASSERT_GT(bytes.size(), payload + 100);
  auto flipped = [&](std::size_t at) {
    std::string copy = bytes;
    copy[at] ^= 0x10;
    return copy;
  };
  struct Case {
    std::string label;
    std::string file;
    std::vector<std::string> messages;  // any one of these; a trailing "*" matches a prefix
  };
  const std::vector<Case> cases = {
      {"version line", flipped(3), {"备份格式无效或已损坏"}},
      {"stanza body", flipped(bytes.find("-> X25519 ") + 60), {"无法解密备份，请检查恢复码", "备份格式无效或已损坏"}},
      {"header mac", flipped(header + 10), {"无法解密备份，请检查恢复码", "备份格式无效或已损坏"}},
      {"payload nonce", flipped(payload + 3), {"备份归档损坏：*"}},
      {"first chunk", flipped(payload + 40), {"备份归档损坏：*"}},
      {"last byte", flipped(bytes.size() - 1), {"备份归档损坏：*", "damaged age payload*"}},
      {"truncated", bytes.substr(0, bytes.size() - 20), {"备份归档损坏：*", "damaged age payload*"}},
      {"truncated header", bytes.substr(0, header), {"备份格式无效或已损坏"}},
      {"trailing bytes", bytes + "x", {"备份归档损坏：*", "damaged age payload*"}},
      {"empty", "", {"备份格式无效或已损坏"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = out_ / "damaged.backup";
    fs::remove(file);
    backup_test::write_file(file, c.file);
    auto restored = restore(true, file);
    ASSERT_FALSE(restored.ok());
    const std::string& message = restored.error().message;
    EXPECT_FALSE(message.empty());
    bool matched = false;
    for (const std::string& expected : c.messages) {
      if (expected.ends_with('*')) {
        matched = matched || message.starts_with(expected.substr(0, expected.size() - 1));
      } else {
        matched = matched || message == expected;
      }
    }
    EXPECT_TRUE(matched) << message;
    expect_untouched();
  }
}

TEST_F(RestoreTest, UnsafeEntriesAreRefused) {
  make_target();
  struct Case {
    Entry entry;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"../x", '0', 0100644, 0, "x", {}}, false},
      {{"/etc/x", '0', 0100644, 0, "x", {}}, false},
      {{"./manifest.json", '0', 0100644, 0, "{}", {}}, false},
      {{"other.txt", '0', 0100644, 0, "x", {}}, false},
      {{"documents/a/../b", '0', 0100644, 0, "x", {}}, false},
      {{"documents/../documents/x", '0', 0100644, 0, "x", {}}, false},
      {{"..", '5', 040755, 0, "", {}}, false},
      {{".", '5', 040755, 0, "", {}}, false},
      {{"", '0', 0100644, 0, "x", {}}, false},
      {{"documents/link", '2', 0120777, 0, "", {}}, false},
      {{"documents/hard", '1', 0100644, 0, "", {}}, false},
      {{"documents/chr", '3', 020644, 0, "", {}}, false},
      {{"documents/blk", '4', 060644, 0, "", {}}, false},
      {{"documents/fifo", '6', 010644, 0, "", {}}, false},
      {{"documents/sparse", 'S', 0100644, 0, "", {}}, false},
      {{"documents/contig", '7', 0100644, 0, "", {}}, false},
      {{"documents/dir-with-data", '5', 040755, 0, "abc", {}}, false},
      {{"manifest.json", '5', 040755, 0, "", {}}, false},
      {{"knowledge.db", '2', 0120777, 0, "", {}}, false},
      // Inner "." pieces and a trailing "/" do not count.
      {{"documents/./extra/", '5', 040755, 0, "", {}}, true},
      {{"documents", '5', 040700, 0, "", {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name + " type " + std::string(1, c.entry.type));
    std::vector<Entry> entries = entries_;
    entries.push_back(c.entry);
    auto restored = restore(true, seal(entries));
    if (c.accepted) {
      EXPECT_TRUE(restored.ok()) << restored.error().message;
      before_ = tree(data_);
      continue;
    }
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message, kUnsafe);
    expect_untouched();
  }
}

TEST_F(RestoreTest, SizeLimitsUseDeclaredSizes) {
  make_target();
  struct Case {
    std::string label;
    Entry entry;
    bool refused_by_limit;
  };
  const std::vector<Case> cases = {
      {"manifest over 16 MiB", {"manifest.json", '0', 0100600, 0, "", (16ull << 20) + 1}, true},
      {"database over 32 GiB", {"knowledge.db", '0', 0100644, 0, "", (32ull << 30) + 1}, true},
      {"database of 32 GiB", {"knowledge.db", '0', 0100644, 0, "", 32ull << 30}, false},
      {"document over 64 MiB", {"documents/big", '0', 0100644, 0, "", (64ull << 20) + 1}, true},
      {"document of 65 MiB", {"documents/big", '0', 0100644, 0, "", 65ull << 20}, true},
      {"document of 64 MiB", {"documents/big", '0', 0100644, 0, "", 64ull << 20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The entry comes first, with its data missing: a limit refuses it before any read.
    std::vector<Entry> entries = {c.entry};
    const fs::path file = out_ / "limit.backup";
    fs::remove(file);
    backup_test::write_file(file, backup_test::encrypt_to(recipient_, backup_test::gzip(backup_test::tar(entries, false))));
    auto restored = restore(true, file);
    ASSERT_FALSE(restored.ok());
    if (c.refused_by_limit) {
      EXPECT_EQ(restored.error().message, kUnsafe);
    } else {
      EXPECT_NE(restored.error().message, kUnsafe);
    }
    expect_untouched();
  }
  // The running total of all entries.
  BackupLimits limits;
  limits.unpacked_bytes = manifest_pretty_json(manifest_).size() + entries_[1].data.size();
  auto restored = restore_backup(data_, backup_, key(), true, limits);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, kUnsafe);
  expect_untouched();
}

// A backup of `directories` empty directories under "documents", after a manifest
// that declares `document_count` documents (placed first unless `manifest_last`).
fs::path many_entries_backup(const fs::path& file, const age::X25519Recipient& recipient, std::size_t total,
                             std::uint64_t document_count, bool manifest_last = false,
                             std::size_t listed = SIZE_MAX) {
  BackupManifest manifest;
  manifest.server_id = "s";
  manifest.document_count = document_count;
  for (std::size_t i = 0; i < std::min<std::uint64_t>(listed, document_count); ++i) {
    manifest.documents.push_back({"t" + std::to_string(i) + "/f", 0, std::string(64, '0')});
  }
  Entry manifest_entry{"manifest.json", '\0', 0600, 0, manifest_pretty_json(manifest), {}};
  std::vector<Entry> entries;
  if (!manifest_last) entries.push_back(manifest_entry);
  entries.push_back({"knowledge.db", '0', 0100644, 0, "db", {}});
  entries.push_back({"documents", '5', 040755, 0, "", {}});
  for (std::size_t i = 0; entries.size() + (manifest_last ? 1 : 0) < total; ++i) {
    entries.push_back({"documents/d" + std::to_string(i), '5', 040755, 0, "", {}});
  }
  if (manifest_last) entries.push_back(manifest_entry);
  std::filesystem::remove(file);
  backup_test::write_file(file, backup_test::encrypt_to(recipient, backup_test::gzip(backup_test::tar(entries))));
  return file;
}

TEST_F(RestoreTest, EntryLimitAdmitsWhatTheManifestDeclares) {
  struct Case {
    std::size_t entries;
    std::uint64_t document_count;
    bool manifest_last;
    bool ok;
    std::size_t listed = SIZE_MAX;
  };
  const std::vector<Case> cases = {
      {20'100, 0, false, true},
      {20'101, 0, false, false},
      {20'203, 10'100, false, true},  // 3 + 2 * 10,100
      {20'204, 10'100, false, false},
      {20'101, 10'100, true, false},  // a manifest read last raises nothing
      // A count without the entries to back it raises nothing beyond what is listed.
      {20'101, 10'100, false, false, 0},
      {20'103, 10'100, false, true, 10'050},
      {20'104, 10'100, false, false, 10'050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.document_count) + " documents");
    backup_test::FastTempDir staging("tavren-unpack");
    const fs::path file = many_entries_backup(staging / "many.backup", recipient_, c.entries, c.document_count,
                                              c.manifest_last, c.listed);
    fs::create_directories(staging / "unpacked");
    auto unpacked = unpack_backup(file, identity_, staging / "unpacked");
    if (c.ok) {
      EXPECT_TRUE(unpacked.ok()) << unpacked.error().message;
    } else {
      ASSERT_FALSE(unpacked.ok());
      EXPECT_EQ(unpacked.error().message, kUnsafe);
    }
  }
}

TEST_F(RestoreTest, StoreWithMoreThanTenThousandDocumentsRoundTrips) {
  backup_test::FastTempDir big("tavren-restore-many");
  const fs::path data = big / "data";
  constexpr int kDocuments = 10'050;
  {
    auto store = expect_ok(KnowledgeStore::open(data / "knowledge.db"));
    expect_ok(store.set_meta("server_id", "many"));
    auto collection = expect_ok(store.create_collection("c", std::nullopt));
    std::string sql = "BEGIN;";
    for (int i = 0; i < kDocuments; ++i) {
      const std::string storage = "t" + std::to_string(i) + "/f.txt";
      const std::string content = "document " + std::to_string(i);
      backup_test::write_file(data / "documents" / storage, content);
      sql += "INSERT INTO documents(collection_id,name,storage_path,size,sha256,created_at,updated_at) VALUES(" +
             std::to_string(collection.id) + ",'f.txt','" + storage + "'," + std::to_string(content.size()) +
             ",'" + sha256_hex(content) + "',1,1);";
    }
    sql += "COMMIT;";
    expect_ok(store.with_writer([&](sqlite::Connection& c) { return c.execute_batch(sql); }));
  }
  const fs::path file = big / "many-documents.backup";
  const BackupManifest written = expect_ok(create_backup(data, file, {age::format_recipient(recipient_)}));
  EXPECT_EQ(written.document_count, static_cast<std::uint64_t>(kDocuments));
  auto restored = restore_backup(big / "restored", file, key(), true);
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_EQ(restored->document_count, static_cast<std::uint64_t>(kDocuments));
  EXPECT_EQ(backup_test::read_file(big / "restored" / "documents" / "t10049" / "f.txt"), "document 10049");
}

// ---- Mismatches between manifest, files and database ----

TEST_F(RestoreTest, MismatchesAreRefused) {
  make_target();
  const fs::path scratch = root_ / "scratch.db";
  const std::string first = manifest_.documents[0].path;
  struct Case {
    std::string label;
    std::function<void(std::vector<Entry>&)> edit;
    std::string message;  // empty: restored
  };
  const std::vector<Case> cases = {
      {"no manifest",
       [](auto& e) { e.erase(e.begin()); },
       "备份缺少清单"},
      {"manifest not JSON", [](auto& e) { e[0].data = "{\"format\":1"; }, "备份清单无效"},
      {"manifest with a duplicate key",
       [](auto& e) { e[0].data.insert(1, "\"format\":1,"); },
       "备份清单无效"},
      {"format 2", [](auto& e) { set_manifest(e, [](BackupManifest& m) { m.format = 2; }); }, "备份版本暂不受支持"},
      {"database hash in upper case",
       [](auto& e) {
         set_manifest(e, [](BackupManifest& m) {
           std::transform(m.database_sha256.begin(), m.database_sha256.end(), m.database_sha256.begin(), ::toupper);
         });
       },
       "备份数据库校验失败"},
      {"no database",
       [](auto& e) { e.erase(e.begin() + 1); },
       "No such file or directory (os error 2)"},
      {"file outside the manifest",
       [](auto& e) { e.push_back({"documents/extra/x.txt", '0', 0100644, 0, "x", {}}); },
       "备份源文档清单校验失败"},
      {"file missing",
       [&](auto& e) {
         e.erase(std::remove_if(e.begin(), e.end(), [&](const Entry& x) { return x.name == "documents/" + first; }),
                 e.end());
       },
       "备份源文档清单校验失败"},
      {"count off", [](auto& e) { set_manifest(e, [](BackupManifest& m) { ++m.document_count; }); },
       "备份源文档清单校验失败"},
      {"bytes off", [](auto& e) { set_manifest(e, [](BackupManifest& m) { ++m.document_bytes; }); },
       "备份源文档清单校验失败"},
      {"file hash in upper case",
       [](auto& e) {
         set_manifest(e, [](BackupManifest& m) {
           auto& h = m.documents[0].sha256;
           std::transform(h.begin(), h.end(), h.begin(), ::toupper);
         });
       },
       "备份源文档清单校验失败"},
      {"row outside the manifest",
       [&](auto& e) {
         edit_database(e, scratch,
                       "INSERT INTO documents(collection_id,name,storage_path,size,sha256,created_at,updated_at) "
                       "SELECT collection_id,name,'zz/none.txt',size,sha256,1,1 FROM documents LIMIT 1;");
       },
       "备份数据库引用了清单外的受管源文件"},
      {"row with another size",
       [&](auto& e) { edit_database(e, scratch, "UPDATE documents SET size=size+1 WHERE id=1;"); },
       "备份数据库中的受管源文件记录与清单不一致"},
      {"row with another hash",
       [&](auto& e) { edit_database(e, scratch, "UPDATE documents SET sha256=replace(sha256,substr(sha256,1,1),'x') WHERE id=1;"); },
       "备份数据库中的受管源文件记录与清单不一致"},
      {"row with an unsafe path",
       [&](auto& e) { edit_database(e, scratch, "UPDATE documents SET storage_path='../x' WHERE id=1;"); },
       "备份数据库包含不安全的受管源文件路径"},
      {"row with a text size",
       [&](auto& e) { edit_database(e, scratch, "UPDATE documents SET size='big' WHERE id=1;"); },
       "无法读取备份文档记录：Invalid column type Text at index: 1, name: size"},
      {"not a database",
       [](auto& e) {
         Entry* db = backup_test::find_entry(e, "knowledge.db");
         db->data = std::string(4096, 'z');
         const std::string digest = sha256_hex(db->data);
         set_manifest(e, [&](BackupManifest& m) { m.database_sha256 = digest; });
       },
       "无法校验备份数据库：file is not a database"},
      {"row hash in upper case",
       [&](auto& e) { edit_database(e, scratch, "UPDATE documents SET sha256=upper(sha256);"); },
       ""},
      {"manifest file no row names",
       [&](auto& e) {
         e.push_back({"documents/spare/kept.txt", '0', 0100644, 0, "spare", {}});
         set_manifest(e, [](BackupManifest& m) {
           m.documents.push_back({"spare/kept.txt", 5, sha256_hex("spare")});
           ++m.document_count;
           m.document_bytes += 5;
         });
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Entry> entries = entries_;
    c.edit(entries);
    auto restored = restore(true, seal(entries));
    if (c.message.empty()) {
      EXPECT_TRUE(restored.ok()) << restored.error().message;
      before_ = tree(data_);
      continue;
    }
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message, c.message);
    expect_untouched();
  }
  EXPECT_EQ(backup_test::read_file(data_ / "documents" / "spare" / "kept.txt"), "spare");
}

TEST_F(RestoreTest, VectorBlobsAreChecked) {
  make_target();
  const fs::path scratch = root_ / "scratch.db";
  struct Case {
    std::string value;  // SQL expression for vec
    bool ok;
  };
  const std::vector<Case> cases = {
      {"zeroblob(16384)", true}, {"zeroblob(4)", true},     {"zeroblob(16388)", false},
      {"zeroblob(0)", false},    {"zeroblob(6)", false},    {"'text'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<Entry> entries = entries_;
    edit_database(entries, scratch, "UPDATE chunks SET vec=" + c.value + " WHERE id=1;");
    auto restored = restore(true, seal(entries));
    if (c.ok) {
      EXPECT_TRUE(restored.ok()) << restored.error().message;
      before_ = tree(data_);
      continue;
    }
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message, "备份数据库包含无效或过大的向量索引");
    expect_untouched();
  }
}

// ---- The swap ----

TEST_F(RestoreTest, LeftoverRollbackDirectoryStopsTheSwap) {
  make_target();
  const fs::path rollback = root_ / "b" / "tavren-knowledge-data.restore-backup";
  backup_test::write_file(rollback / "old.txt", "old");
  auto restored = restore(true, backup_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "恢复回滚目录已存在，请稍后重试");
  EXPECT_EQ(tree(data_), before_);
  EXPECT_EQ(tree(rollback), (std::map<std::string, std::string>{{"old.txt", "old"}}));
  // The next open's repair removes the leftover; then the restore goes through.
  expect_ok(recover_interrupted_restore(data_));
  EXPECT_FALSE(fs::exists(rollback));
  EXPECT_TRUE(restore(true, backup_).ok());
}

TEST(SwapRestoredData, RenameFailuresNeverLoseTheDataDirectory) {
  struct Case {
    std::string label;
    int fail_call;            // 1-based rename call that fails with EBUSY; 0: none
    bool fail_rename_back;    // the rename back fails as well
    std::string message;
    bool data_is_new;         // D holds the staged data afterwards
    bool staging_remains;
  };
  const std::vector<Case> cases = {
      {"all well", 0, false, "", true, false},
      {"moving the data aside", 1, false, "无法创建恢复点：Device or resource busy (os error 16)", false, false},
      {"moving the staging in", 2, false, "无法应用恢复数据：Device or resource busy (os error 16)", false, true},
      {"and moving back", 2, true, "无法应用恢复数据：Device or resource busy (os error 16)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root("tavren-swap");
    const fs::path data = root / "store";
    const fs::path staging = root / ".tavren-knowledge-restore-abcdef";
    backup_test::write_file(data / "knowledge.db", "old");
    backup_test::write_file(staging / "knowledge.db", "new");
    backup_test::write_file(staging / "manifest.json", "{}");
    int calls = 0;
    auto rename = [&](const char* from, const char* to) {
      ++calls;
      if (calls == c.fail_call || (c.fail_rename_back && calls == 3)) {
        errno = EBUSY;
        return -1;
      }
      return ::rename(from, to);
    };
    auto swapped = swap_restored_data(data, staging, rename);
    EXPECT_EQ(swapped.ok() ? std::string() : swapped.error().message, c.message);
    EXPECT_EQ(fs::exists(staging), c.staging_remains);
    // Whatever failed, the old data are in place or come back with the next open's repair.
    expect_ok(recover_interrupted_restore(data));
    EXPECT_EQ(backup_test::read_file(data / "knowledge.db"), c.data_is_new ? "new" : "old");
    EXPECT_FALSE(fs::exists(root / "store.restore-backup"));
    if (c.data_is_new) {
      EXPECT_FALSE(fs::exists(data / "manifest.json"));
    }
  }
}

TEST(SwapRestoredData, MissingDataDirectoryTakesTheStagingDirectory) {
  TempDir root("tavren-swap");
  const fs::path staging = root / "staged";
  backup_test::write_file(staging / "knowledge.db", "new");
  expect_ok(swap_restored_data(root / "data", staging));
  EXPECT_EQ(backup_test::read_file(root / "data" / "knowledge.db"), "new");
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace tavren
