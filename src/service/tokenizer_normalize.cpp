// Text with offsets, and the normalizers other than the charsmap, each as the reference
// library applies it: the same output text, and every output character given the offset the
// library gives it (an inserted character shares the one before it; at the very start, the
// piece's own).
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "lib/text.hpp"
#include "service/tokenizer_internal.hpp"

namespace tavren::tokenizer_detail {
namespace {

std::size_t char_length_at(std::string_view text, std::size_t pos) {
  return std::min(utf8_sequence_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
}

std::uint32_t origin_before(const Normalized& text, std::size_t pos) {
  return pos < 1 ? text.base : text.origin[pos - 1];
}

void append(std::string_view bytes, std::uint32_t origin, Normalized& out) {
  out.text.append(bytes);
  out.origin.insert(out.origin.end(), bytes.size(), origin);
}

// An empty piece from the same place, ready for about as many bytes as `text` has.
Normalized empty_like(const Normalized& text) {
  Normalized out;
  out.base = text.base;
  out.text.reserve(text.text.size());
  out.origin.reserve(text.text.size());
  return out;
}

void append_char(char32_t c, std::uint32_t origin, Normalized& out) {
  const std::size_t before = out.text.size();
  tavren::append_utf8(out.text, c);
  out.origin.insert(out.origin.end(), out.text.size() - before, origin);
}

// Matches of a Replace pattern as [start, end) ranges, leftmost and without overlap.
void find_matches(const Normalizer& n, std::string_view text,
                  std::vector<std::pair<std::size_t, std::size_t>>& out) {
  if (n.regex) {
    n.regex->find_all(text, out);
    return;
  }
  for (std::size_t at = 0; (at = text.find(n.literal, at)) != std::string_view::npos;
       at += n.literal.size()) {
    out.emplace_back(at, at + n.literal.size());
  }
}

// Every match gives way to the content; its characters take the offset of the match's last
// byte, as the library's insertions after dropping the match do.
void replace(const Normalizer& n, Normalized& text) {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  find_matches(n, text.text, matches);
  if (matches.empty()) return;
  Normalized out = empty_like(text);
  std::size_t last = 0;
  for (auto [start, end] : matches) {
    out.text.append(text.text, last, start - last);
    out.origin.insert(out.origin.end(), text.origin.begin() + static_cast<std::ptrdiff_t>(last),
                      text.origin.begin() + static_cast<std::ptrdiff_t>(start));
    append(n.content, origin_before(text, end), out);
    last = end;
  }
  out.text.append(text.text, last);
  out.origin.insert(out.origin.end(), text.origin.begin() + static_cast<std::ptrdiff_t>(last),
                    text.origin.end());
  text = std::move(out);
}

const UNormalizer2* form_of(Normalizer::Kind kind) {
  UErrorCode status = U_ZERO_ERROR;
  switch (kind) {
    case Normalizer::Kind::kNfc:
      return unorm2_getNFCInstance(&status);
    case Normalizer::Kind::kNfd:
      return unorm2_getNFDInstance(&status);
    case Normalizer::Kind::kNfkc:
      return unorm2_getNFKCInstance(&status);
    default:
      return unorm2_getNFKDInstance(&status);
  }
}

std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_length_at(text, i);
    const char32_t c = decode_char(text, i, n);
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return out;
}

void append_utf16(const std::u16string& text, std::uint32_t origin, Normalized& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    append_char(c, origin, out);
  }
}

std::u16string normalized_utf16(const UNormalizer2* form, const std::u16string& text) {
  std::u16string out(text.size() * 4 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = unorm2_normalize(form, reinterpret_cast<const UChar*>(text.data()),
                                    static_cast<int32_t>(text.size()),
                                    reinterpret_cast<UChar*>(out.data()),
                                    static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = unorm2_normalize(form, reinterpret_cast<const UChar*>(text.data()),
                              static_cast<int32_t>(text.size()),
                              reinterpret_cast<UChar*>(out.data()),
                              static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Segment by segment (a character with a normalization boundary before it starts one), so
// that every output character takes the offset of the segment it comes from.
void unicode_form(Normalizer::Kind kind, Normalized& text) {
  const UNormalizer2* form = form_of(kind);
  const std::u16string whole = utf16_of(text.text);
  UErrorCode status = U_ZERO_ERROR;
  if (unorm2_isNormalized(form, reinterpret_cast<const UChar*>(whole.data()),
                          static_cast<int32_t>(whole.size()), &status) &&
      U_SUCCESS(status)) {
    return;
  }
  Normalized out;
  out.base = text.base;
  const std::string_view source = text.text;
  std::size_t begin = 0;
  auto flush = [&](std::size_t end) {
    if (end > begin) {
      append_utf16(normalized_utf16(form, utf16_of(source.substr(begin, end - begin))),
                   text.origin[begin], out);
    }
    begin = end;
  };
  for (std::size_t i = 0; i < source.size();) {
    const std::size_t n = char_length_at(source, i);
    if (i > 0 && unorm2_hasBoundaryBefore(form, static_cast<UChar32>(decode_char(source, i, n)))) {
      flush(i);
    }
    i += n;
  }
  flush(source.size());
  text = std::move(out);
}

// Character by character with the full (unconditional) lower-case mapping.
void lowercase(Normalized& text) {
  Normalized out = empty_like(text);
  const std::string_view source = text.text;
  for (std::size_t i = 0; i < source.size();) {
    const std::size_t n = char_length_at(source, i);
    const auto lead = static_cast<unsigned char>(source[i]);
    if (lead < 0x80) {
      append_char(static_cast<char32_t>(ascii_lower(static_cast<char>(lead))), text.origin[i], out);
    } else {
      const std::u16string one = utf16_of(source.substr(i, n));
      char16_t lower[16];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t length = u_strToLower(reinterpret_cast<UChar*>(lower), 16,
                                          reinterpret_cast<const UChar*>(one.data()),
                                          static_cast<int32_t>(one.size()), "", &status);
      if (U_FAILURE(status)) {
        append(source.substr(i, n), text.origin[i], out);
      } else {
        append_utf16(std::u16string(lower, static_cast<std::size_t>(length)), text.origin[i], out);
      }
    }
    i += n;
  }
  text = std::move(out);
}

void strip(const Normalizer& n, Normalized& text) {
  const std::size_t lead = n.strip_left ? leading_whitespace(text.text) : 0;
  const std::size_t trail = n.strip_right ? trailing_whitespace(text.text) : 0;
  if (lead == 0 && trail == 0) return;
  Normalized out;
  out.base = text.base;
  if (lead + trail < text.text.size()) {
    const std::size_t end = text.text.size() - trail;
    out.text = text.text.substr(lead, end - lead);
    out.origin.assign(text.origin.begin() + static_cast<std::ptrdiff_t>(lead),
                      text.origin.begin() + static_cast<std::ptrdiff_t>(end));
  }
  text = std::move(out);
}

void prepend(const Normalizer& n, Normalized& text) {
  if (text.text.empty()) return;
  text.text.insert(0, n.content);
  text.origin.insert(text.origin.begin(), n.content.size(), text.origin.front());
}

bool nmt_drops(char32_t c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F ||
         c == 0x8F || c == 0x9F;
}

bool nmt_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 ||
         (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 ||
         c == 0xFEFF || c == 0xFFFD;
}

// Control characters go and other white space becomes a space; what stays keeps its offset.
void nmt(Normalized& text) {
  Normalized out = empty_like(text);
  const std::string_view source = text.text;
  bool changed = false;
  for (std::size_t i = 0; i < source.size();) {
    const std::size_t n = char_length_at(source, i);
    const char32_t c = decode_char(source, i, n);
    if (nmt_drops(c)) {
      changed = true;
    } else if (nmt_space(c)) {
      changed = true;
      append_char(U' ', text.origin[i], out);
    } else {
      append(source.substr(i, n), text.origin[i], out);
    }
    i += n;
  }
  if (changed) text = std::move(out);
}

}  // namespace

Normalized Normalized::of(std::string_view text, std::uint32_t base) {
  Normalized n;
  n.text = text;
  n.base = base;
  n.origin.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) n.origin[i] = base + static_cast<std::uint32_t>(i);
  return n;
}

Normalized Normalized::slice(std::size_t begin, std::size_t end) const {
  Normalized n;
  n.text = text.substr(begin, end - begin);
  n.origin.assign(origin.begin() + static_cast<std::ptrdiff_t>(begin),
                  origin.begin() + static_cast<std::ptrdiff_t>(end));
  n.base = origin[begin];
  return n;
}

void apply_changes(Normalized& text, const std::vector<Change>& changes, std::size_t dropped) {
  const std::string_view source = text.text;
  auto skip = [&](std::size_t pos) { return pos < source.size() ? pos + char_length_at(source, pos) : pos; };
  std::size_t pos = 0;
  for (std::size_t i = 0; i < dropped; ++i) pos = skip(pos);
  Normalized out = empty_like(text);
  for (const Change& change : changes) {
    std::uint32_t origin = 0;
    if (change.change > 0) {
      origin = origin_before(text, pos);
    } else {
      origin = pos < source.size() ? text.origin[pos] : origin_before(text, source.size());
      pos = skip(pos);
      for (int k = change.change; k < 0; ++k) pos = skip(pos);
    }
    append_char(change.c, origin, out);
  }
  text = std::move(out);
}

Result<void> unicode_forms_ready() {
  UErrorCode status = U_ZERO_ERROR;
  unorm2_getNFKDInstance(&status);
  unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) {
    return fail(std::string("ICU has no Unicode normalization data: ") + u_errorName(status));
  }
  return {};
}

void normalize(const std::vector<Normalizer>& normalizers, Normalized& text) {
  for (const Normalizer& n : normalizers) {
    switch (n.kind) {
      case Normalizer::Kind::kPrecompiled:
        n.charsmap->normalize(text);
        break;
      case Normalizer::Kind::kReplace:
        replace(n, text);
        break;
      case Normalizer::Kind::kNfc:
      case Normalizer::Kind::kNfd:
      case Normalizer::Kind::kNfkc:
      case Normalizer::Kind::kNfkd:
        unicode_form(n.kind, text);
        break;
      case Normalizer::Kind::kLowercase:
        lowercase(text);
        break;
      case Normalizer::Kind::kStrip:
        strip(n, text);
        break;
      case Normalizer::Kind::kPrepend:
        prepend(n, text);
        break;
      case Normalizer::Kind::kNmt:
        nmt(text);
        break;
    }
  }
}

}  // namespace tavren::tokenizer_detail
