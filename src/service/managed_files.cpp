// The managed source files under documents_dir: their removal after a purge.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "lib/fs.hpp"
#include "service/service.hpp"

namespace tavren {

namespace {

namespace fs = std::filesystem;

// True when `inner` equals `outer` or lies below it, compared component by component;
// both are canonical.
bool within(const fs::path& inner, const fs::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

// The canonical form of `path`, or none when it cannot be resolved.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// True when `a` and `b` read as the same path, component by component, without
// touching the file system: "docs/" and "docs/." name "docs".
bool same_path_text(const fs::path& a, const fs::path& b) {
  const PathParts x = split_path(a);
  const PathParts y = split_path(b);
  return x.parent == y.parent && x.name == y.name;
}

}  // namespace

void KnowledgeService::remove_managed_files(std::span<const std::string> storage_paths) const {
  const std::optional<fs::path> root = canonical_or_none(documents_dir);
  if (!root) return;

  for (const std::string& storage_path : storage_paths) {
    if (!is_plain_relative_path(storage_path)) continue;
    const fs::path joined = documents_dir / storage_path;

    // Removing what the path resolves to, once it is known to lie inside, means that no
    // link along the way can lead the removal elsewhere. unlink(2) never removes a
    // directory, so a path naming one removes nothing.
    if (auto file = canonical_or_none(joined); file && within(*file, *root)) {
      (void)::unlink(file->c_str());
    }

    // The file's own directory goes too once it is empty; documents_dir never does.
    const PathParts parts = split_path(joined);
    if (!parts.parent) continue;
    if (same_path_text(*parts.parent, documents_dir)) continue;
    if (auto dir = canonical_or_none(*parts.parent); dir && *dir != *root && within(*dir, *root)) {
      (void)::rmdir(dir->c_str());
    }
  }
}

}  // namespace tavren
