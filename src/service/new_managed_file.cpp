#include "service/new_managed_file.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "lib/fs.hpp"
#include "lib/token.hpp"
#include "service/service.hpp"

namespace tavren {

namespace fs = std::filesystem;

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
