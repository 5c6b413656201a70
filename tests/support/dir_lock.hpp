// A flock on a directory's inode taken from outside the code under test.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace tavren::test_support {

// Another lock on a directory's inode, as a process working on it through another
// path (a bind mount of the directory) would hold it.
class DirectoryInodeLock {
 public:
  explicit DirectoryInodeLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirectoryInodeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryInodeLock(const DirectoryInodeLock&) = delete;
  DirectoryInodeLock& operator=(const DirectoryInodeLock&) = delete;

  // Without waiting; false when someone else holds the inode.
  bool take() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
  void drop() { (void)::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

}  // namespace tavren::test_support
