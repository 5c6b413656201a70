#include "main/args.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using test_support::run_server_binary;

constexpr const char* kEnvNames[] = {"TAVREN_KNOWLEDGE_BIND", "TAVREN_KNOWLEDGE_DATA_DIR",
                                     "TAVREN_KNOWLEDGE_MODEL_DIR"};

struct Parsed {
  std::optional<Args> args;
  int status = -1;  // set when parse_args ended the process instead
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tavren-knowledge-server");
  std::vector<const char*> argv;
  for (const auto& word : words) argv.push_back(word.c_str());
  std::ostringstream out;
  std::ostringstream err;
  Parsed parsed;
  try {
    parsed.args = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
  } catch (const CommandLineExit& exit) {
    parsed.status = exit.status;
  }
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// The in-process tests own the three fallback variables: cleared before each test and
// put back afterwards.
class ParseArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kEnvNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kEnvNames[i]);
      }
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ParseArgs, WithNothingGivenEveryFieldHasItsDefault) {
  auto parsed = parse({});
  ASSERT_TRUE(parsed.args) << parsed.err;
  const Args& args = *parsed.args;
  EXPECT_EQ(args.bind, tcp::endpoint(make_address("0.0.0.0"), 3210));
  EXPECT_EQ(args.data_dir, "./tavren-knowledge-data");
  EXPECT_FALSE(args.model_dir);
  EXPECT_FALSE(args.health_check);
  EXPECT_FALSE(args.recover_host_owner_claim);
  EXPECT_FALSE(args.host_owner_device);
  EXPECT_FALSE(args.host_owner_scope);
  EXPECT_FALSE(args.backup_output);
  EXPECT_TRUE(args.backup_recipient.empty());
  EXPECT_FALSE(args.restore_input);
  EXPECT_FALSE(args.restore_identity_file);
  EXPECT_FALSE(args.restore_mode);
  EXPECT_EQ(parsed.out, "");
  EXPECT_EQ(parsed.err, "");
}

TEST_F(ParseArgs, EveryOptionLandsInItsFieldInBothSpellings) {
  auto parsed = parse({"--bind=[::1]:8443",
                       "--data-dir", "/srv/kb data",
                       "--model-dir=/models/m",
                       "--health-check", "127.0.0.1:3210",
                       "--recover-host-owner-claim=/tmp/claim",
                       "--host-owner-device", "dev-1",
                       "--host-owner-scope=manage",
                       "--backup-recipient", "age1first",
                       "--backup-output", "/tmp/out.age",
                       "--backup-recipient=age1second",
                       "--restore-input", "/tmp/in.age",
                       "--restore-identity-file=/tmp/id.txt",
                       "--restore-mode", "content-only"});
  ASSERT_TRUE(parsed.args) << parsed.err;
  const Args& args = *parsed.args;
  EXPECT_EQ(args.bind, tcp::endpoint(make_address("::1"), 8443));
  EXPECT_EQ(args.data_dir, "/srv/kb data");
  EXPECT_EQ(args.model_dir, "/models/m");
  EXPECT_EQ(args.health_check, "127.0.0.1:3210");
  EXPECT_EQ(args.recover_host_owner_claim, "/tmp/claim");
  EXPECT_EQ(args.host_owner_device, "dev-1");
  EXPECT_EQ(args.host_owner_scope, "manage");
  EXPECT_EQ(args.backup_output, "/tmp/out.age");
  EXPECT_EQ(args.backup_recipient, (std::vector<std::string>{"age1first", "age1second"}));
  EXPECT_EQ(args.restore_input, "/tmp/in.age");
  EXPECT_EQ(args.restore_identity_file, "/tmp/id.txt");
  EXPECT_EQ(args.restore_mode, "content-only");
}

TEST_F(ParseArgs, RecipientsKeepCommandLineOrder) {
  auto parsed = parse({"--backup-recipient", "B", "--backup-output", "o",
                       "--backup-recipient", "A", "--backup-recipient", "B"});
  ASSERT_TRUE(parsed.args) << parsed.err;
  EXPECT_EQ(parsed.args->backup_recipient, (std::vector<std::string>{"B", "A", "B"}));
}

