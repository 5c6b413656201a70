// Ingest: chunks per second of save_document_index (FTS5 index and signatures
// included) for one 16,000-chunk document, with the vector mirror not yet filled (the
// reference: the plain transaction) and with it live (each commit is also applied to
// the mirror). Memory: the mirror's resident size for 100,000 chunks of 1024 dimensions
// against the 4·d bytes of each vector.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/search.hpp"
#include "store/vector_mirror.hpp"
#include "vector_corpus.hpp"

namespace tavren::bench {
namespace {

constexpr std::size_t kChunks = 16000;
constexpr int kRuns = 3;

IndexedDocument make_document(std::mt19937_64& rng) {
  static const char* const kWords[] = {"knowledge", "server", "vector", "search", "chunk",
                                       "document", "embedding", "collection", "query",
                                       "index", "signature", "mirror", "backup", "share",
                                       "device", "token", "数据", "检索", "文档", "向量"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  IndexedDocument document;
  document.name = "ingest.txt";
  document.storage_path = "documents/ingest.txt";
  document.size = 1;
  document.sha256 = "ingest";
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::string text = std::to_string(i);
    while (text.size() < 600) text.append(" ").append(kWords[pick(rng)]);
    document.chunks.chunks.push_back(std::move(text));
    document.chunks.vectors.push_back(random_unit_vector(rng));
  }
  return document;
}

double save_rate(KnowledgeStore& store, std::int64_t id, const IndexedDocument& document) {
  const double s = seconds_of([&] { check(store.save_document_index(id, document)); });
  return static_cast<double>(kChunks) / s;
}

struct IngestStore {
  IngestStore() {
    KnowledgeStore& store = *temp.store;
    collection = check(store.create_collection("ingest", std::nullopt)).id;
    id = check(store.add_document(collection, "ingest.txt", std::string("txt"),
                                  "documents/ingest.txt", 1, "ingest"))
             .document.id;
  }
  TempStore temp;
  std::int64_t collection = 0;
  std::int64_t id = 0;
};

void ingest() {
  std::mt19937_64 rng(5);
  const IndexedDocument document = make_document(rng);
  // Two stores with the same history, saved in turn: one never searched (its mirror
  // stays empty and every commit skips it), one with its mirror live.
  IngestStore plain_store;
  IngestStore mirror_store;
  KnowledgeStore& store = *mirror_store.temp.store;
  VectorMirror& mirror = *store.vector_mirror();
  if (!mirror.ensure_filled()) throw std::runtime_error("mirror fill failed");
  double plain[kRuns], mirrored[kRuns];
  for (int i = 0; i < kRuns; ++i) {
    plain[i] = save_rate(*plain_store.temp.store, plain_store.id, document);
    mirrored[i] = save_rate(store, mirror_store.id, document);
  }
  const auto collection = check(store.get_collection(mirror_store.collection, false));

  // The mirror still answers, and answers what the blob scan does.
  const std::vector<std::int64_t> ids = {collection.id};
  const auto answers = mirror.answers();
  const auto& query = document.chunks.vectors[123];
  auto fast = check(store.with_reader(
      [&](sqlite::Connection& db) { return mirrored_vector_search(db, mirror, ids, query, 40); }));
  auto slow = check(store.with_reader(
      [&](sqlite::Connection& db) { return vector_search(db, join_ids(ids), query, 40); }));
  bool same = fast.size() == slow.size() && mirror.answers() == answers + 1;
  for (std::size_t i = 0; same && i < fast.size(); ++i) {
    same = fast[i].ord == slow[i].ord && fast[i].score == slow[i].score;
  }

  for (int i = 0; i < kRuns; ++i) {
    std::printf(
        "ingest run %d: save_document_index %zu chunks: %.0f chunks/s without mirror, %.0f "
        "chunks/s with mirror live (ratio %.3f)\n",
        i + 1, kChunks, plain[i], mirrored[i], mirrored[i] / plain[i]);
  }
  std::printf("ingest: mirror matches the blob scan after the saves: %s\n", same ? "yes" : "NO");
}

void memory() {
  constexpr std::int64_t kMirrored = 100000;
  TempStore temp;
  temp.fill(kMirrored);
  ::malloc_trim(0);
  const std::size_t idle = resident_bytes();
  VectorMirror& mirror = *temp.store->vector_mirror();
  if (!mirror.ensure_filled()) throw std::runtime_error("mirror fill failed");
  ::malloc_trim(0);
  const std::size_t filled = resident_bytes();
  const double per_chunk = static_cast<double>(filled - idle) / kMirrored;
  const double vector_bytes = 4.0 * kDim;
  std::printf(
      "memory: %lld chunks, resident %.1f MiB idle -> %.1f MiB with the mirror: %.0f bytes per "
      "chunk = %.3f x 4*d (goal <= 1.1); mirror's own count %.0f bytes per chunk = %.3f x 4*d\n",
      static_cast<long long>(kMirrored), static_cast<double>(idle) / 1048576.0,
      static_cast<double>(filled) / 1048576.0, per_chunk, per_chunk / vector_bytes,
      static_cast<double>(mirror.memory_bytes()) / kMirrored,
      static_cast<double>(mirror.memory_bytes()) / kMirrored / vector_bytes);
}

}  // namespace
}  // namespace tavren::bench

int main() {
  tavren::bench::ingest();
  tavren::bench::memory();
  return 0;
}
