// The parts of the tokenizer behind tokenizer.hpp: Unicode segmentation, the byte trie
// shared by the Unigram model and the added-token matcher, the Precompiled charsmap and the
// Unigram model, and the definition they make up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.hpp"

namespace tavren::tokenizer_detail {

// --- Unicode (tokenizer_unicode.cpp) ---------------------------------------------------

// Succeeds once the regular expressions below have compiled; their failure text otherwise.
Result<void> unicode_ready();

// Byte length of the UTF-8 sequence that `lead` starts (1 for bytes that start none).
std::size_t utf8_sequence_length(unsigned char lead);

// Byte length of the extended grapheme cluster (UAX #29) that starts at `pos`, a cluster
// boundary of the valid UTF-8 `text`, `pos` < text.size().
std::size_t grapheme_length(std::string_view text, std::size_t pos);

// Whether the first (last) character of valid UTF-8 `text` is a word character in the
// Unicode sense of regular expressions: Alphabetic, a mark, a decimal digit, connector
// punctuation or a joiner. False for empty text.
bool starts_with_word_char(std::string_view text);
bool ends_with_word_char(std::string_view text);

// Bytes of White_Space at the start (end) of valid UTF-8 `text`.
std::size_t leading_whitespace(std::string_view text);
std::size_t trailing_whitespace(std::string_view text);

// --- Byte trie (tokenizer_trie.cpp) ----------------------------------------------------

// Keys of bytes mapped to non-negative values, for walking a text byte by byte.
class ByteTrie {
 public:
  ByteTrie();

  // `entries` (key, value), keys non-empty; of equal keys the last one's value is kept.
  static ByteTrie build(const std::vector<std::pair<std::string_view, std::int32_t>>& entries);

  // Calls visit(length, value) for every key that is a prefix of `text`, shortest first.
  template <class Visit>
  void prefixes(std::string_view text, Visit&& visit) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = child(node, static_cast<std::uint8_t>(text[i]));
      if (node == kNone) return;
      if (nodes_[node].value >= 0) visit(i + 1, nodes_[node].value);
    }
  }

  // The value of `key` itself.
  std::optional<std::int32_t> find(std::string_view key) const;

  // The longest key that is a prefix of `text`, as (length, value).
  std::optional<std::pair<std::size_t, std::int32_t>> longest_prefix(std::string_view text) const;

  // Whether some key starts with this byte.
  bool starts_key(std::uint8_t byte) const { return root_[byte] != kNone; }

 private:
  static constexpr std::uint32_t kNone = 0;  // the root is never anyone's child

  struct Node {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::int32_t value = -1;
  };

  std::uint32_t child(std::uint32_t node, std::uint8_t byte) const;

  std::vector<Node> nodes_;
  // The edges of a node are contiguous and sorted by label.
  std::vector<std::uint8_t> labels_;
  std::vector<std::uint32_t> targets_;
  std::array<std::uint32_t, 256> root_{};
};

// --- Precompiled charsmap (tokenizer_charsmap.cpp) -------------------------------------

// SentencePiece's compiled normalization rules: a double-array trie over UTF-8 input
// sequences whose values point into a pool of NUL-terminated replacement strings.
class Charsmap {
 public:
  // From the Base64 text of a `precompiled_charsmap` field.
  static Result<Charsmap> from_base64(std::string_view text);

  // Appends the normalized form of valid UTF-8 `text` to `out`, as the tokenizers library
  // applies the rules: per grapheme cluster, a cluster shorter than 6 bytes that starts with
  // a rule's input is replaced whole by that (shortest) rule's output; any other cluster is
  // replaced character by character the same way, characters without a rule kept.
  void normalize(std::string_view text, std::string& out) const;

 private:
  // The replacement of the shortest rule input that is a prefix of `chunk` (up to a NUL).
  std::optional<std::string_view> first_rule(std::string_view chunk) const;

  std::vector<std::uint32_t> units_;
  std::string pool_;
};

// --- Unigram model (tokenizer_unigram.cpp) ---------------------------------------------

class Unigram {
 public:
  struct Piece {
    std::string text;
    double score = 0;
  };

  // Pieces non-empty and valid UTF-8; `unk_id` a piece index.
  static Result<Unigram> create(std::vector<Piece> pieces, std::int64_t unk_id);

  // The best split found so far of the text up to each byte offset.
  struct Best {
    double score = 0;
    std::int64_t id = 0;
    std::size_t start = 0;
    bool reached = false;
  };
  // Working space of encode, kept by the caller across words so that a word costs no
  // allocation once it has grown to the longest.
  using Scratch = std::vector<Best>;

  // Appends the ids of the highest-scoring split of `text` (valid UTF-8) to `out`.
  // Characters no piece covers score as unknown; runs of them become one unknown token.
  void encode(std::string_view text, std::vector<std::int64_t>& out, Scratch& scratch) const;

  // The id under which `text` is a piece; of duplicate pieces the last.
  std::optional<std::int64_t> id_of(std::string_view text) const;

  std::size_t size() const { return pieces_.size(); }

 private:
  std::vector<Piece> pieces_;
  ByteTrie trie_;
  std::int64_t unk_id_ = 0;
  double unk_score_ = 0;
};

// --- The definition read from tokenizer.json (tokenizer.cpp) ---------------------------

struct AddedToken {
  std::string content;
  std::int64_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// Added tokens looked for in one kind of text: a trie over their contents (raw, or as
// normalized) whose values index `Definition::added`.
struct AddedTokenSet {
  ByteTrie trie;
  bool empty = true;
};

enum class PrependScheme { kAlways, kFirst, kNever };

struct Definition {
  std::vector<AddedToken> added;
  AddedTokenSet raw_tokens;
  AddedTokenSet normalized_tokens;
  std::optional<Charsmap> charsmap;  // none: text is not normalized
  std::string replacement;           // Metaspace's, as UTF-8
  PrependScheme prepend = PrependScheme::kAlways;
  bool split = true;
  Unigram model;
  std::vector<std::int64_t> prefix_ids;  // the template's special tokens before the text
  std::vector<std::int64_t> suffix_ids;  // and after it

  void normalize(std::string_view text, std::string& out) const;
};

}  // namespace tavren::tokenizer_detail
