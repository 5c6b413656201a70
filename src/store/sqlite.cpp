#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>

#include "lib/fs.hpp"

namespace tavren {

DbError DbError::no_rows() { return {DbErrorKind::NoRows, 0, "Query returned no rows"}; }

DbError DbError::invalid_query() {
  return {DbErrorKind::InvalidQuery, 0, "Query is not read-only"};
}

DbError DbError::conversion(std::string_view type_name, int index, std::string_view cause) {
  std::string text = "Conversion error from type ";
  text += type_name;
  text += " at index: ";
  text += std::to_string(index);
  text += ", ";
  text += cause;
  return {DbErrorKind::Conversion, 0, std::move(text)};
}

DbError DbError::io(const std::error_code& error) {
  return {DbErrorKind::Io, 0, io_error_text(error)};
}

DbError DbError::from_sqlite(sqlite3* db, int rc) {
  // The connection's message is the specific one ("UNIQUE constraint failed: ...");
  // without a connection only the code's generic text is known.
  const char* text = nullptr;
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) text = sqlite3_errmsg(db);
  if (text == nullptr) text = sqlite3_errstr(rc);
  return {DbErrorKind::Sqlite, db != nullptr ? sqlite3_extended_errcode(db) : rc, text};
}

namespace sqlite {

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

namespace {
DbResult<void> check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return DbError::from_sqlite(db, rc);
  return {};
}
}  // namespace

DbResult<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
}

DbResult<void> Statement::bind(int index, double value) {
  return check_bind(db_, sqlite3_bind_double(stmt_, index, value));
}

DbResult<void> Statement::bind(int index, std::string_view text) {
  return check_bind(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                             SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> Statement::bind(int index, Blob blob) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const std::uint8_t empty = 0;
  const void* data = blob.bytes.empty() ? &empty : blob.bytes.data();
  return check_bind(db_, sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(),
                                             SQLITE_TRANSIENT));
}

DbResult<void> Statement::bind(int index, std::nullopt_t) {
  return check_bind(db_, sqlite3_bind_null(stmt_, index));
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  DbError error = DbError::from_sqlite(db_, rc);
  sqlite3_reset(stmt_);
  return error;
}

DbResult<void> Statement::run() {
  for (;;) {
    TAVREN_TRY_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int index) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, index));
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  if (data == nullptr) return {};
  return {static_cast<const std::uint8_t*>(data),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_int64(index);
}

std::optional<std::string> Statement::column_optional_string(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_string(index);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      sql_(std::move(other.sql_)),
      stmt_(std::move(other.stmt_)) {}

CachedStatement::~CachedStatement() {
  if (owner_ != nullptr && stmt_.raw() != nullptr) {
    owner_->give_back(std::move(sql_), std::move(stmt_));
  }
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      cache_index_(std::move(other.cache_index_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    clear_cache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    cache_index_ = std::move(other.cache_index_);
  }
  return *this;
}

Connection::~Connection() {
  clear_cache();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::clear_cache() {
  cache_index_.clear();
  cache_.clear();
}

DbResult<Connection> Connection::open(const std::string& path, int flags) {
  Connection connection;
  int rc = sqlite3_open_v2(path.c_str(), &connection.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even on failure; it carries the message.
    return DbError::from_sqlite(connection.db_, rc);
  }
  sqlite3_extended_result_codes(connection.db_, 1);
  return connection;
}

DbResult<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return DbError::from_sqlite(db_, rc);
  return {};
}

DbResult<void> Connection::execute_batch(std::string_view sql) {
  // Statement by statement (not sqlite3_exec) so the text needs no terminator and
  // each failure carries its own statement's message.
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
    if (rc != SQLITE_OK) return DbError::from_sqlite(db_, rc);
    cursor = tail;
    if (raw == nullptr) continue;  // white space or a comment
    Statement stmt(db_, raw);
    TAVREN_TRY(stmt.run());
  }
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return DbError::from_sqlite(db_, rc);
  if (raw == nullptr) {
    return DbError{DbErrorKind::Sqlite, SQLITE_MISUSE, "not an error"};
  }
  return Statement(db_, raw);
}

DbResult<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (auto found = cache_index_.find(sql); found != cache_index_.end()) {
    auto entry = found->second;
    cache_index_.erase(found);
    std::string key = std::move(entry->first);
    Statement stmt = std::move(entry->second);
    cache_.erase(entry);
    return CachedStatement(this, std::move(key), std::move(stmt));
  }
  TAVREN_TRY_ASSIGN(Statement stmt, prepare(sql));
  return CachedStatement(this, std::string(sql), std::move(stmt));
}

void Connection::give_back(std::string sql, Statement stmt) {
  stmt.reset();
  stmt.clear_bindings();
  if (cache_index_.contains(sql)) return;  // a second copy was in use at the same time
  cache_.emplace_back(std::move(sql), std::move(stmt));
  auto entry = std::prev(cache_.end());
  cache_index_.emplace(entry->first, entry);
  if (cache_.size() > kStatementCacheCapacity) {
    cache_index_.erase(cache_.front().first);
    cache_.pop_front();
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

const volatile void* wal_index(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return nullptr;
  }
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK) return nullptr;
  return region;
}

bool read_wal_index_header(const volatile void* index,
                           std::array<std::uint8_t, kWalIndexHeaderSize>& header) {
  if (index == nullptr) return false;
  std::uint8_t second[kWalIndexHeaderSize];
  const auto* bytes = static_cast<const volatile std::uint8_t*>(index);
  // The writer updates the second copy first, then the first: read in the other order.
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kWalIndexHeaderSize; ++i) header[i] = bytes[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kWalIndexHeaderSize; ++i) second[i] = bytes[kWalIndexHeaderSize + i];
  // Byte 12 is the header's "initialised" flag.
  return std::memcmp(header.data(), second, kWalIndexHeaderSize) == 0 && header[12] != 0;
}

bool Connection::idle() const {
  if (db_ == nullptr || in_transaction()) return false;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db_, stmt)) {
    if (sqlite3_stmt_busy(stmt) != 0) return false;
  }
  return true;
}

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Connection& connection) {
  TAVREN_TRY(connection.execute_batch("BEGIN DEFERRED"));
  return Transaction(&connection);
}

DbResult<void> Transaction::commit() {
  TAVREN_TRY(connection_->execute_batch("COMMIT"));
  connection_ = nullptr;
  return {};
}

Transaction::~Transaction() {
  if (connection_ != nullptr && connection_->in_transaction()) {
    (void)connection_->execute_batch("ROLLBACK");
  }
}

}  // namespace sqlite
}  // namespace tavren
