// Coroutine synchronisation for the runtime: a mutex and a counting semaphore whose
// waiters suspend instead of blocking a worker thread. Both serve waiters in arrival
// order and hand ownership straight to the next waiter, so a release never lets a
// newcomer overtake someone already queued. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavren {

namespace detail {

// A move-only, type-erased "resume this waiter" action.
class Resumer {
 public:
  Resumer() = default;
  template <class F>
  explicit Resumer(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(bool granted) {
    auto impl = std::move(impl_);
    impl->run(granted);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(bool granted) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run(bool granted) override { std::move(f)(granted); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Wraps a completion handler so that calling it posts the completion to the handler's
// own executor: a waiter is never resumed inside the releasing thread's call stack.
template <class Handler>
Resumer resume_on_own_executor(Handler handler) {
  return Resumer([handler = std::move(handler)](bool granted) mutable {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [handler = std::move(handler), granted]() mutable {
      std::move(handler)(granted);
    });
  });
}

}  // namespace detail

class AsyncMutex {
 public:
  // Holds the mutex; unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        if (mutex_ != nullptr) mutex_->unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the mutex is this caller's. The mutex must outlive the wait.
  boost::asio::awaitable<Guard> lock();
  // The mutex now, or nullopt when someone holds it.
  std::optional<Guard> try_lock();
  // Callers suspended in lock() just now; lets tests wait until one is waiting.
  std::size_t waiting() const;

 private:
  void unlock();

  mutable std::mutex state_;
  bool locked_ = false;
  std::deque<detail::Resumer> waiters_;
};

class AsyncSemaphore {
 public:
  // One permit; returned when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        if (owner_ != nullptr) owner_->release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits at most `timeout` for a permit; nullopt when none came in time. The
  // semaphore must outlive the wait.
  boost::asio::awaitable<std::optional<Permit>> acquire_for(
      std::chrono::steady_clock::duration timeout);
  std::optional<Permit> try_acquire();
  std::size_t available() const;
  // Callers queued for a permit just now; lets tests wait until a request is waiting.
  std::size_t waiting() const;

 private:
  // Owned by the waiting coroutine and, while queued, by the queue; its timer's
  // handler only observes it, so the timer never keeps itself alive.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    detail::Resumer resume;
    bool done = false;  // granted or timed out; guarded by state_
    boost::asio::steady_timer timer;
  };

  void release();

  mutable std::mutex state_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tavren
