#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/result.hpp"

namespace tavren {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Two lower-case hexadecimal digits per byte, in order, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

Sha256Digest sha256(std::string_view bytes);

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes that come in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  ~Sha256Stream();

  void update(std::string_view bytes);
  // sha256_hex of everything given so far; the stream starts over afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The stored form of a device's bearer token: sha256_hex of its UTF-8 bytes.
std::string hash_device_token(std::string_view token);

// SHA-256 of everything read from `fd`'s current position to its end, read through
// one buffer of `buffer_size` bytes. A read error (EINTR included) ends it.
Result<std::string, std::error_code> sha256_file_hex(int fd, std::size_t buffer_size);

}  // namespace tavren
