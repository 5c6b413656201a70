#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "extract_test_support.hpp"
#include "lib/text.hpp"
#include "service/tool.hpp"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using test_support::FakeTools;
using test_support::read_file;
using test_support::TempDir;

using Clock = std::chrono::steady_clock;

// A killed process may linger as a zombie until init reaps it; that counts as gone.
bool process_exists(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Waits (bounded) until `pid` is gone.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!process_exists(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !process_exists(pid);
}

pid_t read_pid(const std::filesystem::path& file) {
  // The script writes the file before it blocks; allow it a moment.
  for (int i = 0; i < 500 && !read_file(file).ends_with('\n'); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return static_cast<pid_t>(std::stol(read_file(file)));
}

TEST(RunTool, ReturnsStandardOutputOfASuccessfulProgram) {
  FakeTools tools;
  tools.add("fake", "printf 'hello\\n'; echo 'noise' >&2");
  auto output = run_tool("fake", {"a", "b"});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(*output, "hello\n");
}

TEST(RunTool, PassesArgumentsVerbatimWithoutAShell) {
  TempDir scratch;
  FakeTools tools;
  tools.add("fake", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
  const std::string marker = (scratch / "touched").string();
  const std::vector<std::string> args = {"$(touch " + marker + ")", "a b", "*", "; touch " + marker,
                                         "-", ""};
  auto output = run_tool("fake", args);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(*output, "[$(touch " + marker + ")]\n[a b]\n[*]\n[; touch " + marker + "]\n[-]\n[]\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunTool, FailureMessagesCarryTrimmedStandardError) {
  const std::string mark(kToolErrorCutMark);
  struct Case {
    const char* body;
    std::string message;
  } cases[] = {
      {"echo ' \t boom 错误\n ' >&2; exit 3", "fake 解析失败: boom 错误"},
      {"printf 'bad \\377 byte' >&2; exit 1", "fake 解析失败: bad \xEF\xBF\xBD byte"},
      // Killed without a word: the message names the signal instead of ending in ": ".
      {"echo out; kill -9 $$", "fake 解析失败: 进程被信号 SIGKILL 终止"},
      {"kill -SEGV $$", "fake 解析失败: 进程被信号 SIGSEGV 终止"},
      {"echo 'last words' >&2; kill -TERM $$", "fake 解析失败: last words"},
      {"echo partial; echo 'disk full' >&2; exit 1", "fake 解析失败: disk full"},
      // 4 KiB of standard error is kept whole; one byte more is cut and marked.
      {"head -c 4096 /dev/zero | tr '\\0' x >&2; exit 1", "fake 解析失败: " + std::string(4096, 'x')},
      {"head -c 4097 /dev/zero | tr '\\0' x >&2; exit 1",
       "fake 解析失败: " + std::string(4096 - mark.size(), 'x') + mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeTools tools;
    tools.add("fake", c.body);
    auto output = run_tool("fake", {});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, c.message);
  }
}

// However much a program writes to standard error, its message keeps at most 4 KiB of
// it, cut between characters (three-byte ones here) and marked as cut.
TEST(RunTool, LongStandardErrorIsCutOnACharacterBoundary) {
  const std::string mark(kToolErrorCutMark);
  const std::string prefix = "fake 解析失败: ";
  FakeTools tools;
  tools.add("fake", "yes '中文错误输出' | head -n 200000 >&2; exit 2");
  auto output = run_tool("fake", {});
  ASSERT_FALSE(output);
  const std::string& message = output.error().message;
  ASSERT_TRUE(message.starts_with(prefix + "中文错误输出\n中文错误输出\n")) << message.substr(0, 200);
  ASSERT_TRUE(message.ends_with(mark));
  const std::string kept = message.substr(prefix.size(), message.size() - prefix.size() - mark.size());
  EXPECT_LE(kept.size() + mark.size(), kToolErrorLimitBytes);
  EXPECT_GT(kept.size() + mark.size(), kToolErrorLimitBytes - 3);
  std::string whole;
  while (whole.size() < kept.size()) whole += "中文错误输出\n";
  EXPECT_EQ(kept, whole.substr(0, kept.size()));
  EXPECT_TRUE(is_valid_utf8(kept)) << "cut inside a character";
}

// A server that dies while a program runs takes the program and its helpers with it,
// whether it is killed alone or its whole process group is signalled.
TEST(RunTool, ProgramAndItsHelpersDieWithTheServer) {
  struct Case {
    const char* what;
    int signal;
    bool to_group;
  } cases[] = {
      {"SIGKILL to the server", SIGKILL, false},
      {"SIGTERM to the server's group", SIGTERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    FakeTools tools;
    const auto helper_file = scratch / "helper";
    const auto tool_file = scratch / "tool";
    tools.add("lasting", "sleep 300 & echo $! > " + helper_file.string() + "; echo $$ > " +
                             tool_file.string() + "; sleep 300");
    std::fflush(nullptr);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      ::setpgid(0, 0);
      (void)run_tool("lasting", {}, ToolOptions{600s, 1s});
      ::_exit(0);
    }
    ::setpgid(server, server);
    const pid_t tool = read_pid(tool_file);
    const pid_t helper = read_pid(helper_file);
    ASSERT_TRUE(process_exists(tool));
    if (c.to_group) {
      ::killpg(server, c.signal);
    } else {
      ::kill(server, c.signal);
    }
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 500 && reaped == 0; ++i) {
      reaped = ::waitpid(server, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(20ms);
    }
    if (reaped == 0) {
      ::kill(server, SIGKILL);
      ::waitpid(server, &status, 0);
    }
    ASSERT_EQ(reaped, server) << "the server outlived its signal";
    ASSERT_TRUE(WIFSIGNALED(status));
    const bool tool_gone = gone_within(tool, 10s);
    const bool helper_gone = gone_within(helper, 10s);
    // Never leave them running for the next test (the tool leads its group).
    if (!tool_gone || !helper_gone) ::killpg(tool, SIGKILL);
    EXPECT_TRUE(tool_gone);
    EXPECT_TRUE(helper_gone);
  }
}

TEST(RunTool, ProgramThatCannotStartIsReported) {
  FakeTools tools("");
  const std::filesystem::path plain = tools.add("not-executable", "echo never");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    const char* program;
    const char* message;
  } cases[] = {
      {"no-such-tool", "无法运行 no-such-tool: No such file or directory (os error 2)"},
      {"not-executable", "无法运行 not-executable: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto output = run_tool(c.program, {"x"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, c.message);
  }
}

TEST(RunTool, OutputUpToTheLimitIsKeptAndLongerIsRefused) {
  FakeTools tools;
  const std::string limit = std::to_string(kToolOutputLimitBytes);
  tools.add("exact", "head -c " + limit + " /dev/zero");
  tools.add("over", "head -c $((" + limit + " + 1000)) /dev/zero");
  auto exact = run_tool("exact", {});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), kToolOutputLimitBytes);
  auto over = run_tool("over", {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "over 提取文本超过 64 MiB 上限");
}

TEST(RunTool, StandardInputIsEmpty) {
  FakeTools tools;
  tools.add("fake", "cat; readlink /proc/$$/fd/0");
  auto output = run_tool("fake", {}, ToolOptions{5s, 1s});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(*output, "/dev/null\n");
}

TEST(RunTool, ChildGetsNoInheritedDescriptorsAndDefaultSignals) {
  // A descriptor without close-on-exec, as another part of the process might open.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  FakeTools tools;
  tools.add("fake",
            "[ -e /proc/$$/fd/" + std::to_string(leaky) + " ] && echo leaked || echo closed\n"
            "grep SigIgn /proc/$$/status");
  auto output = run_tool("fake", {});
  ::signal(SIGPIPE, old_pipe);
  ::close(leaky);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->substr(0, 7), "closed\n");
  // SIGPIPE (13) is bit 12 of the ignored-signals mask.
  const std::string mask = output->substr(output->rfind('\t') + 1);
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << 12), 0u) << *output;
}

