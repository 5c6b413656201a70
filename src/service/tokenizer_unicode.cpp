// Unicode segmentation and regular expressions for the tokenizer. Grapheme clusters and word
// characters need the Unicode property tables, which Oniguruma carries; its `\X` is the
// extended grapheme cluster. Common characters take fast paths that need no table. General
// categories come from ICU.
// Oniguruma would otherwise define UChar, which ICU's headers declare too.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>
#include <unicode/uchar.h>

#include <string>

#include "lib/text.hpp"
#include "service/tokenizer_internal.hpp"

namespace tavren::tokenizer_detail {
namespace {

bool onig_ready() {
  static const bool initialized = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    return onig_initialize(encodings, 1) == ONIG_NORMAL;
  }();
  return initialized;
}

OnigRegex compiled(void* regex) { return static_cast<OnigRegex>(regex); }

// The expressions the segmentation needs, compiled once; Oniguruma matches with a compiled
// expression from several threads at once.
struct Builtin {
  explicit Builtin(std::string_view pattern) {
    auto built = Regex::compile(pattern);
    if (built) {
      regex = std::move(built).value();
    } else {
      error = built.error().message;
    }
  }
  std::unique_ptr<Regex> regex;
  std::string error;
};

const Builtin& grapheme() {
  static const Builtin expression("\\X");
  return expression;
}

// The `\w` of Unicode regular expressions (UTS #18), which Oniguruma's own `\w` is not: it
// takes every number and no joiner.
const Builtin& word_char() {
  static const Builtin expression("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
  return expression;
}

char32_t decode(std::string_view text, std::size_t pos, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 |
             (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
             (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// CJK Unified Ideographs: Grapheme_Cluster_Break Other, never pictographic, so between two
// of them, or one and a printable ASCII character, there is always a boundary.
bool is_plain_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Characters after which, when the next one is also plain, a cluster always ends: ASCII
// (no ASCII character extends or prepends; CR LF is handled apart) and the ideographs.
bool is_plain_at(std::string_view text, std::size_t pos, std::size_t* length) {
  auto lead = static_cast<unsigned char>(text[pos]);
  *length = utf8_sequence_length(lead);
  if (lead < 0x80) return true;
  return *length == 3 && pos + 3 <= text.size() && is_plain_ideograph(decode(text, pos, 3));
}

std::size_t last_char_start(std::string_view text) {
  std::size_t pos = text.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace

Result<void> unicode_ready() {
  if (!grapheme().regex) return fail(grapheme().error);
  if (!word_char().regex) return fail(word_char().error);
  return {};
}

Result<std::unique_ptr<Regex>> Regex::compile(std::string_view pattern) {
  if (!onig_ready()) return fail("Oniguruma could not be initialised");
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  OnigErrorInfo info{};
  OnigRegex regex = nullptr;
  int code = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                      ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (code != ONIG_NORMAL) {
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(text, code, &info);
    return fail("Oniguruma refused \"" + std::string(pattern) +
                "\": " + reinterpret_cast<const char*>(text));
  }
  return std::unique_ptr<Regex>(new Regex(regex));
}

Regex::~Regex() { onig_free(compiled(compiled_)); }

std::size_t Regex::match_at(std::string_view text, std::size_t pos) const {
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  int n = onig_match(compiled(compiled_), begin, begin + text.size(), begin + pos, nullptr,
                     ONIG_OPTION_NONE);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void Regex::find_all(std::string_view text,
                     std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  OnigRegion* region = onig_region_new();
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  while (from <= text.size()) {
    onig_region_clear(region);
    int found = onig_search(compiled(compiled_), begin, end, begin + from, end, region,
                            ONIG_OPTION_NONE);
    if (found < 0) break;
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && last_end == e) {
      // Without this an empty match would be found again and again.
      from += from < text.size() ? utf8_sequence_length(static_cast<unsigned char>(text[from])) : 1;
      continue;
    }
    out.emplace_back(s, e);
    from = e;
    last_end = e;
  }
  onig_region_free(region, 1);
}

char32_t decode_char(std::string_view text, std::size_t pos, std::size_t length) {
  return decode(text, pos, length);
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::size_t grapheme_length(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  if (is_plain_at(text, pos, &length)) {
    std::size_t next = pos + length;
    if (next >= text.size()) return length;
    std::size_t next_length = 0;
    if (text[pos] == '\r' && text[next] == '\n') return 2;
    if (is_plain_at(text, next, &next_length)) return length;
  }
  std::size_t matched = grapheme().regex->match_at(text, pos);
  return matched > 0 ? matched : utf8_sequence_length(static_cast<unsigned char>(text[pos]));
}

bool starts_with_word_char(std::string_view text) {
  if (text.empty()) return false;
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return (lead >= '0' && lead <= '9') || (lead >= 'a' && lead <= 'z') ||
           (lead >= 'A' && lead <= 'Z') || lead == '_';
  }
  return word_char().regex->match_at(text, 0) > 0;
}

bool ends_with_word_char(std::string_view text) {
  if (text.empty()) return false;
  return starts_with_word_char(text.substr(last_char_start(text)));
}

std::size_t leading_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[pos]));
    if (!is_unicode_whitespace(decode(text, pos, length))) break;
    pos += length;
  }
  return pos;
}

std::size_t trailing_whitespace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = last_char_start(text.substr(0, end));
    if (!is_unicode_whitespace(decode(text, start, end - start))) break;
    end = start;
  }
  return text.size() - end;
}

}  // namespace tavren::tokenizer_detail
