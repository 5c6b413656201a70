// The xls reader (FreeXL under our sheet walk) over arbitrary files, in this process so
// that faults inside FreeXL show (the server reads xls in a child process).
#include <cstddef>
#include <cstdint>

#include "input_file.hpp"
#include "service/spreadsheet_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavren::fuzz::with_input_file(data, size, "xls", ".xls", [](const auto& path) {
    (void)tavren::read_spreadsheet_in_process(path);
  });
  return 0;
}
