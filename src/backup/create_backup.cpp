#include "backup/create_backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backup/archive.hpp"
#include "backup/files.hpp"
#include "backup/restore_repair.hpp"
#include "lib/fs.hpp"
#include "lib/text.hpp"
#include "store/store.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSnapshotPrefix = BACKUP_SNAPSHOT_PREFIX;

Error prefixed(std::string_view prefix, const DbError& error) {
  std::string text(prefix);
  text += error.message;
  return Error(std::move(text));
}

// Entries the archive of the snapshot will have: the manifest, the database and, when
// present, the documents directory with every directory and file below it. The same
// walk as the archive writer's, so the count matches what a restore will see.
Result<std::uint64_t> count_archive_entries(const fs::path& documents) {
  std::uint64_t count = 2;
  if (!backup_files::is_directory(documents)) return count;
  ++count;
  std::error_code error;
  for (fs::recursive_directory_iterator it(documents, error), end; !error && it != end;
       it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status) || fs::is_regular_file(status)) ++count;
  }
  if (error) return fail(io_error_text(error));
  return count;
}

std::string limit_text(std::string_view what, std::string_view name, std::uint64_t limit,
                       std::uint64_t actual, std::string_view unit) {
  std::string text(what);
  text.append("超出恢复时的上限 ").append(name).append("（");
  text.append(std::to_string(limit)).append(" ").append(unit).append("）：");
  text.append(std::to_string(actual)).append(" ").append(unit);
  text.append("，这样的备份无法恢复");
  return text;
}

// Refuses a backup that restore_backup would refuse by one of its limits, so that no
// backup is reported as made that cannot be restored.
Result<void> check_restorable(const BackupManifest& manifest, std::uint64_t manifest_bytes,
                              std::uint64_t database_bytes, std::uint64_t entries,
                              const BackupLimits& limits) {
  if (manifest_bytes > limits.manifest_bytes) {
    return fail(limit_text("备份清单", "BACKUP_MANIFEST_BYTES_MAX", limits.manifest_bytes,
                           manifest_bytes, "字节"));
  }
  if (database_bytes > limits.database_bytes) {
    return fail(limit_text("数据库快照", "BACKUP_DATABASE_BYTES_MAX", limits.database_bytes,
                           database_bytes, "字节"));
  }
  for (const BackupFile& file : manifest.documents) {
    if (file.size > limits.document_bytes) {
      return fail(limit_text("源文档 " + file.path + " ", "BACKUP_DOCUMENT_BYTES_MAX",
                             limits.document_bytes, file.size, "字节"));
    }
  }
  // Each term is below its own limit, so the sum cannot wrap.
  const std::uint64_t total = manifest_bytes + database_bytes + manifest.document_bytes;
  if (manifest.document_bytes > limits.unpacked_bytes || total > limits.unpacked_bytes) {
    return fail(limit_text("备份内容总大小", "BACKUP_UNPACKED_BYTES_MAX", limits.unpacked_bytes,
                           total, "字节"));
  }
  const std::uint64_t count = manifest.document_count;
  const std::uint64_t entry_limit =
      count > (UINT64_MAX - 3) / 2 ? UINT64_MAX : std::max(limits.entries, 3 + 2 * count);
  if (entries > entry_limit) {
    return fail(limit_text("备份条目数", "BACKUP_ENTRIES_MAX", entry_limit, entries, "个"));
  }
  return {};
}

}  // namespace

Result<age::X25519Recipient> parse_backup_recipient(std::string_view text) {
  auto recipient = age::parse_recipient(text);
  if (!recipient) return fail("备份接收密钥无效");
  return *recipient;
}

Result<std::vector<age::X25519Recipient>> parse_backup_recipients(const std::vector<std::string>& texts) {
  std::vector<age::X25519Recipient> recipients;
  recipients.reserve(texts.size());
  for (const std::string& text : texts) {
    TAVREN_TRY_ASSIGN(auto recipient, parse_backup_recipient(text));
    recipients.push_back(recipient);
  }
  return recipients;
}

Result<void> path_is_inside(const fs::path& data_dir, const fs::path& candidate, std::string_view message) {
  if (!backup_files::exists(data_dir)) return {};
  std::error_code error;
  const fs::path canonical_data = fs::canonical(data_dir, error);
  if (error) return fail(io_error_text(error));
  const fs::path canonical_candidate = fs::canonical(candidate, error);
  if (error) return fail(io_error_text(error));
  auto data_it = canonical_data.begin();
  auto candidate_it = canonical_candidate.begin();
  for (; data_it != canonical_data.end(); ++data_it, ++candidate_it) {
    if (candidate_it == canonical_candidate.end() || *candidate_it != *data_it) return {};
  }
  return fail(std::string(message));
}

