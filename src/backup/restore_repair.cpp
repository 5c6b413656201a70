#include "backup/restore_repair.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backup/files.hpp"
#include "lib/fs.hpp"

namespace tavren {

namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

constexpr std::string_view kRollbackExtension = "restore-backup";

}  // namespace

std::optional<fs::path> restore_rollback_dir(const fs::path& data_dir) {
  return sibling_dir_with_extension(split_path(data_dir), kRollbackExtension);
}

std::optional<fs::path> legacy_restore_rollback_dir(const fs::path& data_dir) {
  return legacy_sibling_dir_with_extension(split_path(data_dir), kRollbackExtension);
}

Result<std::optional<std::string>> recover_interrupted_restore(const fs::path& data_dir) {
  std::optional<std::string> notice;
  // An earlier version named the rollback directory by replacing the extension, so
  // "kb.old" shared "kb.restore-backup" with "kb": which one it holds cannot be told,
  // and adopting or removing it could lose the other's data.
  if (const auto legacy = legacy_restore_rollback_dir(data_dir); legacy && path_exists(*legacy)) {
    notice = "旧版恢复留下的回滚目录(" + legacy->string() +
             ")可能属于同一位置的另一数据目录，已保留未动；确认无用后可手动删除";
  }

  const std::optional<fs::path> rollback = restore_rollback_dir(data_dir);
  // Without a rollback directory distinct from the data directory no swap can have
  // happened, and "removing the rollback directory" would remove the data.
  if (!rollback || !path_exists(*rollback)) return notice;

  struct stat info;
  if (::stat(data_dir.c_str(), &info) != 0) {
    if (::rename(rollback->c_str(), data_dir.c_str()) != 0) {
      return fail("无法恢复中断前的共享知识库数据：" + errno_text());
    }
    return notice;
  }
  std::error_code error;
  fs::remove_all(*rollback, error);
  if (error) return fail("无法清理中断恢复遗留的旧数据：" + io_error_text(error));
  return notice;
}

void remove_abandoned_work_dirs(const fs::path& data_dir) {
  const PathParts parts = split_path(data_dir);
  if (!parts.parent) return;
  const fs::path parent = parts.parent->empty() ? fs::path(".") : *parts.parent;
  std::error_code error;
  fs::directory_iterator entries(parent, error);
  if (error) return;
  std::vector<fs::path> abandoned;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    const bool work_dir = (name.starts_with(BACKUP_SNAPSHOT_PREFIX) &&
                           name.size() == BACKUP_SNAPSHOT_PREFIX.size() + 6) ||
                          (name.starts_with(RESTORE_STAGING_PREFIX) &&
                           name.size() == RESTORE_STAGING_PREFIX.size() + 6);
    // A data directory named like one is never its own leftover.
    if (work_dir && name != parts.name) abandoned.push_back(entries->path());
  }
  for (const fs::path& path : abandoned) {
    // Held while removed, so that no operation can start using it meanwhile.
    auto held = backup_files::hold_work_dir(path);
    if (held) backup_files::remove_tree(path);
  }
}

}  // namespace tavren
