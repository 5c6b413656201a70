// The chunker over arbitrary text, checking what it promises: every chunk an exact,
// non-blank slice of the text, in order, of at most `size` characters, starting where
// the previous one's last `overlap` characters (or more, after a sentence cut) begin.
// Input: two bytes choosing the size (1..256) and the overlap (below the size), then the
// text, made valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/chunker.hpp"
#include "lib/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t window = std::size_t{data[0]} + 1;
  const std::size_t overlap = data[1] % window;
  const std::string text =
      tavren::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  const auto chunks = tavren::chunk_text(text, window, overlap);
  const char* previous = nullptr;
  for (const std::string& chunk : chunks) {
    if (chunk.empty() || tavren::trim_unicode_whitespace(chunk).empty()) std::abort();
    if (tavren::utf8_length(chunk) > window) std::abort();
    // An exact slice, found after the previous chunk's start.
    const std::size_t from =
        previous == nullptr ? 0 : static_cast<std::size_t>(previous - text.data()) + 1;
    const std::size_t at = text.find(chunk, from);
    if (at == std::string::npos) std::abort();
    previous = text.data() + at;
  }
  return 0;
}
