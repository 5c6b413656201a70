// The age stream decryptor over arbitrary bytes, fed in pieces whose sizes come from
// the input, with a fixed identity so seeds encrypted to it reach the payload; the
// key parsers get the same bytes.
//
// Input: one byte choosing the piece size (0: all at once), then the age file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "age_identity.hpp"
#include "backup/age.hpp"
#include "pieces.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto recipient = tavren::age::parse_recipient(bytes)) {
    if (tavren::age::format_recipient(*recipient) != bytes) std::abort();
  }
  if (auto id = tavren::age::parse_identity(bytes)) {
    if (tavren::age::format_identity(*id) != bytes) std::abort();
  }

  tavren::age::Decryptor decryptor(tavren::fuzz::age_identity());
  std::string plaintext;
  const bool written = tavren::fuzz::feed_in_pieces(bytes, data[0], [&](std::string_view piece) {
    return static_cast<bool>(decryptor.write(piece, plaintext));
  });
  if (written) (void)decryptor.finish(plaintext);
  return 0;
}
