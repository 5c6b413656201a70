#include "backup/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "backup/archive.hpp"
#include "backup/create_backup.hpp"
#include "backup/files.hpp"
#include "backup/restore_repair.hpp"
#include "lib/fs.hpp"
#include "lib/text.hpp"
#include "store/database_file.hpp"
#include "store/store.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = RESTORE_STAGING_PREFIX;
// The host-owner claim file of a data directory (the service writes it).
constexpr std::string_view kHostOwnerClaimFile = "host-owner.claim";
Error prefixed(std::string_view prefix, const Error& error) {
  std::string text(prefix);
  text += error.message;
  return Error(std::move(text));
}

DbResult<DatabaseFile> open_staged_writable(const fs::path& database) {
  TAVREN_TRY_ASSIGN(auto db, DatabaseFile::open(database.string(), WRITER_OPEN_FLAGS));
  TAVREN_TRY(db.set_busy_timeout());
  return db;
}

// Copies `from` into `to` with its bytes and permission bits.
Result<void> copy_with_mode(const fs::path& from, const fs::path& to) {
  UniqueFd in(open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(errno_text());
  struct stat info;
  if (::fstat(in.get(), &info) != 0) return fail(errno_text());
  UniqueFd out(open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(errno_text());
  TAVREN_TRY(backup_files::copy_fd(in.get(), out.get()));
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) return fail(errno_text());
  return {};
}

Result<age::X25519Identity> parse_restore_identity(std::string_view text) {
  constexpr std::string_view kInvalid = "恢复码或本机备份密钥无效";
  if (!is_valid_utf8(text)) return fail(std::string(kInvalid));
  auto identity = age::parse_identity(trim_unicode_whitespace(text));
  if (!identity) return fail(std::string(kInvalid));
  return std::move(identity).value();
}

}  // namespace

Result<void> check_backup_database(const fs::path& database, const std::vector<BackupFile>& entries) {
  auto opened = DatabaseFile::open(database.string(), CHECK_OPEN_FLAGS);
  if (!opened) return fail("无法打开备份数据库：" + opened.error().message);
  DatabaseFile db = std::move(opened).value();
  if (auto set = db.set_busy_timeout(); !set) {
    return fail("无法配置备份数据库：" + set.error().message);
  }
  auto check = db.quick_check();
  if (!check) return fail("无法校验备份数据库：" + check.error().message);
  if (*check != "ok") return fail("备份数据库完整性校验失败");

  std::unordered_map<std::string_view, const BackupFile*> by_path;
  for (const BackupFile& entry : entries) by_path.emplace(entry.path, &entry);

  auto prepared = db.document_records();
  if (!prepared) return fail("无法读取备份文档记录：" + prepared.error().message);
  DocumentRecords records = std::move(prepared).value();
  for (;;) {
    auto row = records.next();
    if (!row) return fail("无法读取备份文档记录：" + row.error().message);
    if (!*row) break;
    const DocumentRecord& record = **row;
    if (!is_plain_relative_path(record.storage_path)) return fail("备份数据库包含不安全的受管源文件路径");
    const auto found = by_path.find(record.storage_path);
    if (found == by_path.end()) return fail("备份数据库引用了清单外的受管源文件");
    const BackupFile& entry = *found->second;
    if (record.size < 0 || static_cast<std::uint64_t>(record.size) != entry.size ||
        !ascii_iequals(record.sha256, entry.sha256)) {
      return fail("备份数据库中的受管源文件记录与清单不一致");
    }
  }

  auto invalid = db.has_invalid_vectors(VECTOR_BLOB_BYTES_MAX);
  if (!invalid) return fail("无法校验备份向量索引：" + invalid.error().message);
  if (*invalid) return fail("备份数据库包含无效或过大的向量索引");
  return {};
}

