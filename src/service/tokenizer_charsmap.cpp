// SentencePiece's precompiled charsmap, as tokenizer.json carries it in Base64:
//
//   u32 little-endian  n, the trie's size in bytes (a multiple of 4)
//   n bytes            the trie: Darts-clone double-array units, u32 little-endian each
//   the rest           the pool of replacement strings, each ended by a NUL
//
// A unit packs: bits 0-7 the label of the edge into it (bit 31 too, so a leaf unit never
// matches a byte), bit 8 "has a leaf" (the unit at this node's offset holds a value), bit 9
// an offset scale, bits 10-31 the offset to XOR into the node position; a leaf unit's value
// is its low 31 bits, here the pool position of the replacement.
#include <array>
#include <cstring>

#include "lib/text.hpp"
#include "service/tokenizer_internal.hpp"

namespace tavren::tokenizer_detail {
namespace {

std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    const bool last = i + 4 == text.size();
    const std::size_t digits = last ? 4 - padding : 4;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint32_t value = 0;
      if (j < digits) {
        std::int8_t v = kValues[static_cast<unsigned char>(text[i + j])];
        if (v < 0) return std::nullopt;
        value = static_cast<std::uint32_t>(v);
      }
      group = group << 6 | value;
    }
    out.push_back(static_cast<char>(group >> 16));
    if (digits > 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (digits > 3) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::uint32_t read_u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

bool has_leaf(std::uint32_t unit) { return (unit >> 8 & 1) != 0; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

}  // namespace

Result<Charsmap> Charsmap::from_base64(std::string_view text) {
  auto blob = decode_base64(text);
  if (!blob) return fail("precompiled_charsmap is not Base64");
  if (blob->size() < 4) return fail("precompiled_charsmap is too short");
  const std::uint32_t trie_bytes = read_u32(blob->data());
  if (trie_bytes == 0 || trie_bytes % 4 != 0 || trie_bytes > blob->size() - 4) {
    return fail("precompiled_charsmap declares a trie of " + std::to_string(trie_bytes) +
                " bytes in " + std::to_string(blob->size()));
  }
  Charsmap map;
  map.units_.resize(trie_bytes / 4);
  for (std::size_t i = 0; i < map.units_.size(); ++i) {
    map.units_[i] = read_u32(blob->data() + 4 + 4 * i);
  }
  map.pool_ = blob->substr(4 + trie_bytes);
  // Replacements go into the text whole, so the text stays UTF-8 only if they are.
  for (std::size_t start = 0; start < map.pool_.size();) {
    std::size_t end = map.pool_.find('\0', start);
    if (end == std::string::npos) end = map.pool_.size();
    if (!is_valid_utf8(std::string_view(map.pool_).substr(start, end - start))) {
      return fail("precompiled_charsmap holds a replacement that is not UTF-8");
    }
    start = end + 1;
  }
  return map;
}

std::optional<std::string_view> Charsmap::first_rule(std::string_view chunk) const {
  // A trie walk over untrusted units: every position is checked before it is read.
  std::size_t node = offset_of(units_[0]);
  for (char c : chunk) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) break;
    node ^= byte;
    if (node >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[node];
    if (label_of(unit) != byte) return std::nullopt;
    node ^= offset_of(unit);
    if (node >= units_.size()) return std::nullopt;
    if (has_leaf(unit)) {
      const std::size_t start = value_of(units_[node]);
      if (start >= pool_.size()) return std::nullopt;
      const std::size_t end = pool_.find('\0', start);
      return std::string_view(pool_).substr(start, end == std::string::npos ? end : end - start);
    }
  }
  return std::nullopt;
}

namespace {

// As the reference library records a replacement: the new characters take the old ones'
// places; extra new ones count as inserted, and fewer ones leave the last change (which may
// be an earlier character's) dropping the rest.
void replace(std::string_view old_part, std::string_view new_part, std::vector<Change>& changes) {
  const auto old_count = static_cast<std::ptrdiff_t>(utf8_length(old_part));
  std::ptrdiff_t new_count = 0;
  for (std::size_t i = 0; i < new_part.size();) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(new_part[i]));
    changes.push_back({decode_char(new_part, i, n), 0});
    ++new_count;
    i += n;
  }
  const std::ptrdiff_t diff = new_count - old_count;
  if (diff > 0) {
    for (std::ptrdiff_t k = 0; k < diff; ++k) changes[changes.size() - 1 - static_cast<std::size_t>(k)].change = 1;
  } else if (diff < 0 && !changes.empty()) {
    changes.back().change += static_cast<int>(diff);
  }
}

}  // namespace

void Charsmap::normalize(Normalized& normalized) const {
  const std::string_view text = normalized.text;
  std::vector<Change> changes;
  changes.reserve(text.size());
  bool modified = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = grapheme_length(text, pos);
    const std::string_view cluster = text.substr(pos, length);
    pos += length;
    if (length < 6) {
      if (auto replacement = first_rule(cluster)) {
        modified = true;
        replace(cluster, *replacement, changes);
        continue;
      }
    }
    for (std::size_t i = 0; i < cluster.size();) {
      const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(cluster[i]));
      const std::string_view character = cluster.substr(i, n);
      if (auto replacement = first_rule(character)) {
        modified = true;
        replace(character, *replacement, changes);
      } else {
        changes.push_back({decode_char(cluster, i, n), 0});
      }
      i += n;
    }
  }
  if (modified) apply_changes(normalized, changes, 0);
}

}  // namespace tavren::tokenizer_detail
