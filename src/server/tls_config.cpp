#include "server/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypto.hpp"
#include "lib/token.hpp"

namespace tavren {
namespace {

constexpr const char* kBadPem = "failed to parse PEM";
constexpr const char* kBadCertificate = "failed to parse certificate";
constexpr const char* kNoKeys = "The private key file contained no keys";
constexpr const char* kManyKeys =
    "The private key file containsed multiple keys (it must only contain one)";

// TLS 1.2 suites: forward secrecy and AEAD only (TLS 1.3 keeps OpenSSL's own, all AEAD).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ALPN wire format: length-prefixed names in our order of preference.
constexpr unsigned char kAlpnPreference[] = {2,   'h', '2', 8,   'h', 't',
                                             't', 'p', '/', '1', '.', '1'};

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PemBlock {
  std::string label;
  std::string der;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::optional<std::string> decode_base64(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (is_space(c)) continue;
    // Standard alphabet only: the URL-safe decoder below would take these too.
    if (c == '-' || c == '_') return std::nullopt;
    compact.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && !compact.empty() && compact.back() == '=') {
    compact.pop_back();
    ++padding;
  }
  return base64url_decode(compact);
}

// Every "-----BEGIN X-----" ... "-----END X-----" block; text between blocks is ignored.
// An unterminated block or one whose body is not Base64 fails the whole text.
std::optional<std::vector<PemBlock>> parse_pem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  std::size_t at = 0;
  for (;;) {
    const auto begin = text.find(kBegin, at);
    if (begin == std::string_view::npos) return blocks;
    const auto label_start = begin + kBegin.size();
    const auto label_end = text.find(kDashes, label_start);
    if (label_end == std::string_view::npos) return std::nullopt;
    const std::string_view label = text.substr(label_start, label_end - label_start);
    if (label.find('\n') != std::string_view::npos) return std::nullopt;
    const std::string end_line = "-----END " + std::string(label) + "-----";
    const auto body_start = label_end + kDashes.size();
    const auto end = text.find(end_line, body_start);
    if (end == std::string_view::npos) return std::nullopt;
    auto der = decode_base64(text.substr(body_start, end - body_start));
    if (!der) return std::nullopt;
    blocks.push_back({std::string(label), std::move(*der)});
    at = end + end_line.size();
  }
}

bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // Our preference decides, not the client's order.
  for (std::size_t ours = 0; ours < sizeof kAlpnPreference; ours += 1 + kAlpnPreference[ours]) {
    const unsigned char* name = kAlpnPreference + ours + 1;
    const unsigned char length = kAlpnPreference[ours];
    for (unsigned int theirs = 0; theirs < inlen; theirs += 1u + in[theirs]) {
      if (theirs + 1u + in[theirs] > inlen) break;
      if (in[theirs] == length && std::equal(name, name + length, in + theirs + 1)) {
        *out = in + theirs + 1;
        *outlen = length;
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  // Nothing in common: carry on without ALPN, which means HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_server_context(
    std::string_view cert_pem, std::string_view key_pem) {
  install_crypto_provider();
  ERR_clear_error();

  auto cert_blocks = parse_pem(cert_pem);
  if (!cert_blocks) return fail(kBadPem);
  std::vector<X509Ptr> chain;
  for (const auto& block : *cert_blocks) {
    if (block.label != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(block.der.data()) + block.der.size()) {
      ERR_clear_error();
      return fail(kBadCertificate);
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return fail(kBadCertificate);

  auto key_blocks = parse_pem(key_pem);
  if (!key_blocks) return fail(kBadPem);
  const PemBlock* key_block = nullptr;
  for (const auto& block : *key_blocks) {
    if (!is_private_key_label(block.label)) continue;
    if (key_block != nullptr) return fail(kManyKeys);
    key_block = &block;
  }
  if (key_block == nullptr) return fail(kNoKeys);
  const auto* p = reinterpret_cast<const unsigned char*>(key_block->der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size())));
  if (!key) return fail(openssl_error_text("unknown TLS error"));

  std::shared_ptr<boost::asio::ssl::context> context;
  try {
    context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail(openssl_error_text("unknown TLS error"));
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return fail(openssl_error_text("unknown TLS error"));
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle keep-alive connections should not each pin two record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) return fail(openssl_error_text("unknown TLS error"));
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return fail(openssl_error_text("unknown TLS error"));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return fail(openssl_error_text("unknown TLS error"));
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(openssl_error_text("unknown TLS error"));
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return context;
}

std::string_view negotiated_protocol(const SSL* ssl) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &name, &length);
  if (name == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(name), length);
}

}  // namespace tavren
