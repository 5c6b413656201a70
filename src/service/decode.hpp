// Reading plain-text files of unknown encoding: the private-key guard, UTF-16 with and
// without byte-order mark, UTF-8 and GB18030 (decoded as the WHATWG Encoding Standard's
// gb18030 decoder does, with every malformed sequence an error).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace tavren {

// Only this many leading bytes are searched for private keys.
inline constexpr std::size_t kPrivateKeyScanBytes = 8192;

// True when a PEM private-key begin line (PKCS #8, RSA, DSA, EC, OpenSSH, encrypted
// PKCS #8, PGP private key block) or the OpenSSH private-key magic lies wholly within
// the first kPrivateKeyScanBytes bytes.
bool contains_private_key(std::string_view bytes);

// Strict decoders: nullopt on any malformed sequence. No byte-order mark handling.
std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian);
std::optional<std::string> decode_gb18030(std::string_view bytes);

// The text of a plain-text file's bytes: the private-key guard, then UTF-16 by mark or
// by guess, UTF-8 as it is, otherwise GB18030. Failures are finished messages.
Result<std::string> decode_text_bytes(std::string_view bytes);

// At most `max_bytes` bytes from the start of the file; I/O errors as their text.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);

// The whole file through decode_text_bytes.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace tavren
