// Hybrid search over stores of realistic chunks: generated mixed Chinese/English prose
// cut by the project's chunker, each chunk with a random 1024-dimensional unit vector.
// At 20000 and 100000 chunks it prints, per query kind (a rare term, one in about 10%
// of the chunks, one in about 50%, a one- and a two-character query), the whole search,
// its keyword half and its vector half, with the keyword half's ratio to the bare FTS5
// query over the same table (and whether both give the same chunks in the same order);
// for the short queries, the substring statement through each index it could use; the
// p99 of a write that touches no chunk while four threads search and while the vector
// mirror is rebuilt, against the same write on an idle store; and the first search of a
// reopened store once its background mirror load has finished, against the tenth, and
// against the first search of the warm store on a processor that has not run one.
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/chunker.hpp"
#include "lib/text.hpp"
#include "service/service.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "store/vector_mirror.hpp"
#include "vector_corpus.hpp"

namespace tavren::bench {
namespace {

constexpr std::uint64_t kLimit = 10;
constexpr std::size_t kCandidates = kLimit * SEARCH_CANDIDATE_FACTOR;
constexpr std::int64_t kChunksPerDocument = 100;  // as TempStore::fill lays them out

struct Term {
  const char* kind;
  const char* text;
  double per_sentence;  // chance that a sentence carries it (0: only the prose's own)
};
// Their characters occur nowhere else in the prose.
constexpr Term kTerms[] = {
    {"rare", "量子纠缠", 0.00004},
    {"~10%", "数据库", 0.0088},
    {"~50%", "服务器", 0.062},
    {"1 char", "的", 0.0},
    {"2 chars", "文档", 0.0},
    {"1 rare", "缠", 0.0},
};

// Prose in the proportions of a technical note: Chinese words with the common function
// characters, English words and identifiers, sentence ends of both scripts.
class Prose {
 public:
  explicit Prose(std::uint64_t seed) : rng_(seed) {
    const char* chars[] = {"系", "统", "配", "置", "用", "户", "网", "络", "文", "件", "管", "理",
                           "安", "全", "性", "能", "模", "型", "索", "引", "检", "查", "更", "新",
                           "版", "本", "设", "计", "开", "发", "测", "试", "部", "署", "资", "源",
                           "内", "容", "接", "口", "方", "法", "问", "题", "结", "果", "信", "息",
                           "时", "间", "处", "方", "案", "目", "标", "任", "运", "行", "环", "境"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(chars) - 1);
    for (int i = 0; i < 300; ++i) {
      std::string word = chars[pick(rng_)];
      word += chars[pick(rng_)];
      if (word != "文档") words_.push_back(word);
    }
    words_.push_back("文档");
  }

