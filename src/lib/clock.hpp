#pragma once

#include <cstdint>

namespace tavren {

// The system's one wall clock: whole seconds since 1970-01-01 UTC. Every stored
// time is in these units.
std::int64_t now_unix_seconds();

}  // namespace tavren
