// Runs the built server executable as a child process with a controlled argv,
// environment and working directory, capturing what it writes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavren::test_support {

struct ChildOutcome {
  int status = -1;  // exit status; 128 + signal when killed by one
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Resource limits set in the child before exec; 0 leaves a limit alone.
struct ChildLimits {
  unsigned long address_space_bytes = 0;
  unsigned long stack_bytes = 0;
};

// Runs `program` (a full path) with `args` (argv[0] excluded); `env` is the child's
// whole environment ("NAME=value"). A child still running after `timeout` is killed
// and reported as timed out. With `stop`, asked every few milliseconds, the child is
// killed (SIGKILL, status 137) as soon as it returns true: a client that gives up at the
// moment a test chooses.
ChildOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& working_dir = {},
                         const ChildLimits& limits = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::function<bool()>& stop = {});

// This process's environment, for children that should see it unchanged.
std::vector<std::string> inherited_environment();

// The server executable under test, run like run_program.
// `args` exclude argv[0]; `env` is the child's whole environment ("NAME=value").
// A child still running after `timeout` is killed and reported as timed out.
ChildOutcome run_server_binary(const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {},
                               const std::string& working_dir = {},
                               const ChildLimits& limits = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tavren::test_support
