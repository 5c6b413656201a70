#include "model_download/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "lib/fs.hpp"
#include "lib/text.hpp"

namespace tavren {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLockFileName = ".bge-m3.install.lock";
constexpr const char* kBusy = "另一进程正在准备知识库模型，请稍后刷新并重试";

// The backup directory: the model directory's final name with ".backup" appended, so
// that each backup belongs to one model directory (bge-m3 gives bge-m3.backup,
// bge-m3.int8 gives bge-m3.int8.backup). A name ending in ".backup" looks like another
// model directory's backup, and so has none of its own: it is never moved aside or
// removed.
std::optional<fs::path> backup_dir_of(const PathParts& parts) {
  return sibling_dir_with_extension(parts, "backup");
}

// Where an earlier version put the backup when it differs from the above: the final
// name with its extension replaced, shared by bge-m3 and bge-m3.int8 alike.
std::optional<fs::path> legacy_backup_dir_of(const PathParts& parts) {
  return legacy_sibling_dir_with_extension(parts, "backup");
}

bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

std::string error_text(int code) {
  return io_error_text(std::error_code(code, std::system_category()));
}

// Entries of `listed` whose valid UTF-8 names begin with `prefix`, sorted by name, as
// paths under `parent` (empty for the current directory). An entry that cannot be read
// is skipped; a listing that cannot go on fails, as its rest is unknown.
Result<std::vector<fs::path>> list_prefixed(const fs::path& listed, const fs::path& parent,
                                            const std::string& prefix, const InstallFsOps& ops) {
  const auto refused = [&](const std::error_code& error) {
    return fail("无法检查模型父目录(" + listed.string() + "): " + io_error_text(error));
  };
  std::error_code error;
  fs::directory_iterator it(listed, error);
  if (error) return refused(error);
  std::vector<std::string> names;
  // Bounded by the directory's size.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || !is_valid_utf8(name)) continue;
    if (ops.inspect && ops.inspect(it->path())) continue;
    names.push_back(std::move(name));
  }
  if (error) return refused(error);
  std::sort(names.begin(), names.end());
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(parent / name);
  return paths;
}

}  // namespace

ModelInstallLock& ModelInstallLock::operator=(ModelInstallLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void ModelInstallLock::release() {
  if (!fd_.valid()) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<ModelInstallLock> lock_model_install(const fs::path& model_dir) {
  const PathParts parts = split_path(model_dir);
  if (!parts.parent) return fail("模型目录无父目录");
  const fs::path parent = parts.parent->empty() ? fs::path(".") : *parts.parent;

  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    return fail("无法创建模型父目录(" + parent.string() + "): " + io_error_text(error));
  }

  // One lock file whatever the model directory is called; never truncated, and not
  // inherited by child processes.
  const fs::path lock_path = parent / kLockFileName;
  UniqueFd fd(open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    std::string reason = errno_text();
    return fail("无法打开模型安装锁(" + lock_path.string() + "): " + reason);
  }
  if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(kBusy);
    std::string reason = errno_text();
    return fail("无法锁定模型目录(" + model_dir.string() + "): " + reason);
  }
  return ModelInstallLock(std::move(fd));
}

InstallFsOps InstallFsOps::system() {
  InstallFsOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return std::error_code();
    return std::error_code(errno, std::system_category());
  };
  ops.remove_all = [](const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    return error;
  };
  ops.inspect = [](const fs::path& path) {
    std::error_code error;
    (void)fs::symlink_status(path, error);
    return error;
  };
  return ops;
}

