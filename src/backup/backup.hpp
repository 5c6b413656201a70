// Backup and restore of a data directory: an age-encrypted (X25519) gzip tar archive
// holding "manifest.json", a consistent copy of "knowledge.db" and the managed source
// files under "documents". Both run under the data-directory lock, held by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/manifest.hpp"
#include "lib/result.hpp"

namespace tavren {

inline constexpr std::size_t BACKUP_RECIPIENTS_MAX = 4;
inline constexpr std::uint64_t BACKUP_ENTRIES_MAX = 20'100;
inline constexpr std::uint64_t BACKUP_UNPACKED_BYTES_MAX = 128ull << 30;
inline constexpr std::uint64_t BACKUP_MANIFEST_BYTES_MAX = 16ull << 20;
inline constexpr std::uint64_t BACKUP_DATABASE_BYTES_MAX = 32ull << 30;
inline constexpr std::uint64_t BACKUP_DOCUMENT_BYTES_MAX = 64ull << 20;
inline constexpr std::int64_t VECTOR_BLOB_BYTES_MAX = 16'384;

// What a restore unpacks at most. A backup is refused when it would exceed one, so
// that every backup written can be restored. Tests lower them; nothing else does.
struct BackupLimits {
  std::uint64_t entries = BACKUP_ENTRIES_MAX;
  std::uint64_t unpacked_bytes = BACKUP_UNPACKED_BYTES_MAX;
  std::uint64_t manifest_bytes = BACKUP_MANIFEST_BYTES_MAX;
  std::uint64_t database_bytes = BACKUP_DATABASE_BYTES_MAX;
  std::uint64_t document_bytes = BACKUP_DOCUMENT_BYTES_MAX;
};

// How the finished archive gets its output name. Auto hard-links it and, on a file
// system without hard links, renames it without replacing and, failing that too,
// copies it into an exclusively created output. The other values force a fallback,
// for tests.
enum class ArchivePlacement { Auto, RenameNoReplace, ExclusiveCopy };

struct BackupOptions {
  BackupLimits limits;
  ArchivePlacement placement = ArchivePlacement::Auto;
};

// Writes the encrypted backup of `data_dir` to `output`, which must not exist and must
// lie outside the data directory, for 1 to BACKUP_RECIPIENTS_MAX age recipients
// ("age1…", used exactly as given). Returns the manifest written; every failure is a
// finished message and leaves no output, temporary file or snapshot behind.
Result<BackupManifest> create_backup(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& output,
                                     const std::vector<std::string>& recipients,
                                     const BackupOptions& options = {});

// Replaces `data_dir` with the content of the backup at `backup`, decrypted with the
// one age identity in `identity` (surrounding white space allowed). Content-only drops
// the backup's devices, shares, join requests and identity; otherwise this host's
// devices, identity, CA and host-owner claim are kept. Everything is verified before
// the data directory is touched; the old directory passes through the rollback
// directory, which the next service open repairs if the swap is cut short.
Result<BackupManifest> restore_backup(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& backup,
                                      std::string_view identity, bool content_only,
                                      const BackupLimits& limits = {});

}  // namespace tavren
