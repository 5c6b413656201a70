#include "store/vector_mirror.hpp"

// The pre-update hook is declared only when the library is built with it, which the
// build checks at configuration time.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "store/store.hpp"
#include "store/vector_kernel.hpp"

namespace tavren {

// ---- Lock ----

void MirrorLock::lock_shared() {
  std::unique_lock guard(mutex_);
  cv_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void MirrorLock::unlock_shared() {
  std::lock_guard guard(mutex_);
  if (--readers_ == 0) cv_.notify_all();
}

void MirrorLock::lock() {
  std::unique_lock guard(mutex_);
  ++writers_waiting_;
  cv_.wait(guard, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void MirrorLock::unlock() {
  std::lock_guard guard(mutex_);
  writer_ = false;
  cv_.notify_all();
}

namespace {

namespace vk = vector_kernel;
constexpr std::size_t kLanes = vk::kBlockLanes;
constexpr std::size_t kGroups = kLanes / vk::kGroupLanes;
// Blocks per arena: the first arenas are small so that a small store stays small.
constexpr std::size_t kArenaBlocksMax = 16;
constexpr std::int32_t kSigNull = -1;
// A stored signature no candidate list can hold (not an integer in 0..65535).
constexpr std::int32_t kSigNever = -2;
// Stored ids that are not integers join nothing.
constexpr std::int64_t kNoId = std::numeric_limits<std::int64_t>::min();
// Bytes of vector blocks allocated and not yet freed, over every mirror of the process.
std::atomic<std::size_t> g_block_bytes_held{0};
// SQLite's default automatic checkpoint size, in WAL frames.
constexpr int kAutoCheckpointFrames = 1000;

// The number of write transactions committed to the database, from the header of the
// WAL index (the "-shm" file) that every connection of the database shares: a 32-bit
// counter at byte 8 of each of the two header copies. Absent when the connection has no
// WAL index mapped or a writer is changing the header right now.
std::optional<std::uint32_t> wal_commit_count(sqlite3* db) {
  std::array<std::uint8_t, sqlite::kWalIndexHeaderSize> header;
  if (!sqlite::read_wal_index_header(sqlite::wal_index(db), header)) return std::nullopt;
  std::uint32_t count;
  std::memcpy(&count, header.data() + 8, sizeof count);
  return count;
}

float load_le_float(const std::uint8_t* p) {
  std::uint32_t bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) {
    bits = (bits >> 24) | ((bits >> 8) & 0x0000ff00U) | ((bits << 8) & 0x00ff0000U) | (bits << 24);
  }
  return std::bit_cast<float>(bits);
}

std::int32_t stored_sig(const sqlite::Statement& row, int index) {
  switch (row.column_type(index)) {
    case sqlite::ColumnType::Null:
      return kSigNull;
    case sqlite::ColumnType::Integer: {
      const std::int64_t v = row.column_int64(index);
      return v >= 0 && v <= 0xFFFF ? static_cast<std::int32_t>(v) : kSigNever;
    }
    default:
      return kSigNever;
  }
}

std::int64_t stored_id(const sqlite::Statement& row, int index) {
  return row.column_type(index) == sqlite::ColumnType::Integer ? row.column_int64(index) : kNoId;
}

}  // namespace

struct MirrorHooks {
  static void preupdate(void* self, sqlite3*, int op, const char* db_name, const char* table,
                        sqlite3_int64 key1, sqlite3_int64 key2) {
    if (std::strcmp(db_name, "main") != 0 || strcasecmp(table, "chunks") != 0) return;
    auto& touched = static_cast<VectorMirror*>(self)->touched_;
    if (op != SQLITE_INSERT) touched.insert(key1);
    if (op != SQLITE_DELETE) touched.insert(key2);
  }

  // Called before the commit takes effect, with the write lock held: nobody else can
  // commit in between, so the count after it is this count plus one.
  static int commit(void* self) {
    auto* mirror = static_cast<VectorMirror*>(self);
    mirror->commit_in_flight_.store(true);
    if (mirror->commits_.empty() && !mirror->commit_count_unknown_) {
      mirror->fills_at_first_commit_ = mirror->fills_.load();
    }
    auto count = wal_commit_count(mirror->writer_db_);
    if (count) {
      mirror->commits_.push_back(VectorMirror::Commit{*count, false});
    } else {
      mirror->commit_count_unknown_ = true;
    }
    return 0;
  }

  // Called after a commit that wrote frames; a transaction that changed no page commits
  // none and leaves the count alone. Replaces the automatic checkpoint hook, so it runs
  // the same checkpoint at the same size.
  static int wal(void* self, sqlite3* db, const char* db_name, int frames) {
    auto* mirror = static_cast<VectorMirror*>(self);
    if (!mirror->commits_.empty()) mirror->commits_.back().wrote = true;
    if (frames >= kAutoCheckpointFrames) (void)sqlite3_wal_checkpoint(db, db_name);
    return SQLITE_OK;
  }
};

// The mirrored chunks: bookkeeping per chunk and the vectors in kernel blocks.
struct VectorMirror::Contents {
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
  struct FreeArena {
    std::size_t bytes;
    void operator()(float* p) const {
      std::free(p);
      g_block_bytes_held.fetch_sub(bytes, std::memory_order_relaxed);
    }
  };

  Contents() = default;
  Contents(const Contents&) = delete;
  Contents& operator=(const Contents&) = delete;

  // A block: kLanes * dim floats, then the chunk id of each lane.
  using Table = std::vector<std::shared_ptr<float>>;

  std::size_t dim = 0;
  std::int64_t schema_version = 0;
  // The arena new blocks and copies are cut from; every block keeps its arena alive.
  std::shared_ptr<float> arena;
  std::size_t arena_room = 0;      // blocks still unused in it
  std::size_t arena_blocks = 0;
  std::size_t arenas_made = 0;
  // At least the byte length of every chunk text (deletions leave it as it is).
  std::int64_t longest_text = 0;
  // The working table; `published` is the last one handed to searches, which scan it
  // without any lock. A published block is never written again: a change copies it.
  Table blocks;
  std::vector<bool> in_published;
  std::shared_ptr<const Table> published;
  bool changed = true;
  std::size_t slots = 0;
  std::vector<std::int32_t> free_slots;
  std::unordered_map<std::int64_t, std::vector<ChunkRef>> documents;
  std::unordered_map<std::int64_t, Where> chunks;

  std::size_t block_bytes() const {
    return kLanes * dim * sizeof(float) + kLanes * sizeof(std::int64_t);
  }
  static const std::int64_t* lane_ids(const float* block, std::size_t dim) {
    return reinterpret_cast<const std::int64_t*>(block + kLanes * dim);
  }
  static std::int64_t* lane_ids(float* block, std::size_t dim) {
    return reinterpret_cast<std::int64_t*>(block + kLanes * dim);
  }

  static std::shared_ptr<float> allocate(std::size_t bytes) {
    auto* p = static_cast<float*>(std::aligned_alloc(vk::kBlockAlign, bytes));
    if (p == nullptr) throw std::bad_alloc();
    g_block_bytes_held.fetch_add(bytes, std::memory_order_relaxed);
    return std::shared_ptr<float>(p, FreeArena{bytes});
  }

  // A block for a commit once the contents are published: one of its own, so that the
  // version a later commit replaces is freed with the last table that shows it. Cut
  // from a shared arena instead, every replaced version would stay as long as any block
  // of its arena lives; commits that add a few chunks each, copying the last block each
  // time, would fill whole arenas with dead copies.
  std::shared_ptr<float> new_block() { return published ? allocate(block_bytes()) : carve(); }

  std::int32_t allocate_slot() {
    if (!free_slots.empty()) {
      const std::int32_t slot = free_slots.back();
      free_slots.pop_back();
      return slot;
    }
    const auto slot = static_cast<std::int32_t>(slots);
    if (slots % kLanes == 0) add_block();
    ++slots;
    return slot;
  }

  void add_block() {
    blocks.push_back(new_block());
    // Unused lanes are scored too (and ignored): zeros keep them off slow paths.
    std::memset(blocks.back().get(), 0, block_bytes());
    in_published.push_back(false);
    changed = true;
  }

  // Block `b`, ready to be written: a published one is replaced by a copy first.
  float* writable(std::size_t b) {
    changed = true;
    if (in_published[b]) {
      auto copy = new_block();
      std::memcpy(copy.get(), blocks[b].get(), block_bytes());
      blocks[b] = std::move(copy);
      in_published[b] = false;
    }
    return blocks[b].get();
  }

  // Room for one block, cut from the current arena, so that the blocks of a build lie
  // side by side as the scan reads them.
  std::shared_ptr<float> carve() {
    const std::size_t bytes = block_bytes();
    if (arena_room == 0) {
      const std::size_t n = std::min(kArenaBlocksMax, std::size_t{1} << std::min<std::size_t>(
                                                          arenas_made++, 4));
      arena = allocate(n * bytes);
      arena_room = n;
      arena_blocks = n;
    }
    float* block = reinterpret_cast<float*>(reinterpret_cast<char*>(arena.get()) +
                                            (arena_blocks - arena_room) * bytes);
    --arena_room;
    return std::shared_ptr<float>(arena, block);
  }

  // Hands the working table to searches that start from now on.
  void publish() {
    if (!changed) return;
    published = std::make_shared<const Table>(blocks);
    in_published.assign(blocks.size(), true);
    changed = false;
  }

  void put(std::int64_t id, std::int64_t document_id, std::int64_t collection_id,
           std::int32_t sig, std::span<const std::uint8_t> blob, std::int64_t text_bytes) {
    erase(id);
    longest_text = std::max(longest_text, text_bytes);
    if (dim == 0 && !blob.empty() && blob.size() % 4 == 0) dim = blob.size() / 4;
    std::int32_t slot = -1;
    if (dim != 0 && blob.size() == 4 * dim) {
      slot = allocate_slot();
      float* block = writable(static_cast<std::size_t>(slot) / kLanes);
      const std::size_t lane = static_cast<std::size_t>(slot) % kLanes;
      for (std::size_t j = 0; j < dim; ++j) block[j * kLanes + lane] = load_le_float(&blob[4 * j]);
      lane_ids(block, dim)[lane] = id;
    }
    auto& refs = documents[document_id];
    chunks[id] = Where{document_id, refs.size()};
    refs.push_back(ChunkRef{id, collection_id, slot, sig});
  }

  void erase(std::int64_t id) {
    auto where = chunks.find(id);
    if (where == chunks.end()) return;
    auto doc = documents.find(where->second.document_id);
    auto& refs = doc->second;
    const std::size_t pos = where->second.pos;
    // The freed lane keeps its floats and id; no search marks it.
    if (refs[pos].slot >= 0) free_slots.push_back(refs[pos].slot);
    if (pos + 1 != refs.size()) {
      refs[pos] = refs.back();
      chunks[refs[pos].id].pos = pos;
    }
    refs.pop_back();
    if (refs.empty()) documents.erase(doc);
    chunks.erase(where);
  }

  // Reads chunk `id` from `stmt` (id bound, stepped) into the contents: put or erase.
  void take_row(std::int64_t id, const sqlite::Statement& stmt, bool row) {
    if (row) {
      put(id, stored_id(stmt, 0), stored_id(stmt, 1), stored_sig(stmt, 2), stmt.column_blob(3),
          stmt.column_int64(4));
    } else {
      erase(id);
    }
  }

  std::size_t memory_bytes() const {
    std::size_t bytes = (blocks.size() + arena_room) * block_bytes() +
                        2 * blocks.capacity() * sizeof(std::shared_ptr<float>) +
                        free_slots.capacity() * sizeof(std::int32_t);
    // Hash nodes: the value plus a next pointer and a cached hash; buckets one pointer each.
    bytes += chunks.size() * (sizeof(std::pair<const std::int64_t, Where>) + 2 * sizeof(void*)) +
             chunks.bucket_count() * sizeof(void*);
    bytes += documents.size() *
                 (sizeof(std::pair<const std::int64_t, std::vector<ChunkRef>>) + 2 * sizeof(void*)) +
             documents.bucket_count() * sizeof(void*);
    for (const auto& [id, refs] : documents) bytes += refs.capacity() * sizeof(ChunkRef);
    return bytes;
  }
};

namespace {

// Text lengths in bytes: never fewer than characters however they are counted, and
// not cut at a NUL as length() of a text is.
constexpr const char* kTouchedRowSql =
    "SELECT document_id,collection_id,vec_sig,vec,length(CAST(text AS BLOB)) FROM chunks"
    " WHERE id=?1";

// Re-reads the given chunk rows into `contents`, in the snapshot of `db`.
DbResult<void> reread_rows(sqlite::Connection& db, std::span<const std::int64_t> ids,
                           VectorMirror::Contents& contents) {
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(kTouchedRowSql));
  for (std::int64_t id : ids) {
    stmt->reset();
    TAVREN_TRY(stmt->bind(1, id));
    TAVREN_TRY_ASSIGN(bool row, stmt->step());
    contents.take_row(id, *stmt, row);
  }
  stmt->reset();
  return {};
}

// Whether count `c` lies in [base, top] modulo 2^32.
bool in_range(std::uint32_t c, std::uint32_t base, std::uint32_t top) {
  return static_cast<std::uint32_t>(c - base) <= static_cast<std::uint32_t>(top - base);
}

// Opens a read transaction whose snapshot is the state at the returned count: the
// count read before the snapshot is taken equals the one read after. Absent when the
// count kept moving or cannot be read.
DbResult<std::optional<std::pair<sqlite::Transaction, std::uint32_t>>> pinned_snapshot(
    sqlite::Connection& db, std::int64_t* schema_version) {
  using Pinned = std::optional<std::pair<sqlite::Transaction, std::uint32_t>>;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = wal_commit_count(db.raw());
    if (!before) return Pinned();
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY_ASSIGN(auto version, db.prepare("PRAGMA schema_version"));
    TAVREN_TRY_ASSIGN(bool has_version, version.step());
    if (!has_version) return Pinned();
    *schema_version = version.column_int64(0);
    if (wal_commit_count(db.raw()) != before) continue;
    return Pinned(std::in_place, std::move(tx), *before);
  }
  return Pinned();
}

}  // namespace

VectorMirror::VectorMirror(std::filesystem::path db_path)
    : db_path_(std::move(db_path)), live_(std::make_unique<Contents>()) {}

VectorMirror::~VectorMirror() {
  if (writer_db_ != nullptr) {
    sqlite3_preupdate_hook(writer_db_, nullptr, nullptr);
    sqlite3_commit_hook(writer_db_, nullptr, nullptr);
    sqlite3_wal_autocheckpoint(writer_db_, kAutoCheckpointFrames);
  }
}

void VectorMirror::attach(sqlite::Connection& writer) {
  // The commit count lives in the WAL index; without WAL the mirror stays unused.
  auto mode = writer.prepare("PRAGMA journal_mode");
  if (!mode) return;
  auto row = mode->step();
  if (!row || !*row || mode->column_text(0) != "wal") return;
  enabled_ = true;
  writer_db_ = writer.raw();
  sqlite3_preupdate_hook(writer_db_, &MirrorHooks::preupdate, this);
  sqlite3_commit_hook(writer_db_, &MirrorHooks::commit, this);
  sqlite3_wal_hook(writer_db_, &MirrorHooks::wal, this);
}

void VectorMirror::finish_write(sqlite::Connection& writer) {
  if (writer.in_transaction()) return;
  if (commits_.empty()) {
    touched_.clear();
    commit_count_unknown_ = false;
    return;
  }
  // Only commits that wrote frames moved the count, each by one.
  std::vector<std::uint32_t> counts;
  for (const Commit& commit : commits_) {
    if (commit.wrote) counts.push_back(commit.count_before);
  }
  bool chained_run = !commit_count_unknown_;
  for (std::size_t i = 1; chained_run && i < counts.size(); ++i) {
    chained_run = counts[i] == counts[i - 1] + 1;
  }
  // Only a change to chunks needs the contents, and so waits for searches using them.
  const bool chunks_changed = !touched_.empty();
  std::unique_lock<MirrorLock> exclusive(lock_, std::defer_lock);
  if (chunks_changed) exclusive.lock();

  std::unique_lock state(state_mutex_);
  if (building_) {
    if (commit_count_unknown_) log_broken_ = true;
    const std::vector<std::int64_t> touched(touched_.begin(), touched_.end());
    for (std::uint32_t count : counts) log_.push_back(Logged{count, touched});
  }
  if (state_ == State::Ready && !counts.empty()) {
    if (chained_run && counts.front() == top_) {
      const std::uint32_t after = counts.back() + 1;
      if (chunks_changed) {
        // The exclusive lock keeps searches out; the state lock is not needed for the
        // reads, and a build catching up should not wait for them.
        state.unlock();
        const bool applied = apply_touched(writer);
        live_->publish();
        state.lock();
        ++generation_;
        if (applied) {
          base_ = after;
          top_ = after;
        } else {
          state_ = State::Stale;
        }
      } else {
        top_ = after;
      }
    } else if (commit_count_unknown_ || fills_.load() == fills_at_first_commit_ ||
               static_cast<std::int32_t>(base_ - (counts.back() + 1)) < 0) {
      // Another connection committed in between. (A build swapped in since these commits
      // whose snapshot is at or after the last of them already holds them.)
      state_ = State::Stale;
    }
  }
  commit_in_flight_.store(false);
  state.unlock();
  commits_.clear();
  touched_.clear();
  commit_count_unknown_ = false;
}

bool VectorMirror::apply_touched(sqlite::Connection& writer) {
  std::vector<std::int64_t> ids(touched_.begin(), touched_.end());
  std::sort(ids.begin(), ids.end());
  auto applied = [&]() -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(writer));
    TAVREN_TRY(reread_rows(writer, ids, *live_));
    return tx.commit();
  }();
  return applied.ok();
}

