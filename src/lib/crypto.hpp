#pragma once

namespace tavren {

// Initialises the TLS library's process-wide crypto state once, before any TLS server
// or client is built; later calls do nothing.
void install_crypto_provider();

}  // namespace tavren
