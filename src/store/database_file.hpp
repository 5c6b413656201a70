// knowledge.db files reached outside the service's store handle: the live database a
// backup snapshots and the snapshot it reads, a restore's staged database and the
// current database whose host state it keeps, and the device-scope mode's store over
// a database that must already exist. The statements they run are the store's, like
// every other statement against the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tavren {

// One row of "SELECT storage_path,size,sha256 FROM documents": text, integer, text;
// another column type is a conversion error.
struct DocumentRecord {
  std::string storage_path;
  std::int64_t size = 0;
  std::string sha256;
};

// The document rows of a database file, every one (trash included), in id order.
class DocumentRecords {
 public:
  // The next row, none at the end. A failure to step is SQLite's error; a row of the
  // wrong column types is a conversion error (DbErrorKind::Conversion).
  DbResult<std::optional<DocumentRecord>> next();

 private:
  friend class DatabaseFile;
  explicit DocumentRecords(sqlite::Statement stmt) : stmt_(std::move(stmt)) {}
  sqlite::Statement stmt_;
};

// Read-only without SQLite's per-connection mutex, and without URI file names: how a
// staged backup database is checked.
inline constexpr int CHECK_OPEN_FLAGS = sqlite::kOpenReadOnly | sqlite::kOpenNoMutex;

// One connection to a database file, with the operations backup and restore run on
// it. Each returns the database error of its statement.
class DatabaseFile {
 public:
  // Opens `path` with the given SQLite flags (WRITER_OPEN_FLAGS, READER_OPEN_FLAGS or
  // CHECK_OPEN_FLAGS); the name is passed as text, so a URI works with kOpenUri.
  static DbResult<DatabaseFile> open(const std::string& path, int flags);

  // SQLITE_BUSY_TIMEOUT_MS.
  DbResult<void> set_busy_timeout();

  // "PRAGMA wal_checkpoint(PASSIVE)"; a busy or partial checkpoint is no failure.
  DbResult<void> checkpoint_passive();
  // "VACUUM INTO" `target` (as text, invalid UTF-8 replaced by U+FFFD).
  DbResult<void> vacuum_into(const std::filesystem::path& target);
  // The first row of "PRAGMA quick_check" ("ok" when sound).
  DbResult<std::string> quick_check();
  // Meta `server_id`; no rows when absent.
  DbResult<std::string> server_id();
  DbResult<DocumentRecords> document_records();
  // True when a chunk's vector is not a blob of 1 to `max_bytes` bytes in whole 32-bit
  // floats.
  DbResult<bool> has_invalid_vectors(std::int64_t max_bytes);

  // Content-only restore: drops join requests, shares, the retired `invites` table,
  // devices and the identity meta keys, in one immediate transaction.
  DbResult<void> strip_host_identity();
  // Same-host restore: attaches `uri` (database_file_uri) as the current host's
  // database, then replaces the devices and identity meta keys with its own and empties
  // shares and join requests, in one immediate transaction. Attaching is one step and
  // taking the state another, so that callers can tell their failures apart.
  DbResult<void> attach_host_state_source(const std::string& uri);
  DbResult<void> take_host_state();

 private:
  explicit DatabaseFile(sqlite::Connection connection) : connection_(std::move(connection)) {}
  sqlite::Connection connection_;
};

// `database` as an SQLite file URI, every byte that could end or change the name
// escaped. With `immutable`, SQLite reads the file with nothing written next to it: no
// journal, no shared-memory file, no checkpoint; that is only sound for a file without
// a write-ahead log that no one writes meanwhile.
std::string database_file_uri(const std::filesystem::path& database, bool immutable);

// A store over `database` without creating the file: SQLite's open error when it is
// missing (its code then has the primary code SQLITE_CANTOPEN, 14). The schema batch
// runs as at every open; reads run on the writer.
DbResult<KnowledgeStore> open_existing_store(const std::filesystem::path& database);

}  // namespace tavren
