#include "store/search.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "store/vector_mirror.hpp"
#include "support/expect_ok.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

using test_support::expect_ok;
using test_support::TempDir;

std::vector<std::uint8_t> blob_of(std::vector<float> vector) { return encode_vector_blob(vector); }

std::vector<std::string> texts_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> texts;
  for (const auto& hit : hits) texts.push_back(hit.text);
  return texts;
}

std::vector<std::int64_t> ords_of(const std::vector<SearchHit>& hits) {
  std::vector<std::int64_t> ords;
  for (const auto& hit : hits) ords.push_back(hit.ord);
  return ords;
}

double rrf(int rank) { return 1.0 / (60.0 + rank); }

struct Doc {
  std::int64_t id = 0;
  std::int64_t collection_id = 0;
};

// Rows are written with raw SQL on the writer, so the fixtures do not depend on the
// indexing operations.
class SearchTest : public ::testing::Test {
 protected:
  SearchTest() : store(expect_ok(KnowledgeStore::open(dir / "knowledge.db"))) {}

  std::int64_t add_collection(bool trashed = false) {
    return store.with_writer([&](sqlite::Connection& db) {
      expect_ok(db.execute(
          "INSERT INTO collections(name,created_at,updated_at,deleted_at) VALUES('c',1,1,?1)",
          trashed ? std::optional<std::int64_t>(5) : std::nullopt));
      return db.last_insert_rowid();
    });
  }

  Doc add_document(std::int64_t collection_id, std::string_view status = "ready",
                   bool trashed = false) {
    std::int64_t id = store.with_writer([&](sqlite::Connection& db) {
      expect_ok(db.execute(
          "INSERT INTO documents(collection_id,name,storage_path,size,sha256,status,created_at,"
          "updated_at,deleted_at) VALUES(?1,'pending-name','p',1,'h',?2,1,1,?3)",
          collection_id, status, trashed ? std::optional<std::int64_t>(5) : std::nullopt));
      std::int64_t rowid = db.last_insert_rowid();
      expect_ok(db.execute("UPDATE documents SET name='doc-'||id WHERE id=?1", rowid));
      return rowid;
    });
    return {id, collection_id};
  }

  // A chunk with an explicit blob and signature (NULL when absent); `id` absent lets
  // SQLite choose.
  std::int64_t add_raw_chunk(Doc doc, std::int64_t ord, std::string_view text,
                             const std::vector<std::uint8_t>& blob, std::optional<std::int64_t> sig,
                             std::optional<std::int64_t> id = std::nullopt) {
    return store.with_writer([&](sqlite::Connection& db) {
      expect_ok(db.execute(
          "INSERT INTO chunks(id,document_id,collection_id,ord,text,vec,vec_sig)"
          " VALUES(?1,?2,?3,?4,?5,?6,?7)",
          id, doc.id, doc.collection_id, ord, text, sqlite::Blob{blob}, sig));
      return db.last_insert_rowid();
    });
  }

  std::int64_t add_chunk(Doc doc, std::int64_t ord, std::string_view text,
                         std::vector<float> vector) {
    return add_raw_chunk(doc, ord, text, blob_of(vector), compute_vec_sig(vector));
  }

  std::vector<SearchHit> search(std::vector<std::int64_t> ids, std::string_view query,
                                std::vector<float> vector, std::uint64_t limit) {
    return expect_ok(store.search(ids, query, vector, limit));
  }

  std::vector<SearchHit> run_vector(std::string_view ids, std::vector<float> query,
                                    std::size_t n) {
    return expect_ok(store.with_reader(
        [&](sqlite::Connection& db) { return vector_search(db, ids, query, n); }));
  }

  std::vector<SearchHit> run_keyword(std::string_view ids, std::string_view query,
                                     std::size_t n) {
    return expect_ok(store.with_reader(
        [&](sqlite::Connection& db) { return keyword_search(db, ids, query, n); }));
  }

  void write_sql(std::string_view sql) {
    expect_ok(store.with_writer([&](sqlite::Connection& db) { return db.execute_batch(sql); }));
  }

  void remove_database_files() {
    for (const char* name : {"knowledge.db", "knowledge.db-wal", "knowledge.db-shm"}) {
      fs::remove(dir / name);
    }
  }

