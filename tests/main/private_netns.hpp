// Runs one test in a private network namespace with only the loopback interface, so it
// may bind any address and use multicast without touching the host's network:
//
//   TEST(Suite, Name) {
//     TAVREN_TEST_IN_PRIVATE_NETNS();
//     ... the test itself, inside the namespace with loopback up ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "mdns_probe.hpp"
#include "support/child_process.hpp"

namespace tavren::test_support {

inline constexpr const char* kPrivateNetnsVariable = "TAVREN_TEST_PRIVATE_NETNS";

inline bool in_private_netns() { return ::getenv(kPrivateNetnsVariable) != nullptr; }

struct NetnsRerun {
  bool skipped = false;
  std::string reason;
  int status = -1;
  std::string output;
};

// Why a rerun that gtest ended with status 0 ran nothing: the test skipped itself inside
// the namespace, or the filter matched no test there. Empty when the test did run.
inline std::string netns_rerun_skip_reason(const std::string& output) {
  if (output.find("[==========] 0 tests from") != std::string::npos) {
    return "no test in the namespace matched the rerun's filter";
  }
  if (output.find("[  SKIPPED ] ") != std::string::npos) {
    return "skipped inside the namespace:\n" + output;
  }
  return {};
}

// Runs the current test again in this binary under "unshare -n", with loopback brought
// up first inside; skipped when namespaces cannot be made here, and when the rerun
// skipped the test or ran none.
inline NetnsRerun rerun_in_private_netns() {
  NetnsRerun rerun;
  const char* unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare)) {
    rerun.skipped = true;
    rerun.reason = "unshare(1) is not installed";
    return rerun;
  }
  const auto probe = run_program(unshare, {"-n", "/bin/true"}, inherited_environment());
  if (probe.status != 0) {
    rerun.skipped = true;
    rerun.reason = "network namespaces are unavailable here (unshare -n: " + probe.err + ")";
    return rerun;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto env = inherited_environment();
  env.push_back(std::string(kPrivateNetnsVariable) + "=1");
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto child = run_program(unshare,
                                 {"-n", self, "--gtest_filter=" + filter,
                                  "--gtest_also_run_disabled_tests"},
                                 env, {}, {}, std::chrono::seconds(120));
  rerun.status = child.timed_out ? -1 : child.status;
  rerun.output = child.out + child.err;
  if (rerun.status == 0) {
    rerun.reason = netns_rerun_skip_reason(child.out);
    rerun.skipped = !rerun.reason.empty();
  }
  return rerun;
}

}  // namespace tavren::test_support

// Outside the namespace, runs the calling test again inside one and reports its outcome
// (skipped where namespaces cannot be made); inside, brings loopback up and goes on.
#define TAVREN_TEST_IN_PRIVATE_NETNS()                                                 \
  do {                                                                                 \
    if (!::tavren::test_support::in_private_netns()) {                                 \
      const auto tavren_rerun = ::tavren::test_support::rerun_in_private_netns();      \
      if (tavren_rerun.skipped) GTEST_SKIP() << tavren_rerun.reason;                   \
      EXPECT_EQ(tavren_rerun.status, 0) << tavren_rerun.output;                        \
      return;                                                                          \
    }                                                                                  \
    ASSERT_TRUE(::tavren::test_support::bring_loopback_up()) << std::strerror(errno);  \
  } while (false)
