// The Precompiled charsmap of tokenizer.json, reached directly: arbitrary trie and pool
// bytes, then normalization of arbitrary text with them.
// Input: the charsmap's length (2 bytes, little-endian), its bytes, then the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/text.hpp"
#include "service/tokenizer_internal.hpp"

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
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
  std::string out;
  charsmap->normalize(text, out);
  return 0;
}
