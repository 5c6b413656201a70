// Interoperability with the age command-line tools: keys they make parse here, files
// made here decrypt there, and files made there decrypt here.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "age_test_util.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavren::age::test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const std::string kAge = TAVREN_AGE_PROGRAM;
const std::string kAgeKeygen = TAVREN_AGE_KEYGEN_PROGRAM;

struct Ran {
  int status = -1;  // exit status, or -1 when it did not exit normally in time
  std::string out;
  std::string err;
};

// Runs `argv` with standard input from /dev/null and both outputs captured through
// files in `dir`; a program still running after 60 s is killed.
Ran run(const std::vector<std::string>& argv, const fs::path& dir) {
  const fs::path out_path = dir / "run.out";
  const fs::path err_path = dir / "run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  if (spawned != 0) {
    ran.err = "spawn failed";
    return ran;
  }
  int status = 0;
  bool done = false;
  for (int waited = 0; waited < 6000 && !done; ++waited) {
    done = waitpid(pid, &status, WNOHANG) == pid;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    ran.status = WEXITSTATUS(status);
  }
  ran.out = read_file(out_path);
  ran.err = read_file(err_path);
  return ran;
}

class AgeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAge.empty() || kAgeKeygen.empty()) GTEST_SKIP() << "age command-line tools not installed";
    const Ran keygen = run({kAgeKeygen, "-o", (dir_ / "cli.key").string()}, dir_.path());
    ASSERT_EQ(keygen.status, 0) << keygen.err;
  }

  // The identity line of the key file age-keygen wrote.
  std::string cli_secret() {
    std::istringstream lines(read_file(dir_ / "cli.key"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("AGE-SECRET-KEY-")) return line;
    }
    ADD_FAILURE() << "no identity in the key file";
    return {};
  }

  TempDir dir_{"tavren-age-cli"};
};

TEST_F(AgeCli, KeygenKeysParseWithTheSameRecipient) {
  auto identity = parse_identity(cli_secret());
  ASSERT_TRUE(identity) << identity.error().message;
  const Ran public_key = run({kAgeKeygen, "-y", (dir_ / "cli.key").string()}, dir_.path());
  ASSERT_EQ(public_key.status, 0) << public_key.err;
  EXPECT_EQ(format_recipient(identity->recipient()) + "\n", public_key.out);
  EXPECT_EQ(format_identity(*identity), cli_secret());
}

TEST_F(AgeCli, OurFilesDecryptWithTheCli) {
  const X25519Identity cli = parse_identity(cli_secret()).value();
  const X25519Identity ours = new_identity();
  write_file(dir_ / "ours.key", format_identity(ours) + "\n");
  const std::vector<X25519Recipient> recipients = {new_identity().recipient(), cli.recipient(),
                                                   ours.recipient(), new_identity().recipient()};
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{3 * 65536}}) {
    SCOPED_TRACE(size);
    const std::string plaintext = sample_bytes(size, static_cast<std::uint32_t>(size));
    write_file(dir_ / "in.age", encrypt(recipients, plaintext, 10000));
    for (const char* key : {"cli.key", "ours.key"}) {
      SCOPED_TRACE(key);
      const Ran decrypted = run({kAge, "-d", "-i", (dir_ / key).string(), "-o",
                                 (dir_ / "out.bin").string(), (dir_ / "in.age").string()},
                                dir_.path());
      ASSERT_EQ(decrypted.status, 0) << decrypted.err;
      EXPECT_TRUE(read_file(dir_ / "out.bin") == plaintext);
    }
  }
}

TEST_F(AgeCli, CliFilesDecryptWithOurs) {
  const X25519Identity ours = new_identity();
  const X25519Identity other = new_identity();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{3 * 65536}}) {
    SCOPED_TRACE(size);
    const std::string plaintext = sample_bytes(size, static_cast<std::uint32_t>(size + 1));
    write_file(dir_ / "in.bin", plaintext);
    const Ran encrypted = run({kAge, "-r", format_recipient(other.recipient()), "-r",
                               format_recipient(ours.recipient()), "-o", (dir_ / "out.age").string(),
                               (dir_ / "in.bin").string()},
                              dir_.path());
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;
    const std::string file = read_file(dir_ / "out.age");
    for (const X25519Identity* identity : {&ours, &other}) {
      const Outcome outcome = decrypt(*identity, file, 8192);
      EXPECT_FALSE(outcome.failure) << outcome.message;
      EXPECT_TRUE(outcome.plaintext == plaintext);
    }
    EXPECT_EQ(decrypt(new_identity(), file).failure, DecryptErrorKind::NoMatch);
  }
}

}  // namespace
}  // namespace tavren::age::test
