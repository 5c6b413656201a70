// Encoding arbitrary text with the fixture tokenizer (its full charsmap and vocabulary).
// Input: one byte choosing the token limit (0: none), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fs.hpp"
#include "lib/text.hpp"
#include "service/tokenizer.hpp"

namespace {

const tavren::Tokenizer& tokenizer() {
  static const tavren::Tokenizer t = [] {
    auto json =
        tavren::read_utf8_file(TAVREN_SOURCE_DIR "/tests/fixtures/model/xlmr-tiny/tokenizer.json");
    if (!json) std::abort();
    auto read = tavren::Tokenizer::from_json(*json);
    if (!read) std::abort();
    return std::move(*read);
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::size_t> limit;
  if (data[0] != 0) limit = data[0];
  auto ids = tokenizer().encode(text, limit);
  // Valid UTF-8 always encodes (the special tokens fit in any limit of 2 or more).
  if (!ids && tavren::is_valid_utf8(text) && (!limit || *limit >= 2)) std::abort();
  if (ids && limit && ids->size() > *limit) std::abort();
  for (std::int64_t id : ids ? *ids : std::vector<std::int64_t>{}) {
    if (id < 0 || static_cast<std::size_t>(id) > tokenizer().vocab_size()) std::abort();
  }
  return 0;
}