bool VectorMirror::ensure_filled() {
  if (!enabled_) return false;
  std::lock_guard build_lock(build_mutex_);
  {
    std::lock_guard state(state_mutex_);
    if (suspect_.exchange(false) && state_ == State::Ready) state_ = State::Stale;
    if (state_ == State::Ready) return true;
  }
  return build();
}

bool VectorMirror::build() {
  {
    std::lock_guard state(state_mutex_);
    building_ = true;
    log_broken_ = false;
    log_.clear();
  }
  struct EndBuild {
    VectorMirror& mirror;
    ~EndBuild() {
      std::lock_guard state(mirror.state_mutex_);
      mirror.building_ = false;
      mirror.log_.clear();
    }
  } end_build{*this};

  auto built = [&]() -> DbResult<bool> {
    TAVREN_TRY_ASSIGN(auto db, sqlite::Connection::open(db_path_.string(), READER_OPEN_FLAGS));
    TAVREN_TRY(db.set_busy_timeout(SQLITE_BUSY_TIMEOUT_MS));
    // A read outside the transaction maps the WAL index, so the count can be read
    // before the snapshot is taken. Mapping the file saves a read call and a copy per
    // page of the whole-table pass.
    TAVREN_TRY(db.execute_batch("PRAGMA mmap_size=2147418112; PRAGMA schema_version"));
    for (int attempt = 0; attempt < 3; ++attempt) {
      {
        // Commits before the snapshot below are in it.
        std::lock_guard state(state_mutex_);
        log_broken_ = false;
        log_.clear();
      }
      auto fresh = std::make_unique<Contents>();
      std::uint32_t at = 0;
      {
        TAVREN_TRY_ASSIGN(auto pinned, pinned_snapshot(db, &fresh->schema_version));
        if (!pinned) continue;
        at = pinned->second;
        // The most common vector size among the newest chunks decides the mirror's
        // dimension (a pass over every row would cost as much as the fill itself).
        {
          TAVREN_TRY_ASSIGN(auto sizes,
                            db.prepare("SELECT n FROM (SELECT length(vec) AS n FROM chunks"
                                       " ORDER BY id DESC LIMIT 1000) WHERE n>0 AND n%4=0"
                                       " GROUP BY n ORDER BY count(*) DESC, n LIMIT 1"));
          TAVREN_TRY_ASSIGN(bool row, sizes.step());
          fresh->dim = row ? static_cast<std::size_t>(sizes.column_int64(0)) / 4 : 0;
        }
        TAVREN_TRY_ASSIGN(auto rows, db.prepare("SELECT id,document_id,collection_id,vec_sig,"
                                                "vec,length(CAST(text AS BLOB)) FROM chunks"));
        for (;;) {
          TAVREN_TRY_ASSIGN(bool row, rows.step());
          if (!row) break;
          fresh->put(rows.column_int64(0), stored_id(rows, 1), stored_id(rows, 2),
                     stored_sig(rows, 3), rows.column_blob(4), rows.column_int64(5));
        }
        TAVREN_TRY(pinned->first.commit());
      }

      // Catch up with the commits of ours since `at`, then swap in once none is left.
      // A foreign commit goes unnoticed here: searches see the count move past the
      // swapped contents' range and have the mirror rebuilt. Commits of ours not logged
      // yet find the swapped contents at `at` and apply themselves.
      auto logged_since = [&](std::uint32_t count) {
        return std::any_of(log_.begin(), log_.end(), [&](const Logged& logged) {
          return static_cast<std::int32_t>(logged.count_before - count) >= 0;
        });
      };
      for (int round = 0; round < 64; ++round) {
        bool behind = false;
        {
          std::lock_guard state(state_mutex_);
          if (log_broken_) break;
          behind = logged_since(at);
        }
        if (behind) {
          std::int64_t schema_version = 0;
          TAVREN_TRY_ASSIGN(auto pinned, pinned_snapshot(db, &schema_version));
          if (!pinned || schema_version != fresh->schema_version) break;
          const std::uint32_t now = pinned->second;
          // Every commit in [at, now) must be a logged one of ours; one not logged yet
          // (its write call still running) shows up on a later round.
          std::vector<std::int64_t> ids;
          bool complete = false;
          {
            std::lock_guard state(state_mutex_);
            std::vector<std::uint32_t> seen;
            for (const Logged& logged : log_) {
              const auto offset = static_cast<std::uint32_t>(logged.count_before - at);
              if (offset >= static_cast<std::uint32_t>(now - at)) continue;
              seen.push_back(offset);
              ids.insert(ids.end(), logged.touched.begin(), logged.touched.end());
            }
            std::sort(seen.begin(), seen.end());
            seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
            complete = seen.size() == static_cast<std::uint32_t>(now - at);
          }
          if (!complete) {
            TAVREN_TRY(pinned->first.commit());
            std::this_thread::yield();
            continue;
          }
          std::sort(ids.begin(), ids.end());
          ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
          TAVREN_TRY(reread_rows(db, ids, *fresh));
          TAVREN_TRY(pinned->first.commit());
          at = now;
        }
        fresh->publish();
        std::lock_guard<MirrorLock> exclusive(lock_);
        std::lock_guard state(state_mutex_);
        if (logged_since(at)) continue;
        live_.swap(fresh);
        ++generation_;
        base_ = at;
        top_ = at;
        schema_version_ = live_->schema_version;
        state_ = State::Ready;
        fills_.fetch_add(1);
        return true;
      }
    }
    return false;
  }();
  // The replaced contents (or the unfinished ones) are freed here, outside every lock.
  return built.ok() && *built;
}

