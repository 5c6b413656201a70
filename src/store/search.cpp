#include "store/search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "lib/text.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "store/vector_mirror.hpp"

namespace tavren {

namespace {

// Joins and filters shared by every search statement: chunks of live, ready
// documents in live collections.
constexpr std::string_view kChunkJoins =
    " JOIN documents d ON d.id=k.document_id"
    " JOIN collections c ON c.id=k.collection_id";
constexpr std::string_view kLiveFilter =
    " AND d.status='ready' AND d.deleted_at IS NULL AND c.deleted_at IS NULL";

// Without statistics the planner may walk a collection through the bucket index, which
// visits the chunk rows in signature order, i.e. at random; the collection index visits
// them in row order. The signature filter itself is served by the bucket index.
constexpr std::string_view kChunksByCollection =
    " FROM chunks k INDEXED BY idx_remote_chunks_collection";

// The substring scan reads a collection's chunks through the collection index, in row
// order, so that ORDER BY k.id LIMIT stops at the n-th match; left to itself the planner
// may take the bucket index (random row order, every row read: 170 ms against 0.04 ms
// for a common character over 100000 chunks). It has no phrase to rank by.
constexpr std::string_view kSubstringColumns =
    "SELECT k.collection_id,k.document_id,d.name,k.text,k.ord,0.0"
    " FROM chunks k INDEXED BY idx_remote_chunks_collection";

// The trigram index cannot match fewer than three characters, nor a phrase holding
// U+0000 (the phrase ends there).
bool uses_fts(std::string_view query) {
  return query.find('\0') == std::string_view::npos && utf8_length(query) >= FTS_MIN_QUERY_CHARS;
}

std::string in_collections(std::string_view ids) {
  return " WHERE k.collection_id IN (" + std::string(ids) + ")";
}

std::uint32_t byteswap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000ff00U) | ((v << 8) & 0x00ff0000U) | (v << 24);
}

// Blob bytes are not aligned for float access; memcpy is the defined way to read them.
float load_le_float(const std::uint8_t* p) {
  std::uint32_t bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = byteswap32(bits);
  return std::bit_cast<float>(bits);
}

// Products are summed one by one in index order so the result does not depend on the
// compiler's choice of vectorisation (the build forbids reassociation and FMA). Kept out
// of line: inlined into the scan loop, the sum was spilled to the stack on every step.
[[gnu::noinline]] float dot_in_place(std::span<const std::uint8_t> blob,
                                     std::span<const float> query) {
  float sum = 0.0f;
  const std::uint8_t* p = blob.data();
  for (std::size_t j = 0; j < query.size(); ++j, p += 4) sum += load_le_float(p) * query[j];
  return sum;
}

std::string join_signatures(std::span<const std::uint16_t> sigs) {
  std::string text;
  text.reserve(sigs.size() * 6);
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    if (i != 0) text += ',';
    text += std::to_string(sigs[i]);
  }
  return text;
}

SearchHit read_hit(const sqlite::Statement& row, int first) {
  SearchHit hit;
  hit.collection_id = row.column_int64(first);
  hit.document_id = row.column_int64(first + 1);
  hit.document_name = row.column_string(first + 2);
  hit.text = row.column_string(first + 3);
  hit.ord = row.column_int64(first + 4);
  return hit;
}

DbResult<std::int64_t> count_candidates(sqlite::Connection& db, std::string_view ids) {
  std::string sql = "SELECT COUNT(*) FROM (SELECT 1" + std::string(kChunksByCollection) +
                    std::string(kChunkJoins) + in_collections(ids) + std::string(kLiveFilter) +
                    " LIMIT " + std::to_string(VECTOR_BUCKET_THRESHOLD + 1) + ")";
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare(sql));
  TAVREN_TRY_ASSIGN(bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

// The best `cap` scored candidates by scored_chunk_order, best first.
DbResult<std::vector<ScoredChunk>> best_candidates(sqlite::Connection& db, std::string_view ids,
                                                   std::string_view signature_filter,
                                                   std::span<const float> query, std::size_t cap) {
  std::string sql = "SELECT k.id,k.vec" +
                    std::string(signature_filter.empty() ? kChunksByCollection : " FROM chunks k") +
                    std::string(kChunkJoins) + in_collections(ids) + std::string(kLiveFilter) +
                    std::string(signature_filter);
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare(sql));
  const std::size_t d = query.size();
  CandidateHeap heap(cap);
  for (;;) {
    TAVREN_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    // Vectors of another model size are ignored.
    const auto blob = stmt.column_blob(1);
    if (d == 0 || blob.size() != 4 * d) continue;
    heap.offer(stmt.column_int64(0), dot_in_place(blob, query));
  }
  return heap.take_sorted();
}

