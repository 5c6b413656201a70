// Store-internal pieces of the hybrid search, visible to the store's own tests.
//
// The keyword half ranks chunks with the FTS5 trigram index (bm25), or, for queries
// too short to form a trigram, with a substring scan; the vector half ranks them by
// dot product with the query embedding. The two lists are merged by reciprocal rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace tavren {

// A vector-search candidate.
struct ScoredChunk {
  std::int64_t id = 0;
  float score = 0.0f;

  bool operator==(const ScoredChunk&) const = default;
};

// Best first: score descending by IEEE total order, then document_id, then ord.
bool search_hit_order(const SearchHit& a, const SearchHit& b);
// Best first: score descending by IEEE total order, then chunk id ascending.
bool scored_chunk_order(const ScoredChunk& a, const ScoredChunk& b);

// The best `cap` scored chunks seen, by scored_chunk_order. Both orders are total, so
// what it keeps does not depend on the order the chunks are offered in.
class CandidateHeap {
 public:
  explicit CandidateHeap(std::size_t cap);
  // Non-finite scores are never candidates.
  void offer(std::int64_t id, float score);
  // The kept candidates, best first.
  std::vector<ScoredChunk> take_sorted();

 private:
  std::size_t cap_;
  // A max-heap under scored_chunk_order: the front is the weakest kept candidate.
  std::vector<ScoredChunk> heap_;
};

// The query as one FTS5 phrase: inner double quotes doubled, the whole wrapped in
// double quotes. Under the trigram tokenizer that is a substring match.
std::string fts_phrase_query(std::string_view query);

// A LIKE pattern (ESCAPE '\') matching texts that contain `query` literally.
std::string like_contains_pattern(std::string_view query);

// The keyword ranking of live, ready chunks of the collections in `ids` (a join_ids
// list), at most `n` hits. Scores are bm25 values, meaningful only as an order.
DbResult<std::vector<SearchHit>> keyword_search(sqlite::Connection& db, std::string_view ids,
                                                std::string_view query, std::size_t n);

// The vector ranking of the same chunks, at most min(n, VECTOR_CANDIDATES_MAX) hits,
// each scored with its 32-bit dot product. Probe, scan and fetch share one read
// transaction.
DbResult<std::vector<SearchHit>> vector_search(sqlite::Connection& db, std::string_view ids,
                                               std::span<const float> query, std::size_t n);

// The vector ranking of the chunks in `collection_ids`, read from the store's in-memory
// mirror when it provably matches this connection's snapshot, else by vector_search.
// Same hits, scores and order as vector_search on the same snapshot.
class VectorMirror;
DbResult<std::vector<SearchHit>> mirrored_vector_search(sqlite::Connection& db,
                                                        VectorMirror& mirror,
                                                        std::span<const std::int64_t> collection_ids,
                                                        std::span<const float> query,
                                                        std::size_t n);

// `sig` and every signature within Hamming distance VEC_SIG_RADIUS of it, ascending.
std::vector<std::uint16_t> vec_sig_candidates(std::uint16_t sig);

// One hit per (document_id, ord), scored by the sum of 1/(RRF_K + rank) over the lists
// holding it; the first list's fields win. Unordered.
std::vector<SearchHit> reciprocal_rank_fusion(std::vector<SearchHit> keyword,
                                              std::vector<SearchHit> vector);

}  // namespace tavren
