#pragma once

#include <filesystem>
#include <optional>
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

// `path` split as its components read: repeated and trailing separators and "." pieces
// after the first are ignored, so "data/" and "data/." name "data". `parent` is empty
// for a bare relative name and absent for "" and "/"; `name` is absent when the last
// piece is the root, "." or "..".
struct PathParts {
  std::optional<std::filesystem::path> parent;
  std::optional<std::string> name;
};
PathParts split_path(const std::filesystem::path& path);

// `name` with its extension (what follows the last "." that is not its first
// character) replaced by `extension`, or with "." and `extension` appended when it has
// none: "ca.pem" -> "ca.tmp", ".hidden" -> ".hidden.tmp".
std::string replace_name_extension(std::string_view name, std::string_view extension);

// The directory beside `parts` kept for it while it is being replaced: its final name
// with "." and `extension` appended, so that each such directory belongs to one
// original ("kb.old" gives "kb.old.<extension>"). None without a parent or final name,
// or when the name already ends in ".<extension>" and so looks like another's.
std::optional<std::filesystem::path> sibling_dir_with_extension(const PathParts& parts,
                                                                std::string_view extension);

// Where earlier versions put that directory when it differs from the above: the name's
// extension replaced, so that "kb.old" and "kb" shared "kb.<extension>".
std::optional<std::filesystem::path> legacy_sibling_dir_with_extension(
    const PathParts& parts, std::string_view extension);

// Writes `bytes` to `path` with mode 0600 through "<stem>.tmp" beside it: exclusive
// create, write, fsync, then rename onto `path`. With `replace` an existing target is
// removed first. Errors are finished texts.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                bool replace);

// The whole file as UTF-8 text; an I/O error or invalid UTF-8 gives io_error_text.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// write(2) of all of `bytes`, restarted after interruptions and short writes.
Result<void> write_all(int fd, std::string_view bytes);

// fsync(2), restarted after interruptions.
Result<void> sync_file(int fd);

// fsync(2) of a directory, so that names made, renamed or removed in it survive a crash.
Result<void> sync_directory(const std::filesystem::path& dir);

// open(2) and flock(2), restarted after a signal interrupts them.
int open_retrying(const char* path, int flags, unsigned mode = 0);
int flock_retrying(int fd, int operation);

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
