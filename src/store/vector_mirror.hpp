// An in-process copy of the chunk vectors, so that the vector half of the search reads
// them from memory instead of stepping every row through SQLite.
//
// The mirror holds, per chunk, its document, collection, signature and (when its blob
// has the mirror's dimension) its vector, laid out in blocks of kLanes vectors stored
// dimension-major, so that one SIMD lane accumulates one chunk's dot product in index
// order: each score is still the plain sequential sum.
//
// Exactness. The mirror answers a search only for a read snapshot that it provably
// equals; otherwise the caller falls back to the blob scan.
// - Every change to `chunks` made through the store's writer connection, raw SQL
//   included, is seen by a pre-update hook; after the commit the touched rows are read
//   back and applied before the writer mutex is released.
// - SQLite's WAL index counts committed write transactions. The mirror records the count
//   its contents correspond to. A search takes the mirror's shared lock, opens its
//   snapshot, and uses the mirror only when the count still matches (no commit since,
//   from any connection or process) and the schema is unchanged. Applying changes needs
//   the exclusive lock, so the contents cannot move under a search that uses them.
// - A count that moved without a commit of ours in flight means another connection
//   wrote: the mirror is refilled from the database by the next search.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/search.hpp"
#include "store/sqlite.hpp"

namespace tavren {

// A shared/exclusive lock that lets a waiting exclusive holder in ahead of new shared
// ones, so a stream of searches cannot starve a commit.
class MirrorLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

class VectorMirror {
 public:
  static constexpr std::size_t kLanes = 8;

  explicit VectorMirror(std::filesystem::path db_path);
  ~VectorMirror();
  VectorMirror(const VectorMirror&) = delete;
  VectorMirror& operator=(const VectorMirror&) = delete;

  // ---- Writer side; every call with the writer mutex held ----

  // Registers the hooks on the store's writer connection.
  void attach(sqlite::Connection& writer);
  // Run when a writer call ends: applies committed chunk changes once the connection is
  // outside any transaction.
  void finish_write(sqlite::Connection& writer);

  // ---- Reader side ----

  // The best `cap` candidates of the chunks the straightforward scan would read in the
  // snapshot of `db`, best first; absent when the mirror cannot answer for that snapshot
  // exactly. `db` must be inside a read transaction that has not read anything yet; on
  // success the snapshot is the one the mirror answered for.
  DbResult<std::optional<std::vector<ScoredChunk>>> best_candidates(
      sqlite::Connection& db, std::span<const std::int64_t> collection_ids,
      std::span<const float> query, std::size_t cap);

  // Fills the mirror from the database unless it is already current; false when it
  // could not (then searches fall back).
  bool ensure_filled();

  // Bytes held for the mirrored chunks (vectors and bookkeeping).
  std::size_t memory_bytes() const;
  std::size_t chunk_count() const;
  // How many searches the mirror has answered (the rest fell back to the blob scan).
  std::uint64_t answers() const { return answers_.load(); }

 private:
  struct ChunkRef {
    std::int64_t id;
    std::int64_t collection_id;
    std::int32_t slot;  // -1: blob not of the mirror's dimension
    std::int32_t sig;   // -1: NULL
  };
  struct Where {
    std::int64_t document_id;
    std::size_t pos;
  };
  enum class State { Empty, Ready, Stale };

  friend struct MirrorHooks;

  bool fill_locked();
  void clear_locked();
  void put_locked(std::int64_t id, std::int64_t document_id, std::int64_t collection_id,
                  std::int32_t sig, std::span<const std::uint8_t> blob);
  void erase_locked(std::int64_t id);
  std::int32_t allocate_slot();
  // Reads the touched rows back from the writer; false when that failed.
  bool apply_locked(sqlite::Connection& writer);

  const std::filesystem::path db_path_;
  // Set by attach when the database is in WAL mode; constant afterwards.
  bool enabled_ = false;
  mutable MirrorLock lock_;

  // Guarded by lock_ (exclusive to change, shared to read).
  State state_ = State::Empty;
  std::uint32_t commit_count_ = 0;
  std::int64_t schema_version_ = 0;
  std::size_t dim_ = 0;
  std::vector<float*> blocks_;
  std::vector<std::int64_t> slot_ids_;  // chunk id per slot, 0 when free
  std::vector<std::int32_t> free_slots_;
  std::unordered_map<std::int64_t, std::vector<ChunkRef>> documents_;
  std::unordered_map<std::int64_t, Where> chunks_;

  // Set when a search saw the database move without a commit of ours in flight.
  std::atomic<bool> suspect_{false};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> fills_{0};
  // True from a commit of ours until its changes are applied.
  std::atomic<bool> commit_in_flight_{false};

  // Writer-side bookkeeping (writer mutex).
  struct sqlite3* writer_db_ = nullptr;
  std::unordered_set<std::int64_t> touched_;
  struct Commit {
    std::uint32_t count_before;  // the WAL count when the commit began
    bool wrote;                  // it wrote frames, so the count moved by one
  };
  std::vector<Commit> commits_;
  std::uint64_t fills_at_first_commit_ = 0;
  bool commit_count_unknown_ = false;
};

}  // namespace tavren
