// Hybrid search over stores of random 1024-dimensional unit vectors: the whole search
// and the vector half alone. 20000 chunks is the largest store scanned without the
// signature filter; 100000 chunks is scanned through it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/search.hpp"
#include "store/store.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDim = 1024;
constexpr std::int64_t kChunksPerDocument = 100;
constexpr std::uint64_t kLimit = 10;
constexpr const char* kQueryText = "topic 42";

template <class T>
T check(DbResult<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(result).value();
}

void check(const DbResult<void>& result) {
  if (!result) throw std::runtime_error(result.error().message);
}

std::vector<float> random_unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  double norm = 0.0;
  for (auto& x : v) {
    x = normal(rng);
    norm += static_cast<double>(x) * x;
  }
  const float scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (auto& x : v) x *= scale;
  return v;
}

struct BenchStore {
  explicit BenchStore(std::int64_t chunks) {
    std::string pattern = (fs::temp_directory_path() / "tavren-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    store.emplace(check(KnowledgeStore::open(dir / "knowledge.db")));
    fill(chunks);
    std::mt19937_64 rng(7);
    query = random_unit_vector(rng);
    scanned = count_scanned(chunks);
  }
  ~BenchStore() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void fill(std::int64_t chunks) {
    check(store->with_writer([&](sqlite::Connection& db) -> DbResult<void> {
      TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
      TAVREN_TRY(
          db.execute("INSERT INTO collections(name,created_at,updated_at) VALUES('bench',1,1)"));
      collection = db.last_insert_rowid();
      TAVREN_TRY_ASSIGN(auto insert_document,
                        db.prepare("INSERT INTO documents(collection_id,name,storage_path,size,"
                                   "sha256,status,n_chunks,created_at,updated_at)"
                                   " VALUES(?1,?2,'p',1,?2,'ready',?3,1,1)"));
      TAVREN_TRY_ASSIGN(auto insert_chunk,
                        db.prepare("INSERT INTO chunks(document_id,collection_id,ord,text,vec,"
                                   "vec_sig) VALUES(?1,?2,?3,?4,?5,?6)"));
      std::mt19937_64 rng(42);
      std::int64_t document = 0;
      for (std::int64_t i = 0; i < chunks; ++i) {
        const std::int64_t ord = i % kChunksPerDocument;
        if (ord == 0) {
          TAVREN_TRY(
              insert_document.bind_all(collection, "doc-" + std::to_string(i), kChunksPerDocument));
          TAVREN_TRY(insert_document.run());
          insert_document.reset();
          document = db.last_insert_rowid();
        }
        const auto vector = random_unit_vector(rng);
        const auto blob = encode_vector_blob(vector);
        const std::string text = "chunk " + std::to_string(i) + " topic " +
                                 std::to_string(i % 1000) + " of the benchmark corpus";
        TAVREN_TRY(insert_chunk.bind_all(document, collection, ord, text, sqlite::Blob{blob},
                                         std::int64_t{compute_vec_sig(vector)}));
        TAVREN_TRY(insert_chunk.run());
        insert_chunk.reset();
      }
      TAVREN_TRY(tx.commit());
      return db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    }));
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

  fs::path dir;
  std::optional<KnowledgeStore> store;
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
