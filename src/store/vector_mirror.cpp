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
#include <string>
#include <utility>

#include "store/store.hpp"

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

constexpr std::size_t kLanes = VectorMirror::kLanes;
constexpr std::int32_t kSigNull = -1;
// A stored signature no candidate list can hold (not an integer in 0..65535).
constexpr std::int32_t kSigNever = -2;
// Stored ids that are not integers join nothing.
constexpr std::int64_t kNoId = std::numeric_limits<std::int64_t>::min();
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

namespace mirror_kernel {

typedef float v8sf __attribute__((vector_size(32), may_alias));

// Dot products of one query with the 8 lanes of each of four blocks. Every lane adds
// its products one by one in dimension order, exactly as the sequential scalar sum
// (no contraction into FMA: the build forbids it and the targets lack it).
__attribute__((target_clones("avx2", "default"))) void dot_blocks4(
    const float* b0, const float* b1, const float* b2, const float* b3, const float* query,
    std::size_t d, float* out) {
  v8sf a0 = {}, a1 = {}, a2 = {}, a3 = {};
  for (std::size_t j = 0; j < d; ++j) {
    const float x = query[j];
    const v8sf q = {x, x, x, x, x, x, x, x};
    a0 += *reinterpret_cast<const v8sf*>(b0 + kLanes * j) * q;
    a1 += *reinterpret_cast<const v8sf*>(b1 + kLanes * j) * q;
    a2 += *reinterpret_cast<const v8sf*>(b2 + kLanes * j) * q;
    a3 += *reinterpret_cast<const v8sf*>(b3 + kLanes * j) * q;
  }
  std::memcpy(out, &a0, sizeof a0);
  std::memcpy(out + 8, &a1, sizeof a1);
  std::memcpy(out + 16, &a2, sizeof a2);
  std::memcpy(out + 24, &a3, sizeof a3);
}

}  // namespace mirror_kernel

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

VectorMirror::VectorMirror(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

VectorMirror::~VectorMirror() {
  if (writer_db_ != nullptr) {
    sqlite3_preupdate_hook(writer_db_, nullptr, nullptr);
    sqlite3_commit_hook(writer_db_, nullptr, nullptr);
    sqlite3_wal_autocheckpoint(writer_db_, kAutoCheckpointFrames);
  }
  for (float* block : blocks_) std::free(block);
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
  lock_.lock();
  if (state_ == State::Ready) {
    // Only commits that wrote frames moved the count, each by one.
    std::vector<std::uint32_t> counts;
    for (const Commit& commit : commits_) {
      if (commit.wrote) counts.push_back(commit.count_before);
    }
    bool chained = !commit_count_unknown_;
    for (std::size_t i = 0; chained && i < counts.size(); ++i) {
      chained = counts[i] == (i == 0 ? commit_count_ : counts[i - 1] + 1);
    }
    if (counts.empty()) {
      // Nothing committed a change.
    } else if (chained) {
      if (!touched_.empty() && !apply_locked(writer)) {
        state_ = State::Stale;
      } else {
        commit_count_ = counts.back() + 1;
      }
    } else if (commit_count_unknown_ || fills_.load() == fills_at_first_commit_ ||
               commit_count_ != counts.back() + 1) {
      // Another connection committed in between. (A fill run since these commits whose
      // snapshot is exactly the state after the last of them already holds them.)
      state_ = State::Stale;
    }
  }
  commits_.clear();
  touched_.clear();
  commit_count_unknown_ = false;
  commit_in_flight_.store(false);
  lock_.unlock();
}

bool VectorMirror::apply_locked(sqlite::Connection& writer) {
  std::vector<std::int64_t> ids(touched_.begin(), touched_.end());
  std::sort(ids.begin(), ids.end());
  auto applied = [&]() -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(writer));
    TAVREN_TRY_ASSIGN(auto stmt, writer.prepare_cached(
                                     "SELECT document_id,collection_id,vec_sig,vec FROM chunks"
                                     " WHERE id=?1"));
    for (std::int64_t id : ids) {
      stmt->reset();
      TAVREN_TRY(stmt->bind(1, id));
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (row) {
        put_locked(id, stored_id(*stmt, 0), stored_id(*stmt, 1), stored_sig(*stmt, 2),
                   stmt->column_blob(3));
      } else {
        erase_locked(id);
      }
    }
    stmt->reset();
    return tx.commit();
  }();
  return applied.ok();
}

