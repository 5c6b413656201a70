#include "service/name_checks.hpp"

#include <cstdint>

#include "lib/text.hpp"

namespace tavren {

namespace {

// Byte length of the sequence that `lead` starts, in valid UTF-8.
std::size_t sequence_length(char lead) {
  const auto b = static_cast<std::uint8_t>(lead);
  return b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
}

}  // namespace

bool is_control_free_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t at = 0; at < text.size();) {
    const auto b0 = static_cast<std::uint8_t>(text[at]);
    if (b0 < 0x20 || b0 == 0x7f) return false;
    // C1 controls are the two-byte sequences C2 80 to C2 9F.
    if (b0 == 0xc2 && static_cast<std::uint8_t>(text[at + 1]) <= 0x9f) return false;
    at += sequence_length(text[at]);
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < max_chars; ++chars) {
    const std::size_t next = end + sequence_length(text[end]);
    if (next > max_bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

}  // namespace tavren