// The hit fields of the kept chunks, by chunk id; rows no longer live are absent. One
// cached lookup per chunk: preparing a join over an IN list of the ids cost as much as
// running it.
DbResult<std::unordered_map<std::int64_t, SearchHit>> fetch_hits(
    sqlite::Connection& db, std::span<const ScoredChunk> kept) {
  static const std::string sql = "SELECT k.collection_id,k.document_id,d.name,k.text,k.ord"
                                 " FROM chunks k" + std::string(kChunkJoins) +
                                 " WHERE k.id=?1" + std::string(kLiveFilter);
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(sql));
  std::unordered_map<std::int64_t, SearchHit> rows;
  rows.reserve(kept.size());
  for (const auto& candidate : kept) {
    stmt->reset();
    TAVREN_TRY(stmt->bind(1, candidate.id));
    TAVREN_TRY_ASSIGN(bool row, stmt->step());
    if (row) rows.emplace(candidate.id, read_hit(*stmt, 0));
  }
  stmt->reset();
  return rows;
}

// Fetches the kept candidates' fields in the transaction's snapshot, commits, and
// emits them in candidate order with their 32-bit scores.
DbResult<std::vector<SearchHit>> finish_vector_search(sqlite::Connection& db,
                                                      sqlite::Transaction transaction,
                                                      std::span<const ScoredChunk> kept) {
  if (kept.empty()) {
    TAVREN_TRY(transaction.commit());
    return std::vector<SearchHit>{};
  }
  TAVREN_TRY_ASSIGN(auto rows, fetch_hits(db, kept));
  TAVREN_TRY(transaction.commit());

  std::vector<SearchHit> hits;
  hits.reserve(kept.size());
  for (const auto& candidate : kept) {
    auto it = rows.find(candidate.id);
    if (it == rows.end()) continue;
    it->second.score = static_cast<double>(candidate.score);
    hits.push_back(std::move(it->second));
  }
  return hits;
}

// A (chunk id, bm25) row.
std::pair<std::int64_t, double> read_ranked(const sqlite::Statement& row) {
  return {row.column_int64(0), row.column_double(1)};
}

// The keyword statement's ranking of the FTS5 variant: (chunk id, bm25), best first.
DbResult<std::vector<std::pair<std::int64_t, double>>> fts_ranking(sqlite::Connection& db,
                                                                   std::string_view ids,
                                                                   std::string_view query,
                                                                   std::size_t n) {
  const std::string sql = "SELECT k.id,bm25(chunks_fts)"
                          " FROM chunks_fts JOIN chunks k ON k.id=chunks_fts.rowid" +
                          std::string(kChunkJoins) + in_collections(ids) +
                          std::string(kLiveFilter) +
                          " AND chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts),k.id LIMIT ?2";
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare(sql));
  TAVREN_TRY(stmt.bind(1, fts_phrase_query(query)));
  TAVREN_TRY(stmt.bind(2, static_cast<std::int64_t>(n)));
  return collect_rows(stmt, read_ranked);
}

// The hits of ranked chunk ids, in their order, each scored with its bm25.
DbResult<std::vector<SearchHit>> ranked_hits(
    sqlite::Connection& db, std::span<const std::pair<std::int64_t, double>> ranked) {
  std::vector<SearchHit> hits;
  if (ranked.empty()) return hits;
  std::vector<std::int64_t> kept;
  for (const auto& [id, score] : ranked) kept.push_back(id);
  const std::string sql = "SELECT k.id,k.collection_id,k.document_id,d.name,k.text,k.ord"
                          " FROM chunks k JOIN documents d ON d.id=k.document_id"
                          " WHERE k.id IN (" + join_ids(kept) + ")";
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare(sql));
  std::unordered_map<std::int64_t, SearchHit> rows;
  for (;;) {
    TAVREN_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    rows.emplace(stmt.column_int64(0), read_hit(stmt, 1));
  }
  hits.reserve(ranked.size());
  for (const auto& [id, score] : ranked) {
    auto it = rows.find(id);
    if (it == rows.end()) continue;
    it->second.score = score;
    hits.push_back(std::move(it->second));
  }
  return hits;
}

