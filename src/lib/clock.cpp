#include "lib/clock.hpp"

#include <chrono>

namespace tavren {

std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavren
