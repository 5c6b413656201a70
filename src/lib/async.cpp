#include "lib/async.hpp"

#include <algorithm>

namespace tavren {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](auto handler) {
        auto resume = detail::resume_on_own_executor(std::move(handler));
        std::unique_lock lock(state_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          resume(true);
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::unique_lock lock(state_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The mutex stays locked: it passes to the first waiter.
  detail::Resumer next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next(true);
}

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_for(
    std::chrono::steady_clock::duration timeout) {
  if (auto permit = try_acquire()) co_return std::move(permit);

  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  waiter->timer.expires_after(timeout);
  // The initiation captures only plain pointers: g++ 12 may destroy a temporary of a
  // co_await expression twice, which a captured shared_ptr would not survive.
  auto initiation = [this, queued = &waiter](auto handler) {
    std::unique_lock lock(state_);
    // A permit may have come back since try_acquire.
    if (available_ > 0) {
      --available_;
      lock.unlock();
      detail::resume_on_own_executor(std::move(handler))(true);
      return;
    }
    Waiter& w = **queued;
    w.resume = detail::resume_on_own_executor(std::move(handler));
    waiters_.push_back(*queued);
    w.timer.async_wait([this, observed = std::weak_ptr<Waiter>(*queued)](
                           const boost::system::error_code& error) {
      if (error) return;  // cancelled: the waiter is gone
      auto timed_out = observed.lock();
      if (!timed_out) return;
      std::unique_lock lock(state_);
      if (timed_out->done) return;
      timed_out->done = true;
      std::erase(waiters_, timed_out);
      detail::Resumer resume = std::move(timed_out->resume);
      lock.unlock();
      resume(false);
    });
  };
  const bool granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      initiation, asio::use_awaitable);
  if (!granted) co_return std::nullopt;
  co_return Permit(this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_);
  return static_cast<std::size_t>(std::count_if(
      waiters_.begin(), waiters_.end(), [](const auto& waiter) { return !waiter->done; }));
}

void AsyncSemaphore::release() {
  std::unique_lock lock(state_);
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->done) continue;
    // The permit passes to this waiter; its timer now finds it done.
    next->done = true;
    detail::Resumer resume = std::move(next->resume);
    lock.unlock();
    resume(true);
    return;
  }
  ++available_;
}

}  // namespace tavren