  TempDir dir;
  KnowledgeStore store;
};

// ---- KnowledgeStore::search ----

TEST_F(SearchTest, EmptyIdListOrBlankQueryReturnsNothingWithoutOpeningTheDatabase) {
  auto collection = add_collection();
  add_chunk(add_document(collection), 0, "hello world", {1.0f});
  // Any reader opened from here on fails, so only an untouched database gives success.
  remove_database_files();

  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::string query;
  };
  const Case cases[] = {
      {"no collections", {}, "hello"},
      {"empty query", {collection}, ""},
      {"spaces", {collection}, "   "},
      {"ideographic space", {collection}, "\u3000"},
      {"mixed white space", {collection}, " \t\u3000\n\u00a0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = store.search(c.ids, c.query, std::vector<float>{1.0f}, 10);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(result->empty());
  }

  // The same store does reach for the file when there is something to search.
  auto result = store.search(std::vector<std::int64_t>{collection}, "hello",
                             std::vector<float>{1.0f}, 10);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DbErrorKind::Sqlite);
}

// m = n+1 chunks: the keyword half lists them by id, the vector half in reverse. Chunk i
// (1-based) is in both lists exactly when 2 <= i <= n, so the best fused hit is chunk 2
// (ord 1), tied with chunk n, only when each half was asked for exactly n candidates.
TEST_F(SearchTest, LimitSetsHitCountAndEachHalfIsAskedForFourTimesAsMany) {
  struct Case {
    std::uint64_t limit;
    std::size_t k;
    int n;
  };
  const Case cases[] = {
      {0, 1, 4},
      {1, 1, 4},
      {3, 3, 12},
      {50, 50, 200},
      {1000, 50, 200},
      {std::numeric_limits<std::uint64_t>::max(), 50, 200},
  };
  std::map<int, std::int64_t> collection_for_n;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit);
    if (!collection_for_n.contains(c.n)) {
      auto collection = add_collection();
      auto doc = add_document(collection);
      for (int i = 1; i <= c.n + 1; ++i) add_chunk(doc, i - 1, "ab", {static_cast<float>(i)});
      collection_for_n[c.n] = collection;
    }
    auto hits = search({collection_for_n[c.n]}, "ab", {1.0f}, c.limit);
    ASSERT_EQ(hits.size(), c.k);
    EXPECT_EQ(hits[0].ord, 1);
    EXPECT_EQ(hits[0].score, 0.0 + rrf(2) + rrf(c.n));
    if (c.k > 1) {
      EXPECT_EQ(hits[1].ord, c.n - 1);
      EXPECT_EQ(hits[1].score, hits[0].score);
    }
  }
}

