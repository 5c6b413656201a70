// Streaming readers are fed in pieces whose size the input picks, so that every split
// point of their state machines is reached.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tavren::fuzz {

// Calls `feed` on consecutive pieces of `bytes` of `piece` bytes (0: all at once), the
// last one shorter, until `feed` returns false; false when it did.
template <class Feed>
bool feed_in_pieces(std::string_view bytes, std::size_t piece, Feed&& feed) {
  if (piece == 0) piece = bytes.size();
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t n = std::min(piece, rest.size());
    if (!feed(rest.substr(0, n))) return false;
    rest.remove_prefix(n);
  }
  return true;
}

}  // namespace tavren::fuzz
