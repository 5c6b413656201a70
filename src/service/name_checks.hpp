// Character checks shared by the names and secrets that clients send.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavren {

// True when `text` is valid UTF-8 without C0 controls, DEL or C1 controls (every
// character is at least U+0020 and outside U+007F..U+009F).
bool is_control_free_utf8(std::string_view text);

// The longest prefix of `text` (valid UTF-8) of at most `max_chars` characters and
// `max_bytes` bytes, ending on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars, std::size_t max_bytes);

}  // namespace tavren
