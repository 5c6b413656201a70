#include "backup/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "backup/files.hpp"
#include "backup/gzip.hpp"
#include "backup/tar.hpp"
#include "lib/fs.hpp"
#include "lib/text.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

constexpr int kGzipLevel = 6;
constexpr std::size_t kFileBuffer = 256 * 1024;
constexpr std::size_t kBackupReadBuffer = 8 * 1024;
constexpr std::string_view kUnsafe = "备份包含不安全的文件路径";

Error prefixed(std::string_view prefix, const Error& error) {
  std::string text(prefix);
  text += error.message;
  return Error(std::move(text));
}

// ---- Writing ----------------------------------------------------------------------

TarHeader header_from_stat(std::string name, const struct stat& info) {
  TarHeader header;
  header.name = std::move(name);
  header.type = S_ISDIR(info.st_mode) ? '5' : '0';
  header.mode = info.st_mode;
  header.size = S_ISDIR(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size);
  header.mtime = info.st_mtim.tv_sec;
  header.owner = TarHeader::Owner{info.st_uid, info.st_gid};
  return header;
}

// One regular file, following symbolic links, holding exactly the size its header
// declares.
Result<void> append_file(TarWriter& tar, std::string name, const fs::path& path,
                         std::vector<char>& buffer) {
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno_text());
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return fail(errno_text());
  TAVREN_TRY(tar.begin_entry(header_from_stat(std::move(name), info)));
  std::uint64_t left = static_cast<std::uint64_t>(info.st_size);
  while (left > 0) {
    const ssize_t n = ::read(fd.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) return fail("the file " + path.string() + " became shorter while it was archived");
    TAVREN_TRY(tar.write_data(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    left -= static_cast<std::uint64_t>(n);
  }
  return tar.end_entry();
}

// The directory `dir` as entry `name`, then its tree depth first, names in byte order
// so that equal trees give equal archives.
Result<void> append_tree(TarWriter& tar, const std::string& name, const fs::path& dir,
                         std::vector<char>& buffer) {
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0) return fail(errno_text());
  TAVREN_TRY(tar.append(header_from_stat(name, info), {}));
  std::vector<std::string> children;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    children.push_back(it->path().filename().native());
  }
  if (error) return fail(io_error_text(error));
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) {
    const fs::path path = dir / child;
    const std::string child_name = name + "/" + child;
    if (::stat(path.c_str(), &info) != 0) return fail(errno_text());
    if (S_ISDIR(info.st_mode)) {
      TAVREN_TRY(append_tree(tar, child_name, path, buffer));
    } else if (S_ISREG(info.st_mode)) {
      TAVREN_TRY(append_file(tar, child_name, path, buffer));
    }
  }
  return {};
}

bool link_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP; }
bool rename_noreplace_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// Copies the finished temporary file into `output`, which is created exclusively and
// removed again when the copy fails.
Result<void> copy_into_new(const fs::path& temporary, const fs::path& output) {
  UniqueFd in(open_retrying(temporary.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(errno_text());
  UniqueFd out(open_retrying(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.valid()) return fail(errno_text());
  auto copied = backup_files::copy_fd(in.get(), out.get());
  Result<void> synced = copied ? sync_file(out.get()) : Result<void>(copied.error());
  if (!synced) {
    out.reset();
    (void)::unlink(output.c_str());
    return synced;
  }
  return {};
}

// Gives the durable temporary file the output name without replacing anything there.
// True when the temporary name still exists afterwards.
Result<bool> place_archive(const fs::path& temporary, const fs::path& output,
                           ArchivePlacement placement) {
  auto failed = [](std::string reason) {
    return fail("无法保存备份；目标文件可能已存在，请选择其他名称：" + reason);
  };
  if (placement == ArchivePlacement::Auto) {
    if (::link(temporary.c_str(), output.c_str()) == 0) return true;
    // FAT and exFAT, the usual USB drive formats, have no hard links.
    if (!link_unsupported(errno)) return failed(errno_text());
  }
  if (placement != ArchivePlacement::ExclusiveCopy) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) == 0) {
      return false;
    }
    if (!rename_noreplace_unsupported(errno)) return failed(errno_text());
  }
  auto copied = copy_into_new(temporary, output);
  if (!copied) return failed(copied.error().message);
  return true;
}

// ---- Reading ----------------------------------------------------------------------

