// Model directories for tests and benchmarks, made from the committed fixture models.
#pragma once

#include <filesystem>

#include "support/files.hpp"

namespace tavren::test_support {

// Copies every entry of the model directory `from` into `to`, made when missing.
inline void copy_model_files(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy(entry.path(), to / entry.path().filename());
  }
}

// A model directory complete by its file names alone, for code that never reads them.
inline void write_placeholder_model(const std::filesystem::path& dir) {
  for (const char* name : {"model.onnx", "tokenizer.json", "config.json",
                           "special_tokens_map.json", "tokenizer_config.json"}) {
    write_file(dir / name, "{}");
  }
}

}  // namespace tavren::test_support
