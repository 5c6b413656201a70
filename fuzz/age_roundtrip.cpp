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

#include "backup/age.hpp"

namespace {

constexpr std::string_view kIdentity =
    "AGE-SECRET-KEY-1A5J5N8TCKATMSV8V6CHJ8FQARGHDHAQ9X3WXGXVG23RTQ8WNG0KSZA9XDV";

const tavren::age::X25519Identity& identity() {
  static const tavren::age::X25519Identity id = [] {
    auto parsed = tavren::age::parse_identity(kIdentity);
    if (!parsed) std::abort();
    return *parsed;
  }();
  return id;
}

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
  const tavren::age::X25519Recipient recipient = identity().recipient();
  auto encryptor = tavren::age::Encryptor::create(
      std::span(&recipient, 1), [&](std::string_view bytes) -> tavren::Result<void> {
        sealed.append(bytes);
        return {};
      });
  if (!encryptor) std::abort();
  for (std::string_view rest = plaintext; !rest.empty();) {
    const std::size_t n = std::min(write_piece, rest.size());
    if (!encryptor->write(rest.substr(0, n))) std::abort();
    rest.remove_prefix(n);
  }
  if (!encryptor->finish()) std::abort();

  tavren::age::Decryptor decryptor(identity());
  std::string opened;
  for (std::string_view rest = sealed; !rest.empty();) {
    const std::size_t n = std::min(read_piece, rest.size());
    if (!decryptor.write(rest.substr(0, n), opened)) std::abort();
    rest.remove_prefix(n);
  }
  // The last chunk is held back until the end is declared.
  if (!plaintext.empty() && opened.size() >= plaintext.size()) std::abort();
  if (!decryptor.finish(opened) || opened != plaintext) std::abort();
  return 0;
}
