#include "lib/runtime.hpp"

#include <algorithm>
#include <exception>

namespace tavren {
namespace {

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Set once by each thread a runtime starts, for the thread's whole life.
thread_local Runtime* current_runtime = nullptr;

}  // namespace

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
    runtime->blocking_threads_.reserve(blocking);
    for (std::size_t i = 0; i < blocking; ++i) {
      runtime->blocking_threads_.emplace_back([self = runtime.get()] {
        current_runtime = self;
        self->blocking_.attach();
      });
    }
  } catch (const std::exception& error) {
    // Dropping the runtime stops and joins the threads that did start.
    return Error(error.what());
  }
  return runtime;
}

Runtime* Runtime::current() { return current_runtime; }

void Runtime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
}

void Runtime::stop() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.stop();
  for (auto& worker : blocking_threads_) worker.join();
}

Runtime::~Runtime() { stop(); }

}  // namespace tavren
