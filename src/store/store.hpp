// The knowledge store: the only code that runs SQL against knowledge.db.
//
// One writer connection, shared by every copy of the handle and guarded by a mutex,
// carries every write; each read opens its own read-only connection, so reads never
// wait for the writer mutex and, under WAL, never block the writer or each other.
// The writer mutex is the innermost lock of the program: it is taken and released
// inside one store call and never held while waiting on anything outside the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/clock.hpp"
#include "lib/result.hpp"
#include "store/sqlite.hpp"

namespace tavren {

inline constexpr int SCHEMA_VERSION = 3;
inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 5000;
// Read-write, create, URI file names, no internal mutex.
inline constexpr int WRITER_OPEN_FLAGS = 0x8046;
// Read-only, URI file names, no internal mutex.
inline constexpr int READER_OPEN_FLAGS = 0x8041;

// The schema batch run on the writer at every open; every object is IF NOT EXISTS.
extern const std::string_view SCHEMA_SQL;

// Errors of the device-management operations.
class StoreError {
 public:
  enum class Kind {
    Database,
    DeviceNotFound,
    OwnerDeviceRequiresHost,
    HostOwnerDeviceImmutable,
    DeviceRevoked,
  };

  StoreError(DbError error) : kind_(Kind::Database), database_(std::move(error)) {}
  static StoreError device_not_found() { return StoreError(Kind::DeviceNotFound); }
  static StoreError owner_device_requires_host() {
    return StoreError(Kind::OwnerDeviceRequiresHost);
  }
  static StoreError host_owner_device_immutable() {
    return StoreError(Kind::HostOwnerDeviceImmutable);
  }
  static StoreError device_revoked() { return StoreError(Kind::DeviceRevoked); }

  Kind kind() const { return kind_; }
  // The wrapped error for kind Database.
  const std::optional<DbError>& database() const { return database_; }
  std::string message() const;

  operator Error() const { return Error(message()); }

 private:
  explicit StoreError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<DbError> database_;
};

template <class T>
using StoreResult = Result<T, StoreError>;

// Paged lists: an absent limit is no limit (LIMIT -1), 0 becomes 1, anything else is
// capped at PAGE_LIMIT_MAX.
inline constexpr std::uint64_t PAGE_LIMIT_MAX = 500;
std::int64_t page_limit(std::optional<std::uint64_t> limit);
// Offsets bound as signed 64-bit values, clamped to 2^63-1.
std::int64_t clamp_page_offset(std::uint64_t offset);

// Decimal ids joined by "," with no spaces, for IN lists of numeric ids.
std::string join_ids(std::span<const std::int64_t> ids);

class KnowledgeStore {
 public:
  // Creates missing parent directories, opens the writer, applies the schema batch
  // and migrations, and writes the schema version. An error leaves whatever the
  // idempotent batch had already created; the next open completes it.
  static DbResult<KnowledgeStore> open(const std::filesystem::path& path);

  // A handle over an already open connection, with no path: its reads run on the
  // writer under the mutex. The schema is not applied.
  static KnowledgeStore from_connection(sqlite::Connection connection);

  // The value under `key`, absent when there is none.
  DbResult<std::optional<std::string>> get_meta(std::string_view key) const;
  // Inserts or overwrites `key`.
  DbResult<void> set_meta(std::string_view key, std::string_view value) const;
  // Removes `key`; an absent key is success.
  DbResult<void> delete_meta(std::string_view key) const;

  const std::filesystem::path* db_path() const { return db_path_.get(); }

  // Store-internal access to the connections, used by the store's own operations.
  //
  // with_writer: runs `f(sqlite::Connection&)` on the writer with the mutex held for
  // the whole call. A method whose statements must be atomic opens one
  // sqlite::Transaction inside `f`.
  template <class F>
  auto with_writer(F&& f) const -> std::invoke_result_t<F, sqlite::Connection&> {
    std::lock_guard lock(writer_->mutex);
    return std::forward<F>(f)(writer_->connection);
  }

  // with_reader: runs `f(sqlite::Connection&)` on a fresh read-only connection (busy
  // timeout 5 s) that is closed afterwards; without a path, on the writer under the
  // mutex. `f` must return a DbResult.
  template <class F>
  auto with_reader(F&& f) const -> std::invoke_result_t<F, sqlite::Connection&> {
    if (!db_path_) return with_writer(std::forward<F>(f));
    auto reader = open_reader();
    if (!reader) return std::move(reader).error();
    return std::forward<F>(f)(*reader);
  }

 private:
  struct Writer {
    explicit Writer(sqlite::Connection c) : connection(std::move(c)) {}
    std::mutex mutex;
    sqlite::Connection connection;
  };

  KnowledgeStore(std::shared_ptr<Writer> writer, std::shared_ptr<const std::filesystem::path> path)
      : writer_(std::move(writer)), db_path_(std::move(path)) {}

  DbResult<sqlite::Connection> open_reader() const;

  std::shared_ptr<Writer> writer_;
  std::shared_ptr<const std::filesystem::path> db_path_;
};

}  // namespace tavren
