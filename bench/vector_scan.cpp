// The store's vector half against an in-memory, bandwidth-bound reference kernel over
// the same vectors, and against the blob scan through SQLite that it replaces.
//
// Reference: every vector in blocks of 64, dimension-major inside a block, one SIMD lane
// per vector (so each score is the sequential sum), then the same bounded heap. Each
// figure is the median of several one-query, one-thread runs. Above 20000 candidates
// the search narrows the scan by signature; the "unsigned" row clears every signature
// (a database not yet backfilled), so every vector is scored. "mirror scan" is the
// mirror's share of the same work as the reference (from the scan's start, once the
// candidates are picked, to the sorted best candidates); "whole half" adds what the
// vector half does around it: its statements, picking the candidates, the hit fetch.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vector_corpus.hpp"
#include "store/search.hpp"
#include "store/vector_kernel.hpp"
#include "store/vector_mirror.hpp"

namespace tavren::bench {
namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kCandidates = 40;  // 4 x a limit of 10

typedef float v8sf __attribute__((vector_size(32), may_alias));

// Other architectures compile the plain form (NEON on AArch64).
#if defined(__x86_64__)
#define TAVREN_BENCH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVREN_BENCH_CLONES
#endif

TAVREN_BENCH_CLONES void score_block(const float* block,
                                                                    const float* query,
                                                                    std::size_t d, float* out) {
  v8sf a[8] = {};
  for (std::size_t j = 0; j < d; ++j) {
    const float x = query[j];
    const v8sf q = {x, x, x, x, x, x, x, x};
    const float* row = block + j * kBlock;
    for (int k = 0; k < 8; ++k) a[k] += *reinterpret_cast<const v8sf*>(row + 8 * k) * q;
  }
  std::memcpy(out, a, sizeof a);
}

TAVREN_BENCH_CLONES float read_all(const float* data,
                                                                 std::size_t n) {
  v8sf a[4] = {};
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) a[k] += *reinterpret_cast<const v8sf*>(data + i + 8 * k);
  }
  float sum = 0.0f;
  for (const auto& v : a) {
    for (int k = 0; k < 8; ++k) sum += v[k];
  }
  return sum;
}

struct Reference {
  explicit Reference(const std::vector<std::vector<float>>& vectors)
      : n(vectors.size()), blocks((n + kBlock - 1) / kBlock) {
    data = static_cast<float*>(std::aligned_alloc(64, blocks * kBlock * kDim * sizeof(float)));
    std::memset(data, 0, blocks * kBlock * kDim * sizeof(float));
    for (std::size_t i = 0; i < n; ++i) {
      float* block = data + (i / kBlock) * kBlock * kDim;
      for (std::size_t j = 0; j < kDim; ++j) block[j * kBlock + i % kBlock] = vectors[i][j];
    }
  }
  ~Reference() { std::free(data); }

  // Chunk ids are 1..n in insertion order.
  std::vector<ScoredChunk> top(const std::vector<float>& query) const {
    CandidateHeap heap(kCandidates);
    float scores[kBlock];
    for (std::size_t b = 0; b < blocks; ++b) {
      score_block(data + b * kBlock * kDim, query.data(), kDim, scores);
      for (std::size_t lane = 0; lane < kBlock && b * kBlock + lane < n; ++lane) {
        heap.offer(static_cast<std::int64_t>(b * kBlock + lane + 1), scores[lane]);
      }
    }
    return heap.take_sorted();
  }

  std::size_t n;
  std::size_t blocks;
  float* data;
};

