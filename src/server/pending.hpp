// A coroutine suspended until another party hands it a value: the type-erased
// completion handler of an async_initiate, resumed by posting to the waiter's own
// executor so that it never runs inside the completing party's call stack (a
// connection's strand completes waiters that run on the runtime's workers).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

namespace tavren::server_detail {

template <class T>
class Pending {
 public:
  Pending() = default;
  template <class Handler>
  explicit Pending(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Resumes the waiter with `value`; does nothing when none waits.
  void complete(T value) {
    if (!impl_) return;
    auto impl = std::move(impl_);
    impl->post(std::move(value));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(T value) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post(T value) override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor,
                        [handler = std::move(handler), value = std::move(value)]() mutable {
                          std::move(handler)(std::move(value));
                        });
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace tavren::server_detail
