// The rollback directory that a restore swaps the data directory through, and the
// repair of the state a restore stopped half-way leaves behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace tavren {

// The rollback directory of `data_dir`, in the same parent: the data directory's final
// name with ".restore-backup" appended (tavren-knowledge-data gives
// tavren-knowledge-data.restore-backup, store.old gives store.old.restore-backup), so
// that each rollback directory belongs to one data directory. None when `data_dir` has
// no final name ("/", "..") or its name ends in ".restore-backup" and so looks like
// another's rollback directory; no swap or repair may run then.
std::optional<std::filesystem::path> restore_rollback_dir(const std::filesystem::path& data_dir);

// Where an earlier version put the rollback directory when it differs from the above:
// the final name with its extension replaced (store.old gave store.restore-backup, the
// same as store's). None for a name without an extension, whose two forms agree.
std::optional<std::filesystem::path> legacy_restore_rollback_dir(
    const std::filesystem::path& data_dir);

// Brings a data directory left by an interrupted restore back to a whole one: with the
// data directory missing the rollback directory is renamed back into its place; with
// both present the rollback directory is removed. A rollback directory in the earlier
// form that another data directory may own is left in place, and the returned notice
// says so. Runs under the data-directory lock, before anything else touches the
// directory. Errors are finished texts.
Result<std::optional<std::string>> recover_interrupted_restore(
    const std::filesystem::path& data_dir);

// The work directories a backup and a restore make beside the data directory; each is
// the prefix and 6 random letters and digits, and is held (hold_work_dir) while in use.
inline constexpr std::string_view BACKUP_SNAPSHOT_PREFIX = ".tavren-knowledge-backup-snapshot-";
inline constexpr std::string_view RESTORE_STAGING_PREFIX = ".tavren-knowledge-restore-";

// Removes the snapshot and staging directories beside `data_dir` that no running backup
// or restore holds: a process killed mid-way leaves them, with an unencrypted copy of
// the data. One held by an operation on another data directory of the same parent
// stays. Best effort; links are never followed.
void remove_abandoned_work_dirs(const std::filesystem::path& data_dir);

}  // namespace tavren
