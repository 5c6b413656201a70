#include "lib/crypto.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace tavren {

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A failure here resurfaces when the first TLS context is built, with a
    // better error than we could give now.
    (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                           nullptr);
  });
}

std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace tavren
