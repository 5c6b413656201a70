// The xls reader (FreeXL under our sheet walk) over arbitrary files, in this process so
// that faults inside FreeXL show (the server reads xls in a child process).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/spreadsheet_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("tavren-fuzz-" + std::to_string(getpid()) + ".xls");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return 0;
  }
  (void)tavren::read_spreadsheet_in_process(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return 0;
}
