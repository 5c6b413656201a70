// The in-memory vector half must return exactly what the blob scan returns: the same
// hits, the same score bits, the same order, on every snapshot it answers for.
#include "store/vector_mirror.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/search.hpp"
#include "store/store.hpp"
#include "support/expect_ok.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

using test_support::expect_ok;
using test_support::TempDir;

class VectorMirrorTest : public ::testing::Test {
 public:
  VectorMirrorTest() : store(expect_ok(KnowledgeStore::open(dir / "knowledge.db"))) {}

  VectorMirror& mirror() { return *store.vector_mirror(); }

  std::int64_t add_collection(bool trashed = false) {
    return store.with_writer([&](sqlite::Connection& db) {
      expect_ok(db.execute(
          "INSERT INTO collections(name,created_at,updated_at,deleted_at) VALUES('c',1,1,?1)",
          trashed ? std::optional<std::int64_t>(5) : std::nullopt));
      return db.last_insert_rowid();
    });
  }

  std::int64_t add_document(std::int64_t collection, std::string_view status, bool trashed) {
    return store.with_writer([&](sqlite::Connection& db) {
      expect_ok(db.execute(
          "INSERT INTO documents(collection_id,name,storage_path,size,sha256,status,created_at,"
          "updated_at,deleted_at) VALUES(?1,'d','p',1,'h',?2,1,1,?3)",
          collection, status, trashed ? std::optional<std::int64_t>(5) : std::nullopt));
      return db.last_insert_rowid();
    });
  }

  // Straightforward scan and mirrored search on fresh readers; the mirror must have
  // answered (not fallen back) unless `may_fall_back`.
  void expect_same(const std::vector<std::int64_t>& ids, const std::vector<float>& query,
                   std::size_t n, bool may_fall_back = false) {
    SCOPED_TRACE(::testing::Message() << "ids " << join_ids(ids) << " n " << n << " d "
                                      << query.size());
    auto plain = expect_ok(store.with_reader([&](sqlite::Connection& db) {
      return vector_search(db, join_ids(ids), query, n);
    }));
    const auto answers = mirror().answers();
    auto fast = expect_ok(store.with_reader([&](sqlite::Connection& db) {
      return mirrored_vector_search(db, mirror(), ids, query, n);
    }));
    if (!may_fall_back) {
      EXPECT_EQ(mirror().answers(), answers + 1) << "fell back";
    }
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fast[i].collection_id, plain[i].collection_id);
      EXPECT_EQ(fast[i].document_id, plain[i].document_id);
      EXPECT_EQ(fast[i].document_name, plain[i].document_name);
      EXPECT_EQ(fast[i].text, plain[i].text);
      EXPECT_EQ(fast[i].ord, plain[i].ord);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(fast[i].score),
                std::bit_cast<std::uint64_t>(plain[i].score));
    }
  }

  TempDir dir;
  KnowledgeStore store;
};

struct Corpus {
  std::vector<std::int64_t> collections;  // live ones first, then one trashed
  std::size_t dim;
};

