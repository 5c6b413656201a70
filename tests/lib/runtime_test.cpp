#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tavren {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(Runtime::Options options = {}) {
  auto runtime = Runtime::create(options);
  if (!runtime) {
    ADD_FAILURE() << runtime.error().message;
    return nullptr;
  }
  return std::move(runtime).value();
}

// Has no default constructor: the completion paths must not need one.
struct Labelled {
  explicit Labelled(std::string text) : text(std::move(text)) {}
  std::string text;
};

awaitable<std::unique_ptr<int>> boxed(int n) { co_return std::make_unique<int>(n); }
awaitable<Labelled> labelled() { co_return Labelled("seven"); }
awaitable<int> throws_logic_error() {
  throw std::logic_error("broken");
  co_return 0;
}

TEST(Runtime, BlockOnReturnsTheCoroutinesValue) {
  auto runtime = make_runtime({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(*runtime->block_on(boxed(41)), 41);
  EXPECT_EQ(runtime->block_on(labelled()).text, "seven");
  EXPECT_EQ(runtime->worker_count(), 2u);
}

TEST(Runtime, BlockOnRethrowsWhatTheCoroutineThrew) {
  auto runtime = make_runtime({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  EXPECT_THROW(runtime->block_on(throws_logic_error()), std::logic_error);
  // The runtime stays usable after a failed task.
  EXPECT_EQ(*runtime->block_on(boxed(3)), 3);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndResumesOnThem) {
  auto runtime = make_runtime({.worker_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  struct Seen {
    bool before_on_worker = false;
    bool job_on_worker = true;
    bool after_on_worker = false;
    std::thread::id caller;
    std::thread::id job;
    std::string value;
  };
  Runtime& rt = *runtime;
  auto body = [&rt]() -> awaitable<Seen> {
    Seen seen;
    seen.before_on_worker = rt.executor().running_in_this_thread();
    seen.caller = std::this_thread::get_id();
    seen.value = co_await rt.spawn_blocking([&rt, &seen] {
      seen.job_on_worker = rt.executor().running_in_this_thread();
      seen.job = std::this_thread::get_id();
      return std::string("done");
    });
    seen.after_on_worker = rt.executor().running_in_this_thread();
    co_return seen;
  };
  Seen seen = rt.block_on(body());
  EXPECT_TRUE(seen.before_on_worker);
  EXPECT_FALSE(seen.job_on_worker);
  EXPECT_TRUE(seen.after_on_worker);
  EXPECT_NE(seen.job, seen.caller);
  EXPECT_NE(seen.job, std::this_thread::get_id());
  EXPECT_EQ(seen.value, "done");
}

TEST(Runtime, SpawnBlockingPassesTheJobsExceptionToTheCaller) {
  auto runtime = make_runtime({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  Runtime& rt = *runtime;
  auto body = [&rt]() -> awaitable<std::string> {
    std::string caught;
    try {
      co_await rt.spawn_blocking([]() -> Labelled { throw std::runtime_error("value job"); });
    } catch (const std::runtime_error& error) {
      caught += error.what();
    }
    try {
      co_await rt.spawn_blocking([] { throw std::invalid_argument("void job"); });
    } catch (const std::invalid_argument& error) {
      caught += std::string("|") + error.what();
    }
    // Resumed on a worker even after a failure.
    if (rt.executor().running_in_this_thread()) caught += "|worker";
    co_return caught;
  };
  EXPECT_EQ(rt.block_on(body()), "value job|void job|worker");
}

TEST(Runtime, BlockingJobsRunSideBySideUpToThePoolSize) {
  constexpr int kPool = 4;
  auto runtime = make_runtime({.worker_threads = 1, .blocking_threads = kPool});
  ASSERT_TRUE(runtime);
  Runtime& rt = *runtime;
  // Every job waits until all kPool jobs have started: this only completes when the
  // pool runs them at the same time, whatever the single worker does meanwhile.
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  auto job = [&] {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    return cv.wait_for(lock, 10s, [&] { return started == kPool; });
  };
  std::atomic<int> met{0};
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  // Named, so that its captures outlive the coroutines it starts.
  auto task = [&]() -> awaitable<void> {
    if (co_await rt.spawn_blocking(job)) ++met;
    if (++finished == kPool) all_done.set_value();
  };
  for (int i = 0; i < kPool; ++i) rt.spawn(task());
  ASSERT_EQ(all_done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(met.load(), kPool);
}

TEST(Runtime, ManyConcurrentBlockingJobsAllComplete) {
  constexpr int kTasks = 500;
  auto runtime = make_runtime({.worker_threads = 3, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  Runtime& rt = *runtime;
  std::atomic<long> sum{0};
  std::atomic<int> remaining{kTasks};
  std::promise<void> all_done;
  auto task = [&](int i) -> awaitable<void> {
    int doubled = co_await rt.spawn_blocking([i] { return 2 * i; });
    sum += doubled;
    if (--remaining == 0) all_done.set_value();
  };
  for (int i = 1; i <= kTasks; ++i) rt.spawn(task(i));
  ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(sum.load(), static_cast<long>(kTasks) * (kTasks + 1));
}

TEST(Runtime, DroppingTheRuntimeWhileACoroutineAwaitsABlockingJobFinishes) {
  std::promise<void> job_started;
  auto started = job_started.get_future();
  auto task = [&job_started](Runtime& rt) -> awaitable<void> {
    co_await rt.spawn_blocking([&job_started] {
      job_started.set_value();
      std::this_thread::sleep_for(50ms);
    });
  };
  {
    auto runtime = make_runtime({.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(runtime);
    runtime->spawn(task(*runtime));
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    // Leaving the scope stops the workers with the coroutine suspended and waits for
    // the running job; the job's completion then lands on a stopped io_context.
  }
}

TEST(Runtime, CurrentNamesTheRuntimeOfWorkerAndBlockingThreadsOnly) {
  auto first = make_runtime({.worker_threads = 1, .blocking_threads = 1});
  auto second = make_runtime({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Runtime::current(), nullptr);
  auto seen = [](Runtime& rt) -> awaitable<std::pair<Runtime*, Runtime*>> {
    Runtime* on_worker = Runtime::current();
    Runtime* on_pool = co_await rt.spawn_blocking([] { return Runtime::current(); });
    co_return std::pair{on_worker, on_pool};
  };
  EXPECT_EQ(first->block_on(seen(*first)), std::pair(first.get(), first.get()));
  EXPECT_EQ(second->block_on(seen(*second)), std::pair(second.get(), second.get()));
  Runtime* elsewhere = first.get();
  std::thread([&elsewhere] { elsewhere = Runtime::current(); }).join();
  EXPECT_EQ(elsewhere, nullptr);
}

}  // namespace
}  // namespace tavren
