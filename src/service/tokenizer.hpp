// A tokenizer read from a tokenizer.json file of the XLM-R family, giving the ids that the
// reference tokenizers library gives for the same file.
//
// The pipeline, in the file's terms: added tokens are split out of the raw text first
// (those marked "normalized" are looked for again in the normalized remainder); the rest is
// normalized (the hub's files: a SentencePiece `Precompiled` charsmap, then a `Replace` that
// shortens runs of spaces), cut into pieces by the pre-tokenizers (`Metaspace`: spaces become
// "▁", one is prepended, pieces break before each "▁"), and every piece is split by a
// `Unigram` model; the post-processor wraps the result in its special tokens, e.g.
// <s> ... </s>. Every step keeps, for each byte, the offset in the input it comes from, as
// the library does, since a pre-tokenizer may ask where a piece starts.
//
// Components read: normalizers Sequence, Precompiled, Replace (String or Regex patterns,
// the latter through Oniguruma), NFC, NFD, NFKC, NFKD, Lowercase, Strip, Prepend and Nmt;
// pre-tokenizers Sequence, Metaspace, WhitespaceSplit, Whitespace, Split, Punctuation and
// Digits; the Unigram model with or without byte fallback; post-processors
// TemplateProcessing, RobertaProcessing and BertProcessing. A file using any other
// component, or an option of them that changes ids and is not implemented, is refused when
// it is read, naming it, so nothing is ever tokenized differently in silence. The file's
// "truncation" and "padding" sections are not read: whoever encodes chooses those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace tavren {

namespace tokenizer_detail {
struct Definition;
}

class Tokenizer {
 public:
  // Reads the text of a tokenizer.json file. Failure names what is refused and where, e.g.
  // "normalizer: unsupported type \"BertNormalizer\"".
  static Result<Tokenizer> from_json(std::string_view json);

  // The ids of `text` (valid UTF-8, else an error) wrapped in the post-processor's special
  // tokens. With `max_tokens`, the text's own tokens are cut from the right so that the
  // whole, special tokens included, has at most that many; fails when the special tokens
  // alone do not fit.
  Result<std::vector<std::int64_t>> encode(std::string_view text,
                                           std::optional<std::size_t> max_tokens = {}) const;

  // The id of an added token or, failing that, of a vocabulary piece with this content.
  std::optional<std::int64_t> token_id(std::string_view content) const;

  // Number of vocabulary pieces (added tokens not counted unless they are pieces too).
  std::size_t vocab_size() const;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

 private:
  explicit Tokenizer(std::unique_ptr<const tokenizer_detail::Definition> definition);

  std::unique_ptr<const tokenizer_detail::Definition> definition_;
};

}  // namespace tavren
