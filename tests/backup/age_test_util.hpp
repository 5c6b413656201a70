// Whole-buffer drivers for the streaming age encryptor and decryptor, shared by the
// age test files.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "backup/age.hpp"

namespace tavren::age::test {

inline constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// What a decryption released and how it ended; `failure` is empty on success.
struct Outcome {
  std::optional<DecryptErrorKind> failure;
  std::string message;
  std::string plaintext;
};

// The class names the test vectors use.
inline std::string class_name(const std::optional<DecryptErrorKind>& failure) {
  if (!failure) return "success";
  switch (*failure) {
    case DecryptErrorKind::Header: return "header failure";
    case DecryptErrorKind::NoMatch: return "no match";
    case DecryptErrorKind::HeaderMac: return "HMAC failure";
    case DecryptErrorKind::Payload: return "payload failure";
  }
  return "?";
}

// Feeds `file` in pieces of `piece` bytes, then ends it.
inline Outcome decrypt(const X25519Identity& identity, std::string_view file,
                       std::size_t piece = kWhole) {
  Decryptor decryptor(identity);
  Outcome outcome;
  auto record = [&](const Result<void, DecryptError>& step) {
    if (step) return false;
    outcome.failure = step.error().kind;
    outcome.message = step.error().message;
    return true;
  };
  for (std::size_t at = 0; at < file.size(); at += std::min(piece, file.size() - at)) {
    if (record(decryptor.write(file.substr(at, piece), outcome.plaintext))) return outcome;
  }
  record(decryptor.finish(outcome.plaintext));
  return outcome;
}

// Encrypts `plaintext` written in pieces of `piece` bytes; empty on failure.
inline std::string encrypt(std::span<const X25519Recipient> recipients, std::string_view plaintext,
                           std::size_t piece = kWhole) {
  std::string file;
  auto encryptor = Encryptor::create(recipients, [&file](std::string_view bytes) -> Result<void> {
    file.append(bytes);
    return {};
  });
  if (!encryptor) {
    ADD_FAILURE() << encryptor.error().message;
    return {};
  }
  for (std::size_t at = 0; at < plaintext.size(); at += std::min(piece, plaintext.size() - at)) {
    auto written = encryptor->write(plaintext.substr(at, piece));
    if (!written) {
      ADD_FAILURE() << written.error().message;
      return {};
    }
  }
  auto finished = encryptor->finish();
  if (!finished) {
    ADD_FAILURE() << finished.error().message;
    return {};
  }
  return file;
}

inline std::string encrypt(const X25519Recipient& recipient, std::string_view plaintext,
                           std::size_t piece = kWhole) {
  return encrypt(std::span<const X25519Recipient>(&recipient, 1), plaintext, piece);
}

inline X25519Identity new_identity() { return X25519Identity::generate().value(); }

// Reproducible pseudo-random bytes.
inline std::string sample_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Offset of the first byte after the header's MAC line, or npos.
inline std::size_t header_size(std::string_view file) {
  const std::size_t mac = file.find("\n--- ");
  if (mac == std::string_view::npos) return mac;
  const std::size_t end = file.find('\n', mac + 1);
  return end == std::string_view::npos ? end : end + 1;
}

}  // namespace tavren::age::test
