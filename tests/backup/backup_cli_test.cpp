// The backup and restore command modes of the built server, against the age and tar
// command-line tools as the other side: our backups open with `age -d | tar -tz`, and
// an archive made by `tar -cz | age -r` in the same layout restores here.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/store.hpp"

#include <string>
#include <vector>

#include "backup/manifest.hpp"
#include "backup_test_util.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::ChildOutcome;
using test_support::run_program;
using test_support::run_server_binary;
using test_support::TempDir;

const std::string kAge = TAVREN_AGE_PROGRAM;
const std::string kAgeKeygen = TAVREN_AGE_KEYGEN_PROGRAM;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

ChildOutcome shell(const std::string& command) {
  return run_program("/bin/sh", {"-c", command}, test_support::inherited_environment(), {}, {},
                     std::chrono::seconds(60));
}

class BackupCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAge.empty() || kAgeKeygen.empty()) GTEST_SKIP() << "the age command-line tools are not installed";
    const auto made = shell(kAgeKeygen + " -o " + quoted(key_) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const auto recipient = shell(kAgeKeygen + " -y " + quoted(key_));
    ASSERT_EQ(recipient.status, 0);
    recipient_ = recipient.out.substr(0, recipient.out.find('\n'));
    backup_test::populate_data_dir(data_, "cli");
  }

  ChildOutcome backup(const fs::path& output) {
    return run_server_binary({"--data-dir", data_.string(), "--backup-output", output.string(),
                              "--backup-recipient", recipient_});
  }

  ChildOutcome restore(const fs::path& data, const fs::path& input, const std::string& mode,
                       const fs::path& identity) {
    return run_server_binary({"--data-dir", data.string(), "--restore-input", input.string(),
                              "--restore-identity-file", identity.string(), "--restore-mode", mode});
  }

  TempDir root_{"tavren-backup-cli"};
  fs::path key_ = root_ / "key.txt";  // age-keygen's file: comment lines, then the key
  std::string recipient_;
  fs::path data_ = root_ / "tavren-knowledge-data";
};

TEST_F(BackupCliTest, OurBackupDecryptsWithAgeAndListsWithTar) {
  const fs::path output = root_ / "nightly.backup";
  const auto made = backup(output);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  // The compact manifest and nothing else.
  auto manifest = parse_backup_manifest(made.out);
  ASSERT_TRUE(manifest.ok()) << made.out;
  EXPECT_EQ(made.out, write_manifest_json(*manifest));
  EXPECT_EQ(manifest->server_id, "server-cli");

  const auto listed = shell(kAge + " -d -i " + quoted(key_) + " " + quoted(output) + " | tar -tzvf - --numeric-owner");
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> lines;
  std::string rest = listed.out;
  for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) lines.push_back(rest.substr(0, at));
  ASSERT_EQ(lines.size(), 9u) << listed.out;
  EXPECT_TRUE(lines[0].starts_with("-rw------- 0/0")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" 1970-01-01 00:00 manifest.json")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" knowledge.db")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("d")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" documents")) << lines[2];
  bool long_name = false;
  for (const std::string& line : lines) long_name = long_name || line.ends_with("/" + std::string(120, 'n') + ".md");
  EXPECT_TRUE(long_name) << listed.out;
  // The manifest read back by tar is the pretty form of what was printed.
  const auto extracted = shell(kAge + " -d -i " + quoted(key_) + " " + quoted(output) + " | tar -xzOf - manifest.json");
  ASSERT_EQ(extracted.status, 0);
  EXPECT_EQ(extracted.out, manifest_pretty_json(*manifest));
}