Result<BackupManifest> verify_staged_backup(const fs::path& staging) {
  UniqueFd manifest_fd(open_retrying((staging / "manifest.json").c_str(), O_RDONLY | O_CLOEXEC));
  if (!manifest_fd.valid()) return fail("备份缺少清单");
  auto read = read_backup_manifest(manifest_fd.release());
  if (!read) return fail("备份清单无效");
  BackupManifest manifest = std::move(read).value();
  if (manifest.format != BACKUP_FORMAT) return fail("备份版本暂不受支持");

  TAVREN_TRY_ASSIGN(const std::string database_hash, backup_files::file_sha256(staging / "knowledge.db"));
  if (database_hash != manifest.database_sha256) return fail("备份数据库校验失败");

  const fs::path documents = staging / "documents";
  TAVREN_TRY_ASSIGN(std::vector<BackupFile> found, list_backup_files(documents));
  sort_backup_files(found);
  std::vector<BackupFile> listed = manifest.documents;
  sort_backup_files(listed);
  std::uint64_t listed_bytes = 0;
  bool sum_overflows = false;
  for (const BackupFile& file : listed) {
    sum_overflows = sum_overflows || listed_bytes > UINT64_MAX - file.size;
    listed_bytes += file.size;
  }
  if (found != listed || listed.size() != manifest.document_count || sum_overflows ||
      listed_bytes != manifest.document_bytes) {
    return fail("备份源文档清单校验失败");
  }

  for (const BackupFile& file : listed) {
    if (!is_plain_relative_path(file.path)) return fail("备份清单包含不安全路径");
    const fs::path path = documents / file.path;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return fail("备份源文档不完整");
    if (static_cast<std::uint64_t>(info.st_size) != file.size) return fail("备份源文档校验失败");
    TAVREN_TRY_ASSIGN(const std::string digest, backup_files::file_sha256(path));
    if (digest != file.sha256) return fail("备份源文档校验失败");
  }

  TAVREN_TRY(check_backup_database(staging / "knowledge.db", listed));
  return manifest;
}

Result<void> strip_host_identity(const fs::path& database) {
  auto opened = open_staged_writable(database);
  if (!opened) return fail(opened.error().message);
  if (auto done = opened->strip_host_identity(); !done) {
    return fail("无法清理原主机身份：" + done.error().message);
  }
  return {};
}

Result<void> preserve_current_host_state(const fs::path& data_dir, const fs::path& database) {
  const fs::path current = data_dir / "knowledge.db";
  if (!backup_files::is_regular_file(current)) return fail("本机恢复需要现有共享知识库");
  auto opened = open_staged_writable(database);
  if (!opened) return fail(opened.error().message);
  DatabaseFile db = std::move(opened).value();
  // The current database is only read, and nothing may be written beside it either: a
  // connection that can write folds the WAL into the file and removes it on closing,
  // and even a read-only one makes or updates its shared-memory file. Without a WAL the
  // file is read as it lies; with one, a private copy of the two is read instead.
  std::optional<backup_files::TreeGuard> remove_copy;
  std::optional<UniqueFd> hold_copy;
  std::string source = database_file_uri(current, /*immutable=*/true);
  const fs::path wal = data_dir / "knowledge.db-wal";
  if (backup_files::exists(wal)) {
    // Beside the data directory like the staging directory, and swept like one when a
    // killed restore leaves it.
    const PathParts data_parts = split_path(data_dir);
    if (!data_parts.parent || data_parts.parent->empty()) return fail("共享知识库数据目录无效");
    auto created = backup_files::create_private_dir(*data_parts.parent, kStagingPrefix);
    if (!created) return fail(created.error().message);
    remove_copy.emplace(*created);
    auto held = backup_files::hold_work_dir(*created);
    if (!held) return fail(held.error().message);
    hold_copy.emplace(std::move(held).value());
    for (const char* name : {"knowledge.db", "knowledge.db-wal"}) {
      TAVREN_TRY(copy_with_mode(data_dir / name, *created / name));
    }
    source = database_file_uri(*created / "knowledge.db", /*immutable=*/false);
  }
  if (auto attached = db.attach_host_state_source(source); !attached) {
    return fail(attached.error().message);
  }
  if (auto done = db.take_host_state(); !done) {
    return fail("无法保留本机成员和身份：" + done.error().message);
  }
  return {};
}

Result<void> preserve_tls_identity(const fs::path& data_dir, const fs::path& staging) {
  const fs::path tls = data_dir / "tls";
  const bool has_ca = backup_files::is_regular_file(tls / "ca.pem");
  const bool has_key = backup_files::is_regular_file(tls / "ca-key.pem");
  if (!has_ca && !has_key) return {};
  if (has_ca != has_key) return fail("当前共享知识库的加密身份不完整，已拒绝恢复");
  const fs::path staged_tls = staging / "tls";
  std::error_code error;
  fs::create_directories(staged_tls, error);
  if (error) return fail(io_error_text(error));
  for (const char* name : {"ca.pem", "ca-key.pem"}) {
    if (auto copied = copy_with_mode(tls / name, staged_tls / name); !copied) {
      return prefixed("无法保留共享知识库加密身份：", copied.error());
    }
  }
  return {};
}

