// File-system steps shared by backup and restore. Errors are I/O error texts
// (io_error_text) unless a function says otherwise.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/fs.hpp"
#include "lib/result.hpp"

namespace tavren::backup_files {

// stat(2) following symbolic links.
bool exists(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);

// Creates `parent`/`prefix` + 6 random letters and digits, drawing again while the name
// is taken. Mode 0700: the directory will hold the unencrypted database and documents.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                 std::string_view prefix);

// An exclusive flock on the directory `path`, held while the handle lives: the mark of a
// snapshot or staging directory still in use, so that only one whose process died is
// swept away (remove_abandoned_work_dirs).
Result<UniqueFd> hold_work_dir(const std::filesystem::path& path);

// Removes `path` with everything below it, errors ignored. Directories left without
// owner permissions (an archive may set any mode) are opened up first.
void remove_tree(const std::filesystem::path& path);

// Removes a directory tree when it goes, unless released.
class TreeGuard {
 public:
  explicit TreeGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  ~TreeGuard() {
    if (!path_.empty()) remove_tree(path_);
  }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Copies the bytes of the file open at `from` into `to` (to the end of `from`), with the
// kernel's copy where it can; the count copied.
Result<std::uint64_t> copy_fd(int from, int to);

// Copies `from` (not followed when it is a symbolic link) to `to`, created or truncated,
// with `from`'s permission bits.
Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// 64 lower-case hex digits of the file's SHA-256, read in 64 KiB pieces.
Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace tavren::backup_files