// Random chunks over several collections and documents of every state, with blobs of
// other sizes, NULL and out-of-range signatures, duplicated vectors (equal scores),
// non-finite components and wildly mixed magnitudes.
Corpus fill_random(VectorMirrorTest& t, KnowledgeStore& store, std::mt19937_64& rng,
                   std::size_t chunks, std::size_t dim) {
  Corpus corpus{{t.add_collection(), t.add_collection(), t.add_collection(),
                 t.add_collection(true)},
                dim};
  std::uniform_int_distribution<int> pick(0, 99);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> exponent(-3.0f, 3.0f);
  std::vector<std::vector<float>> seen;
  expect_ok(store.with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY_ASSIGN(auto insert, db.prepare("INSERT INTO chunks(document_id,collection_id,ord,"
                                              "text,vec,vec_sig) VALUES(?1,?2,?3,?4,?5,?6)"));
    std::size_t made = 0;
    while (made < chunks) {
      const std::int64_t collection = corpus.collections[pick(rng) % 4];
      const int state = pick(rng);
      TAVREN_TRY(db.execute(
          "INSERT INTO documents(collection_id,name,storage_path,size,sha256,status,created_at,"
          "updated_at,deleted_at) VALUES(?1,'d','p',1,'h',?2,1,1,?3)",
          collection, state < 80 ? "ready" : state < 90 ? "pending" : "failed",
          pick(rng) < 10 ? std::optional<std::int64_t>(5) : std::nullopt));
      const std::int64_t document = db.last_insert_rowid();
      const int per_document = 1 + pick(rng) % 40;
      for (int ord = 0; ord < per_document && made < chunks; ++ord, ++made) {
        std::vector<float> v(dim);
        const int kind = pick(rng);
        if (kind < 5 && !seen.empty()) {
          v = seen[static_cast<std::size_t>(pick(rng)) % seen.size()];
        } else {
          for (auto& x : v) x = normal(rng) * std::pow(10.0f, exponent(rng));
          if (kind == 5) v[0] = std::numeric_limits<float>::infinity();
          if (kind == 6) v[0] = std::numeric_limits<float>::quiet_NaN();
        }
        seen.push_back(v);
        std::vector<std::uint8_t> blob = encode_vector_blob(v);
        if (kind >= 7 && kind < 9) blob.resize(blob.size() - 4);
        if (kind == 9) blob.resize(blob.size() + 4);
        if (kind == 10) blob.push_back(1);
        if (kind == 11) blob.clear();
        // NULL, out of range, or the vector's own.
        const std::int64_t sig_value = kind == 30 ? 70000 : std::int64_t{compute_vec_sig(v)};
        const bool sig_null = kind >= 12 && kind < 30;
        // A chunk filed under another collection than its document's.
        const std::int64_t chunk_collection =
            kind == 31 ? corpus.collections[pick(rng) % 4] : collection;
        TAVREN_TRY(insert.bind_all(document, chunk_collection, std::int64_t{ord},
                                   "chunk " + std::to_string(made), sqlite::Blob{blob}));
        TAVREN_TRY(sig_null ? insert.bind(6, std::nullopt) : insert.bind(6, sig_value));
        TAVREN_TRY(insert.run());
        insert.reset();
      }
    }
    return tx.commit();
  }));
  return corpus;
}

std::vector<float> random_query(std::mt19937_64& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> q(dim);
  for (auto& x : q) x = normal(rng);
  return q;
}

// Hits as one string (document, ord and the score's exact bits), so that a search's
// answer can be matched against the answers expected of each state.
std::string hits_key(const std::vector<SearchHit>& hits) {
  std::string k;
  for (const auto& hit : hits) {
    k += std::to_string(hit.document_id) + ":" + std::to_string(hit.ord) + ":" +
         std::to_string(std::bit_cast<std::uint64_t>(hit.score)) + ",";
  }
  return k;
}

// A document's index: `chunks` chunks with random vectors.
IndexedDocument random_document(std::mt19937_64& rng, std::size_t chunks, std::size_t dim,
                                std::string name = "n") {
  IndexedDocument document;
  document.name = std::move(name);
  document.storage_path = "p";
  document.sha256 = "h";
  for (std::size_t i = 0; i < chunks; ++i) {
    document.chunks.chunks.push_back("chunk " + std::to_string(i));
    document.chunks.vectors.push_back(random_query(rng, dim));
  }
  return document;
}

TEST_F(VectorMirrorTest, EqualsTheBlobScanOnRandomizedStores) {
  std::mt19937_64 rng(20251230);
  std::size_t total = 0;
  for (std::size_t size : {0, 1, 9, 300, 2500}) {
    SCOPED_TRACE(::testing::Message() << "added " << size);
    Corpus corpus = fill_random(*this, store, rng, size, 24);
    total += size;
    const auto& c = corpus.collections;
    const std::vector<std::vector<std::int64_t>> id_lists = {
        {c[0]}, {c[0], c[1], c[2]}, {c[2], c[2], -1, 0, 999999}, {c[3]}, {c[1], c[3]}};
    for (const auto& ids : id_lists) {
      for (std::size_t n : {0, 1, 4, 40, 1000}) expect_same(ids, random_query(rng, 24), n);
    }
    // Queries of another dimension are the blob scan's to answer.
    expect_same({c[0], c[1]}, random_query(rng, 23), 40, true);
  }
  EXPECT_EQ(mirror().chunk_count(), total);
}

