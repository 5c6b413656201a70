#include "service/new_managed_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

#include "lib/fs.hpp"
#include "lib/token.hpp"
#include "service/service.hpp"

namespace tavren {

namespace fs = std::filesystem;

Result<NewManagedFile> NewManagedFile::create(const fs::path& documents_dir) {
  NewManagedFile file;
  file.documents_dir_ = documents_dir;
  file.token_ = random_token(18);
  const fs::path dir = documents_dir / file.token_;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    file.settled_ = true;  // the directory may be someone else's
    return fail(io_error_text(error));
  }
  file.part_ = dir / (".upload-" + random_token(8) + ".part");
  UniqueFd fd(open_retrying(file.part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(errno_text());
  return file;
}

NewManagedFile::NewManagedFile(NewManagedFile&& other) noexcept
    : documents_dir_(std::move(other.documents_dir_)),
      token_(std::move(other.token_)),
      part_(std::move(other.part_)),
      size_(other.size_),
      hash_(std::move(other.hash_)),
      sha256_(std::move(other.sha256_)),
      settled_(std::exchange(other.settled_, true)) {}

NewManagedFile& NewManagedFile::operator=(NewManagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    documents_dir_ = std::move(other.documents_dir_);
    token_ = std::move(other.token_);
    part_ = std::move(other.part_);
    size_ = other.size_;
    hash_ = std::move(other.hash_);
    sha256_ = std::move(other.sha256_);
    settled_ = std::exchange(other.settled_, true);
  }
  return *this;
}

Result<void> NewManagedFile::append(std::string_view bytes) {
  UniqueFd fd(open_retrying(part_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid() || !write_all(fd.get(), bytes)) return fail(errno_text());
  // A failed close can be the first report of a failed write on some file systems.
  if (::close(fd.release()) != 0) return fail(errno_text());
  hash_.update(bytes);
  size_ += bytes.size();
  return {};
}

Result<std::string> NewManagedFile::commit(std::string_view name) {
  const fs::path dir = documents_dir_ / token_;
  Result<void> done;
  {
    UniqueFd fd(open_retrying(part_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) done = fail(errno_text());
  }
  if (done && ::rename(part_.c_str(), (dir / std::string(name)).c_str()) != 0) {
    done = fail(errno_text());
  }
  if (done) done = sync_directory(dir);
  if (!done) {
    discard();
    return std::move(done).error();
  }
  settled_ = true;
  sha256_ = hash_.finish_hex();
  std::string storage_path = token_;
  storage_path.append("/").append(name);
  return storage_path;
}

void NewManagedFile::discard() {
  if (settled_) return;
  settled_ = true;
  std::error_code ignored;
  fs::remove_all(documents_dir_ / token_, ignored);
}

Result<std::string> write_new_managed_file(const fs::path& documents_dir, std::string_view name,
                                           std::string_view bytes) {
  const std::string token = random_token(18);
  std::string storage_path = token;
  storage_path.append("/").append(name);
  Result<void> written = write_managed_file(documents_dir / storage_path, bytes);
  if (!written) {
    // The directory is new and nothing refers to it: a failed write (disk full, a name
    // the file system refuses, a failed sync) must not leave it or its temporary behind.
    std::error_code ignored;
    fs::remove_all(documents_dir / token, ignored);
    return std::move(written).error();
  }
  return storage_path;
}

void discard_new_managed_file(const fs::path& documents_dir, std::string_view storage_path) {
  // Only "<token>/<name>": never anything outside documents_dir, never documents_dir.
  const std::size_t slash = storage_path.find('/');
  if (!is_plain_relative_path(storage_path) || slash == 0 ||
      slash == std::string_view::npos || storage_path.find('/', slash + 1) != std::string_view::npos) {
    return;
  }
  const fs::path dir = documents_dir / std::string(storage_path.substr(0, slash));
  (void)::unlink((dir / std::string(storage_path.substr(slash + 1))).c_str());
  (void)::rmdir(dir.c_str());
}

namespace {

// What random_token(18) gives: 24 characters of unpadded URL-safe Base64.
bool is_managed_dir_name(std::string_view name) {
  if (name.size() != 24) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_upload_temporary(std::string_view name) {
  return name.starts_with(".upload-") && name.ends_with(".part");
}

bool is_real_dir(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void remove_abandoned_uploads(const fs::path& documents_dir,
                              const std::set<std::string>& referenced) {
  std::set<std::string, std::less<>> referenced_dirs;
  for (const std::string& path : referenced) referenced_dirs.emplace(path.substr(0, path.find('/')));
  std::error_code error;
  fs::directory_iterator entries(documents_dir, error);
  if (error) return;
  std::vector<fs::path> abandoned;
  std::vector<fs::path> temporaries;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path dir = entries->path();
    const std::string name = dir.filename().string();
    if (!is_real_dir(dir)) continue;
    if (!referenced_dirs.contains(name)) {
      if (is_managed_dir_name(name)) abandoned.push_back(dir);
      continue;
    }
    std::error_code listing;
    fs::directory_iterator files(dir, listing);
    for (; !listing && files != fs::directory_iterator(); files.increment(listing)) {
      const std::string file = files->path().filename().string();
      if (is_upload_temporary(file) && !referenced.contains(name + "/" + file)) {
        temporaries.push_back(files->path());
      }
    }
  }
  for (const fs::path& dir : abandoned) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  for (const fs::path& file : temporaries) (void)::unlink(file.c_str());
}

}  // namespace tavren