Result<void> snapshot_database(const fs::path& live, const fs::path& snapshot) {
  {
    auto opened = DatabaseFile::open(live.string(), WRITER_OPEN_FLAGS);
    if (!opened) return prefixed("无法打开共享知识库数据库：", opened.error());
    DatabaseFile db = std::move(opened).value();
    if (auto set = db.set_busy_timeout(); !set) {
      return prefixed("无法配置共享知识库数据库：", set.error());
    }
    if (auto checkpoint = db.checkpoint_passive(); !checkpoint) {
      return prefixed("无法检查共享知识库 WAL：", checkpoint.error());
    }
    if (auto vacuum = db.vacuum_into(snapshot); !vacuum) {
      return prefixed("无法创建数据库一致性快照：", vacuum.error());
    }
  }
  auto opened = DatabaseFile::open(snapshot.string(), READER_OPEN_FLAGS);
  if (!opened) return prefixed("无法验证数据库备份快照：", opened.error());
  DatabaseFile db = std::move(opened).value();
  if (auto set = db.set_busy_timeout(); !set) {
    return prefixed("无法配置数据库备份快照：", set.error());
  }
  auto check = db.quick_check();
  if (!check) return prefixed("无法验证数据库备份快照：", check.error());
  if (*check != "ok") return fail("数据库备份快照校验失败：" + *check);
  return {};
}

Result<void> snapshot_documents(DatabaseFile& snapshot, const fs::path& live_documents,
                                const fs::path& snapshot_documents) {
  auto prepared = snapshot.document_records();
  if (!prepared) return prefixed("无法读取备份文档清单：", prepared.error());
  DocumentRecords records = std::move(prepared).value();
  for (bool first = true;; first = false) {
    auto row = records.next();
    if (!row) {
      // A query that fails at its first step never started; a row it cannot read did.
      const bool started = !first || row.error().kind == DbErrorKind::Conversion;
      return prefixed(started ? "无法读取备份文档：" : "无法读取备份文档清单：", row.error());
    }
    if (!*row) break;
    const auto& [storage_path, size, sha256] = **row;
    if (!is_plain_relative_path(storage_path)) return fail("备份清单包含不安全路径");

    const fs::path source = live_documents / storage_path;
    struct stat info;
    if (::lstat(source.c_str(), &info) != 0) {
      std::string reason = errno_text();
      return fail("备份源文档不存在(" + source.string() + "): " + reason);
    }
    if (!S_ISREG(info.st_mode)) return fail("备份源文档不是普通文件(" + source.string() + ")");

    const fs::path target = snapshot_documents / storage_path;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return fail("无法创建文档快照目录：" + io_error_text(error));
    if (auto copied = backup_files::copy_file(source, target); !copied) {
      return fail("无法复制备份源文档(" + source.string() + "): " + copied.error().message);
    }
    if (::stat(target.c_str(), &info) != 0) {
      std::string reason = errno_text();
      return fail("无法检查文档快照(" + target.string() + "): " + reason);
    }
    TAVREN_TRY_ASSIGN(const std::string digest, backup_files::file_sha256(target));
    if (size < 0 || static_cast<std::uint64_t>(size) != static_cast<std::uint64_t>(info.st_size) ||
        !ascii_iequals(sha256, digest)) {
      return fail("源文档在备份期间发生变化(" + storage_path + ")，请稍后重试");
    }
  }
  return {};
}

Result<std::vector<BackupFile>> list_backup_files(const fs::path& root) {
  std::vector<BackupFile> files;
  if (!backup_files::exists(root)) return files;
  // Each directory with its path below the root, as "/"-joined text.
  std::vector<std::pair<fs::path, std::string>> stack{{root, std::string()}};
  while (!stack.empty()) {
    auto [dir, relative] = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      const fs::path& path = it->path();
      std::string name = relative.empty() ? std::string() : relative + "/";
      name += utf8_lossy(path.filename().native());
      const fs::file_status status = it->symlink_status(error);
      if (error) return fail(io_error_text(error));
      if (fs::is_symlink(status)) return fail("源文档目录包含不受支持的符号链接");
      if (fs::is_directory(status)) {
        stack.emplace_back(path, std::move(name));
      } else if (fs::is_regular_file(status)) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) return fail(errno_text());
        TAVREN_TRY_ASSIGN(std::string digest, backup_files::file_sha256(path));
        files.push_back({std::move(name), static_cast<std::uint64_t>(info.st_size), std::move(digest)});
      }
    }
    if (error) return fail(io_error_text(error));
  }
  return files;
}

