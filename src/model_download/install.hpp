// The model directory's install lock, and the crash-safe swap of a verified candidate
// into the model directory with the repair of whatever an interrupted swap left.
//
// Everything here blocks on the file system; callers run it where blocking is allowed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/fs.hpp"
#include "lib/result.hpp"

namespace tavren {

// Exclusive flock on ".bge-m3.install.lock" beside the model directory. Each holder
// opens the file anew, so the lock also excludes a second holder in the same process.
// The lock file is never deleted.
class ModelInstallLock {
 public:
  ModelInstallLock(ModelInstallLock&&) noexcept = default;
  ModelInstallLock& operator=(ModelInstallLock&& other) noexcept;
  ModelInstallLock(const ModelInstallLock&) = delete;
  ModelInstallLock& operator=(const ModelInstallLock&) = delete;
  ~ModelInstallLock() { release(); }

  // Unlocks (errors ignored) and closes the file; later calls do nothing.
  void release();

 private:
  explicit ModelInstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
  friend Result<ModelInstallLock> lock_model_install(const std::filesystem::path& model_dir);

  UniqueFd fd_;
};

// Creates the model directory's parent when missing and takes the install lock without
// waiting; a held lock fails at once with the busy message.
Result<ModelInstallLock> lock_model_install(const std::filesystem::path& model_dir);

// The file-system calls that recovery and deployment make, replaceable so that tests can
// make a chosen step fail. Each returns the error of the call, or none.
struct InstallFsOps {
  std::function<std::error_code(const std::filesystem::path& from,
                                const std::filesystem::path& to)>
      rename;
  // Removes a directory with everything in it (a file or link: the entry itself).
  std::function<std::error_code(const std::filesystem::path& path)> remove_all;
  // Reads a listed entry's own metadata (links not followed); an entry it fails for,
  // one removed meanwhile for example, is left out of the listing.
  std::function<std::error_code(const std::filesystem::path& path)> inspect;

  static InstallFsOps system();
};

// Repairs what an interrupted deployment or an earlier version left beside the model
// directory: the backup directory ("{name}.backup") is put back when the model
// directory is missing and removed otherwise; legacy ".{name}.backup-*" entries are
// restored (exactly one, with no model directory) or removed (with one). Caller holds
// the install lock. Returns a notice for legacy backups that could not be removed, and
// for a backup in the earlier extension-replacing form ("bge-m3.backup" beside
// "bge-m3.int8"), which may belong to another model directory and is left alone; a
// notice is not a failure. A model directory whose name ends in ".backup" has no
// backup of its own, and is never removed or moved.
Result<std::optional<std::string>> recover_model_backups(
    const std::filesystem::path& model_dir, const InstallFsOps& ops = InstallFsOps::system());

// A download's candidate directory, beside the model directory: this prefix and a
// random token, whatever the model directory is called.
inline constexpr std::string_view MODEL_CANDIDATE_PREFIX = ".bge-m3.candidate-";

// Removes the candidate directories beside the model directory, with everything in
// them: a download killed before its deployment leaves one. Caller holds the install
// lock, so none belongs to a running download. Best effort: what cannot be listed or
// removed stays, and the model directory itself is never touched.
void remove_leftover_candidates(const std::filesystem::path& model_dir,
                                const InstallFsOps& ops = InstallFsOps::system());

// Moves `candidate` into place as the model directory, first running the recovery
// above. An existing model is moved to the backup directory first and removed only once
// the candidate is in place; when the candidate cannot be moved in, the old model is
// moved back. Caller holds the install lock. Returns a notice (recovery's, and a backup
// that could not be removed afterwards) when the deployment succeeded with loose ends.
// An existing model directory whose name ends in ".backup" cannot be moved aside and
// fails the deployment untouched.
Result<std::optional<std::string>> deploy_model_candidate(
    const std::filesystem::path& candidate, const std::filesystem::path& model_dir,
    const InstallFsOps& ops = InstallFsOps::system());

}  // namespace tavren
