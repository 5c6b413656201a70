// Stores of random 1024-dimensional unit vectors for the vector benchmarks, and small
// timing helpers.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "store/store.hpp"

namespace tavren::bench {

namespace fs = std::filesystem;

constexpr std::size_t kDim = 1024;

template <class T>
T check(DbResult<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(result).value();
}

inline void check(const DbResult<void>& result) {
  if (!result) throw std::runtime_error(result.error().message);
}

inline std::vector<float> random_unit_vector(std::mt19937_64& rng) {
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

// A store in a fresh temporary directory, removed with it.
struct TempStore {
  TempStore() {
    std::string pattern = (fs::temp_directory_path() / "tavren-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    store.emplace(check(KnowledgeStore::open(dir / "knowledge.db")));
  }
  ~TempStore() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  // `chunks` chunks in documents of 100, all "ready" in one collection, written with raw
  // SQL in one transaction; returns the collection id and keeps every vector in
  // `vectors` when given. Chunk i's text is texts(i) when given, else a short label.
  std::int64_t fill(std::int64_t chunks, std::vector<std::vector<float>>* vectors = nullptr,
                    const std::function<std::string(std::int64_t)>& texts = {}) {
    constexpr std::int64_t kChunksPerDocument = 100;
    std::int64_t collection = 0;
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
        auto vector = random_unit_vector(rng);
        const auto blob = encode_vector_blob(vector);
        const std::string text = texts ? texts(i)
                                       : "chunk " + std::to_string(i) + " topic " +
                                             std::to_string(i % 1000) + " of the benchmark corpus";
        TAVREN_TRY(insert_chunk.bind_all(document, collection, ord, text, sqlite::Blob{blob},
                                         std::int64_t{compute_vec_sig(vector)}));
        TAVREN_TRY(insert_chunk.run());
        insert_chunk.reset();
        if (vectors != nullptr) vectors->push_back(std::move(vector));
      }
      TAVREN_TRY(tx.commit());
      return db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    }));
    return collection;
  }

  fs::path dir;
  std::optional<KnowledgeStore> store;
};

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median of `runs` timings of `f`, in milliseconds, after one warm-up call.
template <class F>
double median_ms(int runs, F&& f) {
  f();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds_of(f) * 1e3);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Resident set size of this process, in bytes.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tavren::bench