TEST_F(SearchTest, KeywordHalfMatchesShortQueriesBySubstringAndLongOnesByPhrase) {
  auto collection = add_collection();
  auto doc = add_document(collection);
  const std::vector<std::string> texts = {
      "a long text that mentions abc once among plenty of other words to dilute it",  // 0
      "abc abc abc",                                                                  // 1
      "这是中文文本",                                                                 // 2
      "50% off",                                                                      // 3
      "5x0 off",                                                                      // 4
      "snake_case",                                                                   // 5
      "snakeXcase",                                                                   // 6
      "she said \"hi\" twice",                                                        // 7
      "she said hi twice",                                                            // 8
      "three quotes \"\"\" here",                                                     // 9
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    add_chunk(doc, static_cast<std::int64_t>(i), texts[i], {1.0f});
  }

  struct Case {
    const char* query;
    std::vector<int> expected;  // indexes into texts, in rank order
  };
  const Case cases[] = {
      // Three characters: FTS5, the denser chunk ranks first by bm25.
      {"abc", {1, 0}},
      // Two characters: substring scan in chunk id order.
      {"ab", {0, 1}},
      // Counted in characters, not bytes: six bytes are still a short query.
      {"中文", {2}},
      {"中文文", {2}},
      {"文本x", {}},
      {"%", {3}},
      {"0%", {3}},
      {"_", {5}},
      {"e_", {5}},
      {"\"", {7, 9}},
      {"\"hi\"", {7}},
      {"\"\"\"", {9}},
      {"said \"hi", {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Without a query vector only the keyword half contributes.
    auto hits = search({collection}, c.query, {}, 10);
    std::vector<std::string> expected;
    for (int i : c.expected) expected.push_back(texts[i]);
    EXPECT_EQ(texts_of(hits), expected);
    for (std::size_t r = 0; r < hits.size(); ++r) {
      EXPECT_EQ(hits[r].score, rrf(static_cast<int>(r + 1)));
    }
  }
}

TEST_F(SearchTest, BackslashInShortQueryEscapedTheNextCharacterInsteadOfMatchingItself) {
  auto collection = add_collection();
  auto doc = add_document(collection);
  const std::vector<std::string> texts = {
      "C:\\dir",         // 0
      "100%",            // 1
      "a_b",             // 2
      "odd \\% pair",    // 3
      "odd \\_ pair",    // 4
      "two \\\\ slashes",  // 5
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    add_chunk(doc, static_cast<std::int64_t>(i), texts[i], {1.0f});
  }
  struct Case {
    const char* query;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"\\", {0, 3, 4, 5}},
      {"\\%", {3}},
      {"\\_", {4}},
      {"\\\\", {5}},
      {"%", {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> expected;
    for (int i : c.expected) expected.push_back(texts[i]);
    EXPECT_EQ(texts_of(run_keyword(std::to_string(collection), c.query, 10)), expected);
  }
}

TEST_F(SearchTest, ChunkFirstInBothHalvesScoresTwoOver61AndIsListedOnce) {
  auto collection = add_collection();
  auto doc = add_document(collection);
  add_chunk(doc, 0, "needle in here", {1.0f});
  add_chunk(doc, 1, "other text", {0.5f});

  auto hits = search({collection}, "needle", {1.0f}, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (SearchHit{collection, doc.id, "doc-" + std::to_string(doc.id),
                                "needle in here", 0, 2.0 / 61.0}));
  EXPECT_EQ(hits[1].text, "other text");
  EXPECT_EQ(hits[1].score, rrf(2));
}

TEST_F(SearchTest, EqualFusedScoresOrderByDocumentThenOrd) {
  auto collection = add_collection();
  auto first = add_document(collection);
  auto second = add_document(collection);
  // Keyword-only hits carry no usable vector (an empty blob); vector-only hits do not
  // contain the query. Each of the four gets exactly one list's rank-1 or rank-2 share.
  add_raw_chunk(second, 0, "keyword one", {}, std::nullopt);
  add_raw_chunk(first, 1, "keyword two", {}, std::nullopt);
  add_chunk(first, 0, "vector one", {1.0f});
  add_chunk(second, 1, "vector two", {0.5f});

  auto hits = search({collection}, "keyword", {1.0f}, 10);
  ASSERT_EQ(hits.size(), 4u);
  // Rank 1 in one list each: the keyword hit of `second` and the vector hit of `first`.
  EXPECT_EQ(texts_of(hits), (std::vector<std::string>{"vector one", "keyword one",
                                                       "keyword two", "vector two"}));
  EXPECT_EQ(hits[0].score, hits[1].score);
  EXPECT_EQ(hits[2].score, hits[3].score);
}

TEST_F(SearchTest, OnlyLiveReadyChunksOfTheGivenCollectionsAreFound) {
  auto live = add_collection();
  auto trashed_collection = add_collection(true);
  auto other = add_collection();
  auto good = add_document(live);
  add_chunk(good, 0, "needle good", {0.5f});
  // Better scored than the good chunk, so any leak would show first.
  add_chunk(add_document(live, "ready", true), 0, "needle trashed document", {1.0f});
  add_chunk(add_document(live, "pending"), 0, "needle pending", {1.0f});
  add_chunk(add_document(live, "failed"), 0, "needle failed", {1.0f});
  add_chunk(add_document(trashed_collection), 0, "needle trashed collection", {1.0f});
  add_chunk(add_document(other), 0, "needle elsewhere", {1.0f});

  // Repeated and non-positive ids only repeat or match nothing.
  const std::vector<std::int64_t> ids = {live, trashed_collection, live, 0, -1};
  const std::string ids_text = join_ids(ids);
  const std::vector<std::string> only_good = {"needle good"};
  for (const char* query : {"needle", "ne"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(texts_of(search(ids, query, {1.0f}, 50)), only_good);
    EXPECT_EQ(texts_of(run_keyword(ids_text, query, 50)), only_good);
  }
  EXPECT_EQ(texts_of(run_vector(ids_text, {1.0f}, 50)), only_good);
  EXPECT_TRUE(search(ids, "zzz", {}, 50).empty());
}

TEST_F(SearchTest, ErrorOfEitherHalfFailsTheSearch) {
  auto collection = add_collection();
  add_chunk(add_document(collection), 0, "needle", {1.0f});
  const std::vector<std::int64_t> ids = {collection};
  // Without the vector column only the vector half can fail.
  write_sql("ALTER TABLE chunks DROP COLUMN vec");

  EXPECT_EQ(texts_of(search(ids, "needle", {}, 5)), std::vector<std::string>{"needle"});
  auto vector_failed = store.search(ids, "needle", std::vector<float>{1.0f}, 5);
  ASSERT_FALSE(vector_failed.ok());
  EXPECT_NE(vector_failed.error().message.find("vec"), std::string::npos)
      << vector_failed.error().message;

  write_sql("DROP TABLE chunks_fts");
  auto keyword_failed = store.search(ids, "needle", std::vector<float>{}, 5);
  ASSERT_FALSE(keyword_failed.ok());
  EXPECT_NE(keyword_failed.error().message.find("chunks_fts"), std::string::npos)
      << keyword_failed.error().message;
}

// ---- Queries the phrase and pattern cannot carry, and bounded ones ----

// U+0000 ends both an FTS5 phrase and a LIKE pattern: such a query is matched literally,
// so it finds exactly the chunks holding it, and the vector half is unaffected.
TEST_F(SearchTest, QueriesHoldingNulMatchOnlyChunksHoldingThem) {
  auto collection = add_collection();
  auto doc = add_document(collection);
  const std::string nul(1, '\0');
  add_chunk(doc, 0, "alpha beta", {1.0f, 0.0f});
  add_chunk(doc, 1, "a" + nul + "b and more", {0.0f, 1.0f});
  add_chunk(doc, 2, "ab a b", {0.0f, 1.0f});
  const std::vector<std::int64_t> ids = {collection};
  struct Case {
    std::string query;
    std::vector<std::int64_t> ords;
  };
  const Case cases[] = {
      {nul, {1}},
      {"a" + nul + "b", {1}},
      {"a" + nul + "c", {}},
      {nul + nul, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.size());
    EXPECT_EQ(ords_of(run_keyword(std::to_string(collection), c.query, 8)), c.ords);
    EXPECT_EQ(ords_of(search(ids, c.query, {}, 8)), c.ords);
    // The vector half still answers: the best vector first.
    auto hits = search(ids, c.query, {1.0f, 0.0f}, 8);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].ord, c.ords.empty() ? 0 : c.ords[0]);
    EXPECT_EQ(hits.size(), 3U);
  }
}

// The store keeps a bound on its longest chunk text: a longer query is no substring of
// any chunk, so its keyword half is empty without FTS5; up to the bound it runs as before.
TEST_F(SearchTest, QueriesLongerThanEveryChunkSkipTheKeywordIndex) {
  auto collection = add_collection();
  auto doc = add_document(collection);
  const std::string longest = "数据库服务器";  // 6 characters, 18 bytes
  add_chunk(doc, 0, longest, {1.0f, 0.0f});
  add_chunk(doc, 1, "short text", {0.0f, 1.0f});
  const std::vector<std::int64_t> ids = {collection};
  VectorMirror& mirror = *store.vector_mirror();
  ASSERT_TRUE(store.load_vector_mirror());
  struct Case {
    std::string query;
    bool skipped;
    std::vector<std::int64_t> ords;
  };
  const Case cases[] = {
      {longest, false, {0}},
      {std::string(18, 'x'), false, {}},
      {std::string(19, 'x'), true, {}},
      {longest + std::string(16000, 'y'), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 20));
    const auto skips = mirror.keyword_skips();
    EXPECT_EQ(ords_of(search(ids, c.query, {}, 8)), c.ords);
    EXPECT_EQ(mirror.keyword_skips(), skips + (c.skipped ? 1 : 0));
    EXPECT_EQ(ords_of(run_keyword(std::to_string(collection), c.query, 8)), c.ords);
  }
  // A longer chunk written later raises the bound at once; a deleted one leaves it.
  const std::string longer = std::string(25, 'z');
  add_chunk(doc, 2, longer, {0.0f, 1.0f});
  EXPECT_EQ(ords_of(search(ids, longer, {}, 8)), (std::vector<std::int64_t>{2}));
  write_sql("DELETE FROM chunks WHERE ord=2");
  const auto skips = mirror.keyword_skips();
  EXPECT_TRUE(search(ids, std::string(20, 'z'), {}, 8).empty());
  EXPECT_EQ(mirror.keyword_skips(), skips);
}

// A caller that has gone stops the search inside SQLite.
TEST_F(SearchTest, CancelledSearchesAreInterruptedInsideSqlite) {
  auto collection = add_collection();
  auto doc = add_document(collection);
  for (int i = 0; i < 400; ++i) {
    add_chunk(doc, i, "needle in chunk " + std::to_string(i), {1.0f, 0.0f});
  }
  const std::vector<std::int64_t> ids = {collection};
  // Long enough to reach the progress handler: every match ranked, or every row read.
  const std::pair<const char*, std::size_t> cases[] = {{"needle", 5}, {"zq", 0}};
  for (const auto& [query, found] : cases) {
    SCOPED_TRACE(query);
    int asked = 0;
    auto gone = store.search(ids, query, std::vector<float>{}, 5, [&] { return ++asked > 0; });
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, DbErrorKind::Sqlite);
    EXPECT_EQ(gone.error().message, "interrupted");
    EXPECT_GT(asked, 0);
    auto there = store.search(ids, query, std::vector<float>{}, 5, [] { return false; });
    ASSERT_TRUE(there.ok());
    EXPECT_EQ(there->size(), found);
  }
  // Once cancelled, the readers go back to work for the next search.
  EXPECT_EQ(search(ids, "needle", {1.0f, 0.0f}, 5).size(), 5U);
}

