#include "service/rate_limiter.hpp"

#include <utility>

namespace tavren {

namespace {

// Drops the instants that have left the window: those at or before `cutoff`.
void prune(std::deque<RateLimiter::Instant>& queue, RateLimiter::Instant cutoff) {
  while (!queue.empty() && queue.front() <= cutoff) queue.pop_front();
}

}  // namespace

RateLimiter::RateLimiter() : RateLimiter([] { return Clock::now(); }) {}

RateLimiter::RateLimiter(std::function<Instant()> now) : now_(std::move(now)) {}

RateDecision RateLimiter::check(const boost::asio::ip::address& address,
                                std::size_t per_key_limit, std::size_t global_limit) {
  const Instant now = now_();
  const Instant cutoff = now - WINDOW;
  std::lock_guard lock(mutex_);

  prune(global_, cutoff);
  // Every address is pruned, not only the caller's, so that addresses which stopped
  // calling do not accumulate in the map.
  for (auto it = per_ip_.begin(); it != per_ip_.end();) {
    prune(it->second, cutoff);
    it = it->second.empty() ? per_ip_.erase(it) : std::next(it);
  }

  if (global_.size() >= global_limit) return RateDecision::GlobalLimited;
  auto [entry, inserted] = per_ip_.try_emplace(address);
  if (entry->second.size() >= per_key_limit) {
    // A queue created just now for a zero limit would break the map's invariant.
    if (inserted) per_ip_.erase(entry);
    return RateDecision::KeyLimited;
  }
  entry->second.push_back(now);
  global_.push_back(now);
  return RateDecision::Allowed;
}

}  // namespace tavren
