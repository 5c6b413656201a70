// The steps of a restore after the archive is unpacked: verification of the staged
// directory, the mode's changes to the staged database, and the swap into place.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "backup/backup.hpp"
#include "backup/manifest.hpp"
#include "lib/result.hpp"

namespace tavren {

// Checks the staged directory against its manifest: the manifest itself, the
// database's hash, the document tree against the manifest's list, every document's
// size and hash, and the database against the list (check_backup_database). Returns
// the manifest as read.
Result<BackupManifest> verify_staged_backup(const std::filesystem::path& staging);

// Quick check of the staged database, its document rows against `entries` (sorted by
// path) and its vectors.
Result<void> check_backup_database(const std::filesystem::path& database,
                                   const std::vector<BackupFile>& entries);

// Content-only: drops devices, shares, join requests and the identity meta keys.
Result<void> strip_host_identity(const std::filesystem::path& database);

// Same-host: replaces the staged devices and identity meta keys with those of the
// current database in `data_dir`; empties shares and join requests. The current
// database, its WAL included, is read without writing anything in `data_dir`.
Result<void> preserve_current_host_state(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& database);

// Same-host: copies the current CA certificate and key into the staged "tls".
Result<void> preserve_tls_identity(const std::filesystem::path& data_dir,
                                   const std::filesystem::path& staging);

// Same-host: copies the current host-owner claim file into the staging directory, so
// the owner device kept by preserve_current_host_state keeps its claim.
Result<void> preserve_host_owner_claim(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& staging);

// rename(2); tests put a failing one in its place.
using RenameFunction = std::function<int(const char* from, const char* to)>;

// Moves `data_dir` aside to its rollback directory, the staging directory into its
// place, then removes the rollback directory. `staging` is removed on failures before
// the old data directory has been moved; after that it is left where it is.
Result<void> swap_restored_data(const std::filesystem::path& data_dir,
                                const std::filesystem::path& staging,
                                const RenameFunction& rename_path = {});

}  // namespace tavren