// ---- The halves on their own ----

TEST_F(SearchTest, HalvesFailOnAMissingSchemaAndLeaveNoTransactionOpen) {
  auto db = expect_ok(sqlite::Connection::open((dir / "empty.db").string(),
                                               sqlite::kOpenReadWrite | sqlite::kOpenCreate));
  for (const char* query : {"abc", "ab"}) {
    SCOPED_TRACE(query);
    auto result = keyword_search(db, "1", query, 4);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, DbErrorKind::Sqlite);
  }
  auto result = vector_search(db, "1", std::vector<float>{1.0f}, 4);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DbErrorKind::Sqlite);
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(SearchTest, VectorHalfIgnoresBlobsOfAnotherSizeAndNonFiniteScores) {
  auto collection = add_collection();
  auto doc = add_document(collection);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint8_t> thirteen = blob_of({0.9f, 0.9f, 0.9f});
  thirteen.push_back(0);
  std::vector<std::uint8_t> eleven = blob_of({0.9f, 0.9f, 0.9f});
  eleven.pop_back();
  struct Row {
    const char* text;
    std::vector<std::uint8_t> blob;
  };
  const Row rows[] = {
      {"three", blob_of({0.1f, 0.2f, 0.3f})},
      {"two", blob_of({0.9f, 0.9f})},
      {"four", blob_of({0.9f, 0.9f, 0.9f, 0.9f})},
      {"thirteen bytes", thirteen},
      {"eleven bytes", eleven},
      {"empty", {}},
      {"infinite", blob_of({inf, 0.0f, 0.0f})},
      {"nan", blob_of({nan, 0.0f, 0.0f})},
      {"overflow", blob_of({3e38f, 3e38f, 0.0f})},
      {"inf minus inf", blob_of({inf, -inf, 0.0f})},
      {"three again", blob_of({0.3f, 0.0f, 0.0f})},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    add_raw_chunk(doc, static_cast<std::int64_t>(i), rows[i].text, rows[i].blob, std::nullopt);
  }
  const std::string ids = std::to_string(collection);
  auto hits = run_vector(ids, {1.0f, 1.0f, 1.0f}, 50);
  EXPECT_EQ(texts_of(hits), (std::vector<std::string>{"three", "three again"}));
  EXPECT_EQ(texts_of(run_vector(ids, {1.0f, 1.0f}, 50)), std::vector<std::string>{"two"});
  EXPECT_TRUE(run_vector(ids, {}, 50).empty());
  // Nor through the whole search.
  EXPECT_EQ(texts_of(search({collection}, "zzz", {1.0f, 1.0f, 1.0f}, 50)),
            (std::vector<std::string>{"three", "three again"}));
}

