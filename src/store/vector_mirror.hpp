// An in-process copy of the chunk vectors, so that the vector half of the search reads
// them from memory instead of stepping every row through SQLite.
//
// The mirror holds, per chunk, its document, collection, signature and (when its blob
// has the mirror's dimension) its vector, laid out in the blocks of vector_kernel.hpp
// inside large contiguous arenas: each score is still the plain sequential sum.
//
// Exactness. The mirror answers a search only for a read snapshot that it provably
// equals; otherwise the caller falls back to the blob scan.
// - Every change to `chunks` made through the store's writer connection, raw SQL
//   included, is seen by a pre-update hook; after the commit the touched rows are read
//   back and applied before the writer mutex is released.
// - SQLite's WAL index counts committed write transactions. The mirror records the
//   range of counts its contents equal: a commit of ours that touched chunks moves both
//   ends, one that did not only extends the range. A search takes the mirror's shared
//   lock, opens its snapshot, and uses the mirror only when the snapshot's count lies in
//   the range and the schema is unchanged. Applying chunk changes needs the exclusive
//   lock, which a search holds off only while it picks its candidates; a commit that
//   touched no chunk never takes that lock.
// - The scan itself runs without the lock, over the table of blocks published when
//   the candidates were picked. A published block is never written: a commit copies
//   the blocks it changes into a new table and publishes that, so it never waits for
//   a scan, and the old table lives as long as a scan holds it.
// - A count that moved without a commit of ours in flight means another connection
//   wrote: the mirror is rebuilt.
// - A (re)build reads a whole snapshot into new contents beside the live ones, without
//   any lock a write or a search waits for; it then catches up with the commits of ours
//   made since (their touched rows, read again in a later snapshot) and is swapped in
//   under the exclusive lock. Meanwhile searches use the old contents or the blob scan.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // success the snapshot is the one the mirror answered for. When the mirror is not
  // current and no build is running, this call builds it first.
  DbResult<std::optional<std::vector<ScoredChunk>>> best_candidates(
      sqlite::Connection& db, std::span<const std::int64_t> collection_ids,
      std::span<const float> query, std::size_t cap);

  // For the keyword half, on a read transaction of `db` that has read nothing yet
  // (this takes its snapshot): absent when the mirror cannot vouch for that snapshot.
  // Else `none` tells whether no chunk can contain a text of `chars` characters (all
  // are shorter), and the pin lets rank_matches use the mirror for the same snapshot.
  // Never builds the mirror.
  struct KeywordPin {
    std::uint64_t generation;
    bool none;
  };
  DbResult<std::optional<KeywordPin>> pin_for_keyword(sqlite::Connection& db, std::size_t chars);
  // The FTS5 matches (chunk id, bm25) of the pinned snapshot kept by the keyword
  // statement's filters (the chunk's document among `ready_documents`, its collection
  // among `live_collections`, both ascending), best n by bm25 then id; absent when the
  // contents have changed since the pin.
  std::optional<std::vector<std::pair<std::int64_t, double>>> rank_matches(
      const KeywordPin& pin, std::span<const std::pair<std::int64_t, double>> matches,
      std::span<const std::int64_t> live_collections,
      std::span<const std::int64_t> ready_documents, std::size_t n);
  std::uint64_t ranked_by_mirror() const { return ranked_by_mirror_.load(); }

  // Builds the mirror from the database unless it is already current (waiting for a
  // build already running); false when it could not (then searches fall back).
  bool ensure_filled();

  // Bytes held for the mirrored chunks (vectors and bookkeeping).
  std::size_t memory_bytes() const;
  // Bytes of vector blocks every mirror of this process holds, versions that only a
  // running scan or an unreleased table still shows included.
  static std::size_t block_bytes_held();
  std::size_t chunk_count() const;
  // The dimension of the mirrored vectors; 0 before any is mirrored.
  std::size_t dimension() const;
  // How many searches the mirror has answered (the rest fell back to the blob scan).
  std::uint64_t answers() const { return answers_.load(); }
  // How many keyword halves pin_for_keyword has ruled out.
  std::uint64_t keyword_skips() const { return keyword_skips_.load(); }
  // How many builds have been swapped in.
  std::uint64_t builds() const { return fills_.load(); }

  // For tests: called by every mirrored search between picking its candidates and
  // scanning them, with no lock held. Set only while no search runs.
  void set_scan_hook(std::function<void()> hook) { scan_hook_ = std::move(hook); }

  // The mirrored chunks (defined with the mirror's code).
  struct Contents;

 private:
  enum class State { Empty, Ready, Stale };
  // A commit of ours, kept for a build that is catching up.
  struct Logged {
    std::uint32_t count_before;
    std::vector<std::int64_t> touched;
  };

  friend struct MirrorHooks;

  // With build_mutex_ held.
  bool build();
  // Reads the touched rows back from the writer; false when that failed.
  bool apply_touched(sqlite::Connection& writer);

  const std::filesystem::path db_path_;
  // Set by attach when the database is in WAL mode; constant afterwards.
  bool enabled_ = false;
  // Shared by searches that read the contents, exclusive to change or swap them.
  mutable MirrorLock lock_;
  // Guarded by lock_; the generation moves whenever the contents change.
  std::unique_ptr<Contents> live_;
  std::uint64_t generation_ = 0;

  // Guarded by state_mutex_ (taken after lock_, held only for bookkeeping).
  mutable std::mutex state_mutex_;
  State state_ = State::Empty;
  // The contents equal the database at every commit count in [base_, top_] (mod 2^32).
  std::uint32_t base_ = 0;
  std::uint32_t top_ = 0;
  std::int64_t schema_version_ = 0;
  bool building_ = false;
  bool log_broken_ = false;  // a commit of ours whose count could not be read
  std::vector<Logged> log_;

  // One build at a time; searches never wait for it.
  std::mutex build_mutex_;

  // Set when a search saw the database move without a commit of ours in flight.
  std::atomic<bool> suspect_{false};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> fills_{0};
  std::atomic<std::uint64_t> keyword_skips_{0};
  std::atomic<std::uint64_t> ranked_by_mirror_{0};
  // True from a commit of ours until its changes are applied.
  std::atomic<bool> commit_in_flight_{false};
  std::function<void()> scan_hook_;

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
