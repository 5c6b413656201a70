// The backup manifest reader over arbitrary text; what it accepts must write back and
// read back to the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest =
      tavren::parse_backup_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const std::string& text :
       {tavren::write_manifest_json(*manifest), tavren::manifest_pretty_json(*manifest)}) {
    auto again = tavren::parse_backup_manifest(text);
    if (!again || !(*again == *manifest)) std::abort();
  }
  return 0;
}
