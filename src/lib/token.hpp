#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

// `n` bytes from a cryptographically secure generator, as unpadded URL-safe Base64
// (18 bytes give 24 characters, 32 give 43).
std::string random_token(std::size_t n);

// Fills `out` from the same generator.
void random_bytes(std::span<std::uint8_t> out);

// URL-safe Base64 alphabet ("-", "_"), no "=" padding.
std::string base64url_encode(std::string_view bytes);
// Accepts only the canonical unpadded URL-safe form; nullopt otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tavren
