// The age v1 file encryption format, X25519 recipients only.
//
// An age file is a text header followed by a binary payload:
//
//   age-encryption.org/v1
//   -> X25519 <ephemeral share, base64>
//   <wrapped file key, base64, 64 columns per line, always ending with a short line>
//   ...one stanza per recipient...
//   --- <HMAC-SHA-256 of the header up to and including "---", base64>
//   <16-byte payload nonce><payload>
//
// Base64 is the standard alphabet, unpadded and canonical. A random 16-byte file key
// is wrapped for each recipient with ChaCha20-Poly1305 under a key derived by
// HKDF-SHA-256 from the X25519 shared secret (salt: share || recipient key). The
// payload is cut into 64 KiB chunks, each sealed with ChaCha20-Poly1305 under
// HKDF(salt: nonce, key: file key, info "payload") and the nonce
// 11-byte big-endian chunk counter || 0x01 on the last chunk, else 0x00. Only the
// last chunk may be short, and it may be empty only when it is the only chunk.
//
// Keys are Bech32: recipients "age1…" in lower case, identities
// "AGE-SECRET-KEY-1…" in upper case, each carrying 32 bytes.
//
// Encryptor and Decryptor do no I/O: bytes go in, bytes come out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace tavren::age {

// Most recipients one file is encrypted to.
inline constexpr std::size_t kMaxRecipients = 4;

struct X25519Recipient {
  std::array<std::uint8_t, 32> key{};  // the recipient's X25519 public key
  bool operator==(const X25519Recipient&) const = default;
};

// An X25519 secret key with its public half. The secret is wiped when the object goes.
class X25519Identity {
 public:
  X25519Identity(const X25519Identity&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;
  ~X25519Identity();

  // A fresh key from the system's secure generator; fails only when the crypto
  // library does (its error text).
  static Result<X25519Identity> generate();

  const X25519Recipient& recipient() const { return recipient_; }

 private:
  X25519Identity() = default;
  friend Result<X25519Identity> parse_identity(std::string_view text);
  friend std::string format_identity(const X25519Identity& identity);
  friend class Decryptor;

  static Result<X25519Identity> from_secret(std::span<const std::uint8_t, 32> secret);

  std::array<std::uint8_t, 32> secret_{};
  X25519Recipient recipient_;
};

// "age1" + lower-case Bech32 of 32 bytes, taken exactly as given (no trimming, no
// upper-case form). Errors are English texts.
Result<X25519Recipient> parse_recipient(std::string_view text);
std::string format_recipient(const X25519Recipient& recipient);

// "AGE-SECRET-KEY-1" + upper-case Bech32 of 32 bytes, taken exactly as given.
Result<X25519Identity> parse_identity(std::string_view text);
std::string format_identity(const X25519Identity& identity);

// Receives the encrypted file in order. Its error is passed on unchanged and ends the
// stream.
using ByteSink = std::function<Result<void>(std::string_view bytes)>;

// Streams one age file into a sink: create(), then write() any number of times, then
// finish(). The header and the payload nonce go out first (at begin(), or at the first
// write() or finish()); a full chunk goes out as soon as the next plaintext byte
// shows it is not the last one, so at most 64 KiB of plaintext is held back. After
// any failure, and after finish(), every further call fails.
class Encryptor {
 public:
  // Draws the file key and payload nonce, wraps the key for each recipient (one
  // stanza each, duplicates included) and builds the header; writes nothing. Fails
  // for a recipient count outside 1..kMaxRecipients, a recipient key that is a
  // low-order point, or a crypto library error (its text).
  static Result<Encryptor> create(std::span<const X25519Recipient> recipients, ByteSink sink);

  Encryptor(Encryptor&&) noexcept;
  Encryptor& operator=(Encryptor&&) noexcept;
  ~Encryptor();

  // Writes the header and the payload nonce if not written yet.
  Result<void> begin();
  Result<void> write(std::string_view plaintext);
  // Seals and writes the last chunk (an empty one when nothing was written).
  Result<void> finish();

 private:
  struct State;
  explicit Encryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

enum class DecryptErrorKind {
  Header,     // the header or payload nonce is malformed, truncated or unsupported
  NoMatch,    // no X25519 stanza opens with the identity
  HeaderMac,  // a stanza opened but the header MAC is wrong
  Payload,    // a chunk fails, is missing, is misplaced, or data follows the last one
};

struct DecryptError {
  DecryptErrorKind kind;
  std::string message;  // finished English text
  bool operator==(const DecryptError&) const = default;
};

// Streams one age file out of a byte sequence: write() the file in pieces of any
// size, then finish() at its end. Plaintext is appended to the caller's buffer only
// once its chunk has been authenticated; a chunk is held back until the bytes after
// it show whether it is the last one. Stanzas of types other than X25519 are skipped.
// After a failure every further call returns the same error.
class Decryptor {
 public:
  explicit Decryptor(const X25519Identity& identity);
  Decryptor(Decryptor&&) noexcept;
  Decryptor& operator=(Decryptor&&) noexcept;
  ~Decryptor();

  Result<void, DecryptError> write(std::string_view ciphertext, std::string& plaintext);
  // Declares the end of the file: decides the last chunk, refuses truncation.
  Result<void, DecryptError> finish(std::string& plaintext);

  // True once the header has been parsed, the file key unwrapped, the MAC checked
  // and the payload nonce read.
  bool header_verified() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavren::age
