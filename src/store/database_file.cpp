#include "store/database_file.hpp"

#include <string_view>
#include <utility>

#include "lib/text.hpp"

namespace tavren {
namespace {

constexpr std::string_view kDocumentsQuery =
    "SELECT storage_path,size,sha256 FROM documents ORDER BY id";

constexpr std::string_view kStripIdentitySql = R"sql(
BEGIN IMMEDIATE;
DELETE FROM join_requests;
DELETE FROM shares;
DROP TABLE IF EXISTS invites;
DELETE FROM devices;
DELETE FROM meta WHERE key IN ('server_id','server_identity','server_name','host_owner_device_id');
COMMIT;
)sql";

constexpr std::string_view kKeepHostSql = R"sql(
BEGIN IMMEDIATE;
DELETE FROM devices;
INSERT INTO devices SELECT * FROM current_host.devices;
DELETE FROM join_requests;
DELETE FROM shares;
DROP TABLE IF EXISTS invites;
DELETE FROM meta WHERE key IN ('server_id','server_identity','server_name','host_owner_device_id');
INSERT INTO meta(key,value) SELECT key,value FROM current_host.meta
  WHERE key IN ('server_id','server_identity','server_name','host_owner_device_id');
COMMIT;
)sql";

std::string_view column_type_name(sqlite::ColumnType type) {
  switch (type) {
    case sqlite::ColumnType::Integer: return "Integer";
    case sqlite::ColumnType::Float: return "Real";
    case sqlite::ColumnType::Text: return "Text";
    case sqlite::ColumnType::Blob: return "Blob";
    case sqlite::ColumnType::Null: return "Null";
  }
  return "Null";
}

DbError invalid_column(const sqlite::Statement& stmt, int index) {
  std::string text = "Invalid column type ";
  text.append(column_type_name(stmt.column_type(index)));
  text.append(" at index: ").append(std::to_string(index));
  text.append(", name: ").append(stmt.column_name(index));
  return {DbErrorKind::Conversion, 0, std::move(text)};
}

}  // namespace

DbResult<std::optional<DocumentRecord>> DocumentRecords::next() {
  TAVREN_TRY_ASSIGN(const bool row, stmt_.step());
  if (!row) return std::optional<DocumentRecord>();
  if (stmt_.column_type(0) != sqlite::ColumnType::Text) return invalid_column(stmt_, 0);
  if (stmt_.column_type(1) != sqlite::ColumnType::Integer) return invalid_column(stmt_, 1);
  if (stmt_.column_type(2) != sqlite::ColumnType::Text) return invalid_column(stmt_, 2);
  return std::optional<DocumentRecord>(
      DocumentRecord{stmt_.column_string(0), stmt_.column_int64(1), stmt_.column_string(2)});
}

DbResult<DatabaseFile> DatabaseFile::open(const std::string& path, int flags) {
  TAVREN_TRY_ASSIGN(sqlite::Connection connection, sqlite::Connection::open(path, flags));
  return DatabaseFile(std::move(connection));
}

DbResult<void> DatabaseFile::set_busy_timeout() {
  return connection_.set_busy_timeout(SQLITE_BUSY_TIMEOUT_MS);
}

DbResult<void> DatabaseFile::checkpoint_passive() {
  TAVREN_TRY_ASSIGN(auto stmt, connection_.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
  TAVREN_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return DbError::no_rows();
  // Busy flag, log frames, checkpointed frames: a partial checkpoint is fine.
  (void)stmt.column_int64(0);
  (void)stmt.column_int64(1);
  (void)stmt.column_int64(2);
  return {};
}

DbResult<void> DatabaseFile::vacuum_into(const std::filesystem::path& target) {
  TAVREN_TRY_ASSIGN(auto stmt, connection_.prepare("VACUUM INTO ?1"));
  TAVREN_TRY(stmt.bind(1, utf8_lossy(target.native())));
  return stmt.run();
}

DbResult<std::string> DatabaseFile::quick_check() {
  TAVREN_TRY_ASSIGN(auto stmt, connection_.prepare("PRAGMA quick_check"));
  TAVREN_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return DbError::no_rows();
  return stmt.column_string(0);
}

DbResult<std::string> DatabaseFile::server_id() {
  TAVREN_TRY_ASSIGN(auto stmt, connection_.prepare("SELECT value FROM meta WHERE key='server_id'"));
  TAVREN_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return DbError::no_rows();
  return stmt.column_string(0);
}

DbResult<DocumentRecords> DatabaseFile::document_records() {
  TAVREN_TRY_ASSIGN(auto stmt, connection_.prepare(kDocumentsQuery));
  return DocumentRecords(std::move(stmt));
}

DbResult<bool> DatabaseFile::has_invalid_vectors(std::int64_t max_bytes) {
  TAVREN_TRY_ASSIGN(auto stmt,
                    connection_.prepare("SELECT EXISTS(SELECT 1 FROM chunks WHERE typeof(vec)!='blob' OR "
                                        "length(vec)=0 OR length(vec)>?1 OR length(vec)%4!=0)"));
  TAVREN_TRY(stmt.bind(1, max_bytes));
  TAVREN_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return DbError::no_rows();
  return stmt.column_int64(0) != 0;
}

DbResult<void> DatabaseFile::strip_host_identity() {
  return connection_.execute_batch(kStripIdentitySql);
}

DbResult<void> DatabaseFile::attach_host_state_source(const std::string& uri) {
  TAVREN_TRY_ASSIGN(auto stmt, connection_.prepare("ATTACH DATABASE ?1 AS current_host"));
  TAVREN_TRY(stmt.bind(1, uri));
  return stmt.run();
}

DbResult<void> DatabaseFile::take_host_state() { return connection_.execute_batch(kKeepHostSql); }

std::string database_file_uri(const std::filesystem::path& database, bool immutable) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  const std::string& path = database.native();
  // "file://" then an absolute path keeps a leading "//" from reading as an authority.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || c == '/' || c == '-' || c == '_' ||
                       c == '.' || c == '~';
    if (plain) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0xF]);
    }
  }
  if (immutable) uri += "?immutable=1";
  return uri;
}

DbResult<KnowledgeStore> open_existing_store(const std::filesystem::path& database) {
  // Without the create flag, a database removed meanwhile is not made anew.
  TAVREN_TRY_ASSIGN(auto connection,
                    sqlite::Connection::open(database.string(), sqlite::kOpenReadWrite |
                                                                    sqlite::kOpenUri |
                                                                    sqlite::kOpenNoMutex));
  TAVREN_TRY(connection.set_busy_timeout(SQLITE_BUSY_TIMEOUT_MS));
  TAVREN_TRY(connection.execute_batch(SCHEMA_SQL));
  return KnowledgeStore::from_connection(std::move(connection));
}

}  // namespace tavren
