// The age stream decryptor over arbitrary bytes, fed in pieces whose sizes come from
// the input, with a fixed identity so seeds encrypted to it reach the payload; the
// key parsers get the same bytes.
//
// Input: one byte choosing the piece size, then the age file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backup/age.hpp"

namespace {

// The fuzzing identity; its recipient, for making seeds, is
// age1de7fw9q8tlh8efh6kh427metr4jlq8zpduzkuyhdk4y7c4a23gzsvq09xs.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // 0 feeds everything at once.
  const std::size_t piece = data[0] == 0 ? bytes.size() + 1 : data[0];

  if (auto recipient = tavren::age::parse_recipient(bytes)) {
    if (tavren::age::format_recipient(*recipient) != bytes) std::abort();
  }
  if (auto id = tavren::age::parse_identity(bytes)) {
    if (tavren::age::format_identity(*id) != bytes) std::abort();
  }

  tavren::age::Decryptor decryptor(identity());
  std::string plaintext;
  bool failed = false;
  for (std::string_view rest = bytes; !rest.empty() && !failed;) {
    const std::size_t n = std::min(piece, rest.size());
    failed = !decryptor.write(rest.substr(0, n), plaintext);
    rest.remove_prefix(n);
  }
  if (!failed) (void)decryptor.finish(plaintext);
  return 0;
}