TEST_F(SearchTest, VectorScoreIsThePlainSequentialFloatSum) {
  constexpr std::size_t kDim = 1024;
  constexpr int kChunks = 24;
  std::mt19937 rng(20240517);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> exponent(-4.0f, 4.0f);
  // Wildly mixed magnitudes make any other summation order round differently.
  auto random_vector = [&] {
    std::vector<float> v(kDim);
    for (auto& x : v) x = normal(rng) * std::pow(10.0f, exponent(rng));
    return v;
  };
  const std::vector<float> query = random_vector();
  auto collection = add_collection();
  auto doc = add_document(collection);
  std::vector<float> sequential(kChunks);
  int differs_from_lanes = 0;
  for (int i = 0; i < kChunks; ++i) {
    auto v = random_vector();
    float sum = 0.0f;
    float lanes[8] = {};
    for (std::size_t j = 0; j < kDim; ++j) {
      sum += v[j] * query[j];
      lanes[j % 8] += v[j] * query[j];
    }
    float lane_sum = 0.0f;
    for (float lane : lanes) lane_sum += lane;
    if (lane_sum != sum) ++differs_from_lanes;
    sequential[i] = sum;
    add_chunk(doc, i, "chunk", v);
  }
  // The fixture tells the orders apart.
  ASSERT_GT(differs_from_lanes, kChunks / 2);

  auto hits = run_vector(std::to_string(collection), query, kChunks);
  ASSERT_EQ(hits.size(), static_cast<std::size_t>(kChunks));
  for (const auto& hit : hits) {
    SCOPED_TRACE(hit.ord);
    const double expected = static_cast<double>(sequential[hit.ord]);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(hit.score), std::bit_cast<std::uint64_t>(expected));
  }
  for (std::size_t r = 1; r < hits.size(); ++r) EXPECT_GE(hits[r - 1].score, hits[r].score);
}