bool same_hits(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].document_id != b[i].document_id || a[i].ord != b[i].ord ||
        std::memcmp(&a[i].score, &b[i].score, sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

void run(std::int64_t chunks, int runs) {
  TempStore temp;
  std::vector<std::vector<float>> vectors;
  const std::int64_t collection = temp.fill(chunks, &vectors);
  const Reference reference(vectors);
  vectors.clear();
  vectors.shrink_to_fit();
  std::mt19937_64 rng(7);
  const auto query = random_unit_vector(rng);
  const std::vector<std::int64_t> ids = {collection};
  const std::string ids_text = join_ids(ids);
  KnowledgeStore& store = *temp.store;
  VectorMirror& mirror = *store.vector_mirror();

  auto blob_scan = [&] {
    return check(store.with_reader(
        [&](sqlite::Connection& db) { return vector_search(db, ids_text, query, kCandidates); }));
  };
  auto mirrored = [&] {
    return check(store.with_reader([&](sqlite::Connection& db) {
      return mirrored_vector_search(db, mirror, ids, query, kCandidates);
    }));
  };

  const double fill_ms = seconds_of([&] { mirror.ensure_filled(); }) * 1e3;
  for (bool unsigned_rows : {false, true}) {
    if (unsigned_rows) {
      if (chunks <= VECTOR_BUCKET_THRESHOLD) break;
      check(store.with_writer(
          [](sqlite::Connection& db) { return db.execute_batch("UPDATE chunks SET vec_sig=NULL"); }));
    }
    std::vector<ScoredChunk> ref_top;
    const double ref_ms = median_ms(runs, [&] { ref_top = reference.top(query); });
    volatile float sink = 0.0f;
    const double read_ms = median_ms(runs, [&] {
      sink = sink + read_all(reference.data, reference.blocks * kBlock * kDim);
    });
    const auto answers = mirror.answers();
    std::vector<SearchHit> fast;
    const double mirror_ms = median_ms(runs, [&] { fast = mirrored(); });
    // The same work as the reference's: from the scan's start (candidates picked, the
    // statements run) to the sorted best candidates, without the hit fetch.
    auto scan_median = [&] {
      std::vector<double> scan_times;
      std::chrono::steady_clock::time_point scan_start;
      mirror.set_scan_hook([&] { scan_start = std::chrono::steady_clock::now(); });
      for (int i = 0; i <= runs; ++i) {
        check(store.with_reader([&](sqlite::Connection& db) -> DbResult<void> {
          TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
          TAVREN_TRY_ASSIGN(auto kept, mirror.best_candidates(db, ids, query, kCandidates));
          const auto end = std::chrono::steady_clock::now();
          if (!kept) throw std::runtime_error("the mirror did not answer");
          if (i != 0) {
            scan_times.push_back(std::chrono::duration<double>(end - scan_start).count() * 1e3);
          }
          return tx.commit();
        }));
      }
      mirror.set_scan_hook({});
      std::sort(scan_times.begin(), scan_times.end());
      return scan_times[scan_times.size() / 2];
    };
    const double scan_ms = scan_median();
    const bool answered =
        mirror.answers() == answers + 2 * static_cast<std::uint64_t>(runs) + 2;
    std::vector<SearchHit> plain;
    const double blob_ms = median_ms(std::max(3, runs / 4), [&] { plain = blob_scan(); });
    // Where every vector is a candidate, the reference must find the same chunks.
    bool reference_agrees = true;
    if (unsigned_rows || chunks <= VECTOR_BUCKET_THRESHOLD) {
      reference_agrees = ref_top.size() == fast.size();
      for (std::size_t i = 0; reference_agrees && i < fast.size(); ++i) {
        reference_agrees = static_cast<double>(ref_top[i].score) == fast[i].score;
      }
    }
    const double gb_per_s =
        static_cast<double>(reference.blocks * kBlock * kDim * sizeof(float)) / (read_ms * 1e6);
    std::printf(
        "N=%-6lld %-9s reference %7.2f ms  mirror scan %7.2f ms  whole half %7.2f ms  "
        "blob scan %8.2f ms  scan/reference %5.2fx  whole half/reference %5.2fx  "
        "blob/mirror %6.1fx  identical %s  reference agrees %s  mirror answered %s  "
        "(read-only pass %.2f ms = %.1f GB/s; mirror fill %.0f ms)\n",
        static_cast<long long>(chunks), unsigned_rows ? "unsigned" : "signed", ref_ms, scan_ms,
        mirror_ms, blob_ms, scan_ms / ref_ms, mirror_ms / ref_ms, blob_ms / mirror_ms,
        same_hits(fast, plain) ? "yes" : "NO", reference_agrees ? "yes" : "NO",
        answered ? "yes" : "NO", read_ms, gb_per_s, fill_ms);
    // Every narrower path this processor also runs, forced in turn: on the same memory,
    // what a processor offering only that path would get from it.
    const vector_kernel::Path chosen = vector_kernel::path();
    for (auto path : {vector_kernel::Path::Avx512, vector_kernel::Path::Avx2,
                      vector_kernel::Path::Plain}) {
      if (path == chosen || !vector_kernel::force(path)) continue;
      const double path_ms = scan_median();
      std::printf("         %-9s %-6s path forced: mirror scan %7.2f ms  scan/reference %5.2fx\n",
                  "", vector_kernel::path_name(path), path_ms, path_ms / ref_ms);
    }
    vector_kernel::force(chosen);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace tavren::bench

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  std::printf("mirror kernel path: %s\n",
              tavren::vector_kernel::path_name(tavren::vector_kernel::path()));
  tavren::bench::run(20000, runs);
  tavren::bench::run(100000, runs);
  return 0;
}
