// The parts of the tokenizer behind tokenizer.hpp: Unicode segmentation and regular
// expressions, the byte trie shared by the Unigram model and the added-token matcher, the
// text with its offsets that normalizers and pre-tokenizers work on, the Precompiled charsmap,
// the other normalizers and the pre-tokenizers, the Unigram model, and the definition they
// make up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The character of `length` bytes at `pos` of valid UTF-8 `text`.
char32_t decode_char(std::string_view text, std::size_t pos, std::size_t length);

// As the reference library tests characters: ASCII punctuation or a P* general category;
// a number (Nd, Nl, No).
bool is_punctuation(char32_t c);
bool is_numeric(char32_t c);

// An Oniguruma expression in the syntax tokenizer.json assumes (Oniguruma's default, Ruby's)
// over UTF-8.
class Regex {
 public:
  static Result<std::unique_ptr<Regex>> compile(std::string_view pattern);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // Length of the match that starts exactly at `pos`, or 0 for none.
  std::size_t match_at(std::string_view text, std::size_t pos) const;

  // Appends the matches of `text` as [start, end) byte ranges, leftmost first and without
  // overlap; an empty match right where the last one ended is skipped by one character.
  void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  explicit Regex(void* compiled) : compiled_(compiled) {}
  void* compiled_;  // OnigRegex
};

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

// --- Text with offsets (tokenizer_normalize.cpp) --------------------------------------

// A piece of text as normalizers and pre-tokenizers leave it, with the offset in the input
// text that each byte comes from. Only the start of each byte's original range is kept: it
// is all that decides tokens (a Metaspace prepending to the first piece only asks whether a
// piece starts at the input's beginning).
struct Normalized {
  std::string text;
  std::vector<std::uint32_t> origin;  // one per byte of `text`
  std::uint32_t base = 0;             // where this piece starts in the input

  static Normalized of(std::string_view text, std::uint32_t base);
  // Bytes [begin, end) of this piece, begin < end <= text.size().
  Normalized slice(std::size_t begin, std::size_t end) const;
};

// One character of an edit and how it relates to the text before it, as the reference
// library describes edits: 0 takes the place of the next old character, a negative n also
// drops the -n old characters after it, 1 is inserted and shares the offset before it.
struct Change {
  char32_t c;
  int change;
};

// Rewrites `text` by `changes` after dropping its first `dropped` characters; old characters
// that no change reaches are dropped too.
void apply_changes(Normalized& text, const std::vector<Change>& changes, std::size_t dropped);

// --- Precompiled charsmap (tokenizer_charsmap.cpp) -------------------------------------

// SentencePiece's compiled normalization rules: a double-array trie over UTF-8 input
// sequences whose values point into a pool of NUL-terminated replacement strings.
class Charsmap {
 public:
  // From the Base64 text of a `precompiled_charsmap` field.
  static Result<Charsmap> from_base64(std::string_view text);

  // Normalizes `text` as the tokenizers library applies the rules: per grapheme cluster, a
  // cluster shorter than 6 bytes that starts with a rule's input is replaced whole by that
  // (shortest) rule's output; any other cluster is replaced character by character the same
  // way, characters without a rule kept.
  void normalize(Normalized& text) const;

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

  // Pieces non-empty and valid UTF-8; `unk_id` a piece index. With `byte_fallback`, an
  // unknown stretch becomes the pieces "<0x00>".."<0xFF>" of its bytes when all are pieces.
  static Result<Unigram> create(std::vector<Piece> pieces, std::int64_t unk_id,
                                bool byte_fallback);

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
  bool byte_fallback_ = false;
  std::array<std::int64_t, 256> byte_ids_{};  // -1 where "<0xXX>" is no piece
};

// --- Added tokens (tokenizer.cpp) ------------------------------------------------------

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

// --- Normalizers (tokenizer_normalize.cpp) ---------------------------------------------

struct Normalizer {
  enum class Kind { kPrecompiled, kReplace, kNfc, kNfd, kNfkc, kNfkd, kLowercase, kStrip,
                    kPrepend, kNmt };
  Kind kind = Kind::kNmt;
  std::shared_ptr<const Charsmap> charsmap;  // kPrecompiled
  std::string literal;                       // kReplace with a String pattern
  std::shared_ptr<const Regex> regex;        // kReplace with a Regex pattern
  std::string content;                       // kReplace's content, kPrepend's text
  bool strip_left = false;                   // kStrip
  bool strip_right = false;
};

// Succeeds once the Unicode normalization forms are available; the failure text otherwise.
Result<void> unicode_forms_ready();

// Applies `normalizers` in turn, as a Sequence does.
void normalize(const std::vector<Normalizer>& normalizers, Normalized& text);

// --- Pre-tokenizers (tokenizer_pretokenize.cpp) ----------------------------------------

enum class PrependScheme { kAlways, kFirst, kNever };
enum class SplitBehavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext,
                           kContiguous };

struct PreTokenizer {
  enum class Kind { kMetaspace, kWhitespaceSplit, kWhitespace, kSplit, kPunctuation, kDigits };
  Kind kind = Kind::kWhitespaceSplit;
  std::string replacement;                    // kMetaspace, as UTF-8
  PrependScheme prepend = PrependScheme::kAlways;
  bool split = true;                          // kMetaspace
  std::string literal;                        // kSplit with a String pattern
  std::shared_ptr<const Regex> regex;         // kSplit with a Regex pattern
  bool invert = false;                        // kSplit
  SplitBehavior behavior = SplitBehavior::kRemoved;  // kSplit, kPunctuation
  bool individual_digits = false;             // kDigits
};

// Applies `pre_tokenizers` in turn to every piece, as a Sequence does; empty pieces go.
void pre_tokenize(const std::vector<PreTokenizer>& pre_tokenizers, std::vector<Normalized>& pieces);

// --- The definition read from tokenizer.json (tokenizer.cpp) ---------------------------

struct Definition {
  std::vector<AddedToken> added;
  AddedTokenSet raw_tokens;
  AddedTokenSet normalized_tokens;
  std::vector<Normalizer> normalizers;  // empty: text is not normalized
  std::vector<PreTokenizer> pre_tokenizers;
  Unigram model;
  std::vector<std::int64_t> prefix_ids;  // the post-processor's special tokens before the text
  std::vector<std::int64_t> suffix_ids;  // and after it
};

}  // namespace tavren::tokenizer_detail
