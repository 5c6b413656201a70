#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "support/expect_ok.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

using test_support::expect_ok;
using test_support::TempDir;

// The signature computed the plain way: a fresh SplitMix64 stream per plane with the
// full 64-bit mix, one sequential float sum per plane.
std::uint16_t reference_vec_sig(const std::vector<float>& v) {
  if (v.empty()) return 0xFFFF;
  std::uint16_t sig = 0;
  for (std::uint64_t j = 0; j < 16; ++j) {
    std::uint64_t state = (j + 1) * 0xBF58476D1CE4E5B9ULL;
    float sum = 0.0F;
    for (float x : v) {
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      state += 0x9E3779B97F4A7C15ULL;
      if ((z & 1U) != 0) {
        sum = sum + x;
      } else {
        sum = sum - x;
      }
    }
    if (sum >= 0.0F) sig = static_cast<std::uint16_t>(sig | (1U << j));
  }
  return sig;
}

// Components spread over many binades, with zeros of both signs, so that any change
// in summation order or rounding shows up in some plane.
std::vector<float> random_vector(std::mt19937& rng, std::size_t dimension) {
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::uniform_int_distribution<int> kind(0, 19);
  std::vector<float> v(dimension);
  for (auto& x : v) {
    switch (kind(rng)) {
      case 0:
        x = -0.0F;
        break;
      case 1:
        x = 0.0F;
        break;
      default:
        x = std::ldexp(normal(rng), exponent(rng));
    }
  }
  return v;
}

TEST(ComputeVecSig, KnownValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> vector;
    std::uint16_t sig;
  };
  const Case cases[] = {
      {"empty", {}, 65535},
      {"one", {1.0F}, 3029},
      {"minus one flips every plane", {-1.0F}, static_cast<std::uint16_t>(~3029U)},
      {"one two", {1.0F, 2.0F}, 55565},
      {"nan clears every bit", {nan}, 0},
      {"nan after a value", {1.0F, nan}, 0},
      {"negative zero is non-negative", {-0.0F}, 65535},
      {"zeros", {0.0F, -0.0F, 0.0F}, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_vec_sig(c.vector), c.sig);
  }
}

TEST(ComputeVecSig, MatchesPlainStreamForRandomVectors) {
  std::mt19937 rng(20240611);
  // Small, large, then small again: the table is grown and reused in between.
  for (std::size_t dimension : {1, 7, 1024, 1500, 3, 2048, 1024}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE("dimension " + std::to_string(dimension) + " round " + std::to_string(round));
      const auto v = random_vector(rng, dimension);
      EXPECT_EQ(compute_vec_sig(v), reference_vec_sig(v));
    }
  }
}

TEST(ComputeVecSig, EachPlaneSumsInIndexOrder) {
  // Terms big, 1, -big, -0.5 (big = 2^24) sum to -0.5 only left to right: big + 1
  // rounds back to big. Reversed, pairwise or lane-wise they give 0 or +0.5. Each
  // vector aims those terms at one plane by undoing that plane's signs.
  const float big = 16777216.0F;
  const float terms[] = {big, 1.0F, -big, -0.5F};
  for (int plane = 0; plane < 16; ++plane) {
    SCOPED_TRACE("plane " + std::to_string(plane));
    std::vector<float> v(1024, 0.0F);
    for (int i = 0; i < 4; ++i) {
      std::vector<float> probe(static_cast<std::size_t>(i) + 1, 0.0F);
      probe[static_cast<std::size_t>(i)] = 1.0F;  // only component i counts
      const bool adds = ((reference_vec_sig(probe) >> plane) & 1U) != 0;
      v[static_cast<std::size_t>(i)] = adds ? terms[i] : -terms[i];
    }
    const std::uint16_t sig = compute_vec_sig(v);
    EXPECT_EQ((sig >> plane) & 1U, 0U);
    EXPECT_EQ(sig, reference_vec_sig(v));
  }
}

TEST(ComputeVecSig, ConcurrentCallsOfGrowingDimensions) {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> inputs;
  for (std::size_t dimension : {4000, 10, 5000, 4500, 6000, 1}) {
    inputs.push_back(random_vector(rng, dimension));
  }
  std::vector<std::uint16_t> expected;
  for (const auto& v : inputs) expected.push_back(reference_vec_sig(v));

  std::vector<std::vector<std::uint16_t>> got(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) got[t].push_back(compute_vec_sig(inputs[t]));
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    SCOPED_TRACE("input " + std::to_string(t));
    for (auto sig : got[t]) EXPECT_EQ(sig, expected[t]);
  }
}

