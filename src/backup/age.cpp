// age v1 over OpenSSL: X25519 key agreement, HKDF-SHA-256, HMAC-SHA-256 and
// ChaCha20-Poly1305. The format itself is described in age.hpp.
#include "backup/age.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "backup/bech32.hpp"
#include "lib/crypto.hpp"
#include "lib/token.hpp"

namespace tavren::age {
namespace {

using Key = std::array<std::uint8_t, 32>;
using FileKey = std::array<std::uint8_t, 16>;
using AeadNonce = std::array<std::uint8_t, 12>;

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kX25519Type = "X25519";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kPayloadNonceSize = 16;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kSealedChunkSize = kChunkSize + kTagSize;
constexpr std::size_t kColumns = 64;
// Bounds what a header without an end can make the decryptor hold; real headers
// take well under a kilobyte per stanza.
constexpr std::size_t kMaxHeaderSize = 1 << 20;

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Freer<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Freer<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Freer<EVP_MAC_CTX_free>>;

// Overwrites a secret when it goes out of scope.
class Wipe {
 public:
  Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
  ~Wipe() { OPENSSL_cleanse(data_, size_); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  void* data_;
  std::size_t size_;
};

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

template <std::size_t N>
std::string_view view(const std::array<std::uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(std::string_view bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes_of(bytes), N, out.begin());
  return out;
}

// Standard-alphabet Base64 without padding, through the URL-safe helpers: the two
// alphabets differ only in their last two characters.
std::string base64_encode(std::string_view bytes) {
  std::string text = base64url_encode(bytes);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return text;
}

// Canonical unpadded standard Base64 only.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string mapped(text);
  for (char& c : mapped) {
    if (c == '-' || c == '_') return std::nullopt;
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return base64url_decode(mapped);
}

Result<Key> x25519_public(const Key& secret) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Key out{};
  std::size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 ||
      length != out.size()) {
    return fail(openssl_error_text());
  }
  return out;
}

// X25519(secret, point). Empty when the point is of low order, which makes the
// shared secret all zeros; OpenSSL refuses to derive it, and the check below covers
// a library that would not.
Result<std::optional<Key>> x25519(const Key& secret, const Key& point) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!own || !peer) return fail(openssl_error_text());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail(openssl_error_text());
  }
  Key shared{};
  std::size_t length = shared.size();
  const bool derived = EVP_PKEY_derive(ctx.get(), shared.data(), &length) == 1;
  ERR_clear_error();
  static constexpr Key kZero{};
  if (!derived || length != shared.size() ||
      CRYPTO_memcmp(shared.data(), kZero.data(), shared.size()) == 0) {
    return std::optional<Key>();
  }
  return std::optional<Key>(shared);
}

Result<Key> hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return fail(openssl_error_text());
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<char*>(key.data()), key.size());
  // No salt is HKDF's default of zero bytes, which is what an empty salt means.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Key out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail(openssl_error_text());
  return out;
}

Result<Key> hmac_sha256(const Key& key, std::string_view data) {
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  if (!ctx) return fail(openssl_error_text());
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  Key out{};
  std::size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes_of(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    return fail(openssl_error_text());
  }
  return out;
}

