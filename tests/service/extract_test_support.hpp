// Shared by the text-extraction suites: fixture paths, files written by a test,
// environment variables set for one test, and fake programs put first on PATH.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavren::test_support {

inline std::filesystem::path extract_fixture(const std::string& name) {
  return std::filesystem::path(TAVREN_SOURCE_DIR) / "tests/fixtures/extract" / name;
}

// Sets (or with nullopt unsets) one environment variable until the object goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory of fake programs (shell scripts) that PATH searches first, followed by
// `rest` (by default the PATH the test started with; empty for no other directory, so
// that real programs of the same names are not found).
class FakeTools {
 public:
  explicit FakeTools(std::optional<std::string> rest = std::nullopt)
      : path_("PATH", rest && rest->empty()
                          ? dir_.path().string()
                          : dir_.path().string() + ":" + rest.value_or(current_path())) {}

  std::filesystem::path add(const std::string& name, const std::string& body) {
    const std::filesystem::path file = dir_ / name;
    write_file(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    return file;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  static std::string current_path() {
    const char* path = ::getenv("PATH");
    return path != nullptr ? path : "/usr/bin:/bin";
  }

  TempDir dir_{"tavren-fake-tools"};
  ScopedEnv path_;
};

}  // namespace tavren::test_support
