// Readers that take a path get the fuzz input written to a file of this process's own.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tavren::fuzz {

// Calls `read` with the path of a file holding `size` bytes of `data`, named
// "tavren-fuzz-<stem>-<pid><extension>" in the temporary directory, and removes it
// afterwards.
template <class Read>
void with_input_file(const std::uint8_t* data, std::size_t size, std::string_view stem,
                     std::string_view extension, Read&& read) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("tavren-fuzz-" + std::string(stem) + "-" + std::to_string(getpid()) +
       std::string(extension));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return;
  }
  read(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace tavren::fuzz