class BackfillVecSig : public ::testing::Test {
 protected:
  BackfillVecSig() : store_(expect_ok(KnowledgeStore::open(dir_.path() / "knowledge.db"))) {
    EXPECT_TRUE(store_.with_writer([](sqlite::Connection& db) {
      return db.execute_batch(
          "INSERT INTO collections(id,name,created_at,updated_at) VALUES(1,'c',0,0);"
          "INSERT INTO documents(id,collection_id,name,storage_path,size,sha256,created_at,"
          "updated_at) VALUES(1,1,'d','p',1,'h',0,0);");
    }).ok());
  }

  struct Row {
    std::int64_t id;
    std::vector<std::uint8_t> vec;
    std::optional<std::int64_t> sig;
  };

  void insert(const std::vector<Row>& rows) {
    ASSERT_TRUE(store_.with_writer([&](sqlite::Connection& db) -> DbResult<void> {
      TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
      for (const auto& row : rows) {
        TAVREN_TRY(db.execute(
            "INSERT INTO chunks(id,document_id,collection_id,ord,text,vec,vec_sig)"
            " VALUES(?1,1,1,?1,'text',?2,?3)",
            row.id, sqlite::Blob{row.vec}, row.sig));
      }
      return tx.commit();
    }).ok());
  }

  // Unsigned rows with ids 1..count, each holding [1.0].
  void insert_unsigned(std::int64_t count) {
    std::vector<Row> rows;
    for (std::int64_t id = 1; id <= count; ++id) rows.push_back({id, blob({1.0F}), std::nullopt});
    insert(rows);
  }

  std::map<std::int64_t, std::optional<std::int64_t>> sigs() {
    return expect_ok(store_.with_reader(
        [](sqlite::Connection& db) -> DbResult<std::map<std::int64_t, std::optional<std::int64_t>>> {
          std::map<std::int64_t, std::optional<std::int64_t>> out;
          TAVREN_TRY_ASSIGN(auto stmt, db.prepare("SELECT id,vec_sig FROM chunks"));
          for (;;) {
            TAVREN_TRY_ASSIGN(bool row, stmt.step());
            if (!row) break;
            out[stmt.column_int64(0)] = stmt.column_optional_int64(1);
          }
          return out;
        }));
  }

  std::int64_t unsigned_count() {
    std::int64_t count = 0;
    for (const auto& [id, sig] : sigs()) count += sig ? 0 : 1;
    return count;
  }

  static std::vector<std::uint8_t> blob(const std::vector<float>& v) {
    return encode_vector_blob(v);
  }

  TempDir dir_;
  KnowledgeStore store_;
};

TEST_F(BackfillVecSig, BatchSizeBounds) {
  struct Case {
    std::uint64_t batch;
    std::uint64_t handled;
  };
  // 2100 unsigned rows; each case runs on a fresh copy of that state.
  const Case cases[] = {{0, 1}, {1, 1}, {512, 512}, {2000, 2000}, {5000, 2000}, {UINT64_MAX, 2000}};
  insert_unsigned(2100);
  for (const auto& c : cases) {
    SCOPED_TRACE("batch " + std::to_string(c.batch));
    EXPECT_EQ(expect_ok(store_.backfill_vec_sig(c.batch)), c.handled);
    const auto after = sigs();
    std::int64_t last_signed = 0;
    for (const auto& [id, sig] : after) {
      if (sig) last_signed = id;
    }
    // Exactly the lowest ids got signed.
    EXPECT_EQ(last_signed, static_cast<std::int64_t>(c.handled));
    EXPECT_EQ(unsigned_count(), 2100 - static_cast<std::int64_t>(c.handled));
    ASSERT_TRUE(store_.with_writer([](sqlite::Connection& db) {
      return db.execute("UPDATE chunks SET vec_sig=NULL");
    }).ok());
  }
}

TEST_F(BackfillVecSig, SignatureFromBlob) {
  std::mt19937 rng(99);
  const auto random = random_vector(rng, 1024);
  auto one_and_junk = blob({1.0F});
  one_and_junk.push_back(0xAB);
  one_and_junk.push_back(0xCD);
  auto pair_and_junk = blob({1.0F, 2.0F});
  pair_and_junk.push_back(0x7F);
  pair_and_junk.push_back(0x80);
  pair_and_junk.push_back(0xFF);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> vec;
    std::int64_t sig;
  };
  std::vector<Case> cases = {
      {"empty blob", {}, 65535},
      {"one byte", {0x00}, 65535},
      {"two bytes", {0x00, 0x00}, 65535},
      {"three bytes", {0x00, 0x00, 0x80}, 65535},
      {"one float", blob({1.0F}), 3029},
      {"six bytes use the first float", one_and_junk, 3029},
      {"two floats and three junk bytes", pair_and_junk, 55565},
      {"negative zero", {0x00, 0x00, 0x00, 0x80}, 65535},
      {"little-endian 2.0 then 1.0", {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0x3F},
       compute_vec_sig(std::vector<float>{2.0F, 1.0F})},
      {"random 1024", blob(random), compute_vec_sig(random)},
  };
  // [a, b, -(a+b)] sums to exactly zero on the planes that add or subtract all three,
  // so a decoding slip in any byte, even the lowest, tips some of those planes over.
  std::normal_distribution<float> normal(0.0F, 1.0F);
  for (int i = 0; i < 8; ++i) {
    const float a = normal(rng);
    const float b = normal(rng) * 1000.0F;
    const std::vector<float> v{a, b, -(a + b)};
    cases.push_back({"cancelling", blob(v), compute_vec_sig(v)});
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rows.push_back({static_cast<std::int64_t>(i + 1), cases[i].vec, std::nullopt});
  }
  insert(rows);
  EXPECT_EQ(expect_ok(store_.backfill_vec_sig(100)), cases.size());
  const auto after = sigs();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(after.at(static_cast<std::int64_t>(i + 1)), cases[i].sig);
  }
}

