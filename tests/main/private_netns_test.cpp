// The namespace wrapper's own report: a test that did not run inside is not a pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "private_netns.hpp"

namespace tavren::test_support {
namespace {

// Run only by PrivateNetns.ASkipInsideIsReportedAsASkip, through this binary.
TEST(PrivateNetnsProbe, DISABLED_SkipsInside) {
  TAVREN_TEST_IN_PRIVATE_NETNS();
  GTEST_SKIP() << "the probe skips inside the namespace";
}

TEST(PrivateNetns, ASkipInsideIsReportedAsASkip) {
  if (in_private_netns()) GTEST_SKIP() << "runs the probe from outside only";
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto run = run_program(self,
                               {"--gtest_filter=PrivateNetnsProbe.DISABLED_SkipsInside",
                                "--gtest_also_run_disabled_tests"},
                               inherited_environment());
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  SKIPPED ] 1 test"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

TEST(PrivateNetns, ARerunThatRanNothingIsASkip) {
  const std::string none =
      "Note: Google Test filter = Lan.Missing\n[==========] Running 0 tests from 0 test suites.\n"
      "[==========] 0 tests from 0 test suites ran. (0 ms total)\n[  PASSED  ] 0 tests.\n";
  const std::string skipped =
      "[ RUN      ] Lan.Probe\n[  SKIPPED ] Lan.Probe (0 ms)\n"
      "[==========] 1 test from 1 test suite ran. (0 ms total)\n[  PASSED  ] 0 tests.\n"
      "[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] Lan.Probe\n";
  const std::string passed =
      "[ RUN      ] Lan.Probe\n[       OK ] Lan.Probe (3 ms)\n"
      "[==========] 1 test from 1 test suite ran. (3 ms total)\n[  PASSED  ] 1 test.\n";
  EXPECT_NE(netns_rerun_skip_reason(none), "");
  EXPECT_NE(netns_rerun_skip_reason(skipped), "");
  EXPECT_EQ(netns_rerun_skip_reason(passed), "");
}

}  // namespace
}  // namespace tavren::test_support