Result<BackupManifest> create_backup(const fs::path& data_dir, const fs::path& output,
                                     const std::vector<std::string>& recipients,
                                     const BackupOptions& options) {
  const fs::path live_database = data_dir / "knowledge.db";
  if (!backup_files::is_regular_file(live_database)) return fail("共享知识库数据库不存在");
  if (recipients.empty() || recipients.size() > BACKUP_RECIPIENTS_MAX) return fail("备份接收密钥数量无效");
  TAVREN_TRY_ASSIGN(const auto parsed, parse_backup_recipients(recipients));

  const PathParts output_parts = split_path(output);
  if (!output_parts.parent || output_parts.parent->empty()) return fail("备份目标路径无效");
  const fs::path& output_dir = *output_parts.parent;
  if (!backup_files::is_directory(output_dir)) return fail("备份目标目录不存在");
  TAVREN_TRY(path_is_inside(data_dir, output_dir, "备份文件不能保存在共享知识库数据目录中"));
  if (backup_files::exists(output)) return fail("备份文件已存在，请选择其他名称");

  const PathParts data_parts = split_path(data_dir);
  if (!data_parts.parent || data_parts.parent->empty()) return fail("共享知识库数据目录无效");
  auto created = backup_files::create_private_dir(*data_parts.parent, kSnapshotPrefix);
  if (!created) return fail("无法创建数据库备份快照：" + created.error().message);
  const fs::path snapshot_dir = std::move(created).value();
  backup_files::TreeGuard remove_snapshot(snapshot_dir);
  auto held = backup_files::hold_work_dir(snapshot_dir);
  if (!held) return fail("无法创建数据库备份快照：" + held.error().message);

  const fs::path snapshot_database_path = snapshot_dir / "knowledge.db";
  const fs::path snapshot_documents_dir = snapshot_dir / "documents";
  TAVREN_TRY(snapshot_database(live_database, snapshot_database_path));

  BackupManifest manifest;
  {
    auto opened = DatabaseFile::open(snapshot_database_path.string(), READER_OPEN_FLAGS);
    if (!opened) return prefixed("无法读取数据库备份快照：", opened.error());
    DatabaseFile db = std::move(opened).value();
    if (auto set = db.set_busy_timeout(); !set) {
      return prefixed("无法配置数据库备份快照：", set.error());
    }
    auto server_id = db.server_id();
    if (!server_id) return prefixed("无法读取共享知识库身份：", server_id.error());
    manifest.server_id = std::move(server_id).value();
    TAVREN_TRY(snapshot_documents(db, data_dir / "documents", snapshot_documents_dir));
  }

  TAVREN_TRY_ASSIGN(manifest.documents, list_backup_files(snapshot_documents_dir));
  sort_backup_files(manifest.documents);
  manifest.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  TAVREN_TRY_ASSIGN(manifest.database_sha256, backup_files::file_sha256(snapshot_database_path));
  manifest.format = BACKUP_FORMAT;
  manifest.document_count = manifest.documents.size();
  manifest.document_bytes = 0;
  for (const BackupFile& file : manifest.documents) manifest.document_bytes += file.size;

  struct stat database_info;
  if (::stat(snapshot_database_path.c_str(), &database_info) != 0) return fail(errno_text());
  TAVREN_TRY_ASSIGN(const std::uint64_t entries, count_archive_entries(snapshot_documents_dir));
  TAVREN_TRY(check_restorable(manifest, manifest_pretty_json(manifest).size(),
                              static_cast<std::uint64_t>(database_info.st_size), entries, options.limits));

  const fs::path temporary = backup_temporary_path(output);
  auto written = write_backup_archive(temporary, output, parsed, manifest, snapshot_database_path,
                                      snapshot_documents_dir, options.placement);
  if (!written) {
    (void)::unlink(temporary.c_str());
    return std::move(written).error();
  }
  return manifest;
}

}  // namespace tavren