DbResult<std::optional<std::vector<ScoredChunk>>> VectorMirror::best_candidates(
    sqlite::Connection& db, std::span<const std::int64_t> collection_ids,
    std::span<const float> query, std::size_t cap) {
  using Answer = std::optional<std::vector<ScoredChunk>>;
  if (!enabled_) return Answer();
  auto current = [&] {
    std::lock_guard state(state_mutex_);
    return state_ == State::Ready && !suspect_.load();
  };
  if (!current()) {
    // A build already running (the one after start, or another search's) is not waited
    // for: this search takes the blob scan.
    std::unique_lock build_lock(build_mutex_, std::try_to_lock);
    if (!build_lock.owns_lock()) return Answer();
    {
      std::lock_guard state(state_mutex_);
      if (suspect_.exchange(false) && state_ == State::Ready) state_ = State::Stale;
    }
    if (!current() && !build()) return Answer();
  }
  // Held while the candidates are picked, never during the scan: the scan reads the
  // published table, which a commit replaces rather than changes.
  std::shared_lock<MirrorLock> shared(lock_);
  const Contents& contents = *live_;
  // Without a mirrored vector no chunk has a blob of a non-zero size.
  if (contents.dim != 0 && query.size() != contents.dim) return Answer();

  // The first read takes the snapshot; the live collections among the ids.
  std::vector<std::int64_t> live;
  {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached("SELECT id FROM collections WHERE id IN (" +
                                                   join_ids(collection_ids) +
                                                   ") AND deleted_at IS NULL"));
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) break;
      live.push_back(stmt->column_int64(0));
    }
    stmt->reset();
  }
  std::sort(live.begin(), live.end());
  {
    TAVREN_TRY_ASSIGN(auto version, db.prepare_cached("PRAGMA schema_version"));
    TAVREN_TRY_ASSIGN(bool row, version->step());
    const std::optional<std::int64_t> schema =
        row ? std::optional<std::int64_t>(version->column_int64(0)) : std::nullopt;
    version->reset();
    const auto count = wal_commit_count(db.raw());
    std::lock_guard state(state_mutex_);
    const bool same_schema = schema == schema_version_;
    // Chunk commits of ours are applied under the exclusive lock, which this search
    // holds off: a count in the range means the snapshot holds what the mirror holds.
    if (state_ != State::Ready || !same_schema || !count || !in_range(*count, base_, top_)) {
      // A count moved by no commit of ours means another connection wrote.
      if (state_ == State::Ready &&
          (!same_schema || (count && !commit_in_flight_.load()))) {
        suspect_.store(true);
      }
      return Answer();
    }
  }
  answers_.fetch_add(1);
  if (live.empty()) return Answer(std::vector<ScoredChunk>{});

  // Candidate chunks: those of ready, live documents whose collection is live and asked.
  // They go straight into the lane masks; only a count above the threshold (which then
  // adds the signature filter) needs a second pass over them.
  std::vector<const std::vector<Contents::ChunkRef>*> ready;
  {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached("SELECT id FROM documents"
                                                   " WHERE status='ready' AND deleted_at IS NULL"));
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) break;
      auto doc = contents.documents.find(stmt->column_int64(0));
      if (doc != contents.documents.end()) ready.push_back(&doc->second);
    }
    stmt->reset();
  }
  if (!contents.published) return Answer();
  std::vector<std::uint64_t> lanes(contents.published->size(), 0);
  const auto query_sig = static_cast<std::int32_t>(compute_vec_sig(query));
  auto mark = [&](bool filtered) {
    std::int64_t count = 0;
    for (const auto* refs : ready) {
      for (const auto& ref : *refs) {
        if (!std::binary_search(live.begin(), live.end(), ref.collection_id)) continue;
        ++count;
        if (ref.slot < 0) continue;
        if (filtered && ref.sig != kSigNull &&
            (ref.sig == kSigNever ||
             std::popcount(static_cast<unsigned>(ref.sig ^ query_sig)) > VEC_SIG_RADIUS)) {
          continue;
        }
        const auto slot = static_cast<std::size_t>(ref.slot);
        lanes[slot / kLanes] |= std::uint64_t{1} << (slot % kLanes);
      }
    }
    return count;
  };
  if (mark(false) > VECTOR_BUCKET_THRESHOLD) {
    std::fill(lanes.begin(), lanes.end(), 0);
    mark(true);
  }

  const std::shared_ptr<const Contents::Table> table = contents.published;
  const std::size_t d = contents.dim;
  shared.unlock();
  if (scan_hook_) scan_hook_();
  const Contents::Table& blocks = *table;

  CandidateHeap heap(cap);
  const float* q = query.data();
  // scores[lane - first] is the score of `lane` of `block`.
  auto offer = [&](std::size_t block, std::uint64_t mask, const float* scores,
                   std::size_t first) {
    const std::int64_t* ids = Contents::lane_ids(blocks[block].get(), d);
    for (; mask != 0; mask &= mask - 1) {
      const auto lane = static_cast<std::size_t>(std::countr_zero(mask));
      heap.offer(ids[lane], scores[lane - first]);
    }
  };
  // Blocks with a candidate in every line of a row are scored whole (one sequential
  // stream); the others by their lines that hold candidates, four lines at a time.
  struct Group {
    std::size_t block;
    std::size_t group;
  };
  Group pending[kGroups];
  std::size_t n_pending = 0;
  float scores[kLanes];
  auto flush = [&] {
    const float* ptrs[kGroups];
    for (std::size_t g = 0; g < kGroups; ++g) {
      const Group& p = pending[std::min(g, n_pending - 1)];
      ptrs[g] = blocks[p.block].get() + p.group * vk::kGroupLanes;
    }
    vk::score_groups(ptrs, q, d, scores);
    for (std::size_t g = 0; g < n_pending; ++g) {
      const Group& p = pending[g];
      const std::uint64_t group_mask = ((std::uint64_t{1} << vk::kGroupLanes) - 1)
                                       << (p.group * vk::kGroupLanes);
      // Shift the group's scores to the block's lane numbering.
      offer(p.block, lanes[p.block] & group_mask, scores + g * vk::kGroupLanes,
            p.group * vk::kGroupLanes);
    }
    n_pending = 0;
  };
  for (std::size_t b = 0; b < lanes.size(); ++b) {
    const std::uint64_t mask = lanes[b];
    if (mask == 0) continue;
    bool whole = true;
    for (std::size_t g = 0; g < kGroups; ++g) {
      if ((mask >> (g * vk::kGroupLanes) & 0xFFFF) == 0) whole = false;
    }
    if (whole) {
      vk::score_block(blocks[b].get(), q, d, scores);
      offer(b, mask, scores, 0);
      continue;
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      if ((mask >> (g * vk::kGroupLanes) & 0xFFFF) == 0) continue;
      pending[n_pending++] = Group{b, g};
      if (n_pending == kGroups) flush();
    }
  }
  if (n_pending != 0) flush();
  return Answer(heap.take_sorted());
}

