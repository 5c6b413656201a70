#include "lib/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/text.hpp"

namespace tavren {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }


// The target's extension replaced by "tmp"; a name without one, or whose only "."
// leads it, gets ".tmp" appended.
std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary.replace_extension("tmp");
  return temporary;
}

}  // namespace

PathParts split_path(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> pieces;
  for (const std::filesystem::path& piece : path) {
    if (piece.empty() || (piece == "." && !pieces.empty())) continue;
    pieces.push_back(piece);
  }
  PathParts parts;
  if (pieces.empty() || pieces.back().has_root_directory()) return parts;
  std::filesystem::path parent;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) parent /= pieces[i];
  parts.parent = std::move(parent);
  if (pieces.back() != "." && pieces.back() != "..") parts.name = pieces.back().native();
  return parts;
}

std::string replace_name_extension(std::string_view name, std::string_view extension) {
  const std::size_t dot = name.rfind('.');
  std::string out(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
  out += '.';
  out += extension;
  return out;
}

std::optional<std::filesystem::path> sibling_dir_with_extension(const PathParts& parts,
                                                                std::string_view extension) {
  if (!parts.parent || !parts.name || replace_name_extension(*parts.name, extension) == *parts.name) {
    return std::nullopt;
  }
  return *parts.parent / (*parts.name + "." + std::string(extension));
}

std::optional<std::filesystem::path> legacy_sibling_dir_with_extension(
    const PathParts& parts, std::string_view extension) {
  const std::optional<std::filesystem::path> current = sibling_dir_with_extension(parts, extension);
  if (!current) return std::nullopt;
  std::filesystem::path legacy = *parts.parent / replace_name_extension(*parts.name, extension);
  if (legacy == *current) return std::nullopt;
  return legacy;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno_text());
  }
  return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno_text());
  return sync_file(fd.get());
}

int open_retrying(const char* path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::open(path, flags, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int flock_retrying(int fd, int operation) {
  for (;;) {
    int rc = ::flock(fd, operation);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() ||
      error.category() == std::generic_category()) {
    char buffer[256];
    // GNU strerror_r: returns either `buffer` or a static string.
    const char* description = ::strerror_r(error.value(), buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(error.value()) + ")";
  }
  return error.message();
}

std::string errno_text() { return io_error_text(last_error()); }

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (piece == "..") return false;
    // "." is dropped between names but marks a current-directory prefix at the start.
    if (piece == "." && first) return false;
    first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                bool replace) {
  const std::filesystem::path temporary = temporary_path_for(path);
  // A leftover of an earlier failed write would block the exclusive create.
  (void)::unlink(temporary.c_str());

  UniqueFd fd(open_retrying(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    std::string reason = errno_text();
    return fail("无法写入私有文件(" + path.string() + "): " + reason);
  }
  // The umask can only clear bits of 0600, and a group- or world-readable secret is
  // the one outcome that must not happen; state the mode explicitly.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno_text());
  TAVREN_TRY(write_all(fd.get(), bytes));
  TAVREN_TRY(sync_file(fd.get()));

  if (replace) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && ::unlink(path.c_str()) != 0) {
      return fail(errno_text());
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno_text());
  return {};
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno_text());
  std::string content;
  struct stat info;
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  return content;
}

}  // namespace tavren
