// Encrypting then decrypting plaintexts of every length around the 64 KiB chunk size,
// written and read in pieces of sizes the input picks; the plaintext must come back
// whole, and only after finish() has seen the last chunk.
// Input: plaintext length (3 bytes, little-endian, at most 3 chunks and a bit), the
// write piece size, the read piece size (2 bytes each), then a pattern the plaintext
// repeats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "age_identity.hpp"
#include "backup/age.hpp"
#include "pieces.hpp"

namespace {

std::size_t piece_size(const std::uint8_t* p) {
  const std::size_t n = p[0] | p[1] << 8;
  return n == 0 ? 65536 : n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const std::size_t length = (data[0] | data[1] << 8 | data[2] << 16) % (3 * 65536 + 17);
  const std::size_t write_piece = piece_size(data + 3);
  const std::size_t read_piece = piece_size(data + 5);
  std::string_view pattern(reinterpret_cast<const char*>(data) + 7, size - 7);
  if (pattern.empty()) pattern = "x";
  std::string plaintext;
  plaintext.reserve(length);
  while (plaintext.size() < length) {
    plaintext.append(pattern.substr(0, length - plaintext.size()));
  }

  std::string sealed;
  const tavren::age::X25519Recipient recipient = tavren::fuzz::age_identity().recipient();
  auto encryptor = tavren::age::Encryptor::create(
      std::span(&recipient, 1), [&](std::string_view bytes) -> tavren::Result<void> {
        sealed.append(bytes);
        return {};
      });
  if (!encryptor) std::abort();
  if (!tavren::fuzz::feed_in_pieces(plaintext, write_piece, [&](std::string_view piece) {
        return static_cast<bool>(encryptor->write(piece));
      })) {
    std::abort();
  }
  if (!encryptor->finish()) std::abort();

  tavren::age::Decryptor decryptor(tavren::fuzz::age_identity());
  std::string opened;
  if (!tavren::fuzz::feed_in_pieces(sealed, read_piece, [&](std::string_view piece) {
        return static_cast<bool>(decryptor.write(piece, opened));
      })) {
    std::abort();
  }
  // The last chunk is held back until the end is declared.
  if (!plaintext.empty() && opened.size() >= plaintext.size()) std::abort();
  if (!decryptor.finish(opened) || opened != plaintext) std::abort();
  return 0;
}
