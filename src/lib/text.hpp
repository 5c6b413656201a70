#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace tavren {

// ASCII case folding, for protocol tokens (header names, schemes, extensions) whose case
// never depends on the locale.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, which is lower case.
bool ascii_istarts_with(std::string_view text, std::string_view lower_prefix);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of the scalar value `c` (callers pass no surrogate).
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without any of the bytes in `chars` at either end (" \t" for the blanks around
// HTTP field values).
std::string_view trim_ascii(std::string_view text, std::string_view chars);

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// Trimmed `name`, or `default_name` when nothing is left; at most 120 characters and no
// C0, DEL or C1 controls, else "名称无效或过长".
Result<std::string> validate_name(std::string_view name, std::string_view default_name);

// Trimmed device name; empty gives "请输入姓名或设备名称", else validate_name's checks.
Result<std::string> normalize_device_name(std::string_view name);

}  // namespace tavren
