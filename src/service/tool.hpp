// Running the external conversion programs (pandoc, LibreOffice, pdftotext, tesseract)
// under a time limit with bounded output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace tavren {

// Largest output of a program that is accepted, and the cap of each pipe reader
// (one byte more, so that an overlong output is told apart from one exactly at it).
inline constexpr std::size_t kToolOutputLimitBytes = 64u * 1024 * 1024;
inline constexpr int kToolOutputLimitMiB = 64;

// Most of a failed program's standard error that its message keeps; a longer one is
// cut on a character boundary and ends with the mark.
inline constexpr std::size_t kToolErrorLimitBytes = 4096;
inline constexpr std::string_view kToolErrorCutMark = "…（已截断）";

struct ToolOptions {
  // How long the program may run before its process group is killed.
  std::chrono::milliseconds time_limit = std::chrono::seconds(120);
  // After the program has ended (or been killed), how long the pipe readers may take
  // to reach end of file; a descendant that escaped the process group and keeps a pipe
  // open is not waited for longer.
  std::chrono::milliseconds reader_grace = std::chrono::seconds(5);
};

// Runs `program` (looked up on PATH, never through a shell) with `args`, standard input
// from /dev/null and standard output and error read into memory by two reader threads.
// The program gets its own process group and no descriptor beyond the three standard
// ones; the group is killed when the server dies. Returns its standard output when it
// exits with status 0; every failure (start, wait, time-out, read, oversized output,
// non-zero status) is a finished message.
Result<std::string> run_tool(std::string_view program, const std::vector<std::string>& args,
                             const ToolOptions& options = {});

// run_tool, then its output as UTF-8 (invalid sequences replaced by U+FFFD) trimmed of
// Unicode white space; an empty result is refused with "{program} 未提取到文本".
Result<std::string> run_tool_text(std::string_view program,
                                  const std::vector<std::string>& args,
                                  const ToolOptions& options = {});

// How run_isolated reports what the work itself cannot.
struct IsolatedOptions {
  // How long the child may take before it is killed.
  std::chrono::milliseconds time_limit = std::chrono::seconds(120);
  // Largest text accepted from the child; a longer one gives `overflow_message`.
  std::size_t output_limit = kToolOutputLimitBytes;
  std::string overflow_message;
  // A child killed by a signal (its own fault or the time limit), ending with a
  // non-zero status or without a result.
  std::string failure_message;
};

// Runs `work` in a forked child, so that a crash in a library it calls costs only this
// result, and returns the child's result unchanged. The child runs nothing but `work`
// (no exec) and leaves with _exit; `work` must not touch locks or runtimes of the
// parent's other threads (malloc stays usable). Failures to set up the child are I/O
// error texts.
Result<std::string> run_isolated(const std::function<Result<std::string>()>& work,
                                 const IsolatedOptions& options);

}  // namespace tavren