// The keyword half ranked through the mirror (the statement's joins and filters looked
// up in memory) gives what the statement gives: the same chunks in the same order.
TEST_F(VectorMirrorTest, KeywordRankingEqualsTheStatementOnRandomizedStores) {
  std::mt19937_64 rng(20260103);
  for (std::size_t size : {0, 9, 300, 2500}) {
    SCOPED_TRACE(::testing::Message() << "added " << size);
    Corpus corpus = fill_random(*this, store, rng, size, 24);
    ASSERT_TRUE(store.load_vector_mirror());
    const auto& c = corpus.collections;
    const std::vector<std::vector<std::int64_t>> id_lists = {
        {c[0]}, {c[0], c[1], c[2]}, {c[2], c[2], -1, 0, 999999}, {c[3]}, {c[1], c[3]}};
    for (const auto& ids : id_lists) {
      for (const char* query : {"chunk", "chunk 1", "unk 12", "k 7", "zzz"}) {
        for (std::uint64_t k : {1, 10, 50}) {
          SCOPED_TRACE(::testing::Message() << join_ids(ids) << " '" << query << "' k " << k);
          auto plain = expect_ok(store.with_reader([&](sqlite::Connection& db) {
            return keyword_search(db, join_ids(ids), query, k * SEARCH_CANDIDATE_FACTOR);
          }));
          if (plain.size() > k) plain.resize(k);
          // Ranked through the mirror, or ruled out by its longest text.
          const auto answered = [&] { return mirror().ranked_by_mirror() + mirror().keyword_skips(); };
          const auto before = answered();
          auto fast = expect_ok(store.search(ids, query, std::vector<float>{}, k));
          EXPECT_EQ(answered(), before + 1);
          ASSERT_EQ(fast.size(), plain.size());
          for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(fast[i].document_id, plain[i].document_id);
            EXPECT_EQ(fast[i].ord, plain[i].ord);
            EXPECT_EQ(fast[i].text, plain[i].text);
            EXPECT_EQ(fast[i].collection_id, plain[i].collection_id);
          }
        }
      }
    }
  }
}

// Every write path keeps the mirror exact, including chunk ids reused after a delete.
TEST_F(VectorMirrorTest, StaysExactAcrossStoreWritesAndRawSql) {
  std::mt19937_64 rng(7);
  constexpr std::size_t kDim = 16;
  Corpus corpus = fill_random(*this, store, rng, 400, kDim);
  const std::vector<std::int64_t> ids = {corpus.collections[0], corpus.collections[1],
                                         corpus.collections[2]};
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (std::size_t n : {4, 200}) expect_same(ids, random_query(rng, kDim), n);
  };
  check("filled");

  auto save = [&](std::int64_t document, std::size_t chunks) {
    IndexedDocument indexed;
    indexed.name = "saved";
    indexed.storage_path = "p";
    indexed.sha256 = "saved-" + std::to_string(document);
    for (std::size_t i = 0; i < chunks; ++i) {
      indexed.chunks.chunks.push_back("saved " + std::to_string(i));
      indexed.chunks.vectors.push_back(random_query(rng, kDim));
    }
    expect_ok(store.save_document_index(document, indexed));
  };
  // The newest document's chunks hold the highest ids: saving it again deletes them and
  // inserts new vectors under the same ids.
  const std::int64_t newest = store.with_writer([](sqlite::Connection& db) {
    auto stmt = expect_ok(db.prepare("SELECT document_id FROM chunks ORDER BY id DESC LIMIT 1"));
    expect_ok(stmt.step());
    return stmt.column_int64(0);
  });
  // The highest chunk id before the save.
  const std::int64_t moved = store.with_writer([&](sqlite::Connection& db) {
    expect_ok(db.execute("UPDATE documents SET collection_id=?1, deleted_at=NULL WHERE id=?2",
                         ids[0], newest));
    expect_ok(db.execute("UPDATE chunks SET collection_id=?1 WHERE document_id=?2", ids[0],
                         newest));
    auto stmt = expect_ok(db.prepare("SELECT max(id) FROM chunks"));
    expect_ok(stmt.step());
    return stmt.column_int64(0);
  });
  save(newest, 30);
  check("saved again over reused ids");
  // The fixture did reuse ids.
  EXPECT_LE(store.with_writer([&](sqlite::Connection& db) {
              auto stmt = expect_ok(db.prepare("SELECT min(id) FROM chunks WHERE document_id=?1"));
              expect_ok(stmt.bind(1, newest));
              expect_ok(stmt.step());
              return stmt.column_int64(0);
            }),
            moved);

  expect_ok(store.trash_document(newest));
  check("trashed");
  EXPECT_FALSE(expect_ok(store.restore_document(newest)));
  check("restored");
  expect_ok(store.trash_document(newest));
  expect_ok(store.purge_trashed_document(newest));
  check("purged");

  // Writes that change nothing commit no frame.
  EXPECT_FALSE(store.trash_document(newest).ok());
  check("write of no rows");
  store.with_writer([&](sqlite::Connection& db) {
    expect_ok(db.execute_batch("DELETE FROM chunks WHERE id<0; UPDATE chunks SET ord=ord WHERE 0"));
  });
  check("statements of no rows");

  const std::int64_t fresh = add_document(ids[1], "ready", false);
  save(fresh, 25);
  check("new document");

  store.with_writer([&](sqlite::Connection& db) {
    expect_ok(db.execute_batch("UPDATE chunks SET vec_sig=NULL WHERE id%3=0"));
  });
  check("signatures cleared");
  for (int batch = 0; batch < 100 && expect_ok(store.backfill_vec_sig(50)) == 50; ++batch) {
  }
  check("backfilled");

  // A vector changed in place and a row moved to another id.
  store.with_writer([&](sqlite::Connection& db) {
    const auto blob = encode_vector_blob(random_query(rng, kDim));
    expect_ok(db.execute("UPDATE chunks SET vec=?1 WHERE id=(SELECT min(id) FROM chunks)",
                         sqlite::Blob{blob}));
    expect_ok(db.execute("UPDATE chunks SET id=id+100000 WHERE id=(SELECT max(id) FROM chunks)"));
    expect_ok(db.execute_batch("DELETE FROM chunks WHERE id%7=0"));
  });
  check("raw updates and deletes");

  // A failed transaction leaves the mirror as it was.
  store.with_writer([&](sqlite::Connection& db) {
    auto tx = expect_ok(sqlite::Transaction::begin(db));
    expect_ok(db.execute_batch("DELETE FROM chunks"));
  });
  check("rolled back");

  expect_ok(store.trash_collection(ids[2]));
  check("collection trashed");
  expect_ok(store.restore_collection(ids[2]));
  check("collection restored");
}

