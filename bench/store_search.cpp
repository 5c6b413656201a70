// Hybrid search over stores of random 1024-dimensional unit vectors: the whole search
// and the vector half alone. 20000 chunks is the largest store scanned without the
// signature filter; 100000 chunks is scanned through it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/search.hpp"
#include "store/store.hpp"
#include "vector_corpus.hpp"

namespace tavren {
namespace {

using bench::check;
using bench::random_unit_vector;

constexpr std::uint64_t kLimit = 10;
constexpr const char* kQueryText = "topic 42";

struct BenchStore : bench::TempStore {
  explicit BenchStore(std::int64_t chunks) {
    collection = fill(chunks);
    std::mt19937_64 rng(7);
    query = random_unit_vector(rng);
    scanned = count_scanned(chunks);
  }

  // The rows the vector half reads: all of them, or those passing the signature filter.
  std::int64_t count_scanned(std::int64_t chunks) {
    if (chunks <= VECTOR_BUCKET_THRESHOLD) return chunks;
    std::string in_list;
    for (auto sig : vec_sig_candidates(compute_vec_sig(query))) {
      if (!in_list.empty()) in_list += ',';
      in_list += std::to_string(sig);
    }
    return check(store->with_reader([&](sqlite::Connection& db) -> DbResult<std::int64_t> {
      TAVREN_TRY_ASSIGN(auto stmt, db.prepare("SELECT COUNT(*) FROM chunks WHERE vec_sig IS NULL"
                                              " OR vec_sig IN (" +
                                              in_list + ")"));
      TAVREN_TRY(stmt.step());
      return stmt.column_int64(0);
    }));
  }

  std::int64_t collection = 0;
  std::vector<float> query;
  std::int64_t scanned = 0;
};

// Built on first use and kept for the process, so repetitions share one store.
BenchStore& bench_store(std::int64_t chunks) {
  static std::map<std::int64_t, std::unique_ptr<BenchStore>> stores;
  auto& slot = stores[chunks];
  if (!slot) slot = std::make_unique<BenchStore>(chunks);
  return *slot;
}

void set_counters(benchmark::State& state, const BenchStore& bench) {
  state.counters["vectors_scanned"] = static_cast<double>(bench.scanned);
  state.counters["vectors_per_second"] = benchmark::Counter(
      static_cast<double>(bench.scanned), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Search(benchmark::State& state) {
  auto& bench = bench_store(state.range(0));
  const std::vector<std::int64_t> ids = {bench.collection};
  for (auto _ : state) {
    auto hits = check(bench.store->search(ids, kQueryText, bench.query, kLimit));
    benchmark::DoNotOptimize(hits);
  }
  set_counters(state, bench);
}

void BM_VectorHalf(benchmark::State& state) {
  auto& bench = bench_store(state.range(0));
  const std::string ids = std::to_string(bench.collection);
  const std::size_t n = kLimit * SEARCH_CANDIDATE_FACTOR;
  for (auto _ : state) {
    auto hits = check(bench.store->with_reader(
        [&](sqlite::Connection& db) { return vector_search(db, ids, bench.query, n); }));
    benchmark::DoNotOptimize(hits);
  }
  set_counters(state, bench);
}

void configure(benchmark::internal::Benchmark* b) {
  b->Arg(20000)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

BENCHMARK(BM_Search)->Apply(configure);
BENCHMARK(BM_VectorHalf)->Apply(configure);

}  // namespace
}  // namespace tavren

BENCHMARK_MAIN();