DbResult<std::vector<std::int64_t>> ids_of(sqlite::Connection& db, const std::string& sql) {
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare(sql));
  TAVREN_TRY_ASSIGN(auto ids, collect_rows(stmt, read_first_int));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The FTS5 variant with the mirror standing in for the joins: every match and its bm25
// from the index alone (what the bare query computes too), then the statement's filters
// looked up in memory, then the best n. The same ranking as fts_ranking, or absent when
// the mirror's contents moved meanwhile.
DbResult<std::optional<std::vector<std::pair<std::int64_t, double>>>> mirrored_fts_ranking(
    sqlite::Connection& db, VectorMirror& mirror, const VectorMirror::KeywordPin& pin,
    std::string_view ids, std::string_view query, std::size_t n) {
  std::vector<std::pair<std::int64_t, double>> matches;
  {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare("SELECT rowid,bm25(chunks_fts) FROM chunks_fts"
                                            " WHERE chunks_fts MATCH ?1"));
    TAVREN_TRY(stmt.bind(1, fts_phrase_query(query)));
    TAVREN_TRY_ASSIGN(matches, collect_rows(stmt, read_ranked));
  }
  TAVREN_TRY_ASSIGN(auto live, ids_of(db, "SELECT id FROM collections WHERE id IN (" +
                                              std::string(ids) + ") AND deleted_at IS NULL"));
  TAVREN_TRY_ASSIGN(auto ready, ids_of(db, "SELECT id FROM documents"
                                           " WHERE status='ready' AND deleted_at IS NULL"));
  return mirror.rank_matches(pin, matches, live, ready, n);
}

}  // namespace

CandidateHeap::CandidateHeap(std::size_t cap) : cap_(cap) { heap_.reserve(cap); }

void CandidateHeap::offer(std::int64_t id, float score) {
  if (!std::isfinite(score)) return;
  const ScoredChunk candidate{id, score};
  if (heap_.size() < cap_) {
    heap_.push_back(candidate);
    std::push_heap(heap_.begin(), heap_.end(), scored_chunk_order);
  } else if (cap_ != 0 && scored_chunk_order(candidate, heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), scored_chunk_order);
    heap_.back() = candidate;
    std::push_heap(heap_.begin(), heap_.end(), scored_chunk_order);
  }
}

std::vector<ScoredChunk> CandidateHeap::take_sorted() {
  std::sort(heap_.begin(), heap_.end(), scored_chunk_order);
  return std::move(heap_);
}

bool search_hit_order(const SearchHit& a, const SearchHit& b) {
  if (auto c = std::strong_order(a.score, b.score); c != 0) return c > 0;
  if (a.document_id != b.document_id) return a.document_id < b.document_id;
  return a.ord < b.ord;
}

bool scored_chunk_order(const ScoredChunk& a, const ScoredChunk& b) {
  if (auto c = std::strong_order(a.score, b.score); c != 0) return c > 0;
  return a.id < b.id;
}