// ChaCha20-Poly1305 with a 12-byte nonce and no associated data. One context serves
// every call; each call sets key and nonce afresh.
class Aead {
 public:
  // Appends ciphertext || tag to `out`.
  Result<void> seal(const Key& key, const AeadNonce& nonce, std::string_view plaintext,
                    std::string& out) {
    if (!ready(true) || EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
      return fail(openssl_error_text());
    }
    const std::size_t base = out.size();
    out.resize(base + plaintext.size() + kTagSize);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
    int length = 0;
    int final_length = 0;
    if ((!plaintext.empty() &&
         EVP_EncryptUpdate(ctx_.get(), dst, &length, bytes_of(plaintext),
                           static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx_.get(), dst + length, &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                            dst + plaintext.size()) != 1) {
      out.resize(base);
      return fail(openssl_error_text());
    }
    return {};
  }

  // Appends the plaintext of `sealed` to `out` when its tag verifies. On false
  // nothing is appended: unauthenticated plaintext never leaves.
  bool open(const Key& key, const AeadNonce& nonce, std::string_view sealed, std::string& out) {
    if (sealed.size() < kTagSize) return false;
    const std::size_t size = sealed.size() - kTagSize;
    if (!ready(false) || EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
      ERR_clear_error();
      return false;
    }
    const std::size_t base = out.size();
    out.resize(base + size);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
    int length = 0;
    int final_length = 0;
    const bool opened =
        (size == 0 ||
         EVP_DecryptUpdate(ctx_.get(), dst, &length, bytes_of(sealed), static_cast<int>(size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                            const_cast<char*>(sealed.data() + size)) == 1 &&
        EVP_DecryptFinal_ex(ctx_.get(), dst + length, &final_length) == 1;
    if (!opened) {
      OPENSSL_cleanse(dst, size);
      out.resize(base);
      ERR_clear_error();
    }
    return opened;
  }

 private:
  bool ready(bool encrypt) {
    if (ctx_) return true;
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return false;
    const int set = encrypt ? EVP_EncryptInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr)
                            : EVP_DecryptInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    if (set != 1) ctx_.reset();
    return static_cast<bool>(ctx_);
  }

  CipherCtxPtr ctx_;
};

AeadNonce chunk_nonce(std::uint64_t counter, bool last) {
  AeadNonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// "-> " and the arguments, then the body in Base64 lines of 64 columns, the last
// one always short (empty when the body fills its last line).
void append_stanza(std::string& header, std::string_view type, std::string_view argument,
                   std::string_view body) {
  header += "-> ";
  header += type;
  header += ' ';
  header += argument;
  header += '\n';
  const std::string encoded = base64_encode(body);
  for (std::size_t at = 0;; at += kColumns) {
    const std::string_view line = std::string_view(encoded).substr(std::min(at, encoded.size()), kColumns);
    header += line;
    header += '\n';
    if (line.size() < kColumns) break;
  }
}

DecryptError decrypt_error(DecryptErrorKind kind, std::string message) {
  return DecryptError{kind, std::move(message)};
}

DecryptError header_error(std::string_view detail) {
  return decrypt_error(DecryptErrorKind::Header, "invalid age header: " + std::string(detail));
}

DecryptError payload_error(std::string_view detail) {
  return decrypt_error(DecryptErrorKind::Payload, "damaged age payload: " + std::string(detail));
}

bool is_argument(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace

// ---- Keys -------------------------------------------------------------------------

X25519Identity::~X25519Identity() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Result<X25519Identity> X25519Identity::from_secret(std::span<const std::uint8_t, 32> secret) {
  X25519Identity identity;
  std::copy(secret.begin(), secret.end(), identity.secret_.begin());
  TAVREN_TRY_ASSIGN(identity.recipient_.key, x25519_public(identity.secret_));
  return identity;
}

Result<X25519Identity> X25519Identity::generate() {
  Key secret{};
  Wipe wipe_secret(secret.data(), secret.size());
  random_bytes(secret);
  return from_secret(secret);
}

Result<X25519Recipient> parse_recipient(std::string_view text) {
  auto decoded = bech32::decode(text);
  if (!decoded) return fail("invalid age recipient: " + decoded.error().message);
  if (decoded->hrp != kRecipientHrp) return fail("invalid age recipient: it does not start with \"age1\"");
  if (decoded->upper_case) return fail("invalid age recipient: it must be written in lower case");
  if (decoded->data.size() != 32) return fail("invalid age recipient: the key is not 32 bytes long");
  return X25519Recipient{to_array<32>(decoded->data)};
}

std::string format_recipient(const X25519Recipient& recipient) {
  return bech32::encode(kRecipientHrp, view(recipient.key));
}

Result<X25519Identity> parse_identity(std::string_view text) {
  auto decoded = bech32::decode(text);
  if (!decoded) return fail("invalid age identity: " + decoded.error().message);
  Wipe wipe_data(decoded->data.data(), decoded->data.size());
  if (decoded->hrp != kIdentityHrp) {
    return fail("invalid age identity: it does not start with \"AGE-SECRET-KEY-1\"");
  }
  if (!decoded->upper_case) return fail("invalid age identity: it must be written in upper case");
  if (decoded->data.size() != 32) return fail("invalid age identity: the key is not 32 bytes long");
  Key secret = to_array<32>(decoded->data);
  Wipe wipe_secret(secret.data(), secret.size());
  return X25519Identity::from_secret(secret);
}

std::string format_identity(const X25519Identity& identity) {
  std::string text = bech32::encode(kIdentityHrp, view(identity.secret_));
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// ---- Encryption -------------------------------------------------------------------

struct Encryptor::State {
  ByteSink sink;
  std::string header;  // header and payload nonce, until begin() writes them
  Key payload_key{};
  Aead aead;
  std::string chunk;   // plaintext not sealed yet, at most one chunk
  std::string sealed;  // one sealed chunk on its way to the sink
  std::uint64_t counter = 0;
  bool begun = false;
  bool finished = false;
  std::optional<Error> failure;

  ~State() {
    OPENSSL_cleanse(payload_key.data(), payload_key.size());
    wipe(chunk);
  }

  Result<void> failed(Error error) {
    failure = error;
    return error;
  }

  Result<void> usable() const {
    if (failure) return *failure;
    if (finished) return fail("the age stream is already finished");
    return {};
  }

  Result<void> emit(std::string_view bytes) {
    auto written = sink(bytes);
    if (!written) return failed(std::move(written).error());
    return {};
  }

  Result<void> seal_chunk(bool last) {
    sealed.clear();
    auto done = aead.seal(payload_key, chunk_nonce(counter, last), chunk, sealed);
    wipe(chunk);
    if (!done) return failed(std::move(done).error());
    ++counter;
    return emit(sealed);
  }
};

Encryptor::Encryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Encryptor::Encryptor(Encryptor&&) noexcept = default;
Encryptor& Encryptor::operator=(Encryptor&&) noexcept = default;
Encryptor::~Encryptor() = default;

Result<Encryptor> Encryptor::create(std::span<const X25519Recipient> recipients, ByteSink sink) {
  if (recipients.empty() || recipients.size() > kMaxRecipients) {
    return fail("age encryption needs 1 to " + std::to_string(kMaxRecipients) + " recipients, not " +
                std::to_string(recipients.size()));
  }
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);

  FileKey file_key{};
  Wipe wipe_file_key(file_key.data(), file_key.size());
  random_bytes(file_key);

  std::string header(kVersionLine);
  for (const X25519Recipient& recipient : recipients) {
    Key ephemeral{};
    Wipe wipe_ephemeral(ephemeral.data(), ephemeral.size());
    random_bytes(ephemeral);
    TAVREN_TRY_ASSIGN(const Key share, x25519_public(ephemeral));
    TAVREN_TRY_ASSIGN(std::optional<Key> shared, x25519(ephemeral, recipient.key));
    if (!shared) return fail("the age recipient key is a low-order point and cannot be encrypted to");
    Wipe wipe_shared(shared->data(), shared->size());
    std::string salt(view(share));
    salt += view(recipient.key);
    TAVREN_TRY_ASSIGN(Key wrap_key, hkdf_sha256(view(*shared), salt, kX25519Info));
    Wipe wipe_wrap_key(wrap_key.data(), wrap_key.size());
    std::string body;
    TAVREN_TRY(state->aead.seal(wrap_key, AeadNonce{}, view(file_key), body));
    append_stanza(header, kX25519Type, base64_encode(view(share)), body);
  }

  header += "---";
  TAVREN_TRY_ASSIGN(Key mac_key, hkdf_sha256(view(file_key), {}, "header"));
  Wipe wipe_mac_key(mac_key.data(), mac_key.size());
  TAVREN_TRY_ASSIGN(const Key mac, hmac_sha256(mac_key, header));
  header += ' ';
  header += base64_encode(view(mac));
  header += '\n';

  std::array<std::uint8_t, kPayloadNonceSize> nonce{};
  random_bytes(nonce);
  header += view(nonce);
  TAVREN_TRY_ASSIGN(state->payload_key, hkdf_sha256(view(file_key), view(nonce), "payload"));

  state->header = std::move(header);
  state->chunk.reserve(kChunkSize);
  return Encryptor(std::move(state));
}

Result<void> Encryptor::begin() {
  TAVREN_TRY(state_->usable());
  if (state_->begun) return {};
  state_->begun = true;
  TAVREN_TRY(state_->emit(state_->header));
  state_->header.clear();
  return {};
}

Result<void> Encryptor::write(std::string_view plaintext) {
  TAVREN_TRY(begin());
  State& s = *state_;
  while (!plaintext.empty()) {
    // A full chunk is sealed only now that more plaintext shows it is not the last.
    if (s.chunk.size() == kChunkSize) TAVREN_TRY(s.seal_chunk(false));
    const std::size_t take = std::min(kChunkSize - s.chunk.size(), plaintext.size());
    s.chunk.append(plaintext.substr(0, take));
    plaintext.remove_prefix(take);
  }
  return {};
}

Result<void> Encryptor::finish() {
  TAVREN_TRY(begin());
  TAVREN_TRY(state_->seal_chunk(true));
  state_->finished = true;
  return {};
}

// ---- Decryption -------------------------------------------------------------------

struct Decryptor::State {
  explicit State(const X25519Identity& id) : identity(id) {}
  ~State() {
    OPENSSL_cleanse(file_key.data(), file_key.size());
    OPENSSL_cleanse(payload_key.data(), payload_key.size());
  }

  struct X25519Stanza {
    Key share;
    std::string body;
  };
  enum class Stage { Version, Stanzas, Nonce, Payload, Done };

  X25519Identity identity;
  Stage stage = Stage::Version;
  std::optional<DecryptError> failure;

  // Header stages: every byte so far, parsed one complete line at a time.
  std::string header;
  std::size_t line_start = 0;  // first byte of the line being read
  std::size_t scanned = 0;     // bytes searched for a line end
  bool in_body = false;
  std::vector<std::string> arguments;  // of the stanza being read
  std::string body;                    // of the stanza being read
  std::size_t stanza_count = 0;
  std::vector<X25519Stanza> x25519_stanzas;

  FileKey file_key{};
  Key payload_key{};
  Aead aead;
  std::string pending;  // ciphertext after the header not consumed yet
  std::uint64_t counter = 0;

  Result<void, DecryptError> feed(std::string_view bytes, std::string& out, bool at_end);
  Result<void, DecryptError> read_header();
  Result<void, DecryptError> read_line(std::string_view line, std::size_t line_end);
  Result<void, DecryptError> end_stanza();
  Result<void, DecryptError> unwrap(std::size_t mac_input_size, std::string_view mac);
  Result<void, DecryptError> read_payload(std::string& out, bool at_end);
};

Result<void, DecryptError> Decryptor::State::feed(std::string_view bytes, std::string& out,
                                                  bool at_end) {
  if (stage == Stage::Done) {
    if (!bytes.empty()) return payload_error("data follows the final chunk");
    return {};
  }
  if (stage == Stage::Version || stage == Stage::Stanzas) {
    header.append(bytes);
    TAVREN_TRY(read_header());
    if (at_end && (stage == Stage::Version || stage == Stage::Stanzas)) {
      return header_error("the file ends inside the header");
    }
  } else {
    pending.append(bytes);
  }
  return read_payload(out, at_end);
}

Result<void, DecryptError> Decryptor::State::read_header() {
  if (stage == Stage::Version) {
    // Checked as the bytes arrive, so that a file of another kind fails at once.
    const std::string_view seen = std::string_view(header).substr(0, kVersionLine.size());
    if (seen != kVersionLine.substr(0, seen.size())) {
      return header_error("the first line is not \"age-encryption.org/v1\"");
    }
    if (seen.size() < kVersionLine.size()) return {};
    stage = Stage::Stanzas;
    line_start = scanned = kVersionLine.size();
  }
  while (stage == Stage::Stanzas) {
    const std::size_t line_end = header.find('\n', scanned);
    if (line_end == std::string::npos) {
      scanned = header.size();
      if (header.size() > kMaxHeaderSize) return header_error("the header is longer than 1 MiB");
      return {};
    }
    if (line_end >= kMaxHeaderSize) return header_error("the header is longer than 1 MiB");
    TAVREN_TRY(read_line(std::string_view(header).substr(line_start, line_end - line_start), line_end));
    line_start = scanned = line_end + 1;
  }
  return {};
}

Result<void, DecryptError> Decryptor::State::read_line(std::string_view line, std::size_t line_end) {
  if (in_body) {
    if (line.starts_with("-> ") || line.starts_with("---")) {
      return header_error("a stanza body does not end with a short line");
    }
    if (line.size() > kColumns) return header_error("a stanza body line is longer than 64 columns");
    auto decoded = base64_decode(line);
    if (!decoded) return header_error("a stanza body is not canonical unpadded Base64");
    body += *decoded;
    // A short line, empty included, is the last line of a body.
    if (line.size() < kColumns) {
      in_body = false;
      return end_stanza();
    }
    return {};
  }
  if (line.starts_with("-> ")) {
    arguments.clear();
    body.clear();
    std::string_view rest = line.substr(3);
    for (;;) {
      const std::size_t space = rest.find(' ');
      const std::string_view argument = rest.substr(0, space);
      if (!is_argument(argument)) return header_error("a stanza has an empty or invalid argument");
      arguments.emplace_back(argument);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    in_body = true;
    return {};
  }
  if (line.starts_with("---")) {
    if (!line.starts_with("--- ")) return header_error("the MAC line is malformed");
    if (stanza_count == 0) return header_error("the header has no recipient stanzas");
    auto mac = base64_decode(line.substr(4));
    if (!mac || mac->size() != 32) return header_error("the header MAC is not 32 bytes of canonical Base64");
    // The MAC covers the header up to and including "---".
    const std::size_t mac_input_size = line_start + 3;
    pending = header.substr(line_end + 1);
    stage = Stage::Nonce;
    return unwrap(mac_input_size, *mac);
  }
  return header_error("a line is neither a stanza nor the MAC line");
}

Result<void, DecryptError> Decryptor::State::end_stanza() {
  ++stanza_count;
  if (arguments.front() != kX25519Type) return {};  // another recipient type: skipped
  if (arguments.size() != 2) return header_error("an X25519 stanza must have exactly one argument");
  auto share = base64_decode(arguments[1]);
  if (!share || share->size() != 32) {
    return header_error("an X25519 stanza's share is not 32 bytes of canonical Base64");
  }
  if (body.size() != 32) return header_error("an X25519 stanza's body is not 32 bytes");
  x25519_stanzas.push_back({to_array<32>(*share), body});
  return {};
}

Result<void, DecryptError> Decryptor::State::unwrap(std::size_t mac_input_size, std::string_view mac) {
  auto library_error = [](const Error& error) {
    return header_error("crypto library error: " + error.message);
  };
  bool found = false;
  for (const X25519Stanza& stanza : x25519_stanzas) {
    auto shared = x25519(identity.secret_, stanza.share);
    if (!shared) return library_error(shared.error());
    if (!*shared) return header_error("an X25519 stanza's share is a low-order point");
    Wipe wipe_shared((*shared)->data(), (*shared)->size());
    std::string salt(view(stanza.share));
    salt += view(identity.recipient().key);
    auto wrap_key = hkdf_sha256(view(**shared), salt, kX25519Info);
    if (!wrap_key) return library_error(wrap_key.error());
    Wipe wipe_wrap_key(wrap_key->data(), wrap_key->size());
    std::string opened;
    if (aead.open(*wrap_key, AeadNonce{}, stanza.body, opened)) {
      file_key = to_array<16>(opened);
      wipe(opened);
      found = true;
      break;
    }
  }
  if (!found) {
    return decrypt_error(DecryptErrorKind::NoMatch,
                         "no recipient stanza of the age file opens with this identity");
  }

  auto mac_key = hkdf_sha256(view(file_key), {}, "header");
  if (!mac_key) return library_error(mac_key.error());
  Wipe wipe_mac_key(mac_key->data(), mac_key->size());
  auto expected = hmac_sha256(*mac_key, std::string_view(header).substr(0, mac_input_size));
  if (!expected) return library_error(expected.error());
  if (CRYPTO_memcmp(expected->data(), mac.data(), expected->size()) != 0) {
    return decrypt_error(DecryptErrorKind::HeaderMac, "the age header MAC does not match");
  }
  header = std::string();
  x25519_stanzas.clear();
  return {};
}

Result<void, DecryptError> Decryptor::State::read_payload(std::string& out, bool at_end) {
  std::size_t pos = 0;
  if (stage == Stage::Nonce) {
    if (pending.size() < kPayloadNonceSize) {
      if (at_end) return header_error("the file ends before the payload nonce");
      return {};
    }
    auto key = hkdf_sha256(view(file_key), std::string_view(pending).substr(0, kPayloadNonceSize),
                           "payload");
    OPENSSL_cleanse(file_key.data(), file_key.size());
    if (!key) return payload_error("crypto library error: " + key.error().message);
    payload_key = *key;
    OPENSSL_cleanse(key->data(), key->size());
    pos = kPayloadNonceSize;
    stage = Stage::Payload;
  }
  if (stage != Stage::Payload) return {};

  // A chunk with bytes after it is not the last, so it must be full.
  while (pending.size() - pos > kSealedChunkSize) {
    const std::string_view sealed = std::string_view(pending).substr(pos, kSealedChunkSize);
    if (!aead.open(payload_key, chunk_nonce(counter, false), sealed, out)) {
      // A full final chunk with stray bytes after it: its plaintext is authentic and
      // is released, the bytes after it are refused.
      if (aead.open(payload_key, chunk_nonce(counter, true), sealed, out)) {
        return payload_error("data follows the final chunk");
      }
      return payload_error("chunk " + std::to_string(counter) + " fails authentication");
    }
    pos += kSealedChunkSize;
    ++counter;
  }
  pending.erase(0, pos);
  if (!at_end) return {};

  const std::string_view last = pending;
  if (last.empty()) return payload_error("the payload has no chunks");
  const std::size_t before = out.size();
  if (aead.open(payload_key, chunk_nonce(counter, true), last, out)) {
    if (out.size() == before && counter > 0) {
      return payload_error("the final chunk is empty although other chunks precede it");
    }
    stage = Stage::Done;
    pending.clear();
    return {};
  }
  if (last.size() == kSealedChunkSize && aead.open(payload_key, chunk_nonce(counter, false), last, out)) {
    return payload_error("the file is truncated before its final chunk");
  }
  return payload_error("the last chunk (chunk " + std::to_string(counter) +
                       ") fails authentication; the file is damaged or truncated");
}

Decryptor::Decryptor(const X25519Identity& identity) : state_(std::make_unique<State>(identity)) {}
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor& Decryptor::operator=(Decryptor&&) noexcept = default;
Decryptor::~Decryptor() = default;

Result<void, DecryptError> Decryptor::write(std::string_view ciphertext, std::string& plaintext) {
  if (state_->failure) return *state_->failure;
  auto fed = state_->feed(ciphertext, plaintext, false);
  if (!fed) state_->failure = fed.error();
  return fed;
}

Result<void, DecryptError> Decryptor::finish(std::string& plaintext) {
  if (state_->failure) return *state_->failure;
  auto fed = state_->feed({}, plaintext, true);
  if (!fed) state_->failure = fed.error();
  return fed;
}

bool Decryptor::header_verified() const {
  return state_->stage == State::Stage::Payload || state_->stage == State::Stage::Done;
}

}  // namespace tavren::age