  std::string sentence() {
    static const char* const kEnglish[] = {
        "server", "index", "search", "query", "token", "vector", "model", "upload", "backup",
        "config", "the",   "of",     "and",   "with",  "HTTP",   "JSON",  "latency", "cache",
        "v2.1",   "TLS",   "device", "share", "chunk", "score",  "API",   "error",   "data"};
    std::uniform_int_distribution<int> length(8, 20);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::size_t> word(0, words_.size() - 1);
    std::uniform_int_distribution<std::size_t> english(0, std::size(kEnglish) - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string s;
    const int n = length(rng_);
    bool latin = false;
    for (int i = 0; i < n; ++i) {
      const int p = percent(rng_);
      if (p < 25) {
        if (!s.empty()) s += ' ';
        s += kEnglish[english(rng_)];
        latin = true;
        continue;
      }
      if (latin) s += ' ';
      latin = false;
      s += words_[word(rng_)];
      if (p < 45) s += "的";
      else if (p < 50) s += "了";
      else if (p < 55) s += "是";
    }
    for (const Term& term : kTerms) {
      if (term.per_sentence > 0.0 && unit(rng_) < term.per_sentence) s += term.text;
    }
    s += percent(rng_) < 70 ? "。" : ". ";
    if (percent(rng_) < 8) s += "\n\n";
    return s;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

std::vector<std::string> realistic_chunks(std::int64_t n) {
  Prose prose(11);
  std::vector<std::string> chunks;
  chunks.reserve(static_cast<std::size_t>(n));
  while (static_cast<std::int64_t>(chunks.size()) < n) {
    std::string text;
    while (text.size() < 150'000) text += prose.sentence();
    for (auto& chunk : chunk_text(text, CHUNK_SIZE, CHUNK_OVERLAP)) {
      if (static_cast<std::int64_t>(chunks.size()) == n) break;
      chunks.push_back(std::move(chunk));
    }
  }
  return chunks;
}

double p99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Chunk ids of keyword hits: TempStore::fill numbers documents and chunks in order.
std::vector<std::int64_t> hit_ids(const std::vector<SearchHit>& hits) {
  std::vector<std::int64_t> ids;
  for (const auto& hit : hits) ids.push_back((hit.document_id - 1) * kChunksPerDocument + hit.ord + 1);
  return ids;
}

DbResult<std::vector<std::int64_t>> ids_of(sqlite::Connection& db, const std::string& sql,
                                           const std::string& bound) {
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare(sql));
  TAVREN_TRY(stmt.bind(1, bound));
  TAVREN_TRY(stmt.bind(2, static_cast<std::int64_t>(kCandidates)));
  return collect_rows(stmt, read_first_int);
}

// Ms per call of `f`, each of `threads` threads calling it in a loop, until `stop`.
template <class F>
std::vector<std::thread> load_threads(int threads, std::atomic<bool>& stop, F f) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&stop, f, t] {
      for (int i = 0; !stop.load(); ++i) f(t + i);
    });
  }
  return pool;
}

void run(std::int64_t n, int runs) {
  TempStore temp;
  const auto texts = realistic_chunks(n);
  const std::int64_t collection = temp.fill(n, nullptr, [&](std::int64_t i) {
    return texts[static_cast<std::size_t>(i)];
  });
  KnowledgeStore& store = *temp.store;
  VectorMirror& mirror = *store.vector_mirror();
  if (!store.load_vector_mirror()) throw std::runtime_error("mirror load failed");
  std::mt19937_64 rng(7);
  const auto query = random_unit_vector(rng);
  const std::vector<std::int64_t> ids = {collection};
  const std::string ids_text = join_ids(ids);
  std::size_t longest = 0;
  for (const auto& t : texts) longest = std::max(longest, utf8_length(t));
  std::printf("N=%lld realistic chunks (longest %zu characters)\n", static_cast<long long>(n),
              longest);

  for (const Term& term : kTerms) {
    std::size_t holding = 0;
    for (const auto& t : texts) holding += t.find(term.text) != std::string::npos;
    const bool fts = utf8_length(term.text) >= FTS_MIN_QUERY_CHARS;
    // The keyword half as the search runs it: the whole search without a query vector.
    std::vector<SearchHit> keyword;
    std::vector<SearchHit> statement;
    const double whole_ms = median_ms(runs, [&] {
      auto hits = check(store.search(ids, term.text, query, kLimit));
      (void)hits;
    });
    const double keyword_ms = median_ms(runs, [&] {
      keyword = check(store.search(ids, term.text, std::vector<float>{}, kLimit));
    });
    // The Part's statement on its own (the keyword half's fallback).
    const double statement_ms = median_ms(runs, [&] {
      statement = check(store.with_reader([&](sqlite::Connection& db) {
        return keyword_search(db, ids_text, term.text, kCandidates);
      }));
    });
    const double vector_ms = median_ms(runs, [&] {
      auto hits = check(store.with_reader([&](sqlite::Connection& db) {
        return mirrored_vector_search(db, mirror, ids, query, kCandidates);
      }));
      (void)hits;
    });
    std::printf("  %-8s %-12s in %5.1f%% of chunks: search %7.2f ms  keyword half %7.2f ms"
                "  vector half %6.2f ms  statement %7.2f ms",
                term.kind, term.text, 100.0 * static_cast<double>(holding) / static_cast<double>(n),
                whole_ms, keyword_ms, vector_ms, statement_ms);
    if (fts) {
      std::vector<std::int64_t> bare;
      const std::string sql =
          "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1"
          " ORDER BY bm25(chunks_fts),rowid LIMIT ?2";
      const double bare_ms = median_ms(runs, [&] {
        bare = check(store.with_reader([&](sqlite::Connection& db) {
          return ids_of(db, sql, fts_phrase_query(term.text));
        }));
      });
      const std::vector<std::int64_t> bare_top(
          bare.begin(), bare.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                           bare.size(), kLimit)));
      std::printf("\n           bare FTS5 %7.2f ms  keyword half/bare %5.2fx  statement/bare %5.2fx"
                  "  same result %s\n",
                  bare_ms, keyword_ms / bare_ms, statement_ms / bare_ms,
                  bare_top == hit_ids(keyword) && bare == hit_ids(statement) ? "yes" : "NO");
      continue;
    }
    std::printf("\n");
    // The substring statement through each way of reading the collection's chunks.
    struct Variant {
      const char* name;
      const char* from;
    };
    const Variant variants[] = {
        {"via chunks_fts", " FROM chunks_fts JOIN chunks k ON k.id=chunks_fts.rowid"},
        {"planner's choice", " FROM chunks k"},
        {"collection index", " FROM chunks k INDEXED BY idx_remote_chunks_collection"},
        {"bucket index", " FROM chunks k INDEXED BY idx_remote_chunks_vector_bucket"},
        {"rowid order", " FROM chunks k NOT INDEXED"},
    };
    const auto expected = hit_ids(statement);
    for (const Variant& v : variants) {
      const std::string sql = std::string("SELECT k.id,k.text,d.name") + v.from +
                              " JOIN documents d ON d.id=k.document_id"
                              " JOIN collections c ON c.id=k.collection_id"
                              " WHERE k.collection_id IN (" + ids_text +
                              ") AND d.status='ready' AND d.deleted_at IS NULL"
                              " AND c.deleted_at IS NULL AND k.text LIKE ?1 ESCAPE '\\'"
                              " ORDER BY k.id LIMIT ?2";
      std::vector<std::int64_t> got;
      const double ms = median_ms(runs, [&] {
        got = check(store.with_reader([&](sqlite::Connection& db) {
          return ids_of(db, sql, like_contains_pattern(term.text));
        }));
      });
      std::printf("           substring %-17s %7.2f ms  (statement / this %5.2fx, same %s)\n",
                  v.name, ms, statement_ms / ms, got == expected ? "yes" : "NO");
    }
  }

  // Writes that touch no chunk: idle, under four searching threads, during rebuilds.
  // At least `count` writes, and more (up to 50 times as many) until `enough` holds.
  auto write_latencies = [&](int count, const std::function<bool()>& enough = {}) {
    std::vector<double> ms;
    for (int i = 0; i < count || (enough && !enough() && i < 50 * count); ++i) {
      ms.push_back(seconds_of([&] { check(store.set_meta("bench", std::to_string(i))); }) * 1e3);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return ms;
  };
  const int writes = 400;
  const double idle_p99 = p99(write_latencies(writes));
  double searching_p99 = 0.0;
  {
    std::atomic<bool> stop{false};
    auto pool = load_threads(4, stop, [&](int i) {
      const Term& term = kTerms[static_cast<std::size_t>(i) % std::size(kTerms)];
      auto hits = check(store.search(ids, term.text, query, kLimit));
      (void)hits;
    });
    searching_p99 = p99(write_latencies(writes));
    stop.store(true);
    for (auto& t : pool) t.join();
  }
  double rebuilding_p99 = 0.0;
  std::uint64_t rebuilds = 0;
  {
    // Another connection's commit makes the next search distrust the mirror; the fill
    // after it rebuilds the whole mirror beside the live one.
    KnowledgeStore other = check(KnowledgeStore::open(temp.dir / "knowledge.db"));
    const auto before = mirror.builds();
    std::atomic<bool> stop{false};
    std::thread rebuilder([&] {
      for (int i = 0; !stop.load(); ++i) {
        check(other.set_meta("other", std::to_string(i)));
        auto hits = check(store.with_reader([&](sqlite::Connection& db) {
          return mirrored_vector_search(db, mirror, ids, query, kCandidates);
        }));
        (void)hits;
        mirror.ensure_filled();
      }
    });
    rebuilding_p99 = p99(write_latencies(writes, [&] { return mirror.builds() - before >= 3; }));
    stop.store(true);
    rebuilder.join();
    rebuilds = mirror.builds() - before;
  }
  std::printf(
      "  non-chunk write p99: idle %.3f ms, 4 threads searching %.3f ms (%.1fx), during %llu "
      "mirror rebuilds %.3f ms (%.1fx)\n",
      idle_p99, searching_p99, searching_p99 / idle_p99, static_cast<unsigned long long>(rebuilds),
      rebuilding_p99, rebuilding_p99 / idle_p99);

  // Restarts: a fresh handle whose mirror the server loads right after start; the
  // medians over five restarts of the first search and of the tenth. For comparison, the
  // same search of the warm store (after the tenth) on a thread held to another
  // processor: its first and its tenth there. The page reads are those the search's
  // reader could not answer from its own cache.
  {
    std::vector<double> first, tenth, moved_first, moved_tenth;
    std::vector<int> first_reads, tenth_reads;
    for (int restart = 0; restart < 5; ++restart) {
      temp.store.reset();
      temp.store.emplace(check(KnowledgeStore::open(temp.dir / "knowledge.db")));
      KnowledgeStore& reopened = *temp.store;
      std::thread loader([&] { reopened.load_vector_mirror(); });
      loader.join();
      // Searches take the reader returned last: the one that serves the next search.
      auto page_reads = [&] {
        return check(reopened.with_reader([](sqlite::Connection& db) -> DbResult<int> {
          int current = 0, highest = 0;
          sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
          return current;
        }));
      };
      auto search_ms = [&] {
        return seconds_of([&] {
                 auto hits = check(reopened.search(ids, kTerms[0].text, query, kLimit));
                 (void)hits;
               }) *
               1e3;
      };
      (void)page_reads();  // the warm-up's own reads are not the first search's
      for (int i = 0; i < 10; ++i) {
        const double ms = search_ms();
        const int reads = page_reads();
        if (i == 0) {
          first.push_back(ms);
          first_reads.push_back(reads);
        }
        if (i == 9) {
          tenth.push_back(ms);
          tenth_reads.push_back(reads);
        }
      }
      const int here = sched_getcpu();
      const int processors = static_cast<int>(std::thread::hardware_concurrency());
      std::thread moved([&] {
        if (here >= 0 && processors > 1) {
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET((here + processors / 2) % processors, &set);
          (void)sched_setaffinity(0, sizeof set, &set);
        }
        for (int i = 0; i < 10; ++i) {
          const double ms = search_ms();
          if (i == 0) moved_first.push_back(ms);
          if (i == 9) moved_tenth.push_back(ms);
        }
      });
      moved.join();
    }
    for (auto* v : {&first, &tenth, &moved_first, &moved_tenth}) std::sort(v->begin(), v->end());
    std::sort(first_reads.begin(), first_reads.end());
    std::sort(tenth_reads.begin(), tenth_reads.end());
    std::printf("  after a restart and the background load (median of 5): first search %.2f ms "
                "(%d page reads), tenth %.2f ms (%d page reads), first/tenth %.2fx\n",
                first[2], first_reads[2], tenth[2], tenth_reads[2], first[2] / tenth[2]);
    std::printf("  the warm store on another processor (median of 5): first search %.2f ms, "
                "tenth %.2f ms, first/tenth %.2fx; first after the restart / first there %.2fx\n",
                moved_first[2], moved_tenth[2], moved_first[2] / moved_tenth[2],
                first[2] / moved_first[2]);
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace tavren::bench

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  // A second argument runs one size only.
  if (argc > 2) {
    tavren::bench::run(std::atoll(argv[2]), runs);
    return 0;
  }
  tavren::bench::run(20000, runs);
  tavren::bench::run(100000, runs);
  return 0;
}
