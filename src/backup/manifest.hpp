// The backup manifest: what a backup holds, stored as "manifest.json" at the head of
// the archive and printed by the backup and restore commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace tavren {

inline constexpr std::uint32_t BACKUP_FORMAT = 1;

// One managed source file: its path below `documents` ("/"-joined), length and
// lower-case hex SHA-256.
struct BackupFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  // Exact comparison: hex digits in another case differ.
  bool operator==(const BackupFile&) const = default;
};

struct BackupManifest {
  std::uint32_t format = BACKUP_FORMAT;
  std::int64_t created_at = 0;
  std::string server_id;
  std::string database_sha256;
  std::uint64_t document_count = 0;
  std::uint64_t document_bytes = 0;
  std::vector<BackupFile> documents;  // sorted by path when written
  bool operator==(const BackupManifest&) const = default;
};

// Stable sort by the paths' bytes, nothing else looked at: "a/b" before "a/b2",
// "Z" before "a".
void sort_backup_files(std::vector<BackupFile>& files);

// The form stored in the archive: two-space indentation, one key per line, no final
// newline.
std::string manifest_pretty_json(const BackupManifest& manifest);
// The same keys and values without any white space, as the commands print it.
std::string write_manifest_json(const BackupManifest& manifest);

// Reads the whole of `fd` (closed on return) as one manifest: a JSON object (nesting
// at most 128 deep) with each of the seven keys exactly once and of its exact type
// (integers only, in range), unknown keys skipped, only JSON white space after it.
// Entries keep their order. The error text says what was wrong, for diagnostics only.
Result<BackupManifest> read_backup_manifest(int fd);
// The same over bytes already in memory.
Result<BackupManifest> parse_backup_manifest(std::string_view text);

}  // namespace tavren
