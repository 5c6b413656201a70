#pragma once

#include <string>
#include <string_view>

namespace tavren {

// Initialises the TLS library's process-wide crypto state once, before any TLS server
// or client is built; later calls do nothing.
void install_crypto_provider();

// The oldest error the crypto library queued on this thread, in its own words (it names
// the cause rather than its consequences), or `fallback` when none is queued. The queue
// is emptied so that a later failure is not blamed on this one.
std::string openssl_error_text(std::string_view fallback = "unknown crypto library error");

}  // namespace tavren
