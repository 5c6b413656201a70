// The Precompiled charsmap of tokenizer.json, reached directly: arbitrary trie and pool
// bytes, then normalization of arbitrary text with them.
// Input: the charsmap's length (2 bytes, little-endian), its bytes, then the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/text.hpp"
#include "lib/token.hpp"
#include "service/tokenizer_internal.hpp"

namespace {

// Padded standard Base64, as tokenizer.json holds the charsmap: the URL-safe alphabet
// differs only in its last two characters.
std::string base64(std::string_view bytes) {
  std::string text = tavren::base64url_encode(bytes);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t length = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto charsmap = tavren::tokenizer_detail::Charsmap::from_base64(base64(input.substr(0, length)));
  if (!charsmap) return 0;
  const std::string_view text = input.substr(length);
  if (!tavren::is_valid_utf8(text)) return 0;
  auto normalized = tavren::tokenizer_detail::Normalized::of(text, 0);
  charsmap->normalize(normalized);
  // Every byte out keeps an offset inside the text it came from.
  if (normalized.origin.size() != normalized.text.size() ||
      std::any_of(normalized.origin.begin(), normalized.origin.end(),
                  [&](std::uint32_t o) { return o > text.size(); })) {
    __builtin_trap();
  }
  return 0;
}
