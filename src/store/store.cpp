#include "store/store.hpp"

#include "store/rows.hpp"
#include "store/vector_mirror.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace tavren {

// knowledge.db is a file format: backups copy, check and rewrite it, so every table,
// column and index here is relied on by name. Chunk rows are only inserted and
// deleted, never updated in `text`, hence no update trigger for the FTS index.
const std::string_view SCHEMA_SQL = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS collections (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  status TEXT NOT NULL DEFAULT 'ready',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER
);

CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY,
  collection_id INTEGER NOT NULL REFERENCES collections(id),
  name TEXT NOT NULL,
  ext TEXT,
  storage_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  n_chunks INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  error TEXT
);

CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id),
  collection_id INTEGER NOT NULL REFERENCES collections(id),
  ord INTEGER NOT NULL,
  text TEXT NOT NULL,
  vec BLOB NOT NULL,
  vec_sig INTEGER,
  UNIQUE(document_id, ord)
);

CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
  text,
  content='chunks',
  content_rowid='id',
  tokenize='trigram'
);

CREATE TRIGGER IF NOT EXISTS remote_chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, text) VALUES(new.id, new.text);
END;

CREATE TRIGGER IF NOT EXISTS remote_chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES('delete', old.id, old.text);
END;

CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  scope TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  revoked INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS shares (
  id TEXT PRIMARY KEY,
  secret_hash TEXT NOT NULL UNIQUE,
  endpoints_json TEXT NOT NULL,
  auto_approve_read INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  stopped_at INTEGER
);

CREATE TABLE IF NOT EXISTS join_requests (
  id TEXT PRIMARY KEY,
  claim_hash TEXT NOT NULL UNIQUE,
  device_name TEXT NOT NULL,
  device_id TEXT NOT NULL UNIQUE,
  token_hash TEXT NOT NULL UNIQUE,
  share_id TEXT REFERENCES shares(id),
  status TEXT NOT NULL,
  scope TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  resolved_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_remote_collections_deleted
  ON collections(deleted_at DESC, id DESC) WHERE deleted_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_remote_documents_collection
  ON documents(collection_id, deleted_at, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_remote_documents_active_sha256
  ON documents(collection_id, sha256) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_remote_documents_deleted
  ON documents(deleted_at DESC, id DESC) WHERE deleted_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_remote_chunks_collection ON chunks(collection_id);
CREATE INDEX IF NOT EXISTS idx_remote_chunks_document ON chunks(document_id, ord);
CREATE INDEX IF NOT EXISTS idx_remote_devices_created ON devices(created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_remote_shares_active
  ON shares(expires_at DESC, id DESC) WHERE stopped_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_remote_join_requests_status
  ON join_requests(status, created_at DESC, id DESC);
)sql";

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::Database:
      return database_ ? database_->message : std::string();
    case Kind::DeviceNotFound:
      return "device not found";
    case Kind::OwnerDeviceRequiresHost:
      return "owner devices require local host management";
    case Kind::HostOwnerDeviceImmutable:
      return "the host owner device cannot be changed";
    case Kind::DeviceRevoked:
      return "the device is revoked";
  }
  return {};
}

std::int64_t page_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return -1;
  if (*limit == 0) return 1;
  return static_cast<std::int64_t>(std::min(*limit, PAGE_LIMIT_MAX));
}

std::int64_t clamp_page_offset(std::uint64_t offset) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(offset, max));
}

std::string join_ids(std::span<const std::int64_t> ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) text += ',';
    text += std::to_string(ids[i]);
  }
  return text;
}

