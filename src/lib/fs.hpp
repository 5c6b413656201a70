#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/result.hpp"

namespace tavren {

// The display text of an I/O error: for operating-system errors the system's
// description followed by " (os error N)", e.g. "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& error);
// The same for the calling thread's current errno.
std::string errno_text();

// True when `path` is non-empty, has no root and, once empty and "." pieces are
// dropped (a leading "." is kept), consists only of ordinary names: no "..".
bool is_plain_relative_path(std::string_view path);

// Writes `bytes` to `path` with mode 0600 through "<stem>.tmp" beside it: exclusive
// create, write, fsync, then rename onto `path`. With `replace` an existing target is
// removed first. Errors are finished texts.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                bool replace);

// The whole file as UTF-8 text; an I/O error or invalid UTF-8 gives io_error_text.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Owns a file descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace tavren
