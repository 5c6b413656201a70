// A tokenizer read from a tokenizer.json file of the XLM-R family, giving the ids that the
// reference tokenizers library gives for the same file.
//
// The pipeline, in the file's terms: added tokens are split out of the raw text first
// (those marked "normalized" are looked for again in the normalized remainder); the rest is
// normalized by a SentencePiece `Precompiled` charsmap, cut by the `Metaspace` pre-tokenizer
// (spaces become "▁", one is prepended, pieces break before each "▁"), and every piece is
// split by a `Unigram` model; a `TemplateProcessing` post-processor wraps the result in its
// special tokens, e.g. <s> ... </s>.
//
// Only these components are implemented. A file using any other normalizer, pre-tokenizer,
// model or post-processor, or an option of them that changes ids and is not implemented, is
// refused when it is read, so nothing is ever tokenized differently in silence. The file's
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
  // "normalizer: unsupported type \"NFKC\"".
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
