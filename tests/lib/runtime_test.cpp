#include "lib/runtime.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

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

TEST(BlockingPool, TheThreadThatWentIdleLastTakesTheNextJob) {
  BlockingPool pool;
  pool.start(4, [] {});
  auto run_one = [&pool] {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    pool.submit([&ran] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(id.wait_for(10s), std::future_status::ready);
    return id.get();
  };
  auto all_idle = [&pool] {
    for (int i = 0; i < 10000 && pool.idle_threads() < 4; ++i) std::this_thread::sleep_for(1ms);
    return pool.idle_threads() == 4;
  };
  ASSERT_TRUE(all_idle());
  const std::thread::id first = run_one();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(all_idle());
    EXPECT_EQ(run_one(), first) << "job " << i;
  }
  pool.stop();
}

TEST(BlockingPool, StopWaitsForRunningJobsAndDropsQueuedOnes) {
  BlockingPool pool;
  pool.start(1, [] {});
  std::promise<void> started;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  std::atomic<int> ran{0};
  pool.submit([&, release_future] {
    started.set_value();
    release_future.wait();
    ++ran;
  });
  started.get_future().wait();
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  pool.submit([&ran, dropped] { ++ran; });
  dropped.reset();
  std::thread stopper([&pool] { pool.stop(); });
  // The running job is let go only once the stop has dropped the queued one.
  for (int i = 0; i < 10000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 1) << "the queued job must not run";
  EXPECT_TRUE(watch.expired()) << "the queued job must be destroyed";
  pool.submit([&ran] { ++ran; });
  EXPECT_EQ(ran.load(), 1);
}

TEST(Runtime, ConnectionLoopsEachKeepTheirCoroutinesOnOneThread) {
  auto runtime = make_runtime({.worker_threads = 2, .blocking_threads = 2, .connection_loops = 3});
  ASSERT_TRUE(runtime);
  ASSERT_EQ(runtime->connection_loop_count(), 3u);
  struct Seen {
    std::thread::id before, after;
    Runtime* current = nullptr;
    bool on_shared_context = true;
  };
  auto visit = [](Runtime& rt, Runtime::executor_type loop) -> awaitable<Seen> {
    Seen seen;
    seen.before = std::this_thread::get_id();
    seen.current = Runtime::current();
    seen.on_shared_context = rt.executor().running_in_this_thread();
    co_await rt.spawn_blocking([] {});
    if (!loop.running_in_this_thread()) throw std::logic_error("resumed off its loop");
    seen.after = std::this_thread::get_id();
    co_return seen;
  };
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 6; ++i) {
    auto loop = runtime->connection_executor();
    std::promise<Seen> done;
    auto result = done.get_future();
    boost::asio::co_spawn(loop, visit(*runtime, loop),
                          [&done](std::exception_ptr error, Seen seen) {
                            if (error) {
                              done.set_exception(error);
                            } else {
                              done.set_value(seen);
                            }
                          });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const Seen seen = result.get();
    EXPECT_EQ(seen.before, seen.after);
    EXPECT_EQ(seen.current, runtime.get());
    EXPECT_FALSE(seen.on_shared_context);
    threads.push_back(seen.before);
  }
  // Taken in turn: three different threads, then the same three again.
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[1], threads[2]);
  EXPECT_NE(threads[0], threads[2]);
  EXPECT_EQ(threads[0], threads[3]);
  EXPECT_EQ(threads[1], threads[4]);
  EXPECT_EQ(threads[2], threads[5]);
}

TEST(Runtime, DroppingTheRuntimeWithWaitsAcrossContextsDestroysThemSafely) {
  // A coroutine on the shared context waits on a loop's timer and one on a loop waits on
  // the shared context's: whichever context goes first must not leave the other's
  // pending handlers holding objects of a destroyed context.
  std::atomic<int> waiting{0};
  auto wait_on = [&waiting](auto executor) -> awaitable<void> {
    boost::asio::steady_timer timer(executor, std::chrono::hours(1));
    ++waiting;
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  {
    auto runtime = make_runtime({.worker_threads = 1, .blocking_threads = 1, .connection_loops = 1});
    ASSERT_TRUE(runtime);
    boost::asio::co_spawn(runtime->executor(), wait_on(runtime->connection_executor()),
                          boost::asio::detached);
    boost::asio::co_spawn(runtime->connection_executor(), wait_on(runtime->executor()),
                          boost::asio::detached);
    for (int i = 0; i < 1000 && waiting.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), 2);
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

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::size_t answered = raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  if (after.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(answered, after.rlim_cur);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnHeap = true;  // the sanitizers' allocator is not the C library's
#else
constexpr bool kOwnHeap = false;
#endif

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Free memory between blocks still in use cannot shrink the heap from its top: only a
// trim gives it back.
TEST(FreeMemory, HeapFreedBetweenLiveBlocksIsGivenBack) {
  if (kOwnHeap) GTEST_SKIP() << "not the C library's heap";
  constexpr std::size_t kBlock = 4096;
  std::vector<std::unique_ptr<char[]>> blocks(16384);
  for (auto& block : blocks) {
    block = std::make_unique<char[]>(kBlock);
    std::memset(block.get(), 1, kBlock);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 64 != 0) blocks[i].reset();
  }
  EXPECT_FALSE(trim_free_memory(std::numeric_limits<std::size_t>::max()));
  const std::size_t before = resident_bytes();
  EXPECT_TRUE(trim_free_memory(16u << 20));
  EXPECT_LT(resident_bytes() + (32u << 20), before);
}

}  // namespace
}  // namespace tavren
