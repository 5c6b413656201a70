// The managed source files under documents_dir: accepted names, durable writes, safe
// resolution for download and removal after a purge.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "lib/fs.hpp"
#include "lib/text.hpp"
#include "lib/token.hpp"
#include "service/name_checks.hpp"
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

constexpr const char* kInvalidFileName = "文件名无效";
constexpr const char* kInvalidManagedPath = "受管文件路径无效";
constexpr const char* kDocumentMissing = "文档不存在或已删除";
constexpr const char* kSourcePathInvalid = "受管源文件路径无效";
constexpr const char* kSourceDirMissing = "受管源文件目录丢失";
constexpr const char* kSourceDirInvalid = "受管源文件目录无效";
constexpr const char* kSourceMissing = "受管源文件丢失";
constexpr const char* kSourceSymlink = "受管源文件路径包含符号链接";
constexpr const char* kSourceOutside = "受管源文件路径越界";

// `name` cut to the stored limits. A cut shortens the stem so that the extension,
// which extraction goes by, survives; an extension too long to leave any stem is cut
// with the rest.
std::string cut_file_name(std::string_view name) {
  const std::size_t chars = utf8_length(name);
  if (chars <= STORED_FILE_NAME_CHARS_MAX && name.size() <= STORED_FILE_NAME_BYTES_MAX) {
    return std::string(name);
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view extension = name.substr(dot);
    const std::size_t extension_chars = utf8_length(extension);
    if (extension_chars < STORED_FILE_NAME_CHARS_MAX &&
        extension.size() < STORED_FILE_NAME_BYTES_MAX) {
      const std::string_view stem =
          utf8_prefix(name.substr(0, dot), STORED_FILE_NAME_CHARS_MAX - extension_chars,
                      STORED_FILE_NAME_BYTES_MAX - extension.size());
      if (!stem.empty()) return std::string(stem) + std::string(extension);
    }
  }
  return std::string(utf8_prefix(name, STORED_FILE_NAME_CHARS_MAX, STORED_FILE_NAME_BYTES_MAX));
}

// Writes, syncs and closes the new file at `path`; the error text on failure.
Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(errno_text());
  TAVREN_TRY(write_all(fd.get(), bytes));
  TAVREN_TRY(sync_file(fd.get()));
  // A failed close can be the first report of a failed write on some file systems.
  if (::close(fd.release()) != 0) return fail(errno_text());
  return {};
}

}  // namespace

Result<std::string> validate_file_name(std::string_view name) {
  const std::optional<std::string> final_name = split_path(fs::path(std::string(name))).name;
  if (!final_name) return fail(kInvalidFileName);
  const std::string_view candidate = *final_name;
  if (candidate.empty() || candidate == "." || candidate == ".." ||
      !is_control_free_utf8(candidate)) {
    return fail(kInvalidFileName);
  }
  return cut_file_name(candidate);
}

Result<void> write_managed_file(const fs::path& target, std::string_view bytes) {
  const PathParts parts = split_path(target);
  if (!parts.parent || !parts.name) return fail(kInvalidManagedPath);
  const fs::path dir = parts.parent->empty() ? fs::path(".") : *parts.parent;

  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(io_error_text(error));

  const fs::path temporary = dir / (".upload-" + random_token(8) + ".part");
  Result<void> written = write_new_file(temporary, bytes);
  if (written && ::rename(temporary.c_str(), (dir / *parts.name).c_str()) != 0) {
    written = fail(errno_text());
  }
  if (!written) {
    // Nothing refers to a half-written temporary; leaving it would only leak space.
    (void)::unlink(temporary.c_str());
    return written;
  }
  return sync_directory(dir);
}

Result<DocumentSource> KnowledgeService::resolve_document_source(std::int64_t document_id) const {
  TAVREN_TRY_ASSIGN(std::optional<StoredDocument> stored, store.get_document(document_id, false));
  if (!stored) return fail(kDocumentMissing);
  if (!is_plain_relative_path(stored->storage_path)) return fail(kSourcePathInvalid);

  struct stat info {};
  if (::lstat(documents_dir.c_str(), &info) != 0) return fail(kSourceDirMissing);
  if (!S_ISDIR(info.st_mode)) return fail(kSourceDirInvalid);

  // Step by step without following links, so that no link anywhere below documents_dir
  // can point the download at another file.
  fs::path path = documents_dir;
  for (const fs::path& piece : fs::path(stored->storage_path)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return fail(kSourcePathInvalid);
    path /= piece;
    if (::lstat(path.c_str(), &info) != 0) return fail(kSourceMissing);
    if (S_ISLNK(info.st_mode)) return fail(kSourceSymlink);
  }
  if (!S_ISREG(info.st_mode)) return fail(kSourceMissing);

  const std::optional<fs::path> root = canonical_or_none(documents_dir);
  if (!root) return fail(kSourceDirMissing);
  std::optional<fs::path> file = canonical_or_none(path);
  if (!file) return fail(kSourceMissing);
  if (!within(*file, *root)) return fail(kSourceOutside);
  return DocumentSource{std::move(*stored), std::move(*file)};
}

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