TEST_F(ParseArgs, CommandLineBeatsEnvironmentWhichBeatsDefault) {
  struct Case {
    const char* label;
    std::optional<std::string> bind_env;
    std::vector<std::string> words;
    tcp::endpoint bind;
  };
  const tcp::endpoint fallback(make_address("0.0.0.0"), 3210);
  const Case cases[] = {
      {"neither", std::nullopt, {}, fallback},
      {"variable only", "127.0.0.1:4000", {}, {make_address("127.0.0.1"), 4000}},
      {"variable v6", "[fe80::1]:0", {}, {make_address("fe80::1"), 0}},
      {"flag over variable", "127.0.0.1:4000", {"--bind", "10.0.0.2:5000"},
       {make_address("10.0.0.2"), 5000}},
      // A flag wins without the variable being looked at, even an invalid one.
      {"flag over invalid variable", "localhost:4000", {"--bind=10.0.0.2:5000"},
       {make_address("10.0.0.2"), 5000}},
      {"flag over empty variable", "", {"--bind", "10.0.0.2:5000"},
       {make_address("10.0.0.2"), 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.bind_env) {
      ::setenv("TAVREN_KNOWLEDGE_BIND", c.bind_env->c_str(), 1);
    } else {
      ::unsetenv("TAVREN_KNOWLEDGE_BIND");
    }
    auto parsed = parse(c.words);
    ASSERT_TRUE(parsed.args) << parsed.err;
    EXPECT_EQ(parsed.args->bind, c.bind);
  }
}

TEST_F(ParseArgs, PathVariablesFillOnlyWhatTheCommandLineLeaves) {
  ::setenv("TAVREN_KNOWLEDGE_DATA_DIR", "/env/data", 1);
  ::setenv("TAVREN_KNOWLEDGE_MODEL_DIR", "/env/model", 1);
  auto from_env = parse({});
  ASSERT_TRUE(from_env.args) << from_env.err;
  EXPECT_EQ(from_env.args->data_dir, "/env/data");
  EXPECT_EQ(from_env.args->model_dir, "/env/model");

  auto mixed = parse({"--data-dir", "/cli/data"});
  ASSERT_TRUE(mixed.args) << mixed.err;
  EXPECT_EQ(mixed.args->data_dir, "/cli/data");
  EXPECT_EQ(mixed.args->model_dir, "/env/model");
}

TEST_F(ParseArgs, AnInvalidBindVariableIsACommandLineError) {
  // A variable set to the empty string is set: it supplies its (invalid) value.
  for (const char* value : {"localhost:3210", "1.2.3.4", "1.2.3.4:99999", ""}) {
    SCOPED_TRACE(value);
    ::setenv("TAVREN_KNOWLEDGE_BIND", value, 1);
    auto parsed = parse({});
    EXPECT_FALSE(parsed.args);
    EXPECT_EQ(parsed.status, 2);
    EXPECT_EQ(parsed.out, "");
    EXPECT_NE(parsed.err.find("--bind"), std::string::npos) << parsed.err;
  }
}

TEST_F(ParseArgs, EmptyPathVariablesSupplyAnEmptyPath) {
  ::setenv("TAVREN_KNOWLEDGE_DATA_DIR", "", 1);
  ::setenv("TAVREN_KNOWLEDGE_MODEL_DIR", "", 1);
  auto from_env = parse({});
  ASSERT_TRUE(from_env.args) << from_env.err;
  EXPECT_EQ(from_env.args->data_dir, "");
  EXPECT_EQ(from_env.args->model_dir, "");

  auto given = parse({"--data-dir", "/cli/data", "--model-dir=/cli/model"});
  ASSERT_TRUE(given.args) << given.err;
  EXPECT_EQ(given.args->data_dir, "/cli/data");
  EXPECT_EQ(given.args->model_dir, "/cli/model");
}

// The executable's own behaviour for whole command lines: exit status and streams.
TEST(CommandLine, BadLinesExitTwoAndHelpAndVersionExitZero) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    int status;
    // Status 2: a text the error must name. Status 0: the whole standard output.
    std::string expected;
  };
  const std::string version = "tavren-knowledge-server 1.0.4\n";
  const Case cases[] = {
      {{"--no-such-option"}, {}, 2, "--no-such-option"},
      {{"-b", "0.0.0.0:1"}, {}, 2, "-b"},
      {{"-d", "/tmp/x"}, {}, 2, "-d"},
      {{"stray"}, {}, 2, "stray"},
      {{"--data-dir"}, {}, 2, "--data-dir"},
      {{"--host-owner-device", "d", "--host-owner-scope", "admin"}, {}, 2, "--host-owner-scope"},
      {{"--restore-input", "in", "--restore-identity-file", "id", "--restore-mode", "merge"},
       {}, 2, "--restore-mode"},
      {{"--bind", "localhost:3210"}, {}, 2, "--bind"},
      {{"--bind", "1.2.3.4"}, {}, 2, "--bind"},
      {{"--bind", "1.2.3.4:3210", "--bind", "1.2.3.4:3211"}, {}, 2, "--bind"},
      {{"--data-dir", "a", "--data-dir", "b"}, {}, 2, "--data-dir"},
      {{"--restore-input", "a", "--restore-input=b"}, {}, 2, "--restore-input"},
      {{"--host-owner-scope", "owner"}, {}, 2, "--host-owner-device"},
      {{"--host-owner-device", "d"}, {}, 2, "--host-owner-scope"},
      {{"--backup-recipient", "A"}, {}, 2, "--backup-output"},
      {{"--backup-output", "o", "--backup-recipient", "A", "B"}, {}, 2, "B"},
      {{"--restore-mode", "same-host"}, {}, 2, "--restore-input"},
      {{"--restore-identity-file", "id"}, {}, 2, "--restore-input"},
      {{}, {"TAVREN_KNOWLEDGE_BIND=localhost:3210"}, 2, "--bind"},
      // With a mode that never serves: were the empty variable taken as unset, the
      // health check would run (status 1) instead of a server on every address.
      {{"--health-check", "127.0.0.1:1"}, {"TAVREN_KNOWLEDGE_BIND="}, 2, "--bind"},
      {{"-V"}, {}, 0, version},
      {{"--version"}, {}, 0, version},
      // Ends the process before a mode could run.
      {{"--version", "--health-check", "127.0.0.1:1"}, {}, 0, version},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& word : c.words) label += word + " ";
    SCOPED_TRACE(label);
    auto child = run_server_binary(c.words, c.env);
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(child.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(child.out, c.expected);
      EXPECT_EQ(child.err, "");
    } else {
      EXPECT_EQ(child.out, "");
      EXPECT_NE(child.err.find(c.expected), std::string::npos) << child.err;
      EXPECT_NE(child.err.find("Usage: tavren-knowledge-server"), std::string::npos)
          << child.err;
      EXPECT_EQ(child.err.find("Error: "), std::string::npos) << "a mode ran: " << child.err;
    }
  }
}

