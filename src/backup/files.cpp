#include "backup/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "lib/hash.hpp"
#include "lib/token.hpp"

namespace tavren::backup_files {

namespace fs = std::filesystem;

bool exists(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool is_regular_file(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<fs::path> create_private_dir(const fs::path& parent, std::string_view prefix) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Taken names are rare; the bound only keeps a broken directory from looping.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name(prefix);
    while (name.size() < prefix.size() + 6) {
      std::array<std::uint8_t, 16> bytes;
      random_bytes(bytes);
      for (std::uint8_t b : bytes) {
        // 248 = 4 * 62: unbiased.
        if (b < 248 && name.size() < prefix.size() + 6) name += kAlphabet[b % 62];
      }
    }
    const fs::path path = parent / name;
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return fail(errno_text());
  }
  return fail(io_error_text(std::make_error_code(std::errc::file_exists)));
}

Result<UniqueFd> hold_work_dir(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(errno_text());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(errno_text());
  return fd;
}

void remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (!error) return;
  // Open up each directory before the walk descends into it, then try once more.
  (void)::chmod(path.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) (void)::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path, error);
}

Result<std::uint64_t> copy_fd(int from, int to) {
  std::uint64_t copied = 0;
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return copied;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return fail(errno_text());
      }
      kernel_copy = false;
      buffer.resize(256 * 1024);
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) return copied;
    TAVREN_TRY(write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    copied += static_cast<std::uint64_t>(n);
  }
}

Result<void> copy_file(const fs::path& from, const fs::path& to) {
  UniqueFd in(open_retrying(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return fail(errno_text());
  struct stat info;
  if (::fstat(in.get(), &info) != 0) return fail(errno_text());
  UniqueFd out(open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(errno_text());
  TAVREN_TRY(copy_fd(in.get(), out.get()));
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) return fail(errno_text());
  return {};
}

Result<std::string> file_sha256(const fs::path& path) {
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno_text());
  auto digest = sha256_file_hex(fd.get(), 65536);
  if (!digest) return fail(io_error_text(digest.error()));
  return std::move(digest).value();
}

}  // namespace tavren::backup_files
