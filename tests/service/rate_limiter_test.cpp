#include "service/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace tavren {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Decision = RateDecision;

// A clock that moves only when the test says so.
class FakeClock {
 public:
  RateLimiter::Instant now() const { return now_; }
  void advance(RateLimiter::Clock::duration by) { now_ += by; }

 private:
  // Far from the clock's epoch, so that "now - 60 s" is an ordinary instant.
  RateLimiter::Instant now_ = RateLimiter::Instant(24h);
};

class RateLimiterTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  RateLimiter limiter_{[this] { return clock_.now(); }};
};

const auto kA = make_address("192.168.1.10");
const auto kB = make_address("192.168.1.11");
const auto kV6 = make_address("fd00::10");

TEST_F(RateLimiterTest, ChecksFollowTheirScriptOnAFakeClock) {
  struct Step {
    const char* what;
    RateLimiter::Clock::duration advance;
    boost::asio::ip::address address;
    Decision expected;
  };
  // Per-address limit 3, global limit 5.
  const std::vector<Step> script = {
      {"A first call at t0", 0s, kA, Decision::Allowed},
      {"A second", 10s, kA, Decision::Allowed},
      {"A third reaches its limit", 10s, kA, Decision::Allowed},
      {"A fourth is refused", 0s, kA, Decision::KeyLimited},
      {"another address is not affected", 0s, kB, Decision::Allowed},
      {"an IPv6 address has its own count", 0s, kV6, Decision::Allowed},
      {"all addresses together are full", 0s, make_address("10.0.0.1"), Decision::GlobalLimited},
      {"the global limit is tested before the address's own", 0s, kA, Decision::GlobalLimited},
      {"A just before its first call leaves the window", 40s - 1ns, kA, Decision::GlobalLimited},
      {"at exactly 60 s the first call has left the window", 1ns, kA, Decision::Allowed},
      {"A took the one slot that freed", 0s, kB, Decision::GlobalLimited},
      {"t0+70: A's call at 10 s has left, B takes that slot", 10s, kB, Decision::Allowed},
      {"t0+80: of A's calls only the one at 60 s is left", 10s, kA, Decision::Allowed},
      {"A's third call in the window", 0s, kA, Decision::Allowed},
      {"A is at its own limit again", 0s, kA, Decision::KeyLimited},
  };
  for (const Step& step : script) {
    SCOPED_TRACE(step.what);
    clock_.advance(step.advance);
    EXPECT_EQ(limiter_.check(step.address, 3, 5), step.expected);
  }
}

TEST_F(RateLimiterTest, SeventhCallFromOneAddressWithinAMinuteIsRefusedUntilTheFirstIsAMinuteOld) {
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(limiter_.check(kA, 6, 300), Decision::Allowed) << i;
    clock_.advance(1s);
  }
  EXPECT_EQ(limiter_.check(kA, 6, 300), Decision::KeyLimited);
  clock_.advance(60s - 6s - 1ms);
  EXPECT_EQ(limiter_.check(kA, 6, 300), Decision::KeyLimited);
  clock_.advance(1ms);
  EXPECT_EQ(limiter_.check(kA, 6, 300), Decision::Allowed);
}

TEST_F(RateLimiterTest, CallOverAllAddressesBeyondTheGlobalLimitIsRefused) {
  for (int i = 0; i < 300; ++i) {
    const auto address = make_address("10.0." + std::to_string(i / 200) + "." +
                                      std::to_string(i % 200 + 1));
    ASSERT_EQ(limiter_.check(address, 6, 300), Decision::Allowed) << i;
  }
  EXPECT_EQ(limiter_.check(make_address("10.9.9.9"), 6, 300), Decision::GlobalLimited);
  clock_.advance(60s);
  EXPECT_EQ(limiter_.check(make_address("10.9.9.9"), 6, 300), Decision::Allowed);
}

TEST_F(RateLimiterTest, RefusedRetriesDoNotExtendTheWindow) {
  ASSERT_EQ(limiter_.check(kA, 1, 100), Decision::Allowed);
  for (int i = 0; i < 59; ++i) {
    clock_.advance(1s);
    ASSERT_EQ(limiter_.check(kA, 1, 100), Decision::KeyLimited) << i;
  }
  clock_.advance(1s);
  EXPECT_EQ(limiter_.check(kA, 1, 100), Decision::Allowed);
}

TEST_F(RateLimiterTest, RefusedCallsLeaveTheGlobalCountAlone) {
  ASSERT_EQ(limiter_.check(kA, 1, 2), Decision::Allowed);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(limiter_.check(kA, 1, 2), Decision::KeyLimited);
  EXPECT_EQ(limiter_.check(kB, 1, 2), Decision::Allowed);
  EXPECT_EQ(limiter_.check(kV6, 1, 2), Decision::GlobalLimited);
}

TEST_F(RateLimiterTest, ZeroLimitsRefuseEveryCall) {
  EXPECT_EQ(limiter_.check(kA, 5, 0), Decision::GlobalLimited);
  EXPECT_EQ(limiter_.check(kA, 0, 5), Decision::KeyLimited);
  // Nothing was recorded by either refusal.
  EXPECT_EQ(limiter_.check(kA, 1, 1), Decision::Allowed);
}

TEST(RateLimiterConcurrencyTest, ConcurrentCallersGetExactlyTheirLimits) {
  struct Case {
    std::size_t per_key;
    std::size_t global;
    int total_allowed;
  };
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 400;
  // The global limit binding, then the per-address one.
  for (const Case& c : {Case{100, 450, 450}, Case{60, 10000, 8 * 60}}) {
    SCOPED_TRACE(c.global);
    RateLimiter limiter;  // the real clock: the test ends well inside one window
    std::vector<int> allowed(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto own = make_address("10.1.0." + std::to_string(t + 1));
        for (int i = 0; i < kCallsPerThread; ++i) {
          if (limiter.check(own, c.per_key, c.global) == Decision::Allowed) ++allowed[t];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    int total = 0;
    for (int count : allowed) {
      EXPECT_LE(count, static_cast<int>(c.per_key));
      total += count;
    }
    EXPECT_EQ(total, c.total_allowed);
  }
}

}  // namespace
}  // namespace tavren