Result<void> preserve_host_owner_claim(const fs::path& data_dir, const fs::path& staging) {
  const fs::path claim = data_dir / kHostOwnerClaimFile;
  struct stat info;
  if (::lstat(claim.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (auto copied = copy_with_mode(claim, staging / kHostOwnerClaimFile); !copied) {
    return prefixed("无法保留本机所有者凭据：", copied.error());
  }
  return {};
}

Result<void> swap_restored_data(const fs::path& data_dir, const fs::path& staging,
                                const RenameFunction& rename_path) {
  const RenameFunction rename = rename_path ? rename_path : RenameFunction(::rename);
  backup_files::TreeGuard remove_staging(staging);
  const std::optional<fs::path> rollback = restore_rollback_dir(data_dir);
  if (!rollback) return fail("共享知识库数据目录无效");
  if (backup_files::exists(*rollback)) return fail("恢复回滚目录已存在，请稍后重试");

  const bool had_data = backup_files::exists(data_dir);
  if (had_data && rename(data_dir.c_str(), rollback->c_str()) != 0) {
    return fail("无法创建恢复点：" + errno_text());
  }
  remove_staging.release();
  if (rename(staging.c_str(), data_dir.c_str()) != 0) {
    std::string reason = errno_text();
    if (had_data) (void)rename(rollback->c_str(), data_dir.c_str());
    return fail("无法应用恢复数据：" + reason);
  }
  if (const fs::path parent = rollback->parent_path(); !parent.empty()) (void)sync_directory(parent);
  (void)::unlink((data_dir / "manifest.json").c_str());
  if (had_data) {
    std::error_code error;
    fs::remove_all(*rollback, error);
    if (error) return fail("恢复成功，但旧恢复点清理失败：" + io_error_text(error));
  }
  return {};
}

Result<BackupManifest> restore_backup(const fs::path& data_dir, const fs::path& backup,
                                      std::string_view identity_text, bool content_only,
                                      const BackupLimits& limits) {
  TAVREN_TRY_ASSIGN(const age::X25519Identity identity, parse_restore_identity(identity_text));

  const PathParts data_parts = split_path(data_dir);
  // A data directory named like a rollback directory would be its own rollback
  // directory; the swap could not keep the old data apart.
  if (!data_parts.parent || data_parts.parent->empty() || !restore_rollback_dir(data_dir)) {
    return fail("共享知识库数据目录无效");
  }
  const fs::path& parent = *data_parts.parent;
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(io_error_text(error));

  const PathParts backup_parts = split_path(backup);
  if (!backup_parts.parent || backup_parts.parent->empty()) return fail("备份文件路径无效");
  TAVREN_TRY(path_is_inside(data_dir, *backup_parts.parent, "不能从共享知识库数据目录内恢复备份"));

  // 0700: the staging directory holds the unencrypted database and documents, and
  // becomes the data directory.
  auto created = backup_files::create_private_dir(parent, kStagingPrefix);
  if (!created) return fail("无法创建恢复暂存区：" + created.error().message);
  const fs::path staging = std::move(created).value();
  backup_files::TreeGuard remove_staging(staging);
  auto held = backup_files::hold_work_dir(staging);
  if (!held) return fail("无法创建恢复暂存区：" + held.error().message);

  TAVREN_TRY(unpack_backup(backup, identity, staging, limits));
  TAVREN_TRY_ASSIGN(BackupManifest manifest, verify_staged_backup(staging));
  const fs::path staged_database = staging / "knowledge.db";
  if (content_only) {
    TAVREN_TRY(strip_host_identity(staged_database));
  } else {
    TAVREN_TRY(preserve_current_host_state(data_dir, staged_database));
    TAVREN_TRY(preserve_tls_identity(data_dir, staging));
    // The owner device stays, and serving writes no new claim while it does.
    TAVREN_TRY(preserve_host_owner_claim(data_dir, staging));
  }
  remove_staging.release();
  TAVREN_TRY(swap_restored_data(data_dir, staging));
  return manifest;
}

}  // namespace tavren
