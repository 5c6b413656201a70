// The backup's tar reader over arbitrary bytes: every entry is walked and its data read
// in small pieces, with a small extension limit so long-name and PAX paths are reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/tar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavren::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  tavren::TarReader reader(source);
  // Each entry uses up at least one block of input, so the walk is bounded by its size.
  for (std::size_t entries = 0; entries <= size / tavren::TAR_BLOCK + 1; ++entries) {
    auto entry = reader.next(4096);
    if (!entry || !*entry) break;
    // Odd piece sizes cross the block padding at every offset.
    char buffer[333];
    for (;;) {
      auto got = reader.read_data(buffer, sizeof buffer);
      if (!got || *got == 0) break;
    }
  }
  return 0;
}