// Writes by another connection of the same file, which no hook of this store sees.
TEST_F(VectorMirrorTest, NoticesWritesOfAnotherConnection) {
  std::mt19937_64 rng(11);
  Corpus corpus = fill_random(*this, store, rng, 200, 8);
  const std::vector<std::int64_t> ids = {corpus.collections[0], corpus.collections[1]};
  expect_same(ids, random_query(rng, 8), 40);

  KnowledgeStore other = expect_ok(KnowledgeStore::open(dir / "knowledge.db"));
  other.with_writer([&](sqlite::Connection& db) {
    expect_ok(db.execute_batch("DELETE FROM chunks WHERE id%2=0"));
    const auto blob = encode_vector_blob(std::vector<float>(8, 1e6f));
    expect_ok(db.execute("UPDATE chunks SET vec=?1 WHERE id%3=0", sqlite::Blob{blob}));
  });
  // The first search sees the count move and falls back; the next refills.
  expect_same(ids, random_query(rng, 8), 40, true);
  for (int i = 0; i < 3; ++i) expect_same(ids, random_query(rng, 8), 40);

  // Writes through this store after the other connection's are still exact.
  store.with_writer(
      [&](sqlite::Connection& db) { expect_ok(db.execute_batch("DELETE FROM chunks WHERE id%5=0")); });
  expect_same(ids, random_query(rng, 8), 40);
}

