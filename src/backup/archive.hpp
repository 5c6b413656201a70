// The backup archive: age (X25519) over one gzip member over a tar stream of
// "manifest.json", "knowledge.db" and the "documents" tree.
#pragma once

#include <filesystem>
#include <span>

#include "backup/age.hpp"
#include "backup/backup.hpp"
#include "backup/manifest.hpp"

namespace tavren {

// ".{name}.{pid}.tmp" beside `output` ("backup" for a missing or non-UTF-8 name).
std::filesystem::path backup_temporary_path(const std::filesystem::path& output);

// Writes the archive to `temporary` (created exclusively), makes it durable, and gives
// it the name `output` without ever replacing an existing file. On failure the caller
// removes `temporary`. Messages are finished texts naming the failed step.
Result<void> write_backup_archive(const std::filesystem::path& temporary,
                                  const std::filesystem::path& output,
                                  std::span<const age::X25519Recipient> recipients,
                                  const BackupManifest& manifest,
                                  const std::filesystem::path& snapshot_database,
                                  const std::filesystem::path& snapshot_documents,
                                  ArchivePlacement placement = ArchivePlacement::Auto);

// Decrypts, decompresses and unpacks the archive at `backup` into `staging`, refusing
// every entry but the manifest, the database and the documents tree, and every limit
// overrun, with "备份包含不安全的文件路径". The entry limit admits 3 + 2 * documentCount
// of a manifest that comes first (counting only the documents it lists), when that
// is more. The whole age stream is read and
// authenticated, so damage anywhere fails the unpack.
Result<void> unpack_backup(const std::filesystem::path& backup, const age::X25519Identity& identity,
                           const std::filesystem::path& staging, const BackupLimits& limits = {});

}  // namespace tavren