bool VectorMirror::ensure_filled() {
  if (!enabled_) return false;
  lock_.lock();
  if (suspect_.exchange(false) && state_ == State::Ready) state_ = State::Stale;
  const bool ok = state_ == State::Ready || fill_locked();
  lock_.unlock();
  return ok;
}

bool VectorMirror::fill_locked() {
  clear_locked();
  auto filled = [&]() -> DbResult<bool> {
    TAVREN_TRY_ASSIGN(auto db, sqlite::Connection::open(db_path_.string(), READER_OPEN_FLAGS));
    TAVREN_TRY(db.set_busy_timeout(SQLITE_BUSY_TIMEOUT_MS));
    // A read outside the transaction maps the WAL index, so the count can be read
    // before the snapshot is taken: equal counts before and after pin the snapshot.
    // Mapping the file saves a read call and a copy per page of the whole-table pass.
    TAVREN_TRY(db.execute_batch("PRAGMA mmap_size=2147418112; PRAGMA schema_version"));
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto before = wal_commit_count(db.raw());
      if (!before) return false;
      TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
      TAVREN_TRY_ASSIGN(auto version, db.prepare("PRAGMA schema_version"));
      TAVREN_TRY_ASSIGN(bool has_version, version.step());
      if (!has_version) return false;
      const std::int64_t schema_version = version.column_int64(0);
      if (wal_commit_count(db.raw()) != before) continue;

      // The most common vector size among the newest chunks decides the mirror's
      // dimension (a pass over every row would cost as much as the fill itself).
      {
        TAVREN_TRY_ASSIGN(auto sizes,
                          db.prepare("SELECT n FROM (SELECT length(vec) AS n FROM chunks"
                                     " ORDER BY id DESC LIMIT 1000) WHERE n>0 AND n%4=0"
                                     " GROUP BY n ORDER BY count(*) DESC, n LIMIT 1"));
        TAVREN_TRY_ASSIGN(bool row, sizes.step());
        dim_ = row ? static_cast<std::size_t>(sizes.column_int64(0)) / 4 : 0;
      }
      TAVREN_TRY_ASSIGN(auto rows,
                        db.prepare("SELECT id,document_id,collection_id,vec_sig,vec FROM chunks"));
      for (;;) {
        TAVREN_TRY_ASSIGN(bool row, rows.step());
        if (!row) break;
        put_locked(rows.column_int64(0), stored_id(rows, 1), stored_id(rows, 2),
                   stored_sig(rows, 3), rows.column_blob(4));
      }
      TAVREN_TRY(tx.commit());
      commit_count_ = *before;
      schema_version_ = schema_version;
      fills_.fetch_add(1);
      return true;
    }
    return false;
  }();
  if (filled.ok() && *filled) {
    state_ = State::Ready;
    return true;
  }
  clear_locked();
  return false;
}

void VectorMirror::clear_locked() {
  state_ = State::Empty;
  for (float* block : blocks_) std::free(block);
  blocks_.clear();
  slot_ids_.clear();
  free_slots_.clear();
  documents_.clear();
  chunks_.clear();
  dim_ = 0;
}

