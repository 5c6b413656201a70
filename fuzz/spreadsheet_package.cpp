// The xlsx, xlsb and ods readers over packages built from the input, so the fuzzer
// mutates the XML and record parts themselves rather than the zip around them.
//
// Input: a first line naming the format ("xlsx", "xlsb" or "ods"), then parts, each a
// line "--- <part name>" followed by the part's bytes up to the next LF "--- ".
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "service/spreadsheet.hpp"

namespace {

struct Part {
  std::string name;
  std::string_view bytes;
};

std::vector<Part> split_parts(std::string_view rest) {
  std::vector<Part> parts;
  constexpr std::string_view kMark = "--- ";
  if (rest.substr(0, kMark.size()) != kMark) return parts;
  while (!rest.empty()) {
    rest.remove_prefix(kMark.size());
    const std::size_t name_end = rest.find('\n');
    if (name_end == std::string_view::npos) break;
    Part part{std::string(rest.substr(0, name_end)), {}};
    rest.remove_prefix(name_end + 1);
    const std::size_t next = rest.find("\n--- ");
    part.bytes = rest.substr(0, next);
    if (!part.name.empty()) parts.push_back(part);
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return parts;
}

// Stored (uncompressed) entries keep the package as cheap to build as to read.
bool write_package(const std::filesystem::path& path, const std::vector<Part>& parts) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) return false;
  for (const Part& part : parts) {
    zip_source_t* source = zip_source_buffer(zip, part.bytes.data(), part.bytes.size(), 0);
    if (source == nullptr) continue;
    const zip_int64_t index =
        zip_file_add(zip, part.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  return true;
}

std::filesystem::path scratch_path(std::string_view extension) {
  std::string name = "tavren-fuzz-" + std::to_string(getpid()) + ".";
  name.append(extension);
  return std::filesystem::temp_directory_path() / name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  const std::string_view format = input.substr(0, lf);
  if (format != "xlsx" && format != "xlsb" && format != "ods") return 0;
  const std::vector<Part> parts = split_parts(input.substr(lf + 1));
  if (parts.empty()) return 0;

  const std::filesystem::path path = scratch_path(format);
  if (write_package(path, parts)) (void)tavren::read_spreadsheet(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return 0;
}