TEST(RunTool, ProgramRunsInItsOwnProcessGroup) {
  FakeTools tools;
  tools.add("fake", "echo $$; cut -d' ' -f5 /proc/$$/stat");
  auto output = run_tool("fake", {});
  ASSERT_TRUE(output) << output.error().message;
  const std::size_t newline = output->find('\n');
  EXPECT_EQ(output->substr(0, newline), output->substr(newline + 1, output->size() - newline - 2));
  EXPECT_NE(output->substr(0, newline), std::to_string(::getpgrp()));
}

TEST(RunTool, TimeOutKillsTheWholeProcessGroup) {
  TempDir scratch;
  FakeTools tools;
  // The grandchild holds standard output; the program itself never ends.
  tools.add("slow", "sleep 60 & echo $! > " + (scratch / "pid").string() + "; sleep 60");
  const auto start = Clock::now();
  auto output = run_tool("slow", {}, ToolOptions{1s, 5s});
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message, "slow 解析超过 1 秒，已终止");
  EXPECT_LT(elapsed, 4s);
  EXPECT_TRUE(gone_within(read_pid(scratch / "pid"), 2s));
}

TEST(RunTool, DescendantEscapingTheGroupCannotHoldTheResultBack) {
  struct Case {
    const char* name;
    std::string tail;  // what the program does after starting the escaped holder
    bool times_out;
  } cases[] = {
      {"time-out", "sleep 60", true},
      {"exits", "echo done; exit 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    FakeTools tools;
    tools.add("tool", "setsid sleep 60 & echo $! > " + (scratch / "pid").string() + "; " + c.tail);
    const auto start = Clock::now();
    auto output = run_tool("tool", {}, ToolOptions{1s, 1s});
    const auto elapsed = Clock::now() - start;
    const pid_t escaped = read_pid(scratch / "pid");
    ::kill(escaped, SIGKILL);
    EXPECT_LT(elapsed, 5s);
    if (c.times_out) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().message, "tool 解析超过 1 秒，已终止");
    } else {
      ASSERT_TRUE(output) << output.error().message;
      EXPECT_EQ(*output, "done\n");
    }
  }
}