// Around VECTOR_BUCKET_THRESHOLD the mirror must switch the signature filter on at the
// same count as the blob scan's probe, NULL signatures staying candidates.
TEST_F(VectorMirrorTest, EqualsTheBlobScanAroundTheSignatureThreshold) {
  std::mt19937_64 rng(3);
  constexpr std::size_t kDim = 4;
  const std::int64_t collection = add_collection();
  const std::int64_t other = add_collection();
  const std::int64_t document = add_document(collection, "ready", false);
  const std::int64_t elsewhere = add_document(other, "ready", false);
  auto insert = [&](std::int64_t doc, std::int64_t coll, std::int64_t count, std::int64_t first) {
    store.with_writer([&](sqlite::Connection& db) {
      auto tx = expect_ok(sqlite::Transaction::begin(db));
      auto stmt = expect_ok(db.prepare("INSERT INTO chunks(document_id,collection_id,ord,text,vec,"
                                       "vec_sig) VALUES(?1,?2,?3,'c',?4,?5)"));
      std::uniform_int_distribution<int> pick(0, 9);
      for (std::int64_t i = 0; i < count; ++i) {
        const auto v = random_query(rng, kDim);
        const auto blob = encode_vector_blob(v);
        expect_ok(stmt.bind_all(doc, coll, first + i, sqlite::Blob{blob}));
        // One in ten unsigned.
        expect_ok(pick(rng) == 0 ? stmt.bind(5, std::nullopt)
                                 : stmt.bind(5, std::int64_t{compute_vec_sig(v)}));
        expect_ok(stmt.run());
        stmt.reset();
      }
      expect_ok(tx.commit());
    });
  };
  insert(document, collection, VECTOR_BUCKET_THRESHOLD - 1, 0);
  insert(elsewhere, other, 50, 0);
  const std::vector<std::int64_t> ids = {collection};
  const std::vector<std::int64_t> both = {collection, other};
  for (std::int64_t added = 0; added < 3; ++added) {
    SCOPED_TRACE(::testing::Message() << "candidates " << VECTOR_BUCKET_THRESHOLD - 1 + added);
    for (int q = 0; q < 4; ++q) {
      const auto query = random_query(rng, kDim);
      expect_same(ids, query, 200);
      expect_same(both, query, 40);
    }
    insert(document, collection, 1, VECTOR_BUCKET_THRESHOLD - 1 + added);
  }
}

// Searches running while another thread replaces a document's chunks (reusing their ids)
// see either the old or the new chunks, never a mixture and never stale vectors.
TEST_F(VectorMirrorTest, ConcurrentSearchesSeeOneStateOrTheOther) {
  constexpr std::size_t kDim = 8;
  std::mt19937_64 rng(99);
  const std::int64_t collection = add_collection();
  const std::int64_t stable = add_document(collection, "ready", false);
  const std::int64_t replaced = add_document(collection, "ready", false);
  auto indexed = [&](std::size_t chunks) {
    return random_document(rng, chunks, kDim, "same name");
  };
  expect_ok(store.save_document_index(stable, indexed(40)));
  const IndexedDocument states[2] = {indexed(30), indexed(70)};
  const std::vector<std::int64_t> ids = {collection};
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 4; ++q) queries.push_back(random_query(rng, kDim));

  // Expected hits per state and query, from the blob scan.
  std::vector<std::string> expected[2];
  for (int state = 0; state < 2; ++state) {
    expect_ok(store.save_document_index(replaced, states[state]));
    for (const auto& query : queries) {
      expected[state].push_back(hits_key(expect_ok(store.with_reader([&](sqlite::Connection& db) {
        return vector_search(db, join_ids(ids), query, 20);
      }))));
    }
  }
  ASSERT_NE(expected[0], expected[1]);
  ASSERT_TRUE(mirror().ensure_filled());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) expect_ok(store.save_document_index(replaced, states[i % 2]));
    done.store(true);
  });
  const auto answers = mirror().answers();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 2000 && !done.load(); ++i) {
        const std::size_t q = static_cast<std::size_t>(i + r) % queries.size();
        auto hits = store.with_reader([&](sqlite::Connection& db) {
          return mirrored_vector_search(db, mirror(), ids, queries[q], 20);
        });
        if (!hits.ok()) {
          ++mismatches;
          continue;
        }
        const std::string got = hits_key(*hits);
        if (got != expected[0][q] && got != expected[1][q]) ++mismatches;
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(mirror().answers(), answers);
}