// An empty data-directory variable is the empty path, not the default beside the working
// directory: the backup mode refuses it exactly as it refuses `--data-dir ''`.
TEST(CommandLine, EmptyDataDirVariableFailsAsTheEmptyPath) {
  test_support::TempDir work("tavren-args");
  const std::vector<std::string> backup = {"--backup-output", "out.age", "--backup-recipient",
                                           "age1x"};
  std::vector<std::string> given = backup;
  given.insert(given.end(), {"--data-dir", ""});
  const auto from_flag = run_server_binary(given, {}, work.path().string());
  const auto from_env =
      run_server_binary(backup, {"TAVREN_KNOWLEDGE_DATA_DIR="}, work.path().string());
  ASSERT_FALSE(from_flag.timed_out);
  ASSERT_FALSE(from_env.timed_out);
  EXPECT_EQ(from_flag.status, 1);
  EXPECT_EQ(from_env.status, from_flag.status);
  EXPECT_EQ(from_env.err, from_flag.err);
  EXPECT_EQ(from_env.out, "");
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

TEST(CommandLine, HelpListsTheVisibleOptionsInOrderAndHidesTheRest) {
  const auto short_form = run_server_binary({"-h"});
  const auto long_form = run_server_binary({"--help"});
  ASSERT_FALSE(short_form.timed_out);
  EXPECT_EQ(short_form.status, 0);
  EXPECT_EQ(short_form.err, "");
  EXPECT_EQ(long_form.status, 0);
  EXPECT_EQ(long_form.out, short_form.out);
  const std::string& help = short_form.out;

  EXPECT_NE(help.find("Tavren 自包含共享知识库服务"), std::string::npos) << help;
  const char* visible[] = {
      "--bind BIND",
      "--data-dir DATA_DIR",
      "--model-dir MODEL_DIR",
      "--health-check HEALTH_CHECK",
      "--recover-host-owner-claim RECOVER_HOST_OWNER_CLAIM",
      "--backup-output BACKUP_OUTPUT",
      "--restore-input RESTORE_INPUT",
  };
  std::size_t previous = 0;
  for (const char* entry : visible) {
    SCOPED_TRACE(entry);
    const std::size_t at = help.find(entry);
    ASSERT_NE(at, std::string::npos) << help;
    EXPECT_GT(at, previous);
    previous = at;
  }
  for (const char* fixed : {"0.0.0.0:3210", "./tavren-knowledge-data", "TAVREN_KNOWLEDGE_BIND",
                            "TAVREN_KNOWLEDGE_DATA_DIR", "TAVREN_KNOWLEDGE_MODEL_DIR"}) {
    EXPECT_NE(help.find(fixed), std::string::npos) << fixed;
  }
  for (const char* hidden : {"--host-owner-device", "--host-owner-scope", "--backup-recipient",
                             "--restore-identity-file", "--restore-mode"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace tavren
