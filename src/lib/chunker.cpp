#include "lib/chunker.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "lib/text.hpp"

namespace tavren {

namespace {

// Bytes of the UTF-8 sequence led by text[pos], never past the end. The decoder and
// the byte-offset walk both step with this, so they agree on every position even if
// the text should not be valid UTF-8 after all.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  std::size_t length = 1;
  if (b0 >= 0xf0) {
    length = 4;
  } else if (b0 >= 0xe0) {
    length = 3;
  } else if (b0 >= 0xc0) {
    length = 2;
  }
  return std::min(length, text.size() - pos);
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(utf8_length(text));  // exact for valid UTF-8
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = sequence_length(text, pos);
    const auto b0 = static_cast<std::uint8_t>(text[pos]);
    char32_t c = length == 1 ? b0 : b0 & (0x7fU >> length);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<std::uint8_t>(text[pos + k]) & 0x3fU);
    }
    chars.push_back(c);
    pos += length;
  }
  return chars;
}

std::size_t advance(std::string_view text, std::size_t pos, std::size_t count) {
  for (; count > 0; --count) pos += sequence_length(text, pos);
  return pos;
}

bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'\n':
    case U'!':
    case U'.':
    case U'?':
    case U'\u3002':
    case U'\uff01':
    case U'\uff1f':
      return true;
    default:
      return false;
  }
}

bool is_blank(const char32_t* first, const char32_t* last) {
  return std::all_of(first, last, is_unicode_whitespace);
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::size_t size,
                                    std::size_t overlap) {
  std::vector<std::string> chunks;
  if (size == 0) return chunks;
  const std::vector<char32_t> chars = decode(text);
  const std::size_t n = chars.size();
  if (is_blank(chars.data(), chars.data() + n)) return chunks;

  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t min_cut = (size > kMax / 3 ? kMax : 3 * size) / 5;

  std::size_t start = 0;
  std::size_t start_byte = 0;
  for (;;) {
    std::size_t end = n;
    if (size < n - start) {  // start + size < n, without overflowing
      const std::size_t limit = start + size;
      const std::size_t floor = start + min_cut;
      end = limit;
      for (std::size_t e = limit; e > floor; --e) {
        if (is_sentence_end(chars[e - 1])) {
          end = e;
          break;
        }
      }
    }

    const std::size_t end_byte = advance(text, start_byte, end - start);
    if (!is_blank(chars.data() + start, chars.data() + end)) {
      chunks.emplace_back(text.substr(start_byte, end_byte - start_byte));
    }
    if (end == n) break;

    const std::size_t back = std::min(overlap, end - start);
    const std::size_t next = std::max(end - back, start + 1);
    start_byte = advance(text, start_byte, next - start);
    start = next;
  }
  return chunks;
}

}  // namespace tavren
