#include "service/new_managed_file.hpp"

#include <unistd.h>

#include <system_error>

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

}  // namespace tavren