// Chunks of the first collection carry higher ids than most of the second's; a scan in
// collection order meets them before lower-id chunks with the same score, and meets the
// highest ids last, when the heap is already full of equal scores.
TEST_F(SearchTest, BoundedHeapKeepsTheBestAndBreaksEqualScoresByLowerChunkId) {
  auto first = add_document(add_collection());
  auto second = add_document(add_collection());
  const std::string ids = join_ids(std::vector<std::int64_t>{first.collection_id,
                                                             second.collection_id});
  std::map<std::int64_t, std::int64_t> ord_to_id;
  auto add = [&](Doc doc, std::int64_t id, float value) {
    std::int64_t ord = static_cast<std::int64_t>(ord_to_id.size());
    add_raw_chunk(doc, ord, "chunk", blob_of({value}), compute_vec_sig(std::vector<float>{value}),
                  id);
    ord_to_id[ord] = id;
  };
  add(first, 10, 0.5f);
  add(first, 11, 0.5f);
  add(first, 12, 0.5f);
  add(second, 1, 0.5f);
  add(second, 2, 0.5f);
  add(second, 3, 0.9f);
  add(second, 4, 0.1f);
  add(second, 20, 0.5f);
  add(second, 21, 0.5f);

  struct Case {
    std::size_t n;
    std::vector<std::int64_t> expected_ids;
  };
  const Case cases[] = {
      {0, {}},
      {1, {3}},
      {2, {3, 1}},
      {3, {3, 1, 2}},
      {5, {3, 1, 2, 10, 11}},
      {7, {3, 1, 2, 10, 11, 12, 20}},
      {8, {3, 1, 2, 10, 11, 12, 20, 21}},
      {100, {3, 1, 2, 10, 11, 12, 20, 21, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n);
    std::vector<std::int64_t> got;
    for (const auto& hit : run_vector(ids, {1.0f}, c.n)) got.push_back(ord_to_id[hit.ord]);
    EXPECT_EQ(got, c.expected_ids);
  }
}

TEST_F(SearchTest, VectorHalfKeepsAtMost200Candidates) {
  auto doc = add_document(add_collection());
  for (int i = 0; i < 230; ++i) add_chunk(doc, i, "chunk", {static_cast<float>(i)});
  auto hits = run_vector(std::to_string(doc.collection_id), {1.0f}, 1000);
  ASSERT_EQ(hits.size(), VECTOR_CANDIDATES_MAX);
  EXPECT_EQ(hits.front().ord, 229);
  EXPECT_EQ(hits.back().ord, 30);
  EXPECT_EQ(hits.front().score, 229.0);
}

// The signature filter switches on above VECTOR_BUCKET_THRESHOLD candidates: a chunk
// whose signature is far from the query's is found with 20000 candidates, not with
// 20001; unsigned chunks stay candidates.
TEST_F(SearchTest, SignatureFilterStartsAboveTwentyThousandCandidates) {
  const std::vector<float> query = {1.0f};
  const std::int64_t sig = compute_vec_sig(query);
  auto collection = add_collection();
  auto doc = add_document(collection);
  // Counted by nobody: a trashed document's chunk must not push the probe over.
  auto trashed = add_document(collection, "ready", true);
  add_raw_chunk(trashed, 0, "trashed", blob_of({2.0f}), sig);

  add_raw_chunk(doc, 0, "far", blob_of({1.0f}), sig ^ 0xFFFF);
  add_raw_chunk(doc, 1, "distance four", blob_of({0.95f}), sig ^ 0x0F00);
  add_raw_chunk(doc, 2, "distance three", blob_of({0.9f}), sig ^ 0x0700);
  // Fillers in the query's own bucket, scoring below everything above.
  const std::int64_t fillers = VECTOR_BUCKET_THRESHOLD - 3;
  expect_ok(store.with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY_ASSIGN(auto insert, db.prepare("INSERT INTO chunks(document_id,collection_id,ord,"
                                              "text,vec,vec_sig) VALUES(?1,?2,?3,'filler',?4,?5)"));
    const auto zero = blob_of({0.0f});
    for (std::int64_t i = 0; i < fillers; ++i) {
      TAVREN_TRY(insert.bind_all(doc.id, collection, 3 + i, sqlite::Blob{zero}, sig));
      TAVREN_TRY(insert.run());
      insert.reset();
    }
    return tx.commit();
  }));
  const std::string ids = std::to_string(collection);

  auto unfiltered = run_vector(ids, query, 4);
  EXPECT_EQ(texts_of(unfiltered),
            (std::vector<std::string>{"far", "distance four", "distance three", "filler"}));
  EXPECT_EQ(ords_of(unfiltered), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(texts_of(search({collection}, "zzz", query, 0)), std::vector<std::string>{"far"});

  add_raw_chunk(doc, fillers + 3, "unsigned", blob_of({0.5f}), std::nullopt);
  auto filtered = run_vector(ids, query, 4);
  EXPECT_EQ(texts_of(filtered),
            (std::vector<std::string>{"distance three", "unsigned", "filler", "filler"}));
  EXPECT_EQ(ords_of(filtered), (std::vector<std::int64_t>{2, fillers + 3, 3, 4}));
  EXPECT_EQ(texts_of(search({collection}, "zzz", query, 0)),
            std::vector<std::string>{"distance three"});
}