// The plaintext of an age file read through a small buffer. The header is read and
// checked first, on its own, so that its errors keep their own messages.
class AgeFileSource final : public ByteSource {
 public:
  AgeFileSource(int fd, const age::X25519Identity& identity) : fd_(fd), decryptor_(identity) {}

  Result<void> read_header() {
    char buffer[kBackupReadBuffer];
    while (!decryptor_.header_verified()) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("备份格式无效或已损坏");
      }
      auto fed = n == 0 ? decryptor_.finish(plain_)
                        : decryptor_.write(std::string_view(buffer, static_cast<std::size_t>(n)), plain_);
      if (n == 0) ended_ = true;
      if (!fed) {
        const age::DecryptError& error = fed.error();
        if (decryptor_.header_verified()) {
          // Damage right after the header belongs to the payload.
          deferred_ = Error(error.message);
          return {};
        }
        if (error.kind == age::DecryptErrorKind::NoMatch || error.kind == age::DecryptErrorKind::HeaderMac) {
          return fail("无法解密备份，请检查恢复码");
        }
        return fail("备份格式无效或已损坏");
      }
    }
    return {};
  }

  Result<std::size_t> read(char* out, std::size_t size) override {
    while (position_ == plain_.size()) {
      if (deferred_) return *deferred_;
      if (ended_) return std::size_t{0};
      plain_.clear();
      position_ = 0;
      char buffer[kBackupReadBuffer];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text());
      }
      auto fed = n == 0 ? decryptor_.finish(plain_)
                        : decryptor_.write(std::string_view(buffer, static_cast<std::size_t>(n)), plain_);
      if (n == 0) ended_ = true;
      // What was authenticated before the failure still goes out first.
      if (!fed) deferred_ = Error(fed.error().message);
    }
    const std::size_t n = std::min(size, plain_.size() - position_);
    std::copy_n(plain_.data() + position_, n, out);
    position_ += n;
    return n;
  }

 private:
  int fd_;
  age::Decryptor decryptor_;
  std::string plain_;
  std::size_t position_ = 0;
  bool ended_ = false;
  std::optional<Error> deferred_;
};

// The name's components as a path reads them: empty and inner "." pieces dropped, a
// leading "/" or "." kept as such.
std::vector<std::string_view> name_components(std::string_view name) {
  std::vector<std::string_view> parts;
  if (name.starts_with('/')) parts.push_back("/");
  bool first = true;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view piece = name.substr(0, slash);
    if (!piece.empty() && (piece != "." || (first && parts.empty()))) parts.push_back(piece);
    if (!piece.empty() || slash != 0) first = false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

enum class EntryKind { Manifest, Database, Document };

std::optional<EntryKind> classify(const std::vector<std::string_view>& parts) {
  if (parts.size() == 1 && parts[0] == "manifest.json") return EntryKind::Manifest;
  if (parts.size() == 1 && parts[0] == "knowledge.db") return EntryKind::Database;
  if (parts.empty() || parts[0] != "documents") return std::nullopt;
  for (std::string_view part : parts) {
    if (part == "/" || part == "." || part == "..") return std::nullopt;
  }
  return EntryKind::Document;
}

bool is_regular_type(char type) { return type == '0' || type == '\0'; }

std::uint64_t saturating_entry_limit(std::uint64_t document_count) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (document_count > (kMax - 3) / 2) return kMax;
  return 3 + 2 * document_count;
}

struct DirectoryStamp {
  fs::path path;
  std::uint32_t mode;
  std::int64_t mtime;
};

Result<void> set_mode_and_time(int fd, const char* path, std::uint32_t mode, std::int64_t mtime) {
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (fd >= 0) {
    if (::fchmod(fd, mode & 0777) != 0 || ::futimens(fd, times) != 0) return fail(errno_text());
    return {};
  }
  if (::chmod(path, mode & 0777) != 0 || ::utimensat(AT_FDCWD, path, times, 0) != 0) {
    return fail(errno_text());
  }
  return {};
}

class Unpacker {
 public:
  Unpacker(const fs::path& staging, const BackupLimits& limits) : staging_(staging), limits_(limits) {}