TEST_F(BackupCliTest, ArchiveMadeByTarAndAgeRestoresInBothModes) {
  const fs::path ours = root_ / "ours.backup";
  ASSERT_EQ(backup(ours).status, 0);
  // Unpacked by the tools, packed again by them in the same layout.
  const fs::path tree = root_ / "tree";
  fs::create_directories(tree);
  const fs::path theirs = root_ / "theirs.backup";
  const auto repacked = shell(kAge + " -d -i " + quoted(key_) + " " + quoted(ours) + " | tar -xzf - -C " +
                              quoted(tree) + " && tar -czf - -C " + quoted(tree) +
                              " manifest.json knowledge.db documents | " + kAge + " -r " + recipient_ + " -o " +
                              quoted(theirs));
  ASSERT_EQ(repacked.status, 0) << repacked.err;

  const fs::path restored = root_ / "restored" / "tavren-knowledge-data";
  // age-keygen's file holds comment lines, which the restore refuses; the bare key works.
  const auto refused = restore(restored, theirs, "content-only", key_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: 恢复码或本机备份密钥无效\n");
  const fs::path bare = root_ / "bare-key.txt";
  const auto key_line = shell("grep -v '^#' " + quoted(key_) + " > " + quoted(bare));
  ASSERT_EQ(key_line.status, 0);

  const auto done = restore(restored, theirs, "content-only", bare);
  ASSERT_EQ(done.status, 0) << done.err;
  auto manifest = parse_backup_manifest(done.out);
  ASSERT_TRUE(manifest.ok()) << done.out;
  EXPECT_EQ(manifest->document_count, 3u);
  EXPECT_EQ(backup_test::read_file(restored / "documents" / "tok1cli" / "notes.txt"), "第一份文档 cli");
  EXPECT_EQ(backup_test::query_int(restored / "knowledge.db", "SELECT count(*) FROM devices"), 0);

  // Same-host onto the original data directory keeps its devices.
  const std::string devices = backup_test::query_text(
      data_ / "knowledge.db", "SELECT group_concat(id||token_hash, ',') FROM (SELECT * FROM devices ORDER BY id)");
  const auto same_host = restore(data_, theirs, "same-host", bare);
  ASSERT_EQ(same_host.status, 0) << same_host.err;
  EXPECT_EQ(backup_test::query_text(data_ / "knowledge.db",
                                    "SELECT group_concat(id||token_hash, ',') FROM (SELECT * FROM devices ORDER BY id)"),
            devices);
  EXPECT_TRUE(fs::exists(data_ / "host-owner.claim"));
}

TEST_F(BackupCliTest, DamagedFilesFailWithTheirMessages) {
  const fs::path tree = root_ / "tree";
  fs::create_directories(tree);
  const fs::path ours = root_ / "ours.backup";
  ASSERT_EQ(backup(ours).status, 0);
  const fs::path bare = root_ / "bare-key.txt";
  ASSERT_EQ(shell("grep -v '^#' " + quoted(key_) + " > " + quoted(bare)).status, 0);
  // An archive encrypted by the age tool, with a large document so that it has several
  // payload chunks.
  const fs::path theirs = root_ / "theirs.backup";
  ASSERT_EQ(shell(kAge + " -d -i " + quoted(key_) + " " + quoted(ours) + " | tar -xzf - -C " + quoted(tree)).status, 0);
  ASSERT_EQ(shell("tar -czf - -C " + quoted(tree) + " manifest.json knowledge.db documents | " + kAge + " -r " +
                  recipient_ + " -o " + quoted(theirs))
                .status,
            0);
  const std::string bytes = backup_test::read_file(theirs);
  const std::size_t payload = bytes.find('\n', bytes.find("\n--- ") + 1) + 1;
  const fs::path other_key = root_ / "other.txt";
  ASSERT_EQ(shell(kAgeKeygen + " 2>/dev/null | grep -v '^#' > " + quoted(other_key)).status, 0);
  auto flipped = [&](std::size_t at) {
    std::string copy = bytes;
    copy[at] ^= 0x01;
    return copy;
  };
  // One MAC character replaced by another Base64 character away from the last, whose
  // spare bits are constrained, so the header still parses and only the MAC is wrong.
  auto changed_mac = [&] {
    std::string copy = bytes;
    char& c = copy[payload - 10];
    c = c == 'A' ? 'B' : 'A';
    return copy;
  };
  struct Case {
    std::string label;
    std::string file;
    fs::path key;
    std::string prefix;  // of the text after "Error: "
  };
  const std::vector<Case> cases = {
      {"wrong key", bytes, other_key, "无法解密备份，请检查恢复码"},
      {"header version", flipped(5), bare, "备份格式无效或已损坏"},
      {"header mac", changed_mac(), bare, "无法解密备份，请检查恢复码"},
      {"payload", flipped(payload + 30), bare, "备份归档损坏："},
      {"truncated", bytes.substr(0, bytes.size() - 10), bare, "备份归档损坏："},
      {"trailing bytes", bytes + std::string(17, 'x'), bare, "备份归档损坏："},
  };
  const fs::path data = root_ / "target" / "tavren-knowledge-data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = root_ / "damaged.backup";
    fs::remove(file);
    backup_test::write_file(file, c.file);
    const auto child = restore(data, file, "content-only", c.key);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "");
    EXPECT_TRUE(child.err.starts_with("Error: " + c.prefix)) << child.err;
    EXPECT_FALSE(fs::exists(data));
    for (const auto& entry : fs::directory_iterator(data.parent_path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tavren-knowledge-restore-"));
    }
  }
}

// The snapshot directories beside `dir`.
std::vector<fs::path> snapshot_dirs(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tavren-knowledge-backup-snapshot-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST_F(BackupCliTest, ABackupKilledDuringItsSnapshotIsSweptByTheNextBackupOrRestore) {
  const fs::path kept = root_ / "kept.backup";
  ASSERT_EQ(backup(kept).status, 0);
  const fs::path bare = root_ / "bare-key.txt";
  ASSERT_EQ(shell("grep -v '^#' " + quoted(key_) + " > " + quoted(bare)).status, 0);
  for (const bool next_is_backup : {true, false}) {
    SCOPED_TRACE(next_is_backup ? "then a backup" : "then a restore");
    pid_t child = -1;
    {
      // An exclusive hold on the live database keeps the backup waiting inside its
      // snapshot step, after the snapshot directory is made.
      auto holder = backup_test::expect_ok(
          sqlite::Connection::open((data_ / "knowledge.db").string(), WRITER_OPEN_FLAGS));
      backup_test::expect_ok(holder.execute_batch("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"));
      const std::string output = (root_ / "killed.backup").string();
      const std::vector<std::string> words = {TAVREN_SERVER_BINARY, "--data-dir", data_.string(),
                                              "--backup-output", output, "--backup-recipient",
                                              recipient_};
      std::vector<char*> argv;
      for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
      // Ends when the directory is there or the backup has given up waiting for the
      // database (5 s), whichever comes first.
      int status = 0;
      pid_t ended = 0;
      for (int i = 0; i < 60000 && ended == 0 && snapshot_dirs(root_.path()).empty(); ++i) {
        ::usleep(1000);
        ended = ::waitpid(child, &status, WNOHANG);
      }
      ASSERT_EQ(ended, 0) << "the backup ended before it could be killed";
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status));
    }
    ASSERT_EQ(snapshot_dirs(root_.path()).size(), 1u);

    const auto next = next_is_backup ? backup(root_ / "next.backup")
                                     : restore(data_, kept, "same-host", bare);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(snapshot_dirs(root_.path()).empty());
    fs::remove(root_ / "next.backup");
  }
}

}  // namespace
}  // namespace tavren
