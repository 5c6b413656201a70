// Sliding-window admission control for the unauthenticated join routes, keyed by the
// caller's IP address.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace tavren {

enum class RateDecision {
  Allowed,
  KeyLimited,     // this address has used up its share of the window
  GlobalLimited,  // all addresses together have used up the window
};

// Counts admitted calls over the last 60 s, per address and over all addresses. Only
// admitted calls count, so a caller that keeps retrying gets in again as soon as its
// oldest admitted call has left the window. State lives in memory only.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;
  static constexpr Clock::duration WINDOW = std::chrono::seconds(60);

  // Reads the steady clock.
  RateLimiter();
  // Reads `now` instead; it must be monotonic.
  explicit RateLimiter(std::function<Instant()> now);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Admits and records one call from `address` unless the window already holds
  // `global_limit` calls over all addresses (GlobalLimited, tested first) or
  // `per_key_limit` from this address (KeyLimited); refusals record nothing. Holds the
  // limiter's mutex for the whole check.
  RateDecision check(const boost::asio::ip::address& address, std::size_t per_key_limit,
                     std::size_t global_limit);

 private:
  std::function<Instant()> now_;
  std::mutex mutex_;
  // Both oldest first; an address is present only while its queue is non-empty.
  std::deque<Instant> global_;
  std::map<boost::asio::ip::address, std::deque<Instant>> per_ip_;
};

}  // namespace tavren
