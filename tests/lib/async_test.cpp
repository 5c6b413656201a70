#include "lib/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "lib/runtime.hpp"

namespace tavren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime() {
  auto runtime = Runtime::create(Runtime::Options{.worker_threads = 4, .blocking_threads = 2});
  EXPECT_TRUE(runtime.ok());
  return std::move(runtime).value();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreadsWithoutLosingAWaiter) {
  auto runtime = make_runtime();
  AsyncMutex mutex;
  int inside = 0;  // touched only under the mutex
  int most_inside = 0;
  std::atomic<int> finished{0};
  constexpr int kTasks = 64;
  auto task = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 20; ++round) {
      auto guard = co_await mutex.lock();
      most_inside = std::max(most_inside, ++inside);
      co_await sleep_for(0ms);  // suspend while holding it
      --inside;
    }
    ++finished;
  };
  runtime->block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kTasks; ++i) runtime->spawn(task());
    for (int i = 0; i < 500 && finished < kTasks; ++i) co_await sleep_for(10ms);
  }());
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(most_inside, 1);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndTheNextWaiterGetsIt) {
  // One worker: once the waiter has started it has also queued, whatever the load.
  auto created = Runtime::create(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(created.ok());
  auto runtime = std::move(created).value();
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  std::atomic<bool> waiter_started{false};
  std::atomic<bool> waiter_in{false};
  // Named, so the closure outlives the spawned coroutine that refers to it.
  auto waiter = [&]() -> asio::awaitable<void> {
    waiter_started = true;  // lock() queues without suspending before it
    auto guard = co_await mutex.lock();
    waiter_in = true;
  };
  runtime->block_on([&]() -> asio::awaitable<void> {
    runtime->spawn(waiter());
    for (int i = 0; i < 500 && !waiter_started; ++i) co_await sleep_for(2ms);
    co_await sleep_for(20ms);
    EXPECT_FALSE(waiter_in);
    held.reset();  // hands the mutex to the waiter, not back to free
    EXPECT_FALSE(mutex.try_lock());
    for (int i = 0; i < 200 && !waiter_in; ++i) co_await sleep_for(5ms);
  }());
  EXPECT_TRUE(waiter_in);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncSemaphore, LimitsConcurrencyToItsPermits) {
  auto runtime = make_runtime();
  AsyncSemaphore gate(3);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> finished{0};
  constexpr int kTasks = 30;
  auto worker = [&]() -> asio::awaitable<void> {
    auto permit = co_await gate.acquire_for(10s);
    EXPECT_TRUE(permit);
    int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    co_await sleep_for(2ms);
    --inside;
    ++finished;
  };
  runtime->block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kTasks; ++i) runtime->spawn(worker());
    for (int i = 0; i < 500 && finished < kTasks; ++i) co_await sleep_for(10ms);
  }());
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(most_inside, 3);
  EXPECT_EQ(gate.available(), 3u);
}

TEST(AsyncSemaphore, TimesOutWithoutKeepingAPermitForLater) {
  auto runtime = make_runtime();
  AsyncSemaphore gate(1);
  auto held = gate.try_acquire();
  ASSERT_TRUE(held);
  runtime->block_on([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto permit = co_await gate.acquire_for(50ms);
    EXPECT_FALSE(permit);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }());
  held.reset();
  // The timed-out waiter must not have been handed the returned permit.
  EXPECT_EQ(gate.available(), 1u);
}

TEST(AsyncSemaphore, ReleasedPermitGoesToTheQueuedWaiterBeforeItsTimeout) {
  auto runtime = make_runtime();
  AsyncSemaphore gate(1);
  auto held = gate.try_acquire();
  ASSERT_TRUE(held);
  auto releaser = [&]() -> asio::awaitable<void> {
    co_await sleep_for(30ms);
    held.reset();
  };
  runtime->block_on([&]() -> asio::awaitable<void> {
    runtime->spawn(releaser());
    const auto start = std::chrono::steady_clock::now();
    auto permit = co_await gate.acquire_for(5s);
    EXPECT_TRUE(permit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(gate.available(), 0u);
  }());
  EXPECT_EQ(gate.available(), 1u);
}

}  // namespace
}  // namespace tavren