std::string fts_phrase_query(std::string_view query) {
  std::string phrase = "\"";
  for (char c : query) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

std::string like_contains_pattern(std::string_view query) {
  std::string pattern = "%";
  for (char c : query) {
    // The backslash is the escape character itself, so it is escaped too.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

DbResult<std::vector<SearchHit>> keyword_search(sqlite::Connection& db, std::string_view ids,
                                                std::string_view query, std::size_t n) {
  // Neither an FTS5 phrase nor a LIKE pattern can hold U+0000 (both end there), so such
  // a query is matched literally by byte comparison, like a short one in chunk order.
  const bool literal = query.find('\0') != std::string_view::npos;
  if (!uses_fts(query)) {
    std::string sql = std::string(kSubstringColumns) + std::string(kChunkJoins) +
                      in_collections(ids) + std::string(kLiveFilter);
    sql += literal ? " AND instr(k.text,?1)>0 ORDER BY k.id LIMIT ?2"
                   : " AND k.text LIKE ?1 ESCAPE '\\' ORDER BY k.id LIMIT ?2";
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare(sql));
    TAVREN_TRY(stmt.bind(1, literal ? std::string(query) : like_contains_pattern(query)));
    TAVREN_TRY(stmt.bind(2, static_cast<std::int64_t>(n)));
    std::vector<SearchHit> hits;
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      SearchHit hit = read_hit(stmt, 0);
      hit.score = stmt.column_double(5);
      hits.push_back(std::move(hit));
    }
    return hits;
  }

  // Ranking first, on ids alone: the sorter then holds no chunk text or document name
  // for the many matches of a common term. The fields of the n kept ones are read after,
  // in the same snapshot.
  std::optional<sqlite::Transaction> transaction;
  if (!db.in_transaction()) {
    TAVREN_TRY_ASSIGN(auto begun, sqlite::Transaction::begin(db));
    transaction.emplace(std::move(begun));
  }
  TAVREN_TRY_ASSIGN(auto ranked, fts_ranking(db, ids, query, n));
  TAVREN_TRY_ASSIGN(auto hits, ranked_hits(db, ranked));
  if (transaction) TAVREN_TRY(transaction->commit());
  return hits;
}

DbResult<std::vector<SearchHit>> vector_search(sqlite::Connection& db, std::string_view ids,
                                               std::span<const float> query, std::size_t n) {
  TAVREN_TRY_ASSIGN(auto transaction, sqlite::Transaction::begin(db));
  const std::size_t cap = std::min(n, VECTOR_CANDIDATES_MAX);

  TAVREN_TRY_ASSIGN(std::int64_t count, count_candidates(db, ids));
  std::string signature_filter;
  if (count > VECTOR_BUCKET_THRESHOLD) {
    // Chunks not signed yet stay candidates until the backfill reaches them.
    const auto sigs = vec_sig_candidates(compute_vec_sig(query));
    signature_filter = " AND (k.vec_sig IS NULL OR k.vec_sig IN (" + join_signatures(sigs) + "))";
  }

  TAVREN_TRY_ASSIGN(auto kept, best_candidates(db, ids, signature_filter, query, cap));
  return finish_vector_search(db, std::move(transaction), kept);
}

DbResult<std::vector<SearchHit>> mirrored_vector_search(
    sqlite::Connection& db, VectorMirror& mirror, std::span<const std::int64_t> collection_ids,
    std::span<const float> query, std::size_t n) {
  const std::size_t cap = std::min(n, VECTOR_CANDIDATES_MAX);
  {
    TAVREN_TRY_ASSIGN(auto transaction, sqlite::Transaction::begin(db));
    TAVREN_TRY_ASSIGN(auto kept, mirror.best_candidates(db, collection_ids, query, cap));
    if (kept) return finish_vector_search(db, std::move(transaction), *kept);
  }
  // The mirror could not vouch for this snapshot; the blob scan takes a fresh one.
  return vector_search(db, join_ids(collection_ids), query, n);
}

std::vector<std::uint16_t> vec_sig_candidates(std::uint16_t sig) {
  static_assert(VEC_SIG_RADIUS == 3, "the enumeration below flips at most three bits");
  std::vector<std::uint16_t> sigs;
  sigs.reserve(697);
  const auto flip = [sig](unsigned mask) { return static_cast<std::uint16_t>(sig ^ mask); };
  sigs.push_back(sig);
  for (int a = 0; a < VEC_SIG_BITS; ++a) {
    sigs.push_back(flip(1U << a));
    for (int b = a + 1; b < VEC_SIG_BITS; ++b) {
      sigs.push_back(flip((1U << a) | (1U << b)));
      for (int c = b + 1; c < VEC_SIG_BITS; ++c) {
        sigs.push_back(flip((1U << a) | (1U << b) | (1U << c)));
      }
    }
  }
  std::sort(sigs.begin(), sigs.end());
  return sigs;
}

std::vector<SearchHit> reciprocal_rank_fusion(std::vector<SearchHit> keyword,
                                              std::vector<SearchHit> vector) {
  std::vector<SearchHit> fused;
  std::vector<double> scores;
  std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> index;
  for (auto* list : {&keyword, &vector}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      SearchHit& hit = (*list)[i];
      auto [it, inserted] = index.try_emplace({hit.document_id, hit.ord}, fused.size());
      if (inserted) {
        fused.push_back(std::move(hit));
        scores.push_back(0.0);
      }
      const auto rank = static_cast<double>(i + 1);
      scores[it->second] += 1.0 / (static_cast<double>(RRF_K) + rank);
    }
  }
  for (std::size_t i = 0; i < fused.size(); ++i) fused[i].score = scores[i];
  return fused;
}

