// The knowledge store: the only code that runs SQL against knowledge.db.
//
// One writer connection, shared by every copy of the handle and guarded by a mutex,
// carries every write; each read opens its own read-only connection, so reads never
// wait for the writer mutex and, under WAL, never block the writer or each other.
// The writer mutex is the innermost lock of the program: it is taken and released
// inside one store call and never held while waiting on anything outside the store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/clock.hpp"
#include "lib/result.hpp"
#include "store/records.hpp"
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

// A vector as its 32-bit floats, each as 4 little-endian bytes, nothing else: the form
// of the `vec` column. An empty vector is an empty blob.
std::vector<std::uint8_t> encode_vector_blob(std::span<const float> vector);

// 16-bit sign signature of a vector over fixed pseudo-random +-1 planes; 0xFFFF for an
// empty vector. Pure.
inline constexpr int VEC_SIG_BITS = 16;
inline constexpr std::uint16_t VEC_SIG_EMPTY = 0xFFFF;
inline constexpr std::uint64_t VEC_SIG_BACKFILL_MAX = 2000;
std::uint16_t compute_vec_sig(std::span<const float> vector);

// documents_by_ids looks up at most this many ids.
inline constexpr std::size_t DOCUMENT_IDS_MAX = 500;

// Search constants.
inline constexpr std::uint64_t SEARCH_LIMIT_MAX = 50;
inline constexpr std::uint64_t SEARCH_CANDIDATE_FACTOR = 4;
inline constexpr std::size_t FTS_MIN_QUERY_CHARS = 3;
inline constexpr std::size_t VECTOR_CANDIDATES_MAX = 200;
inline constexpr std::int64_t VECTOR_BUCKET_THRESHOLD = 20000;
inline constexpr int VEC_SIG_RADIUS = 3;
inline constexpr int RRF_K = 60;

