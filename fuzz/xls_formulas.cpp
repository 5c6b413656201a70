// The BIFF8 reader of formula results (our compound-file and record walk, without
// FreeXL) over arbitrary files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/spreadsheet_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("tavren-fuzz-formulas-" + std::to_string(getpid()) + ".xls");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return 0;
  }
  (void)tavren::read_xls_formula_results(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return 0;
}