// A commit that replaces chunks (their lanes freed and reused) completes while a
// search is held between picking its candidates and scanning them; the held search
// then scans the blocks of its own snapshot, and the next one sees the commit without
// a rebuild.
TEST_F(VectorMirrorTest, ChunkCommitsDoNotWaitForARunningScan) {
  constexpr std::size_t kDim = 8;
  std::mt19937_64 rng(31);
  const std::int64_t collection = add_collection();
  const std::int64_t document = add_document(collection, "ready", false);
  const IndexedDocument before = random_document(rng, 150, kDim);
  const IndexedDocument after = random_document(rng, 90, kDim);
  const std::vector<std::int64_t> ids = {collection};
  const auto query = random_query(rng, kDim);
  auto blob_scan = [&] {
    return expect_ok(store.with_reader([&](sqlite::Connection& db) {
      return vector_search(db, join_ids(ids), query, 40);
    }));
  };
  expect_ok(store.save_document_index(document, before));
  const auto expected_before = blob_scan();
  ASSERT_TRUE(mirror().ensure_filled());
  const auto builds = mirror().builds();
  const auto answers = mirror().answers();

  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  mirror().set_scan_hook([&] {
    if (!first.exchange(false)) return;
    held.set_value();
    released.wait();
  });
  std::vector<SearchHit> held_hits;
  std::thread searcher([&] {
    held_hits = expect_ok(store.with_reader([&](sqlite::Connection& db) {
      return mirrored_vector_search(db, mirror(), ids, query, 40);
    }));
  });
  auto committed = std::async(std::launch::async, [&] {
    held.get_future().wait();
    expect_ok(store.save_document_index(document, after));
  });
  // Bounded so that a commit waiting for the scan fails the test instead of hanging it.
  const bool finished = committed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  committed.get();
  searcher.join();
  mirror().set_scan_hook({});
  EXPECT_TRUE(finished) << "the commit waited for the scan";

  EXPECT_EQ(mirror().answers(), answers + 1);
  ASSERT_EQ(held_hits.size(), expected_before.size());
  for (std::size_t i = 0; i < held_hits.size(); ++i) {
    EXPECT_EQ(held_hits[i].ord, expected_before[i].ord);
    EXPECT_EQ(held_hits[i].text, expected_before[i].text);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(held_hits[i].score),
              std::bit_cast<std::uint64_t>(expected_before[i].score));
  }
  expect_same(ids, query, 40);
  EXPECT_EQ(mirror().builds(), builds);
}

// Rebuilds (forced by another connection's writes) run while this store keeps
// replacing chunks and writing other tables: every rebuild catches up with the commits
// made during its read, so searches that it answers still see one state or the other,
// and once the writes stop the mirror answers exactly what the blob scan does.
TEST_F(VectorMirrorTest, RebuildsCatchUpWithWritesMadeMeanwhile) {
  constexpr std::size_t kDim = 8;
  std::mt19937_64 rng(7);
  const std::int64_t collection = add_collection();
  const std::int64_t stable = add_document(collection, "ready", false);
  const std::int64_t replaced = add_document(collection, "ready", false);
  auto indexed = [&](std::size_t chunks, float scale) {
    IndexedDocument document;
    document.name = "n";
    document.storage_path = "p";
    document.sha256 = "h";
    for (std::size_t i = 0; i < chunks; ++i) {
      document.chunks.chunks.push_back("chunk " + std::to_string(i));
      auto v = random_query(rng, kDim);
      for (float& x : v) x *= scale;
      document.chunks.vectors.push_back(std::move(v));
    }
    return document;
  };
  // Enough rows that a rebuild's read overlaps several commits; they score below the
  // replaced document's, which decide the hits.
  expect_ok(store.save_document_index(stable, indexed(3000, 0.001f)));
  const IndexedDocument states[2] = {indexed(20, 1.0f), indexed(50, 1.0f)};
  const std::vector<std::int64_t> ids = {collection};
  const auto query = random_query(rng, kDim);
  std::string expected[2];
  for (int state = 0; state < 2; ++state) {
    expect_ok(store.save_document_index(replaced, states[state]));
    expected[state] = hits_key(expect_ok(store.with_reader([&](sqlite::Connection& db) {
      return vector_search(db, join_ids(ids), query, 40);
    })));
  }
  ASSERT_NE(expected[0], expected[1]);
  ASSERT_TRUE(mirror().ensure_filled());
  const auto builds = mirror().builds();

  KnowledgeStore other = expect_ok(KnowledgeStore::open(dir / "knowledge.db"));
  // Two writers of one file can fail each other's deferred transactions; the rebuilds
  // themselves are not serialised with anything.
  std::mutex writes;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      std::lock_guard lock(writes);
      expect_ok(store.save_document_index(replaced, states[i % 2]));
      expect_ok(store.set_meta("k", std::to_string(i)));
    }
    done.store(true);
  });
  std::thread rebuilder([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      {
        std::lock_guard lock(writes);
        expect_ok(other.set_meta("other", std::to_string(i)));
      }
      // The search sees a commit that is not ours; the next fill rebuilds.
      (void)store.with_reader([&](sqlite::Connection& db) {
        return mirrored_vector_search(db, mirror(), ids, query, 40);
      });
      mirror().ensure_filled();
    }
  });
  int mismatches = 0;
  for (int i = 0; i < 4000 && !done.load(); ++i) {
    auto hits = store.with_reader([&](sqlite::Connection& db) {
      return mirrored_vector_search(db, mirror(), ids, query, 40);
    });
    ASSERT_TRUE(hits.ok());
    const std::string got = hits_key(*hits);
    if (got != expected[0] && got != expected[1]) ++mismatches;
  }
  writer.join();
  rebuilder.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(mirror().builds(), builds);
  ASSERT_TRUE(mirror().ensure_filled());
  expect_same(ids, query, 40);
  expect_same(ids, random_query(rng, kDim), 200);
}