  Result<void> run(TarReader& tar) {
    std::error_code error;
    canonical_staging_ = fs::canonical(staging_, error);
    if (error) return fail(io_error_text(error));
    std::uint64_t entry_limit = limits_.entries;
    for (;;) {
      auto next = tar.next();
      if (!next) return prefixed("备份归档损坏：", next.error());
      if (!*next) break;
      const TarEntry& entry = **next;
      ++count_;
      if (total_ > std::numeric_limits<std::uint64_t>::max() - entry.size) return fail("备份展开大小无效");
      total_ += entry.size;
      if (count_ > entry_limit || total_ > limits_.unpacked_bytes) return fail(std::string(kUnsafe));

      const std::vector<std::string_view> parts = name_components(entry.name);
      const std::optional<EntryKind> kind = classify(parts);
      if (!kind) return fail(std::string(kUnsafe));
      const bool regular = is_regular_type(entry.type);
      const bool directory = entry.type == '5' && entry.size == 0;
      const std::uint64_t limit = *kind == EntryKind::Manifest   ? limits_.manifest_bytes
                                  : *kind == EntryKind::Database ? limits_.database_bytes
                                                                 : limits_.document_bytes;
      const bool accepted = regular ? entry.size <= limit : (directory && *kind == EntryKind::Document);
      if (!accepted) return fail(std::string(kUnsafe));

      fs::path target = staging_;
      for (std::string_view part : parts) target /= part;
      TAVREN_TRY(regular ? unpack_file(tar, entry, target) : unpack_directory(entry, target));

      // A backup of many documents has more entries than the fixed limit (a directory
      // and a file per document); the manifest at its head says how many it may have.
      // Only documents it actually lists count, so that the manifest's own size limit
      // still bounds the number of entries.
      if (count_ == 1 && *kind == EntryKind::Manifest) {
        UniqueFd fd(open_retrying(target.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.valid()) {
          auto manifest = read_backup_manifest(fd.release());
          if (manifest) {
            const std::uint64_t listed = std::min<std::uint64_t>(manifest->document_count,
                                                                 manifest->documents.size());
            entry_limit = std::max(entry_limit, saturating_entry_limit(listed));
          }
        }
      }
    }
    // Directory modes and times last: a read-only directory must not stop its own
    // children, and writing them would move its time again.
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
      TAVREN_TRY(set_mode_and_time(-1, it->path.c_str(), it->mode, it->mtime));
    }
    return {};
  }

 private:
  // Creates the parent directories and makes sure they resolve inside the staging
  // directory.
  Result<void> prepare_parent(const fs::path& target) {
    const fs::path parent = target.parent_path();
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return fail(io_error_text(error));
    const fs::path resolved = fs::canonical(parent, error);
    if (error) return fail(io_error_text(error));
    auto inside = std::mismatch(canonical_staging_.begin(), canonical_staging_.end(), resolved.begin(),
                                resolved.end());
    if (inside.first != canonical_staging_.end()) return fail(std::string(kUnsafe));
    return {};
  }

  Result<void> unpack_file(TarReader& tar, const TarEntry& entry, const fs::path& target) {
    TAVREN_TRY(prepare_parent(target));
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(open_retrying(target.c_str(), flags, 0600));
    if (!fd.valid() && errno == EEXIST) {
      // A later entry of the same name replaces the earlier one.
      if (::unlink(target.c_str()) != 0) return fail(errno_text());
      fd = UniqueFd(open_retrying(target.c_str(), flags, 0600));
    }
    if (!fd.valid()) return fail(errno_text());
    buffer_.resize(kFileBuffer);
    for (;;) {
      TAVREN_TRY_ASSIGN(const std::size_t n, tar.read_data(buffer_.data(), buffer_.size()));
      if (n == 0) break;
      TAVREN_TRY(write_all(fd.get(), std::string_view(buffer_.data(), n)));
    }
    return set_mode_and_time(fd.get(), nullptr, entry.mode, entry.mtime);
  }

  Result<void> unpack_directory(const TarEntry& entry, const fs::path& target) {
    TAVREN_TRY(prepare_parent(target));
    if (::mkdir(target.c_str(), 0700) != 0 && !(errno == EEXIST && backup_files::is_directory(target))) {
      return fail(errno_text());
    }
    directories_.push_back({target, entry.mode, entry.mtime});
    return {};
  }

  const fs::path& staging_;
  const BackupLimits& limits_;
  fs::path canonical_staging_;
  std::uint64_t count_ = 0;
  std::uint64_t total_ = 0;
  std::vector<char> buffer_;
  std::vector<DirectoryStamp> directories_;
};