TEST(VecSigCandidates, AreTheSignaturesWithinHammingDistanceThreeAscending) {
  for (std::uint16_t sig : {std::uint16_t{0}, std::uint16_t{0xFFFF}, std::uint16_t{3029},
                            std::uint16_t{0x8001}, std::uint16_t{0x5A5A}}) {
    SCOPED_TRACE(sig);
    auto sigs = vec_sig_candidates(sig);
    ASSERT_EQ(sigs.size(), 697u);
    // 697 is 1 + 16 + 120 + 560: every value within distance 3, once each.
    for (std::size_t i = 1; i < sigs.size(); ++i) EXPECT_LT(sigs[i - 1], sigs[i]);
    bool has_self = false;
    for (auto s : sigs) {
      EXPECT_LE(std::popcount(static_cast<unsigned>(s ^ sig)), VEC_SIG_RADIUS) << s;
      has_self = has_self || s == sig;
    }
    EXPECT_TRUE(has_self);
  }
}

// ---- Fusion and orders ----

SearchHit hit(std::int64_t document_id, std::int64_t ord, std::string text,
              std::int64_t collection_id = 1, double score = 0.0) {
  return SearchHit{collection_id, document_id, "doc", std::move(text), ord, score};
}

TEST(ReciprocalRankFusion, SumsRanksPerChunkAndKeepsTheKeywordHitsFields) {
  auto fused = reciprocal_rank_fusion(
      {hit(1, 0, "kw a", 7, -3.5), hit(2, 0, "kw b", 7), hit(3, 4, "kw c", 7)},
      {hit(3, 4, "vec c", 8, 0.9), hit(4, 0, "vec d", 8), hit(1, 0, "vec a", 8)});
  std::map<std::string, double> scores;
  for (const auto& h : fused) {
    EXPECT_EQ(h.collection_id, h.text.starts_with("kw") ? 7 : 8) << h.text;
    scores[h.text] = h.score;
  }
  EXPECT_EQ(scores, (std::map<std::string, double>{{"kw a", 0.0 + rrf(1) + rrf(3)},
                                                   {"kw b", rrf(2)},
                                                   {"kw c", 0.0 + rrf(3) + rrf(1)},
                                                   {"vec d", rrf(2)}}));

  auto top = reciprocal_rank_fusion({hit(5, 2, "keyword")}, {hit(5, 2, "vector", 9)});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0], hit(5, 2, "keyword", 1, 2.0 / 61.0));

  EXPECT_TRUE(reciprocal_rank_fusion({}, {}).empty());
}

