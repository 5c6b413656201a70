// The exclusive lock on a data directory, and the defaults derived from one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <utility>

#include "lib/fs.hpp"
#include "lib/result.hpp"

namespace tavren {

// Holds an exclusive advisory flock on the lock file beside a data directory for as
// long as it exists. The lock file lives in the data directory's parent, so the lock
// stays valid while a restore swaps the directory itself; the file is never deleted.
// Once the directory exists, its own inode is flocked as well: a bind mount of the
// directory is another location, with another lock file, but the same inode.
class DataDirLock {
 public:
  DataDirLock(DataDirLock&&) noexcept = default;
  DataDirLock& operator=(DataDirLock&&) noexcept = default;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  // Closing the handle ends the lock.
  ~DataDirLock() = default;

  // Unlocks the directory and the file, ignoring any error; the handles stay open
  // until destruction.
  void release();

  // Takes the directory's own lock once `data_dir` exists, for a directory that was
  // missing when the lock was taken (a first open, an adopted rollback directory).
  // Nothing to do when the directory held already is the one at `data_dir`, or when
  // nothing is there. Held elsewhere: the busy message.
  Result<void> hold_directory(const std::filesystem::path& data_dir);

 private:
  DataDirLock(UniqueFd fd, UniqueFd dir_fd) : fd_(std::move(fd)), dir_fd_(std::move(dir_fd)) {}
  friend Result<DataDirLock> lock_data_dir(const std::filesystem::path& data_dir);

  UniqueFd fd_;
  UniqueFd dir_fd_;
};

// Creates the data directory's parent when missing and takes the lock on
// ".{name}.data.lock" in it without waiting, name and parent being those of the
// directory's resolved location (symbolic links and ".." resolved as far as the path
// exists), so that every path to one directory takes the same lock; then, when the
// data directory exists, the flock on the directory itself (DataDirLock). A lock held
// by any other open of the file or the directory, in this process or another, fails at
// once with the busy message. The data directory itself is neither created nor changed.
Result<DataDirLock> lock_data_dir(const std::filesystem::path& data_dir);

// The model directory used when none is given: `data_dir`/models/bge-m3.
std::filesystem::path default_model_dir(const std::filesystem::path& data_dir);

// Number of concurrent search permits for this machine: ceil(n / 2) clamped to 1..4 for
// the n processors available to the process (2 when that cannot be determined).
std::size_t worker_count();
// The same for a given processor count; 0 stands for "unknown".
std::size_t worker_count_for(std::size_t processors);

}  // namespace tavren