class VectorMirror;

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

  // Tells cheaply whether the database may have changed, for callers that keep what
  // they read: version() differs from its previous value whenever any connection (this
  // handle's writer, or another process on the file) has committed in between. It reads
  // the WAL index header, which every commit rewrites, without a transaction, a lock or
  // a system call. Holds one read-only connection of its own; version() may be called
  // from any number of threads at once.
  class ChangeWatch {
   public:
    using Stamp = std::array<std::uint8_t, sqlite::kWalIndexHeaderSize>;
    // Absent when it cannot tell (the header caught mid-update): read afresh then.
    std::optional<Stamp> version();

   private:
    friend class KnowledgeStore;
    ChangeWatch(sqlite::Connection connection, const volatile void* index)
        : connection_(std::move(connection)), index_(index) {}
    sqlite::Connection connection_;
    const volatile void* index_;  // mapped while connection_ is open
  };
  // A watch over the file; fails for a handle without a path.
  DbResult<ChangeWatch> watch_changes() const;

  // The in-memory copy of the chunk vectors the vector half reads; null for a handle
  // without a path. Store-internal; exposed for the store's tests and benchmarks.
  VectorMirror* vector_mirror() const { return writer_->mirror.get(); }
  // Loads the vector mirror now (beside any search or write) unless it is current, so
  // that no search pays for it; false when there is none or it could not be loaded.
  bool load_vector_mirror() const;

  // The store's clock (Unix seconds), shared by every copy of the handle. Tests set
  // their own; everything else uses now_unix_seconds.
  void set_clock(std::function<std::int64_t()> clock) const;
  std::int64_t now() const;

  // ---- Collections ----
  // Every read here is on a reader; "no rows" is DbError::no_rows().

  DbResult<Collection> create_collection(std::string_view name,
                                         const std::optional<std::string>& description) const;
  // No rows when absent, or trashed and `include_trashed` is false.
  DbResult<Collection> get_collection(std::int64_t id, bool include_trashed) const;
  // Ordered by updated_at, then id, both descending; not paged.
  DbResult<std::vector<Collection>> list_collections(bool include_trashed) const;
  // Renames a live collection; an absent description stores NULL.
  DbResult<Collection> update_collection(std::int64_t id, std::string_view name,
                                         const std::optional<std::string>& description) const;
  // Trashes the collection and its live documents with one stamp.
  DbResult<void> trash_collection(std::int64_t id) const;
  // Restores the collection and exactly the documents trashed with it.
  DbResult<void> restore_collection(std::int64_t id) const;
  DbResult<std::vector<Collection>> list_trashed_collections(std::optional<std::uint64_t> limit,
                                                             std::uint64_t offset) const;
  // Deletes a trashed collection with its documents and chunks; returns the storage
  // paths of the deleted documents for the caller to remove.
  DbResult<std::vector<std::string>> purge_trashed_collection(std::int64_t id) const;

  // ---- Documents ----

  DbResult<std::vector<Document>> list_documents(std::int64_t collection_id, bool include_trashed,
                                                 std::optional<std::uint64_t> limit,
                                                 std::uint64_t offset) const;
  DbResult<std::optional<StoredDocument>> get_document(std::int64_t id,
                                                       bool include_trashed) const;
  // Live documents of live collections among the first DOCUMENT_IDS_MAX positive ids,
  // ordered by id.
  DbResult<std::vector<Document>> documents_by_ids(std::span<const std::int64_t> ids) const;
  // Registers an upload as "pending", or returns the live document of the collection
  // with the same sha256 (created = false).
  DbResult<AddedDocument> add_document(std::int64_t collection_id, std::string_view name,
                                       const std::optional<std::string>& ext,
                                       std::string_view storage_path, std::int64_t size,
                                       std::string_view sha256) const;
  // Replaces the document's chunks, vectors and signatures and marks it "ready", all
  // in one transaction. Inconsistent input fails with DbError::invalid_query() first.
  DbResult<void> save_document_index(std::int64_t document_id,
                                     const IndexedDocument& document) const;
  DbResult<void> mark_document_failed(std::int64_t id, std::string_view error) const;
  // Live "pending" or "failed" documents of live collections, oldest update first.
  DbResult<std::vector<std::int64_t>> pending_document_ids() const;
  // Every document's storage path, trashed ones included.
  DbResult<std::set<std::string>> document_storage_paths() const;
  DbResult<void> trash_document(std::int64_t id) const;
  // True when a live duplicate blocks the restore (nothing changes then).
  DbResult<bool> restore_document(std::int64_t id) const;
  DbResult<std::vector<TrashDocument>> list_trashed_documents(std::optional<std::uint64_t> limit,
                                                              std::uint64_t offset) const;
  // Deletes a document trashed on its own; returns its storage path.
  DbResult<std::string> purge_trashed_document(std::int64_t id) const;
  // Deletes everything trashed at or before `cutoff`; returns the storage paths.
  DbResult<std::vector<std::string>> purge_expired_trash(std::int64_t cutoff) const;
  // Chunks with ord >= start_ord of a live, ready document in a live collection.
  DbResult<std::vector<SourceChunk>> source_chunks(std::int64_t collection_id,
                                                   std::int64_t document_id,
                                                   std::int64_t start_ord,
                                                   std::int64_t limit) const;

  // ---- Vector signatures ----

  // Signs up to min(max(batch, 1), VEC_SIG_BACKFILL_MAX) unsigned chunks in id order in
  // one transaction; returns how many it read.
  DbResult<std::uint64_t> backfill_vec_sig(std::uint64_t batch) const;

  // ---- Search ----

  // Hybrid search of the collections: keyword and vector halves fused by reciprocal
  // rank, best first, at most clamp(limit) hits. An empty id list or a blank query
  // gives an empty list without touching the database. `cancelled`, when given, is
  // asked now and then while SQLite works; once it answers true the search fails with
  // SQLite's "interrupted" (for a caller that has gone).
  DbResult<std::vector<SearchHit>> search(std::span<const std::int64_t> collection_ids,
                                          std::string_view query,
                                          std::span<const float> query_vector,
                                          std::uint64_t limit,
                                          const std::function<bool()>& cancelled = {}) const;

  // ---- Devices ----

  // Ordered by created_at, then id, both descending.
  DbResult<std::vector<Device>> list_devices(std::optional<std::uint64_t> limit,
                                             std::uint64_t offset) const;
  DbResult<std::vector<Device>> list_all_devices() const;
  // Revoked devices included.
  DbResult<std::optional<Device>> get_device(std::string_view id) const;
  // Absent for an unknown or revoked device.
  DbResult<std::optional<Device>> device_by_token_hash(std::string_view token_hash) const;
  // Member-device edit; absent fields keep their values. Owner devices are refused.
  StoreResult<Device> update_device(std::string_view id, const std::optional<std::string>& name,
                                    std::optional<DeviceScope> scope,
                                    std::optional<bool> revoked) const;
  // Host-side change to "owner" (owner = true) or "manage"; never the device named by
  // `host_owner_meta_key`, never a revoked one.
  StoreResult<Device> set_device_scope(std::string_view id, bool owner,
                                       std::string_view host_owner_meta_key) const;
  // Deletes a member device and rejects every pending join request.
  StoreResult<void> remove_device(std::string_view id) const;
  DbResult<void> create_host_owner_device(std::string_view id, std::string_view name,
                                          std::string_view token_hash,
                                          std::string_view host_owner_meta_key) const;
  DbResult<void> reset_host_owner_device(std::string_view id, std::string_view name,
                                         std::string_view token_hash,
                                         std::string_view host_owner_meta_key) const;

  // ---- Shares ----

  DbResult<std::vector<Share>> list_shares() const;
  DbResult<Share> create_share(std::string_view id, std::string_view secret_hash,
                               const std::vector<std::string>& endpoints, bool auto_approve_read,
                               std::int64_t expires_at) const;
  DbResult<Share> stop_share(std::string_view id) const;

  // ---- Join requests ----

  DbResult<JoinRequest> claim_share(std::string_view id, std::string_view claim_hash,
                                    std::string_view device_name, std::string_view device_id,
                                    std::string_view token_hash,
                                    const std::optional<std::string>& share_secret_hash,
                                    std::int64_t expires_at) const;
  DbResult<JoinRequest> poll_join_request(std::string_view id, std::string_view claim_hash) const;
  DbResult<JoinRequest> cancel_join_request(std::string_view id,
                                            std::string_view claim_hash) const;
  DbResult<JoinRequest> reject_join_request(std::string_view id) const;
  DbResult<JoinRequest> approve_join_request(std::string_view id, DeviceScope scope) const;
  DbResult<std::vector<JoinRequest>> list_join_requests(std::optional<std::uint64_t> limit,
                                                        std::uint64_t offset) const;

  // Store-internal access to the connections, used by the store's own operations.
  //
  // with_writer: runs `f(sqlite::Connection&)` on the writer with the mutex held for
  // the whole call. A method whose statements must be atomic opens one
  // sqlite::Transaction inside `f`.
  template <class F>
  auto with_writer(F&& f) const -> std::invoke_result_t<F, sqlite::Connection&> {
    std::lock_guard lock(writer_->mutex);
    // Committed chunk changes reach the vector mirror before the mutex is released.
    WriteEnd end{*writer_};
    return std::forward<F>(f)(writer_->connection);
  }

  // with_reader: runs `f(sqlite::Connection&)` on a read-only connection (busy timeout
  // 5 s) of its own for the call; without a path, on the writer under the mutex. `f`
  // must return a DbResult. Opening a connection (and parsing the schema again) costs
  // far more than most reads, so a connection that ends a successful read idle goes
  // back to a small pool for the next call. Idle means no open transaction or
  // statement, so the next read still starts from the latest commit; no read ever
  // waits for another: an empty pool opens a fresh connection.
  template <class F>
  auto with_reader(F&& f) const -> std::invoke_result_t<F, sqlite::Connection&> {
    if (!db_path_) return with_writer(std::forward<F>(f));
    auto reader = take_reader();
    if (!reader) return std::move(reader).error();
    auto result = std::forward<F>(f)(reader->connection);
    if (result.ok()) reader->reusable = true;
    return result;
  }

  // Idle read-only connections kept at most; more concurrent reads open their own.
  static constexpr std::size_t kIdleReadersMax = 8;

 private:
  struct ReaderPool {
    std::mutex mutex;
    std::vector<sqlite::Connection> idle;
  };
  struct Writer {
    explicit Writer(sqlite::Connection c) : connection(std::move(c)) {}
    std::mutex mutex;
    sqlite::Connection connection;
    // Set before concurrent use (tests only); read by every operation.
    std::function<std::int64_t()> clock;
    // In-memory copy of the chunk vectors for the vector half; handles with a path only.
    std::shared_ptr<VectorMirror> mirror;
    // Idle readers; handles with a path only.
    std::shared_ptr<ReaderPool> readers;
  };
  // A reader lent for one call; back to the pool on destruction when `reusable` and
  // still idle, else closed.
  struct LentReader {
    LentReader(std::shared_ptr<ReaderPool> pool, sqlite::Connection c)
        : pool(std::move(pool)), connection(std::move(c)) {}
    LentReader(LentReader&&) = default;
    LentReader& operator=(LentReader&&) = delete;
    ~LentReader();
    std::shared_ptr<ReaderPool> pool;
    sqlite::Connection connection;
    bool reusable = false;
  };
  struct WriteEnd {
    Writer& writer;
    ~WriteEnd();
  };

  KnowledgeStore(std::shared_ptr<Writer> writer, std::shared_ptr<const std::filesystem::path> path)
      : writer_(std::move(writer)), db_path_(std::move(path)) {}

  DbResult<sqlite::Connection> open_reader() const;
  DbResult<LentReader> take_reader() const;

  std::shared_ptr<Writer> writer_;
  std::shared_ptr<const std::filesystem::path> db_path_;
};

}  // namespace tavren