std::int32_t VectorMirror::allocate_slot() {
  if (!free_slots_.empty()) {
    const std::int32_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  const auto slot = static_cast<std::int32_t>(slot_ids_.size());
  if (slot_ids_.size() % kLanes == 0) {
    const std::size_t bytes = kLanes * dim_ * sizeof(float);
    auto* block = static_cast<float*>(std::aligned_alloc(32, bytes));
    if (block == nullptr) throw std::bad_alloc();
    std::memset(block, 0, bytes);
    blocks_.push_back(block);
  }
  slot_ids_.push_back(0);
  return slot;
}

void VectorMirror::put_locked(std::int64_t id, std::int64_t document_id,
                              std::int64_t collection_id, std::int32_t sig,
                              std::span<const std::uint8_t> blob) {
  erase_locked(id);
  if (dim_ == 0 && !blob.empty() && blob.size() % 4 == 0) dim_ = blob.size() / 4;
  std::int32_t slot = -1;
  if (dim_ != 0 && blob.size() == 4 * dim_) {
    slot = allocate_slot();
    slot_ids_[static_cast<std::size_t>(slot)] = id;
    float* block = blocks_[static_cast<std::size_t>(slot) / kLanes];
    const std::size_t lane = static_cast<std::size_t>(slot) % kLanes;
    for (std::size_t j = 0; j < dim_; ++j) block[j * kLanes + lane] = load_le_float(&blob[4 * j]);
  }
  auto& refs = documents_[document_id];
  chunks_[id] = Where{document_id, refs.size()};
  refs.push_back(ChunkRef{id, collection_id, slot, sig});
}

void VectorMirror::erase_locked(std::int64_t id) {
  auto where = chunks_.find(id);
  if (where == chunks_.end()) return;
  auto doc = documents_.find(where->second.document_id);
  auto& refs = doc->second;
  const std::size_t pos = where->second.pos;
  if (refs[pos].slot >= 0) {
    slot_ids_[static_cast<std::size_t>(refs[pos].slot)] = 0;
    free_slots_.push_back(refs[pos].slot);
  }
  if (pos + 1 != refs.size()) {
    refs[pos] = refs.back();
    chunks_[refs[pos].id].pos = pos;
  }
  refs.pop_back();
  if (refs.empty()) documents_.erase(doc);
  chunks_.erase(where);
}

DbResult<std::optional<std::vector<ScoredChunk>>> VectorMirror::best_candidates(
    sqlite::Connection& db, std::span<const std::int64_t> collection_ids,
    std::span<const float> query, std::size_t cap) {
  using Answer = std::optional<std::vector<ScoredChunk>>;
  if (!enabled_) return Answer();
  lock_.lock_shared();
  if (state_ != State::Ready || suspect_.load()) {
    lock_.unlock_shared();
    if (!ensure_filled()) return Answer();
    lock_.lock_shared();
    if (state_ != State::Ready) {
      lock_.unlock_shared();
      return Answer();
    }
  }
  struct Unlock {
    MirrorLock& lock;
    ~Unlock() { lock.unlock_shared(); }
  } unlock{lock_};
  // Without a mirrored vector no chunk has a blob of a non-zero size.
  if (dim_ != 0 && query.size() != dim_) return Answer();

  // The first read takes the snapshot; the live collections among the ids.
  std::vector<std::int64_t> live;
  {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare("SELECT id FROM collections WHERE id IN (" +
                                            join_ids(collection_ids) +
                                            ") AND deleted_at IS NULL"));
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      live.push_back(stmt.column_int64(0));
    }
  }
  std::sort(live.begin(), live.end());
  {
    TAVREN_TRY_ASSIGN(auto version, db.prepare("PRAGMA schema_version"));
    TAVREN_TRY_ASSIGN(bool row, version.step());
    const bool same_schema = row && version.column_int64(0) == schema_version_;
    // Commits of ours are applied under the exclusive lock, which this search holds off:
    // an equal count means the snapshot holds exactly what the mirror holds.
    const auto count = wal_commit_count(db.raw());
    if (!same_schema || count != commit_count_) {
      // A count moved by no commit of ours means another connection wrote.
      if (!same_schema || (count && !commit_in_flight_.load())) suspect_.store(true);
      return Answer();
    }
  }
  answers_.fetch_add(1);
  if (live.empty()) return Answer(std::vector<ScoredChunk>{});

  // Candidate chunks: those of ready, live documents whose collection is live and asked.
  struct Candidate {
    std::int32_t slot;
    std::int32_t sig;
  };
  std::vector<Candidate> candidates;
  {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare("SELECT id FROM documents"
                                            " WHERE status='ready' AND deleted_at IS NULL"));
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      auto doc = documents_.find(stmt.column_int64(0));
      if (doc == documents_.end()) continue;
      for (const ChunkRef& ref : doc->second) {
        if (std::binary_search(live.begin(), live.end(), ref.collection_id)) {
          candidates.push_back(Candidate{ref.slot, ref.sig});
        }
      }
    }
  }
  const bool filtered = static_cast<std::int64_t>(candidates.size()) > VECTOR_BUCKET_THRESHOLD;
  const auto query_sig = static_cast<std::int32_t>(compute_vec_sig(query));

  std::vector<std::uint8_t> lanes(blocks_.size(), 0);
  for (const Candidate& c : candidates) {
    if (c.slot < 0) continue;
    if (filtered && c.sig != kSigNull &&
        (c.sig == kSigNever || std::popcount(static_cast<unsigned>(c.sig ^ query_sig)) >
                                   VEC_SIG_RADIUS)) {
      continue;
    }
    const auto slot = static_cast<std::size_t>(c.slot);
    lanes[slot / kLanes] |= static_cast<std::uint8_t>(1U << (slot % kLanes));
  }
  std::vector<std::uint32_t> todo;
  for (std::size_t b = 0; b < lanes.size(); ++b) {
    if (lanes[b] != 0) todo.push_back(static_cast<std::uint32_t>(b));
  }

  CandidateHeap heap(cap);
  float scores[4 * kLanes];
  for (std::size_t i = 0; i < todo.size(); i += 4) {
    const std::size_t group = std::min<std::size_t>(4, todo.size() - i);
    const float* b[4];
    for (std::size_t g = 0; g < 4; ++g) b[g] = blocks_[todo[i + std::min(g, group - 1)]];
    mirror_kernel::dot_blocks4(b[0], b[1], b[2], b[3], query.data(), dim_, scores);
    for (std::size_t g = 0; g < group; ++g) {
      const std::uint32_t block = todo[i + g];
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        if ((lanes[block] >> lane & 1U) == 0) continue;
        heap.offer(slot_ids_[block * kLanes + lane], scores[g * kLanes + lane]);
      }
    }
  }
  return Answer(heap.take_sorted());
}

std::size_t VectorMirror::memory_bytes() const {
  lock_.lock_shared();
  std::size_t bytes = blocks_.size() * kLanes * dim_ * sizeof(float) +
                      blocks_.capacity() * sizeof(float*) +
                      slot_ids_.capacity() * sizeof(std::int64_t) +
                      free_slots_.capacity() * sizeof(std::int32_t);
  // Hash nodes: the value plus a next pointer and a cached hash; buckets one pointer each.
  bytes += chunks_.size() * (sizeof(std::pair<const std::int64_t, Where>) + 2 * sizeof(void*)) +
           chunks_.bucket_count() * sizeof(void*);
  bytes += documents_.size() *
               (sizeof(std::pair<const std::int64_t, std::vector<ChunkRef>>) + 2 * sizeof(void*)) +
           documents_.bucket_count() * sizeof(void*);
  for (const auto& [id, refs] : documents_) bytes += refs.capacity() * sizeof(ChunkRef);
  lock_.unlock_shared();
  return bytes;
}

std::size_t VectorMirror::chunk_count() const {
  lock_.lock_shared();
  const std::size_t n = chunks_.size();
  lock_.unlock_shared();
  return n;
}

}  // namespace tavren