TEST_F(VectorMirrorTest, WholeSearchUsesTheMirror) {
  const std::int64_t collection = add_collection();
  const std::int64_t document = add_document(collection, "ready", false);
  store.with_writer([&](sqlite::Connection& db) {
    const auto blob = encode_vector_blob(std::vector<float>{0.5f, 0.5f});
    expect_ok(db.execute("INSERT INTO chunks(document_id,collection_id,ord,text,vec,vec_sig)"
                         " VALUES(?1,?2,0,'alpha beta',?3,NULL)",
                         document, collection, sqlite::Blob{blob}));
  });
  const std::vector<std::int64_t> ids = {collection};
  auto hits = expect_ok(store.search(ids, "zzz", std::vector<float>{1.0f, 1.0f}, 5));
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0].text, "alpha beta");
  EXPECT_EQ(mirror().answers(), 1U);
}

// The load the server starts after opening the store: the first search then finds
// the mirror current and builds nothing itself.
TEST_F(VectorMirrorTest, LoadedAheadOfTheFirstSearchBuildsNothing) {
  std::mt19937_64 rng(5);
  Corpus corpus = fill_random(*this, store, rng, 300, 8);
  const std::vector<std::int64_t> ids = {corpus.collections[0], corpus.collections[1]};
  EXPECT_EQ(mirror().builds(), 0U);
  ASSERT_TRUE(store.load_vector_mirror());
  EXPECT_EQ(mirror().builds(), 1U);
  expect_same(ids, random_query(rng, 8), 40);
  EXPECT_EQ(mirror().builds(), 1U);
  // Loading a current mirror again reads nothing.
  ASSERT_TRUE(store.load_vector_mirror());
  EXPECT_EQ(mirror().builds(), 1U);
}

// Commits that add a couple of chunks each replace the last block every time; the
// replaced versions must go with the tables that showed them, not pile up.
TEST_F(VectorMirrorTest, SmallChunkCommitsDoNotPileUpReplacedBlocks) {
  constexpr std::size_t kDim = 64;
  constexpr int kCommits = 300;
  const std::int64_t collection = add_collection();
  const std::size_t held_before = VectorMirror::block_bytes_held();
  std::mt19937_64 rng(11);
  auto commit_two_chunks = [&] {
    const std::int64_t document = add_document(collection, "ready", false);
    expect_ok(store.save_document_index(document, random_document(rng, 2, kDim)));
  };
  commit_two_chunks();
  ASSERT_TRUE(store.load_vector_mirror());
  for (int i = 1; i < kCommits; ++i) commit_two_chunks();
  const std::vector<std::int64_t> ids = {collection};
  expect_same(ids, random_query(rng, kDim), 40);

  const std::size_t block_bytes = 64 * kDim * sizeof(float) + 64 * sizeof(std::int64_t);
  const std::size_t live_blocks = (2 * kCommits + 63) / 64;
  const std::size_t held = VectorMirror::block_bytes_held() - held_before;
  // The live blocks, plus at most the build's first arena (16 blocks).
  EXPECT_LE(held, (live_blocks + 16) * block_bytes)
      << held / block_bytes << " blocks held for " << live_blocks << " live ones";
}

}  // namespace
}  // namespace tavren
