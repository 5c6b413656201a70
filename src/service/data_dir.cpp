#include "service/data_dir.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/fs.hpp"
#include "lib/text.hpp"

namespace tavren {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBusy =
    "共享知识库服务正在运行或另一进程正在操作数据目录，请先停止服务后重试";

std::string lock_failure(const fs::path& data_dir, const std::string& reason) {
  return "无法锁定共享知识库数据目录(" + data_dir.string() + "): " + reason;
}

// The data directory opened and flocked, or an empty handle when nothing is there to
// lock yet. A path that is not a directory is left to the steps that use it, which
// report it as they always have.
Result<UniqueFd> lock_directory_itself(const fs::path& data_dir) {
  UniqueFd fd(open_retrying(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return UniqueFd();
    return fail(lock_failure(data_dir, errno_text()));
  }
  if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(kBusy);
    return fail(lock_failure(data_dir, errno_text()));
  }
  return fd;
}

bool same_inode(int a, int b) {
  struct stat first, second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

void DataDirLock::release() {
  // Unlocked rather than only closed: a forked child may still share the descriptions.
  if (dir_fd_.valid()) (void)::flock(dir_fd_.get(), LOCK_UN);
  if (fd_.valid()) (void)::flock(fd_.get(), LOCK_UN);
}

Result<void> DataDirLock::hold_directory(const fs::path& data_dir) {
  if (dir_fd_.valid()) {
    UniqueFd current(open_retrying(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A second description of the inode we hold would conflict with our own lock.
    if (current.valid() && same_inode(current.get(), dir_fd_.get())) return {};
  }
  TAVREN_TRY_ASSIGN(UniqueFd held, lock_directory_itself(data_dir));
  if (held.valid()) dir_fd_ = std::move(held);
  return {};
}

Result<DataDirLock> lock_data_dir(const fs::path& data_dir) {
  const PathParts parts = split_path(data_dir);
  if (!parts.parent) return fail("共享知识库数据目录无父目录");
  const fs::path parent = parts.parent->empty() ? fs::path(".") : *parts.parent;

  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    return fail("无法创建数据目录父目录(" + parent.string() + "): " + io_error_text(error));
  }

  if (!parts.name) return fail("共享知识库数据目录无效");

  // Named after where the directory really is, so that every path to it (a symbolic
  // link, "..", a bind mount of its parent) takes one lock: a lock named by the path's
  // text would let a second server work on the same files. The part of the path that
  // does not exist yet is taken as written.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(data_dir, error), error);
  if (error) {
    return fail(lock_failure(data_dir, io_error_text(error)));
  }
  const PathParts resolved_parts = split_path(resolved);
  if (!resolved_parts.parent || !resolved_parts.name) return fail("共享知识库数据目录无效");
  const fs::path lock_path =
      *resolved_parts.parent /
      std::string(".").append(utf8_lossy(*resolved_parts.name)).append(".data.lock");

  // Never truncated: the file carries no content, only the lock. Close-on-exec keeps
  // the extraction tools from inheriting, and so prolonging, the lock.
  UniqueFd fd(open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    std::string reason = errno_text();
    return fail("无法打开数据目录锁(" + lock_path.string() + "): " + reason);
  }
  if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(kBusy);
    return fail(lock_failure(data_dir, errno_text()));
  }
  // The file's lock first, so that two openers through the same location never meet
  // here; a conflict on the directory itself means another location of the same one.
  auto dir_fd = lock_directory_itself(data_dir);
  if (!dir_fd) {
    (void)::flock(fd.get(), LOCK_UN);
    return std::move(dir_fd).error();
  }
  return DataDirLock(std::move(fd), std::move(dir_fd).value());
}

fs::path default_model_dir(const fs::path& data_dir) { return data_dir / "models" / "bge-m3"; }

std::size_t worker_count_for(std::size_t processors) {
  const std::size_t n = processors == 0 ? 2 : processors;
  return std::clamp<std::size_t>((n + 1) / 2, 1, 4);
}

std::size_t worker_count() {
  // The affinity mask is what the process may actually run on; the online count is
  // the fallback where the mask cannot be read.
  std::size_t processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    processors = static_cast<std::size_t>(CPU_COUNT(&set));
  } else {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) processors = static_cast<std::size_t>(online);
  }
  return worker_count_for(processors);
}

}  // namespace tavren
