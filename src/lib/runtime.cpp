#include "lib/runtime.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavren {
namespace {

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Set once by each thread a runtime starts, for the thread's whole life.
thread_local Runtime* current_runtime = nullptr;

}  // namespace

void BlockingPool::start(std::size_t threads, const std::function<void()>& on_start) {
  threads_.reserve(threads_.size() + threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, on_start] {
      on_start();
      work();
    });
  }
}

void BlockingPool::enqueue(std::unique_ptr<JobBase> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is destroyed here, outside the lock
  }
  if (idle_.empty()) {
    queue_.push_back(std::move(job));
    return;
  }
  Idle* taker = idle_.back();
  idle_.pop_back();
  taker->job = std::move(job);
  lock.unlock();
  taker->wake.notify_one();
}

void BlockingPool::work() {
  Idle self;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::unique_ptr<JobBase> job;
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else if (stopping_) {
      return;
    } else {
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return self.job != nullptr || self.stop; });
      if (!self.job) return;
      job = std::move(self.job);
    }
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

void BlockingPool::stop() {
  std::deque<std::unique_ptr<JobBase>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    for (Idle* idle : idle_) {
      idle->stop = true;
      idle->wake.notify_one();
    }
    idle_.clear();
  }
  dropped.clear();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

Runtime::Runtime() : keep_running_(io_.get_executor()) {}

Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  const std::size_t workers =
      options.worker_threads != 0 ? options.worker_threads : hardware_threads();
  const std::size_t blocking = options.blocking_threads != 0
                                   ? options.blocking_threads
                                   : std::max<std::size_t>(8, 2 * hardware_threads());
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([self = runtime.get()] {
        current_runtime = self;
        self->io_.run();
      });
    }
    const std::size_t loops = options.connection_loops != 0 ? options.connection_loops : workers;
    runtime->loops_.reserve(loops);
    runtime->loops_running_.reserve(loops);
    runtime->loop_threads_.reserve(loops);
    for (std::size_t i = 0; i < loops; ++i) {
      // One thread each: the context may skip the locking a shared queue needs.
      auto& loop = runtime->loops_.emplace_back(std::make_unique<Context>(1));
      runtime->loops_running_.emplace_back(loop->get_executor());
      runtime->loop_threads_.emplace_back([self = runtime.get(), context = loop.get()] {
        current_runtime = self;
        context->run();
      });
    }
    runtime->blocking_.start(blocking, [self = runtime.get()] { current_runtime = self; });
  } catch (const std::exception& error) {
    // Dropping the runtime stops and joins the threads that did start.
    return Error(error.what());
  }
  return runtime;
}

Runtime* Runtime::current() { return current_runtime; }

void keep_big_buffers_off_the_heap() {
  // Setting the threshold fixes it: the allocator stops raising it after frees.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

bool trim_free_memory(std::size_t keep) {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks <= keep) return false;
  ::malloc_trim(0);
  return true;
}

boost::asio::awaitable<void> return_free_memory(Runtime& runtime,
                                                std::chrono::milliseconds interval,
                                                std::size_t keep) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    co_await runtime.spawn_blocking([keep] { return trim_free_memory(keep); });
  }
}

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

Runtime::executor_type Runtime::connection_executor() {
  const std::size_t index = next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[index]->get_executor();
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
  spawned_.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
}

void Runtime::stop() {
  keep_running_.reset();
  io_.stop();
  for (auto& running : loops_running_) running.reset();
  for (auto& loop : loops_) loop->stop();
  for (auto& worker : workers_) worker.join();
  for (auto& thread : loop_threads_) thread.join();
  blocking_.stop();
  // Every context's pending handlers go before any context does.
  for (auto& loop : loops_) loop->destroy_pending();
  io_.destroy_pending();
}

Runtime::~Runtime() { stop(); }

}  // namespace tavren
