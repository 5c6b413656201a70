// A thin RAII layer over the SQLite C API: connections, prepared statements (with a
// per-connection cache), transactions, and the database error kinds. SQLite's result
// codes are translated once, here, into `DbError`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavren {

enum class DbErrorKind {
  NoRows,        // a row that must exist does not
  InvalidQuery,  // a statement refused by the store itself
  Conversion,    // a stored value that cannot be read as its type
  Io,            // the file system refused (directory creation at open)
  Sqlite,        // any failure SQLite reports
};

// A database error; `message` is the text users see.
struct DbError {
  DbErrorKind kind = DbErrorKind::Sqlite;
  int code = 0;  // SQLite's extended result code for kind Sqlite, else 0
  std::string message;

  static DbError no_rows();
  static DbError invalid_query();
  // "Conversion error from type {type} at index: {index}, {cause}"
  static DbError conversion(std::string_view type_name, int index, std::string_view cause);
  static DbError io(const std::error_code& error);
  // The connection's current error for result code `rc`.
  static DbError from_sqlite(sqlite3* db, int rc);

  // Service operations pass database errors on as their text.
  operator Error() const { return Error(message); }
};

template <class T>
using DbResult = Result<T, DbError>;

namespace sqlite {

// SQLite open flags.
inline constexpr int kOpenReadOnly = 0x00000001;
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenUri = 0x00000040;
inline constexpr int kOpenNoMutex = 0x00008000;

// A blob argument, bound without copying for the statement's step.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// SQLite's fundamental column types.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Connection;

// One prepared statement. Move-only; finalised on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL ("?1").
  DbResult<void> bind(int index, std::int64_t value);
  DbResult<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  DbResult<void> bind(int index, double value);
  DbResult<void> bind(int index, std::string_view text);  // copied by SQLite
  DbResult<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  DbResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  DbResult<void> bind(int index, Blob blob);  // copied by SQLite
  DbResult<void> bind(int index, std::nullopt_t);
  template <class T>
  DbResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  DbResult<void> bind_all(const A&... args) {
    int index = 0;
    DbResult<void> result;
    ((result.ok() ? (void)(result = bind(++index, args)) : (void)0), ...);
    return result;
  }

  // One step: true when a row is available, false when the statement is done.
  DbResult<bool> step();
  // Steps to completion, expecting no rows to be returned to the caller.
  DbResult<void> run();
  // Resets for another execution; bindings are kept.
  void reset();
  void clear_bindings();

  int column_count() const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  // Text and blob views stay valid until the next step, reset or column conversion.
  std::string_view column_text(int index) const;
  std::span<const std::uint8_t> column_blob(int index) const;
  std::string column_string(int index) const { return std::string(column_text(index)); }
  std::optional<std::int64_t> column_optional_int64(int index) const;
  std::optional<std::string> column_optional_string(int index) const;
  std::string column_name(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from its connection's cache; handed back, reset and with
// bindings cleared, when it goes out of scope. The connection must outlive it.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* operator->() { return &stmt_; }
  Statement& operator*() { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(Connection* owner, std::string sql, Statement stmt)
      : owner_(owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

  Connection* owner_;
  std::string sql_;
  Statement stmt_;
};

// One database connection. Move-only; closed on destruction. Not safe for use by two
// threads at once (the connections are opened without SQLite's own mutex): callers
// serialise access.
class Connection {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 64;

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with SQLite open `flags`.
  static DbResult<Connection> open(const std::string& path, int flags);

  DbResult<void> set_busy_timeout(int milliseconds);

  // Runs a batch of statements in order; the first failing one ends the batch.
  DbResult<void> execute_batch(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);
  // A statement from the cache, prepared on first use of `sql`.
  DbResult<CachedStatement> prepare_cached(std::string_view sql);

  // Prepares (cached), binds `args` and runs `sql`; returns the number of changed rows.
  template <class... A>
  DbResult<std::int64_t> execute(std::string_view sql, const A&... args) {
    TAVREN_TRY_ASSIGN(auto stmt, prepare_cached(sql));
    TAVREN_TRY(stmt->bind_all(args...));
    TAVREN_TRY(stmt->run());
    return changes();
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // True while an explicit transaction is open on this connection.
  bool in_transaction() const;
  // True when no transaction is open and no statement is mid-step: the connection holds
  // no read snapshot, so its next statement sees the latest commit.
  bool idle() const;

  sqlite3* raw() const { return db_; }

 private:
  friend class CachedStatement;
  void give_back(std::string sql, Statement stmt);
  void clear_cache();

  sqlite3* db_ = nullptr;
  // Least recently used first.
  std::list<std::pair<std::string, Statement>> cache_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, Statement>>::iterator>
      cache_index_;
};

// The WAL index (the "-shm" file) as `db` has it mapped: its first region, or null when
// the database is not in WAL mode or no read has mapped it yet. It stays mapped for as
// long as the connection is open.
const volatile void* wal_index(sqlite3* db);

// The WAL index header (48 bytes): every commit of any connection, in this process or
// another, changes it (its change counter, frame count and checksums). False when the
// copy was caught mid-update or the index is not initialised.
inline constexpr std::size_t kWalIndexHeaderSize = 48;
bool read_wal_index_header(const volatile void* index,
                           std::array<std::uint8_t, kWalIndexHeaderSize>& header);

// A deferred transaction. Rolls back on destruction unless committed, but only while
// the connection is still inside a transaction; the rollback's own error is ignored.
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  DbResult<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace sqlite
}  // namespace tavren
