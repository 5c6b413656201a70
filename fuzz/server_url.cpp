// Server address parsing and normalisation over arbitrary text. A normalised base URL
// is a fixed point: normalising it again gives itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/server_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavren::is_loopback_host(text);
  if (auto url = tavren::parse_server_url(text)) {
    (void)url->href();
    (void)tavren::server_base_url(*url);
    (void)tavren::is_loopback_host(url->host);
  }
  if (auto base = tavren::normalize_server_url(text)) {
    auto again = tavren::normalize_server_url(*base);
    if (!again || *again != *base) std::abort();
  }
  return 0;
}
