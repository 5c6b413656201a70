// The BIFF8 reader of formula results (our compound-file and record walk, without
// FreeXL) over arbitrary files.
#include <cstddef>
#include <cstdint>

#include "input_file.hpp"
#include "service/spreadsheet_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavren::fuzz::with_input_file(data, size, "formulas", ".xls", [](const auto& path) {
    (void)tavren::read_xls_formula_results(path);
  });
  return 0;
}
