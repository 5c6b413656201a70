#include "lib/crypto.hpp"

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

}  // namespace tavren
