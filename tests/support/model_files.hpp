// Model directories for tests and benchmarks, made from the committed fixture models.
#pragma once

#include <filesystem>

namespace tavren::test_support {

// Copies every entry of the model directory `from` into `to`, made when missing.
inline void copy_model_files(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy(entry.path(), to / entry.path().filename());
  }
}

}  // namespace tavren::test_support
