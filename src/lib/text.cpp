#include "lib/text.hpp"

#include <cstdint>

namespace tavren {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view lower_prefix) {
  return text.size() >= lower_prefix.size() &&
         ascii_iequals(text.substr(0, lower_prefix.size()), lower_prefix);
}

namespace {

constexpr const char* kInvalidName = "名称无效或过长";
constexpr std::size_t kMaxNameChars = 120;

// Decodes the scalar value starting at text[i] and advances i. Meant for valid UTF-8;
// on anything else it stays inside `text`, giving U+FFFD for a stray or cut-off byte.
char32_t decode_at(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  const std::size_t length = b0 < 0xc0 ? 0 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
  if (length == 0 || text.size() - i < length) {
    i += 1;
    return 0xfffd;
  }
  if (b0 < 0xe0) {
    char32_t c = (char32_t(b0 & 0x1f) << 6) | (byte(i + 1) & 0x3f);
    i += 2;
    return c;
  }
  if (b0 < 0xf0) {
    char32_t c = (char32_t(b0 & 0x0f) << 12) | (char32_t(byte(i + 1) & 0x3f) << 6) |
                 (byte(i + 2) & 0x3f);
    i += 3;
    return c;
  }
  char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(i + 1) & 0x3f) << 12) |
               (char32_t(byte(i + 2) & 0x3f) << 6) | (byte(i + 3) & 0x3f);
  i += 4;
  return c;
}

// Start of the scalar value that ends just before text[end] (valid UTF-8, end > 0).
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xc0) == 0x80) --i;
  return i;
}

bool is_allowed_name_char(char32_t c) { return c >= 0x20 && (c < 0x7f || c >= 0xa0); }

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xc0) == 0x80; };
  while (i < n) {
    std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      i += 1;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {  // 0xc0 and 0xc1 only start overlongs
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      std::uint8_t b1 = byte(i + 1);
      if (b0 == 0xe0 && b1 < 0xa0) return false;   // overlong
      if (b0 == 0xed && b1 >= 0xa0) return false;  // surrogates
      i += 3;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      std::uint8_t b1 = byte(i + 1);
      if (b0 == 0xf0 && b1 < 0x90) return false;   // overlong
      if (b0 == 0xf4 && b1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xc0) != 0x80) ++count;
  }
  return count;
}

std::string_view trim_ascii(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(decode_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    std::size_t probe = start;
    if (!is_unicode_whitespace(decode_at(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<std::string> validate_name(std::string_view name, std::string_view default_name) {
  if (!is_valid_utf8(name)) return fail(kInvalidName);
  std::string_view candidate = trim_unicode_whitespace(name);
  // The default is used as given, untrimmed, but must pass the same checks.
  if (candidate.empty()) candidate = default_name;
  if (!is_valid_utf8(candidate) || utf8_length(candidate) > kMaxNameChars) {
    return fail(kInvalidName);
  }
  for (std::size_t i = 0; i < candidate.size();) {
    if (!is_allowed_name_char(decode_at(candidate, i))) return fail(kInvalidName);
  }
  return std::string(candidate);
}

Result<std::string> normalize_device_name(std::string_view name) {
  if (!is_valid_utf8(name)) return fail(kInvalidName);
  std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return fail("请输入姓名或设备名称");
  return validate_name(trimmed, trimmed);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b0 = at(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t needed = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      needed = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      needed = 2;
      if (b0 == 0xe0) lower = 0xa0;
      if (b0 == 0xed) upper = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      needed = 3;
      if (b0 == 0xf0) lower = 0x90;
      if (b0 == 0xf4) upper = 0x8f;
    }
    // The maximal subpart of a valid sequence is replaced by one U+FFFD; the byte that
    // broke it starts over.
    std::size_t len = 1;
    bool complete = needed > 0;
    for (std::size_t k = 0; k < needed; ++k) {
      if (i + len >= n) {
        complete = false;
        break;
      }
      const std::uint8_t b = at(i + len);
      if (b < lower || b > upper) {
        complete = false;
        break;
      }
      lower = 0x80;
      upper = 0xbf;
      ++len;
    }
    if (complete) {
      out.append(bytes.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

}  // namespace tavren