// Reads `source` to its end, so that its checks (CRC, authentication, truncation,
// trailing data) run on every byte.
Result<void> drain(ByteSource& source) {
  std::vector<char> buffer(kFileBuffer);
  for (;;) {
    TAVREN_TRY_ASSIGN(const std::size_t n, source.read(buffer.data(), buffer.size()));
    if (n == 0) return {};
  }
}

}  // namespace

fs::path backup_temporary_path(const fs::path& output) {
  const PathParts parts = split_path(output);
  std::string name = "backup";
  if (parts.name && is_valid_utf8(*parts.name)) name = *parts.name;
  std::string file = ".";
  file += name;
  file += '.';
  file += std::to_string(::getpid());
  file += ".tmp";
  return parts.parent.value_or(output.parent_path()) / file;
}

Result<void> write_backup_archive(const fs::path& temporary, const fs::path& output,
                                  std::span<const age::X25519Recipient> recipients,
                                  const BackupManifest& manifest, const fs::path& snapshot_database,
                                  const fs::path& snapshot_documents, ArchivePlacement placement) {
  UniqueFd fd(open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail("无法创建备份：" + errno_text());
  const int raw_fd = fd.get();

  auto encryptor = age::Encryptor::create(recipients, [raw_fd](std::string_view bytes) {
    return write_all(raw_fd, bytes);
  });
  if (!encryptor) return prefixed("无法初始化备份加密：", encryptor.error());
  if (auto begun = encryptor->begin(); !begun) return prefixed("无法写入加密备份：", begun.error());

  age::Encryptor& age_stream = *encryptor;
  auto gzip = GzipWriter::create([&age_stream](std::string_view bytes) { return age_stream.write(bytes); },
                                 kGzipLevel);
  if (!gzip) return prefixed("无法写入加密备份：", gzip.error());
  GzipWriter& gzip_stream = *gzip;
  TarWriter tar([&gzip_stream](std::string_view bytes) { return gzip_stream.write(bytes); });

  const std::string manifest_text = manifest_pretty_json(manifest);
  TarHeader manifest_header;
  manifest_header.name = "manifest.json";
  manifest_header.type = '\0';
  manifest_header.mode = 0600;
  manifest_header.size = manifest_text.size();
  if (auto added = tar.append(manifest_header, manifest_text); !added) {
    return prefixed("无法写入备份清单：", added.error());
  }

  std::vector<char> buffer(kFileBuffer);
  if (auto added = append_file(tar, "knowledge.db", snapshot_database, buffer); !added) {
    return prefixed("无法备份数据库：", added.error());
  }
  if (backup_files::is_directory(snapshot_documents)) {
    if (auto added = append_tree(tar, "documents", snapshot_documents, buffer); !added) {
      return prefixed("无法备份源文档：", added.error());
    }
  }
  if (auto done = tar.finish(); !done) return prefixed("无法完成备份归档：", done.error());
  if (auto done = gzip_stream.finish(); !done) return prefixed("无法完成备份压缩：", done.error());
  if (auto done = age_stream.finish(); !done) return prefixed("无法完成备份加密：", done.error());
  TAVREN_TRY(sync_file(raw_fd));

  TAVREN_TRY_ASSIGN(const bool temporary_remains, place_archive(temporary, output, placement));
  // The archive is complete and in place; a failed directory sync does not undo that.
  (void)sync_directory(output.parent_path().empty() ? fs::path(".") : output.parent_path());
  if (temporary_remains && ::unlink(temporary.c_str()) != 0) return fail("无法完成备份：" + errno_text());
  return {};
}

Result<void> unpack_backup(const fs::path& backup, const age::X25519Identity& identity,
                           const fs::path& staging, const BackupLimits& limits) {
  UniqueFd fd(open_retrying(backup.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("无法打开备份：" + errno_text());
  AgeFileSource plaintext(fd.get(), identity);
  TAVREN_TRY(plaintext.read_header());
  GzipReader gzip(plaintext);
  TarReader tar(gzip);
  Unpacker unpacker(staging, limits);
  TAVREN_TRY(unpacker.run(tar));
  if (auto rest = drain(gzip); !rest) return prefixed("备份归档损坏：", rest.error());
  if (auto rest = drain(plaintext); !rest) return prefixed("备份归档损坏：", rest.error());
  return {};
}

}  // namespace tavren
