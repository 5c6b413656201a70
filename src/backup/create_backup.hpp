// The steps of a backup, shared in part with the restore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/age.hpp"
#include "backup/backup.hpp"
#include "store/database_file.hpp"

namespace tavren {

// Each text as an age X25519 recipient, in order; "备份接收密钥无效" at the first that
// does not parse.
Result<age::X25519Recipient> parse_backup_recipient(std::string_view text);
Result<std::vector<age::X25519Recipient>> parse_backup_recipients(const std::vector<std::string>& texts);

// Fails with `message` when `candidate` resolves to `data_dir` or below it. A missing
// data directory protects nothing and passes.
Result<void> path_is_inside(const std::filesystem::path& data_dir, const std::filesystem::path& candidate,
                            std::string_view message);

// A consistent copy of the live database at `snapshot`: passive WAL checkpoint, then
// VACUUM INTO, then a quick check of the copy.
Result<void> snapshot_database(const std::filesystem::path& live, const std::filesystem::path& snapshot);

// Copies the file of every document row (trash included) from `live_documents`
// to `snapshot_documents` and checks each copy against its row.
Result<void> snapshot_documents(DatabaseFile& snapshot, const std::filesystem::path& live_documents,
                                const std::filesystem::path& snapshot_documents);

// Every regular file below `root`, unsorted, hashed; named pipes, sockets and devices
// are left out, a symbolic link fails. A root that cannot be read gives an empty list.
Result<std::vector<BackupFile>> list_backup_files(const std::filesystem::path& root);

}  // namespace tavren