TEST(SearchOrders, ScoreDescendingByTotalOrderThenDocumentThenOrd) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    SearchHit a;
    SearchHit b;
    bool a_first;
  };
  const Case cases[] = {
      {"higher score", hit(9, 9, "", 1, 0.5), hit(1, 0, "", 1, 0.25), true},
      {"lower score", hit(1, 0, "", 1, 0.25), hit(9, 9, "", 1, 0.5), false},
      {"lower document", hit(1, 9, "", 1, 0.5), hit(2, 0, "", 1, 0.5), true},
      {"higher document", hit(2, 0, "", 1, 0.5), hit(1, 9, "", 1, 0.5), false},
      {"lower ord", hit(3, 1, "", 1, 0.5), hit(3, 2, "", 1, 0.5), true},
      {"same", hit(3, 1, "", 1, 0.5), hit(3, 1, "", 1, 0.5), false},
      {"positive zero above negative zero", hit(2, 0, "", 1, 0.0), hit(1, 0, "", 1, -0.0), true},
      {"negative zero below positive zero", hit(1, 0, "", 1, -0.0), hit(2, 0, "", 1, 0.0), false},
      {"NaN above everything", hit(2, 0, "", 1, nan), hit(1, 0, "", 1, 1.0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_hit_order(c.a, c.b), c.a_first);
  }
}

TEST(SearchOrders, ScoredChunksByScoreDescendingThenLowerId) {
  struct Case {
    const char* name;
    ScoredChunk a;
    ScoredChunk b;
    bool a_first;
  };
  const Case cases[] = {
      {"higher score", {9, 0.5f}, {1, 0.25f}, true},
      {"lower score", {1, 0.25f}, {9, 0.5f}, false},
      {"lower id", {1, 0.5f}, {2, 0.5f}, true},
      {"higher id", {2, 0.5f}, {1, 0.5f}, false},
      {"same", {2, 0.5f}, {2, 0.5f}, false},
      {"positive zero above negative zero", {2, 0.0f}, {1, -0.0f}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scored_chunk_order(c.a, c.b), c.a_first);
  }
}

}  // namespace
}  // namespace tavren
