// The plain-text decoders over arbitrary bytes. What a strict decoder accepts must be
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/text.hpp"
#include "service/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tavren::contains_private_key(bytes);
  for (bool big_endian : {false, true}) {
    if (auto text = tavren::decode_utf16(bytes, big_endian)) {
      if (!tavren::is_valid_utf8(*text)) std::abort();
    }
  }
  if (auto text = tavren::decode_gb18030(bytes)) {
    if (!tavren::is_valid_utf8(*text)) std::abort();
  }
  if (auto text = tavren::decode_text_bytes(bytes)) {
    if (!tavren::is_valid_utf8(*text)) std::abort();
  }
  return 0;
}
