// The process's asynchronous runtime: an io_context driven by worker threads for
// coroutines and I/O, single-threaded event loops for connections, and a separate pool
// for blocking jobs so that file, database and CPU-heavy work never stalls the workers.
//
//   auto runtime = Runtime::create();
//   int n = (*runtime)->block_on(compute());            // from main only
//   // inside a coroutine running on the runtime:
//   auto rows = co_await runtime.spawn_blocking([&] { return store.read_all(); });
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/result.hpp"

namespace tavren {

// Threads for blocking jobs. The thread that went idle last takes the next job: a
// steady trickle of jobs keeps landing on a thread whose caches are warm instead of
// cycling through every thread of the pool.
class BlockingPool {
 public:
  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { stop(); }

  // Starts `threads` threads, each calling `on_start` first. Throws what std::thread
  // throws; the threads already started keep running until stop().
  void start(std::size_t threads, const std::function<void()>& on_start);

  template <class F>
  void submit(F job) {
    enqueue(std::make_unique<Job<F>>(std::move(job)));
  }

  // Waits for the jobs that are running; jobs still queued are destroyed unrun, and so
  // is whatever is submitted later.
  void stop();

  // Threads waiting for a job.
  std::size_t idle_threads() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  struct JobBase {
    virtual ~JobBase() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Job final : JobBase {
    explicit Job(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  struct Idle {
    std::condition_variable wake;
    std::unique_ptr<JobBase> job;
    bool stop = false;
  };

  void enqueue(std::unique_ptr<JobBase> job);
  void work();

  std::mutex mutex_;
  std::deque<std::unique_ptr<JobBase>> queue_;
  std::vector<Idle*> idle_;  // the most recently idle last
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Heap the process keeps after a burst of work. Big buffers get mappings of their own,
// given back as soon as they are freed (the allocator's sliding threshold would move
// them into the heap after the first large free).
void keep_big_buffers_off_the_heap();
// Gives free heap memory back to the system when more than `keep` bytes of it are
// held across the allocator's arenas; true when it did. Blocking: it walks every arena.
bool trim_free_memory(std::size_t keep);

// Raises the process's soft limit of open files to its hard limit and answers the soft
// limit in force afterwards (unchanged when the raise is refused).
std::size_t raise_open_file_limit();

class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  struct Options {
    // 0 picks the default: the number of hardware threads.
    std::size_t worker_threads = 0;
    // 0 picks the default: max(8, 2 x hardware threads).
    std::size_t blocking_threads = 0;
    // 0 picks the default: as many as worker threads.
    std::size_t connection_loops = 0;
  };

  // Starts the worker and blocking threads. Fails with the system's text when a thread
  // cannot be started; threads already started are stopped again.
  static Result<std::unique_ptr<Runtime>> create(Options options);
  static Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }

  // Stops the workers (pending coroutines are destroyed, not resumed) and waits for the
  // blocking jobs already running; queued blocking jobs are dropped.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose worker or blocking-pool thread is calling; null on any other
  // thread (main, a runtime's creator, threads of its own).
  static Runtime* current();

  executor_type executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }

  // The loop a new connection lives on, one single-threaded loop after the other. A
  // connection's reads, writes and handlers then stay on one thread, which spares the
  // hand-offs between threads that a shared queue costs every request. Work that must
  // not wait behind a connection's neighbours belongs on executor() or the blocking pool.
  executor_type connection_executor();
  std::size_t connection_loop_count() const { return loops_.size(); }

  // Runs `task` to completion on the workers and returns its value, rethrowing what it
  // threw. Blocks the calling thread; must not be called from a worker thread.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // Starts `task` on the workers without waiting for it. An exception ending the task
  // is dropped.
  void spawn(boost::asio::awaitable<void> task);
  // How many tasks spawn() has started so far; lets tests tell that none was.
  std::size_t spawned() const { return spawned_.load(std::memory_order_relaxed); }

  // Runs `job` on the blocking pool; the awaiting coroutine resumes on its own executor
  // with the job's result, or with the job's exception rethrown. `job` is moved into the
  // pool, so whatever it refers to must outlive the co_await.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F job);

 private:
  Runtime();
  void stop();

  template <class T>
  static boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task,
                                                   std::optional<T>* out);

  // An io_context whose pending handlers can be destroyed before it is: sockets and
  // timers of one context are often owned by handlers queued on another.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    void destroy_pending() { shutdown(); }
  };

  Context io_;
  boost::asio::executor_work_guard<executor_type> keep_running_;
  std::vector<std::unique_ptr<Context>> loops_;
  std::vector<boost::asio::executor_work_guard<executor_type>> loops_running_;
  std::atomic<std::size_t> next_loop_{0};
  std::atomic<std::size_t> spawned_{0};
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> loop_threads_;
};

// Forever, every `interval`: trim_free_memory(keep) on the runtime's blocking pool.
boost::asio::awaitable<void> return_free_memory(Runtime& runtime,
                                                std::chrono::milliseconds interval,
                                                std::size_t keep);

template <class T>
boost::asio::awaitable<void> Runtime::store_result(boost::asio::awaitable<T> task,
                                                   std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  // Shared with the completion handler, which may still be returning from set_value
  // when this thread wakes and leaves.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto on_done = [done](std::exception_ptr error) {
    if (error) {
      done->set_exception(error);
    } else {
      done->set_value();
    }
  };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io_, std::move(task), on_done);
    finished.get();
  } else {
    // Spawned as a void task: a value-returning co_spawn would need a default-
    // constructible T for its failure path.
    std::optional<T> value;
    boost::asio::co_spawn(io_, store_result(std::move(task), &value), on_done);
    finished.get();
    return std::move(*value);
  }
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F job) {
  using T = std::invoke_result_t<F&>;
  // The value travels in an optional so that the failure path needs no T.
  using Slot = std::conditional_t<std::is_void_v<T>, std::optional<std::monostate>,
                                  std::optional<T>>;
  auto initiation = [this, job = std::move(job)](auto handler) mutable {
    // Tracks work on the caller's executor until it is resumed.
    auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    blocking_.submit([job = std::move(job), handler = std::move(handler),
                      home = std::move(home)]() mutable {
      std::exception_ptr error;
      Slot slot;
      try {
        if constexpr (std::is_void_v<T>) {
          job();
          slot.emplace();
        } else {
          slot.emplace(job());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = home.get_executor();
      boost::asio::dispatch(executor, [handler = std::move(handler), error,
                                       slot = std::move(slot)]() mutable {
        std::move(handler)(error, std::move(slot));
      });
      home.reset();
    });
  };
  [[maybe_unused]] Slot slot = co_await boost::asio::async_initiate<
      const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Slot)>(
      std::move(initiation), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(*slot);
}

}  // namespace tavren