Result<std::optional<std::string>> recover_model_backups(const fs::path& model_dir,
                                                         const InstallFsOps& ops) {
  const PathParts parts = split_path(model_dir);

  // No backup path for a model directory that is its own backup: it is never removed.
  const std::optional<fs::path> backup = backup_dir_of(parts);
  if (backup && path_exists(*backup)) {
    if (!path_exists(model_dir)) {
      if (std::error_code error = ops.rename(*backup, model_dir)) {
        return fail("恢复上次中断留下的模型备份失败(" + backup->string() + " -> " +
                    model_dir.string() + "): " + io_error_text(error));
      }
    } else if (std::error_code error = ops.remove_all(*backup)) {
      return fail("清理上次遗留的模型备份失败(" + backup->string() + "): " +
                  io_error_text(error));
    }
  }

  // Which model directory a backup in the earlier form belongs to cannot be told;
  // adopting or removing it could lose another model.
  std::optional<std::string> shared_notice;
  if (const auto legacy = legacy_backup_dir_of(parts); legacy && path_exists(*legacy)) {
    shared_notice = "旧版部署留下的模型备份(" + legacy->string() +
                    ")可能属于同一位置的另一模型目录，已保留未动；确认无用后可手动删除";
  }

  if (!parts.parent || !parts.name || !is_valid_utf8(*parts.name)) return shared_notice;
  const fs::path listed = parts.parent->empty() ? fs::path(".") : *parts.parent;
  if (!path_exists(listed)) return shared_notice;

  TAVREN_TRY_ASSIGN(const std::vector<fs::path> legacy,
                    list_prefixed(listed, *parts.parent, "." + *parts.name + ".backup-", ops));

  if (!path_exists(model_dir)) {
    if (legacy.size() > 1) return fail("发现多份旧版模型备份，无法安全判断应恢复哪一份");
    if (legacy.size() == 1) {
      if (std::error_code error = ops.rename(legacy.front(), model_dir)) {
        return fail("恢复旧版中断留下的模型备份失败(" + legacy.front().string() + " -> " +
                    model_dir.string() + "): " + io_error_text(error));
      }
    }
    return shared_notice;
  }

  std::string failures;
  for (const fs::path& entry : legacy) {
    if (std::error_code error = ops.remove_all(entry)) {
      if (!failures.empty()) failures += "；";
      failures += entry.string() + ": " + io_error_text(error);
    }
  }
  if (failures.empty()) return shared_notice;
  std::string notice = "清理旧版模型备份失败：" + failures;
  if (shared_notice) notice = *shared_notice + "；" + notice;
  return std::optional<std::string>(std::move(notice));
}

void remove_leftover_candidates(const fs::path& model_dir, const InstallFsOps& ops) {
  const PathParts parts = split_path(model_dir);
  if (!parts.parent) return;
  const fs::path listed = parts.parent->empty() ? fs::path(".") : *parts.parent;
  if (!path_exists(listed)) return;
  auto leftovers = list_prefixed(listed, *parts.parent, std::string(MODEL_CANDIDATE_PREFIX), ops);
  if (!leftovers) return;
  for (const fs::path& entry : *leftovers) {
    if (parts.name && entry.filename() == *parts.name) continue;
    (void)ops.remove_all(entry);
  }
}

Result<std::optional<std::string>> deploy_model_candidate(const fs::path& candidate,
                                                          const fs::path& model_dir,
                                                          const InstallFsOps& ops) {
  TAVREN_TRY_ASSIGN(std::optional<std::string> notice, recover_model_backups(model_dir, ops));

  const std::optional<fs::path> backup = backup_dir_of(split_path(model_dir));
  bool backed_up = false;
  if (path_exists(model_dir)) {
    // A model directory named like its own backup cannot be moved aside, and moving
    // the candidate over it would leave no old model to roll back to.
    if (!backup) {
      const int code = split_path(model_dir).name ? EEXIST : EINVAL;
      return fail("备份现有模型失败: " + error_text(code));
    }
    if (std::error_code error = ops.rename(model_dir, *backup)) {
      return fail("备份现有模型失败: " + io_error_text(error));
    }
    backed_up = true;
  }

  const std::error_code moved = ops.rename(candidate, model_dir);
  if (!moved) {
    if (backed_up) {
      if (std::error_code error = ops.remove_all(*backup)) {
        std::string cleanup = "新模型已部署，但清理旧模型备份失败(" + backup->string() +
                              "): " + io_error_text(error);
        notice = notice ? *notice + "；" + cleanup : cleanup;
      }
    }
    return notice;
  }

  if (backed_up) {
    if (std::error_code error = ops.rename(*backup, model_dir)) {
      return fail("部署模型失败: " + io_error_text(moved) + "; 回滚旧模型也失败: " +
                  io_error_text(error) + "; 旧模型仍保留在 " + backup->string());
    }
  }
  return fail("部署模型失败: " + io_error_text(moved));
}

}  // namespace tavren