DbResult<std::optional<VectorMirror::KeywordPin>> VectorMirror::pin_for_keyword(
    sqlite::Connection& db, std::size_t chars) {
  using Pin = std::optional<KeywordPin>;
  if (!enabled_) return Pin();
  std::shared_lock shared(lock_);
  // The first read takes the snapshot, with the contents held still (see best_candidates).
  TAVREN_TRY_ASSIGN(auto version, db.prepare("PRAGMA schema_version"));
  TAVREN_TRY_ASSIGN(bool row, version.step());
  const auto count = wal_commit_count(db.raw());
  std::lock_guard state(state_mutex_);
  if (state_ != State::Ready || !row || version.column_int64(0) != schema_version_ || !count ||
      !in_range(*count, base_, top_)) {
    return Pin();
  }
  // A match needs a text of at least as many characters, each at least one byte.
  const bool none = static_cast<std::uint64_t>(live_->longest_text) < chars;
  if (none) keyword_skips_.fetch_add(1);
  return Pin(KeywordPin{generation_, none});
}

std::optional<std::vector<std::pair<std::int64_t, double>>> VectorMirror::rank_matches(
    const KeywordPin& pin, std::span<const std::pair<std::int64_t, double>> matches,
    std::span<const std::int64_t> live_collections, std::span<const std::int64_t> ready_documents,
    std::size_t n) {
  using Ranked = std::vector<std::pair<std::int64_t, double>>;
  std::shared_lock shared(lock_);
  // Changed since the pin: the contents no longer equal the snapshot.
  if (generation_ != pin.generation) return std::nullopt;
  Ranked kept;
  for (const auto& match : matches) {
    auto where = live_->chunks.find(match.first);
    if (where == live_->chunks.end()) continue;
    const std::int64_t document_id = where->second.document_id;
    if (!std::binary_search(ready_documents.begin(), ready_documents.end(), document_id)) continue;
    const auto& ref = live_->documents.find(document_id)->second[where->second.pos];
    if (!std::binary_search(live_collections.begin(), live_collections.end(), ref.collection_id)) {
      continue;
    }
    kept.push_back(match);
  }
  auto order = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  };
  if (kept.size() > n) {
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                      order);
    kept.resize(n);
  } else {
    std::sort(kept.begin(), kept.end(), order);
  }
  ranked_by_mirror_.fetch_add(1);
  return kept;
}

std::size_t VectorMirror::block_bytes_held() {
  return g_block_bytes_held.load(std::memory_order_relaxed);
}

std::size_t VectorMirror::memory_bytes() const {
  std::shared_lock shared(lock_);
  return live_->memory_bytes();
}

std::size_t VectorMirror::dimension() const {
  std::shared_lock shared(lock_);
  return live_->dim;
}

std::size_t VectorMirror::chunk_count() const {
  std::shared_lock shared(lock_);
  return live_->chunks.size();
}

}  // namespace tavren