TEST_F(BackfillVecSig, SignedRowsUntouchedAndIdOrderKept) {
  // Inserted out of id order; ids 20 and 40 carry a (deliberately wrong) signature.
  insert({{50, blob({1.0F}), std::nullopt},
          {20, blob({1.0F}), 7},
          {10, blob({1.0F, 2.0F}), std::nullopt},
          {40, blob({1.0F}), 9},
          {30, blob({-1.0F}), std::nullopt}});

  using Sigs = std::map<std::int64_t, std::optional<std::int64_t>>;
  EXPECT_EQ(expect_ok(store_.backfill_vec_sig(1)), 1U);
  EXPECT_EQ(sigs(), (Sigs{{10, 55565}, {20, 7}, {30, std::nullopt}, {40, 9}, {50, std::nullopt}}));

  // The next run continues with the lowest unsigned id.
  EXPECT_EQ(expect_ok(store_.backfill_vec_sig(1)), 1U);
  EXPECT_EQ(sigs(), (Sigs{{10, 55565}, {20, 7}, {30, 62506}, {40, 9}, {50, std::nullopt}}));

  // Only unsigned rows are read and counted.
  EXPECT_EQ(expect_ok(store_.backfill_vec_sig(10)), 1U);
  EXPECT_EQ(sigs(), (Sigs{{10, 55565}, {20, 7}, {30, 62506}, {40, 9}, {50, 3029}}));
  EXPECT_EQ(expect_ok(store_.backfill_vec_sig(10)), 0U);
}

TEST_F(BackfillVecSig, RepeatedBatchesSignEverything) {
  insert_unsigned(1100);
  // The caller's loop: batches of 512 until one comes back short.
  std::vector<std::uint64_t> handled;
  for (int round = 0; round < 10; ++round) {
    handled.push_back(expect_ok(store_.backfill_vec_sig(512)));
    if (handled.back() < 512) break;
  }
  EXPECT_EQ(handled, (std::vector<std::uint64_t>{512, 512, 76}));
  EXPECT_EQ(unsigned_count(), 0);
  for (const auto& [id, sig] : sigs()) EXPECT_EQ(sig, 3029) << id;
}

TEST_F(BackfillVecSig, FailureRollsTheWholeBatchBack) {
  struct Case {
    const char* name;
    const char* setup;
    const char* message;
  };
  const Case cases[] = {
      {"update refused",
       "CREATE TRIGGER refuse_four BEFORE UPDATE OF vec_sig ON chunks WHEN old.id = 4"
       " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "refused"},
      // The last update leaves a dangling deferred reference, so COMMIT itself fails.
      {"commit refused",
       "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id)"
       " DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER dangle_on_four AFTER UPDATE OF vec_sig ON chunks WHEN old.id = 4"
       " BEGIN INSERT INTO child(parent_id) VALUES(42); END;",
       "FOREIGN KEY constraint failed"},
  };
  insert_unsigned(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.with_writer([&](sqlite::Connection& db) {
      return db.execute_batch(c.setup);
    }).ok());

    auto result = store_.backfill_vec_sig(4);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, DbErrorKind::Sqlite);
    EXPECT_EQ(result.error().message, c.message);
    // Rows 1 to 3 were updated before the failure and are unsigned again.
    EXPECT_EQ(unsigned_count(), 5);
    EXPECT_FALSE(store_.with_writer([](sqlite::Connection& db) { return db.in_transaction(); }));

    // A batch that stops before the refused row goes through.
    EXPECT_EQ(expect_ok(store_.backfill_vec_sig(3)), 3U);
    EXPECT_EQ(unsigned_count(), 2);

    ASSERT_TRUE(store_.with_writer([](sqlite::Connection& db) {
      return db.execute_batch(
          "DROP TRIGGER IF EXISTS refuse_four; DROP TRIGGER IF EXISTS dangle_on_four;"
          "UPDATE chunks SET vec_sig=NULL;");
    }).ok());
  }
}

}  // namespace
}  // namespace tavren