namespace {

// While alive, SQLite asks `cancelled` every kSteps virtual-machine steps on `db`, and a
// statement it answers true for fails with SQLite's "interrupted".
class Interruptible {
 public:
  static constexpr int kSteps = 1000;
  Interruptible(sqlite::Connection& db, const std::function<bool()>& cancelled)
      : db_(cancelled ? db.raw() : nullptr) {
    if (db_ != nullptr) {
      sqlite3_progress_handler(db_, kSteps, &Interruptible::ask,
                               const_cast<std::function<bool()>*>(&cancelled));
    }
  }
  ~Interruptible() {
    if (db_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  static int ask(void* cancelled) {
    return (*static_cast<const std::function<bool()>*>(cancelled))() ? 1 : 0;
  }
  sqlite3* db_;
};

}  // namespace

DbResult<std::vector<SearchHit>> KnowledgeStore::search(
    std::span<const std::int64_t> collection_ids, std::string_view query,
    std::span<const float> query_vector, std::uint64_t limit,
    const std::function<bool()>& cancelled) const {
  if (collection_ids.empty() || trim_unicode_whitespace(query).empty()) {
    return std::vector<SearchHit>{};
  }
  const std::string ids = join_ids(collection_ids);
  const std::uint64_t k = limit == 0 ? 1 : std::min(limit, SEARCH_LIMIT_MAX);
  const std::size_t n = static_cast<std::size_t>(k * SEARCH_CANDIDATE_FACTOR);
  VectorMirror* mirror = writer_->mirror.get();

  // Each half on a reader of its own; they may see slightly different snapshots.
  TAVREN_TRY_ASSIGN(auto keyword, with_reader([&](sqlite::Connection& db)
                                                  -> DbResult<std::vector<SearchHit>> {
                      Interruptible interruptible(db, cancelled);
                      TAVREN_TRY_ASSIGN(auto transaction, sqlite::Transaction::begin(db));
                      std::optional<VectorMirror::KeywordPin> pin;
                      if (mirror) {
                        TAVREN_TRY_ASSIGN(pin, mirror->pin_for_keyword(db, utf8_length(query)));
                      }
                      std::vector<SearchHit> hits;
                      // A query longer than every stored text is no substring of any: no
                      // need to run the phrase's thousands of trigrams through FTS5.
                      if (pin && pin->none) {
                        TAVREN_TRY(transaction.commit());
                        return hits;
                      }
                      if (pin && uses_fts(query)) {
                        TAVREN_TRY_ASSIGN(auto ranked, mirrored_fts_ranking(db, *mirror, *pin,
                                                                            ids, query, n));
                        if (ranked) {
                          TAVREN_TRY_ASSIGN(hits, ranked_hits(db, *ranked));
                          TAVREN_TRY(transaction.commit());
                          return hits;
                        }
                      }
                      TAVREN_TRY_ASSIGN(hits, keyword_search(db, ids, query, n));
                      TAVREN_TRY(transaction.commit());
                      return hits;
                    }));
  std::vector<SearchHit> vector;
  if (!query_vector.empty()) {
    TAVREN_TRY_ASSIGN(vector, with_reader([&](sqlite::Connection& db) {
                        Interruptible interruptible(db, cancelled);
                        if (mirror) {
                          return mirrored_vector_search(db, *mirror, collection_ids,
                                                        query_vector, n);
                        }
                        return vector_search(db, ids, query_vector, n);
                      }));
  }

  auto hits = reciprocal_rank_fusion(std::move(keyword), std::move(vector));
  std::sort(hits.begin(), hits.end(), search_hit_order);
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

}  // namespace tavren
