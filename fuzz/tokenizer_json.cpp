// Reading arbitrary tokenizer.json text (JSON shape, charsmap, vocabulary, templates);
// a tokenizer that is accepted then encodes a few fixed texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tokenizer =
      tavren::Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tokenizer) return 0;
  for (std::string_view text : {"", " ", "Hello world", "ａｂｃ  中文，测试。", "<s>x</s><mask>"}) {
    (void)tokenizer->encode(text);
    (void)tokenizer->encode(text, 3);
  }
  (void)tokenizer->token_id("<unk>");
  return 0;
}