std::vector<std::uint8_t> encode_vector_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> blob(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &vector[i], 4);
    for (int b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

std::string_view device_scope_text(DeviceScope scope) {
  switch (scope) {
    case DeviceScope::Read:
      return "read";
    case DeviceScope::Manage:
      return "manage";
    case DeviceScope::Owner:
      return "owner";
  }
  return "read";
}

DeviceScope device_scope_from_stored(std::string_view text) {
  if (text == "manage") return DeviceScope::Manage;
  if (text == "owner") return DeviceScope::Owner;
  return DeviceScope::Read;
}

std::optional<DeviceScope> parse_device_scope(std::string_view text) {
  if (text == "read") return DeviceScope::Read;
  if (text == "manage") return DeviceScope::Manage;
  if (text == "owner") return DeviceScope::Owner;
  return std::nullopt;
}

std::string_view join_request_status_text(JoinRequestStatus status) {
  switch (status) {
    case JoinRequestStatus::Pending:
      return "pending";
    case JoinRequestStatus::Approved:
      return "approved";
    case JoinRequestStatus::Rejected:
      return "rejected";
    case JoinRequestStatus::Cancelled:
      return "cancelled";
    case JoinRequestStatus::Expired:
      return "expired";
  }
  return "pending";
}

std::optional<JoinRequestStatus> parse_join_request_status(std::string_view text) {
  for (auto status : {JoinRequestStatus::Pending, JoinRequestStatus::Approved,
                      JoinRequestStatus::Rejected, JoinRequestStatus::Cancelled,
                      JoinRequestStatus::Expired}) {
    if (join_request_status_text(status) == text) return status;
  }
  return std::nullopt;
}

void KnowledgeStore::set_clock(std::function<std::int64_t()> clock) const {
  std::lock_guard lock(writer_->mutex);
  writer_->clock = std::move(clock);
}

std::int64_t KnowledgeStore::now() const {
  return writer_->clock ? writer_->clock() : now_unix_seconds();
}

namespace {

// Databases made before chunks carried a signature lack `vec_sig`.
DbResult<void> migrate(sqlite::Connection& writer) {
  TAVREN_TRY_ASSIGN(auto columns, writer.prepare("PRAGMA table_info(chunks)"));
  bool has_vec_sig = false;
  for (;;) {
    TAVREN_TRY_ASSIGN(bool row, columns.step());
    if (!row) break;
    if (columns.column_text(1) == "vec_sig") has_vec_sig = true;
  }
  if (!has_vec_sig) {
    TAVREN_TRY(writer.execute_batch("ALTER TABLE chunks ADD COLUMN vec_sig INTEGER"));
  }
  TAVREN_TRY(writer.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_remote_chunks_vector_bucket ON chunks(collection_id,vec_sig)"));
  return {};
}

}  // namespace

DbResult<KnowledgeStore> KnowledgeStore::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return DbError::io(ec);
  }
  TAVREN_TRY_ASSIGN(auto writer, sqlite::Connection::open(path.string(), WRITER_OPEN_FLAGS));
  TAVREN_TRY(writer.set_busy_timeout(SQLITE_BUSY_TIMEOUT_MS));
  TAVREN_TRY(writer.execute_batch(SCHEMA_SQL));
  TAVREN_TRY(migrate(writer));
  TAVREN_TRY(writer.execute_batch("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION) + ";"));
  auto shared = std::make_shared<Writer>(std::move(writer));
  // Filled by the server's start-up task or by the first vector search, not here.
  shared->mirror = std::make_shared<VectorMirror>(path);
  shared->mirror->attach(shared->connection);
  shared->readers = std::make_shared<ReaderPool>();
  return KnowledgeStore(std::move(shared), std::make_shared<const std::filesystem::path>(path));
}

bool KnowledgeStore::load_vector_mirror() const {
  VectorMirror* mirror = writer_->mirror.get();
  if (mirror == nullptr || !mirror->ensure_filled()) return false;
  // The first search would otherwise pay for what the load leaves cold: its reader
  // connections (schema, full-text index structure, the inner pages of every table it
  // reads) and the first pass over the mirror's blocks. A whole search that matches
  // nothing in particular, on each of the two readers a search can hold, warms both.
  auto collections = with_reader([](sqlite::Connection& db) -> DbResult<std::vector<std::int64_t>> {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare("SELECT id FROM collections WHERE deleted_at IS NULL"));
    return collect_rows(stmt, read_first_int);
  });
  if (!collections || collections->empty()) return true;
  const std::vector<float> probe(std::max<std::size_t>(mirror->dimension(), 1), 0.0f);
  // Three noncharacters: an FTS5 phrase that no text holds.
  constexpr std::string_view kProbeText = "\xEF\xBF\xBF\xEF\xBF\xBF\xEF\xBF\xBF";
  // Each search takes the most recently returned reader; holding it makes the next
  // search take another. Returned in order, the last warmed is the next one lent.
  std::vector<LentReader> warmed;
  warmed.reserve(2);
  for (int i = 0; i < 2; ++i) {
    if (!search(*collections, kProbeText, probe, SEARCH_LIMIT_MAX)) break;
    auto reader = take_reader();
    if (!reader) break;
    reader->reusable = true;
    warmed.push_back(std::move(*reader));
  }
  return true;
}

KnowledgeStore::WriteEnd::~WriteEnd() {
  if (writer.mirror) writer.mirror->finish_write(writer.connection);
}

KnowledgeStore KnowledgeStore::from_connection(sqlite::Connection connection) {
  return KnowledgeStore(std::make_shared<Writer>(std::move(connection)), nullptr);
}

DbResult<sqlite::Connection> KnowledgeStore::open_reader() const {
  TAVREN_TRY_ASSIGN(auto reader, sqlite::Connection::open(db_path_->string(), READER_OPEN_FLAGS));
  TAVREN_TRY(reader.set_busy_timeout(SQLITE_BUSY_TIMEOUT_MS));
  return reader;
}

DbResult<KnowledgeStore::LentReader> KnowledgeStore::take_reader() const {
  std::shared_ptr<ReaderPool> pool = writer_->readers;
  {
    std::lock_guard lock(pool->mutex);
    if (!pool->idle.empty()) {
      sqlite::Connection connection = std::move(pool->idle.back());
      pool->idle.pop_back();
      return LentReader(std::move(pool), std::move(connection));
    }
  }
  TAVREN_TRY_ASSIGN(auto opened, open_reader());
  return LentReader(std::move(pool), std::move(opened));
}

KnowledgeStore::LentReader::~LentReader() {
  if (!pool || !reusable || !connection.idle()) return;
  std::lock_guard lock(pool->mutex);
  if (pool->idle.size() < kIdleReadersMax) pool->idle.push_back(std::move(connection));
}

DbResult<KnowledgeStore::ChangeWatch> KnowledgeStore::watch_changes() const {
  if (!db_path_) return DbError::invalid_query();
  TAVREN_TRY_ASSIGN(auto reader, open_reader());
  // A first read maps the WAL index.
  TAVREN_TRY(reader.execute_batch("PRAGMA schema_version"));
  const volatile void* index = sqlite::wal_index(reader.raw());
  if (index == nullptr) return DbError::invalid_query();
  return ChangeWatch(std::move(reader), index);
}

std::optional<KnowledgeStore::ChangeWatch::Stamp> KnowledgeStore::ChangeWatch::version() {
  Stamp stamp;
  if (!sqlite::read_wal_index_header(index_, stamp)) return std::nullopt;
  return stamp;
}

DbResult<std::optional<std::string>> KnowledgeStore::get_meta(std::string_view key) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::optional<std::string>> {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached("SELECT value FROM meta WHERE key=?1"));
    TAVREN_TRY(stmt->bind(1, key));
    TAVREN_TRY_ASSIGN(bool row, stmt->step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(stmt->column_string(0));
  });
}

DbResult<void> KnowledgeStore::set_meta(std::string_view key, std::string_view value) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY(db.execute(
        "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value",
        key, value));
    return {};
  });
}

DbResult<void> KnowledgeStore::delete_meta(std::string_view key) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY(db.execute("DELETE FROM meta WHERE key=?1", key));
    return {};
  });
}

}  // namespace tavren