TEST(RunTool, LeftoverHelpersAreKilledWhenTheProgramExits) {
  TempDir scratch;
  FakeTools tools;
  tools.add("tool", "sleep 60 & echo $! > " + (scratch / "pid").string() + "; echo done");
  const auto start = Clock::now();
  auto output = run_tool("tool", {}, ToolOptions{30s, 5s});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(*output, "done\n");
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(gone_within(read_pid(scratch / "pid"), 2s));
}

TEST(RunToolText, TrimsAndRefusesEmptyOutput) {
  struct Case {
    const char* body;
    std::optional<std::string> text;
  } cases[] = {
      {"printf '\\n\\t 中文 text \\342\\200\\203\\n'", "中文 text"},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
      {"printf ''", std::nullopt},
      {"printf ' \\n\\t\\343\\200\\200\\n'", std::nullopt},  // U+3000 is white space too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeTools tools;
    tools.add("fake", c.body);
    auto text = run_tool_text("fake", {});
    if (c.text) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, "fake 未提取到文本");
    }
  }
}

// The child's outcomes as run_isolated reports them.
TEST(RunIsolated, ResultsPassUnchangedAndFaultsBecomeTheFailureMessage) {
  IsolatedOptions options;
  options.time_limit = 300ms;
  options.output_limit = 1000;
  options.overflow_message = "too long";
  options.failure_message = "unreadable";
  struct Case {
    const char* name;
    std::function<Result<std::string>()> work;
    std::optional<std::string> text;  // when not set, the message below
    const char* message;
  } cases[] = {
      {"text", [] { return Result<std::string>(std::string("a\0b\n", 4)); },
       std::string("a\0b\n", 4), ""},
      {"empty text", [] { return Result<std::string>(std::string()); }, std::string(), ""},
      {"text at the limit", [] { return Result<std::string>(std::string(1000, 'x')); },
       std::string(1000, 'x'), ""},
      {"text over the limit", [] { return Result<std::string>(std::string(1001, 'x')); },
       std::nullopt, "too long"},
      {"far over the limit", [] { return Result<std::string>(std::string(1 << 20, 'x')); },
       std::nullopt, "too long"},
      {"own error", []() -> Result<std::string> { return fail("工作表 A: bad\n"); },
       std::nullopt, "工作表 A: bad\n"},
      {"segmentation fault", []() -> Result<std::string> { ::raise(SIGSEGV); return {}; },
       std::nullopt, "unreadable"},
      {"abort", []() -> Result<std::string> { std::abort(); }, std::nullopt, "unreadable"},
      {"non-zero exit", []() -> Result<std::string> { ::_exit(3); }, std::nullopt, "unreadable"},
      {"exception", []() -> Result<std::string> { throw std::runtime_error("x"); },
       std::nullopt, "unreadable"},
      {"hangs", []() -> Result<std::string> { ::sleep(60); return {}; }, std::nullopt,
       "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto result = run_isolated(c.work, options);
    EXPECT_LT(Clock::now() - start, 10s);
    if (c.text) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

TEST(RunIsolated, WorkRunsInAChildWithoutTheParentsDescriptorsOrCoreDumps) {
  const int open_here = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open_here, 3);
  int touched = 0;
  auto result = run_isolated(
      [&]() -> Result<std::string> {
        touched = 1;
        const bool open = ::fcntl(open_here, F_GETFD) != -1;
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        return std::to_string(::getpid()) + (open ? " open" : " closed") + " core " +
               std::to_string(core.rlim_cur);
      },
      IsolatedOptions{});
  ::close(open_here);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(result->substr(0, result->find(' ')), std::to_string(::getpid()));
  EXPECT_EQ(result->substr(result->find(' ')), " closed core 0");
  EXPECT_EQ(touched, 0);
}

}  // namespace
}  // namespace tavren
