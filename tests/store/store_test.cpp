#include "store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_ok.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

using test_support::expect_ok;
using test_support::TempDir;

// Raw access to the file, independent of the handle under test.
sqlite::Connection raw_open(const fs::path& path) {
  return expect_ok(sqlite::Connection::open(path.string(), sqlite::kOpenReadWrite | sqlite::kOpenCreate));
}

std::int64_t query_int(sqlite::Connection& db, std::string_view sql) {
  auto stmt = expect_ok(db.prepare(sql));
  EXPECT_TRUE(expect_ok(stmt.step()));
  return stmt.column_int64(0);
}

std::string query_text(sqlite::Connection& db, std::string_view sql) {
  auto stmt = expect_ok(db.prepare(sql));
  EXPECT_TRUE(expect_ok(stmt.step()));
  return stmt.column_string(0);
}

std::set<std::string> schema_objects(sqlite::Connection& db) {
  std::set<std::string> names;
  auto stmt = expect_ok(db.prepare("SELECT type || ':' || name FROM sqlite_master"));
  while (expect_ok(stmt.step())) names.insert(stmt.column_string(0));
  return names;
}

TEST(KnowledgeStoreOpen, CreatesDirectoryChainAndFullSchema) {
  TempDir dir;
  fs::path db_path = dir.path() / "a" / "b" / "knowledge.db";
  auto store = expect_ok(KnowledgeStore::open(db_path));
  ASSERT_TRUE(fs::exists(db_path));
  ASSERT_NE(store.db_path(), nullptr);

  auto db = raw_open(db_path);
  auto names = schema_objects(db);
  for (const char* expected : {
           "table:meta", "table:collections", "table:documents", "table:chunks",
           "table:chunks_fts", "table:devices", "table:shares", "table:join_requests",
           "trigger:remote_chunks_ai", "trigger:remote_chunks_ad",
           "index:idx_remote_collections_deleted", "index:idx_remote_documents_collection",
           "index:idx_remote_documents_active_sha256", "index:idx_remote_documents_deleted",
           "index:idx_remote_chunks_collection", "index:idx_remote_chunks_document",
           "index:idx_remote_devices_created", "index:idx_remote_shares_active",
           "index:idx_remote_join_requests_status", "index:idx_remote_chunks_vector_bucket"}) {
    EXPECT_TRUE(names.contains(expected)) << expected;
  }
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 3);
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
}

TEST(KnowledgeStoreOpen, SecondOpenKeepsDataAndSchema) {
  TempDir dir;
  fs::path db_path = dir.path() / "knowledge.db";
  {
    auto store = expect_ok(KnowledgeStore::open(db_path));
    ASSERT_TRUE(store.set_meta("server_id", "abc").ok());
  }
  std::set<std::string> before;
  {
    auto db = raw_open(db_path);
    before = schema_objects(db);
  }
  auto store = expect_ok(KnowledgeStore::open(db_path));
  EXPECT_EQ(expect_ok(store.get_meta("server_id")), std::optional<std::string>("abc"));
  auto db = raw_open(db_path);
  EXPECT_EQ(schema_objects(db), before);
}

TEST(KnowledgeStoreOpen, WriterEnforcesForeignKeys) {
  TempDir dir;
  auto store = expect_ok(KnowledgeStore::open(dir.path() / "knowledge.db"));
  auto result = store.with_writer([](sqlite::Connection& db) {
    return db.execute(
        "INSERT INTO documents(collection_id,name,storage_path,size,sha256,created_at,updated_at)"
        " VALUES(99,'x','p',1,'h',0,0)");
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DbErrorKind::Sqlite);
  EXPECT_EQ(result.error().message, "FOREIGN KEY constraint failed");
}

TEST(KnowledgeStoreOpen, MigrationAddsSignatureColumnAndKeepsRows) {
  TempDir dir;
  fs::path db_path = dir.path() / "knowledge.db";
  {
    // A database from before chunks carried a signature.
    auto db = raw_open(db_path);
    ASSERT_TRUE(db.execute_batch(R"(
      CREATE TABLE chunks (
        id INTEGER PRIMARY KEY,
        document_id INTEGER NOT NULL,
        collection_id INTEGER NOT NULL,
        ord INTEGER NOT NULL,
        text TEXT NOT NULL,
        vec BLOB NOT NULL,
        UNIQUE(document_id, ord));
      INSERT INTO chunks(id,document_id,collection_id,ord,text,vec) VALUES(7,1,1,0,'旧的文本',x'0000803f');
      PRAGMA user_version=2;)").ok());
  }
  auto store = expect_ok(KnowledgeStore::open(db_path));
  auto db = raw_open(db_path);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM pragma_table_info('chunks') WHERE name='vec_sig'"), 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM chunks WHERE id=7 AND vec_sig IS NULL AND text='旧的文本'"), 1);
  EXPECT_TRUE(schema_objects(db).contains("index:idx_remote_chunks_vector_bucket"));
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 3);

  // Opening the migrated file again must not try to add the column twice.
  EXPECT_TRUE(KnowledgeStore::open(db_path).ok());
}

TEST(KnowledgeStoreOpen, DirectoryThatCannotBeCreatedIsAnIoError) {
  TempDir dir;
  fs::path blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  auto result = KnowledgeStore::open(blocker / "sub" / "knowledge.db");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DbErrorKind::Io);
  EXPECT_NE(result.error().message.find(" (os error "), std::string::npos) << result.error().message;
}

TEST(KnowledgeStoreOpen, UnopenableFileIsAnSqliteError) {
  TempDir dir;
  fs::create_directory(dir.path() / "knowledge.db");  // a directory where the file should be
  auto result = KnowledgeStore::open(dir.path() / "knowledge.db");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DbErrorKind::Sqlite);
  EXPECT_FALSE(result.error().message.empty());
}

TEST(KnowledgeStoreMeta, GetSetDelete) {
  TempDir dir;
  auto store = expect_ok(KnowledgeStore::open(dir.path() / "knowledge.db"));
  EXPECT_EQ(expect_ok(store.get_meta("missing")), std::nullopt);
  ASSERT_TRUE(store.set_meta("server_name", "一").ok());
  ASSERT_TRUE(store.set_meta("server_name", "二").ok());
  EXPECT_EQ(expect_ok(store.get_meta("server_name")), std::optional<std::string>("二"));
  ASSERT_TRUE(store.delete_meta("server_name").ok());
  EXPECT_EQ(expect_ok(store.get_meta("server_name")), std::nullopt);
  EXPECT_TRUE(store.delete_meta("never-there").ok());
  // Empty values are values, not absence.
  ASSERT_TRUE(store.set_meta("empty", "").ok());
  EXPECT_EQ(expect_ok(store.get_meta("empty")), std::optional<std::string>(""));
}

TEST(KnowledgeStoreMeta, HandleWithoutPathReadsOnTheWriter) {
  auto connection = expect_ok(sqlite::Connection::open(":memory:", WRITER_OPEN_FLAGS));
  ASSERT_TRUE(connection.execute_batch(SCHEMA_SQL).ok());
  auto store = KnowledgeStore::from_connection(std::move(connection));
  EXPECT_EQ(store.db_path(), nullptr);
  ASSERT_TRUE(store.set_meta("k", "v").ok());
  EXPECT_EQ(expect_ok(store.get_meta("k")), std::optional<std::string>("v"));
}

TEST(KnowledgeStoreConcurrency, ReadsDoNotWaitForTheWriterMutex) {
  TempDir dir;
  auto store = expect_ok(KnowledgeStore::open(dir.path() / "knowledge.db"));
  ASSERT_TRUE(store.set_meta("k", "committed").ok());

  std::promise<void> written;
  std::promise<void> release;
  auto writer = std::async(std::launch::async, [&] {
    return store.with_writer([&](sqlite::Connection& db) -> DbResult<void> {
      TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
      TAVREN_TRY(db.execute("UPDATE meta SET value='uncommitted' WHERE key='k'"));
      written.set_value();
      release.get_future().wait();
      return {};  // leaves without commit: rolled back
    });
  });
  written.get_future().wait();
  auto reader = std::async(std::launch::async, [&] { return store.get_meta("k"); });
  bool finished = reader.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(finished) << "a read waited for the writer";
  EXPECT_EQ(expect_ok(reader.get()), std::optional<std::string>("committed"));
  ASSERT_TRUE(writer.get().ok());
  EXPECT_EQ(expect_ok(store.get_meta("k")), std::optional<std::string>("committed"));
}

TEST(KnowledgeStoreReaders, EveryReadSeesTheLatestCommit) {
  TempDir dir;
  const fs::path path = dir.path() / "knowledge.db";
  auto store = expect_ok(KnowledgeStore::open(path));
  auto other = raw_open(path);  // another writer on the file, as a second process would be
  for (int i = 0; i < 20; ++i) {
    const std::string ours = "ours-" + std::to_string(i);
    ASSERT_TRUE(store.set_meta("k", ours).ok());
    EXPECT_EQ(expect_ok(store.get_meta("k")), std::optional<std::string>(ours));
    const std::string theirs = "theirs-" + std::to_string(i);
    ASSERT_TRUE(other.execute("UPDATE meta SET value=?1 WHERE key='k'", theirs).ok());
    EXPECT_EQ(expect_ok(store.get_meta("k")), std::optional<std::string>(theirs));
  }
}

TEST(KnowledgeStoreReaders, ReadLeftInsideATransactionDoesNotPinLaterReads) {
  TempDir dir;
  const fs::path path = dir.path() / "knowledge.db";
  auto store = expect_ok(KnowledgeStore::open(path));
  ASSERT_TRUE(store.set_meta("k", "old").ok());
  // A read that ends with its snapshot still open (and one mid-step): neither
  // connection may serve a later read, which would then see "old".
  auto open_snapshot = store.with_reader([](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY(db.execute_batch("BEGIN"));
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached("SELECT value FROM meta WHERE key='k'"));
    TAVREN_TRY(stmt->step());
    return {};
  });
  ASSERT_TRUE(open_snapshot.ok());
  std::optional<sqlite::Statement> mid_step;
  auto stepping = store.with_reader([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare("SELECT value FROM meta"));
    TAVREN_TRY(stmt.step());
    mid_step.emplace(std::move(stmt));
    return {};
  });
  ASSERT_TRUE(stepping.ok());
  ASSERT_TRUE(store.set_meta("k", "new").ok());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(expect_ok(store.get_meta("k")), std::optional<std::string>("new"));
  }
}

TEST(KnowledgeStoreReaders, ConcurrentReadsSeeTheirOwnWrites) {
  TempDir dir;
  auto store = expect_ok(KnowledgeStore::open(dir.path() / "knowledge.db"));
  constexpr int kThreads = 12;  // more than the idle readers kept
  constexpr int kRounds = 100;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&store, t] {
      int wrong = 0;
      const std::string key = "k" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = std::to_string(i);
        if (!store.set_meta(key, value).ok()) return -1;
        auto read = store.get_meta(key);
        if (!read || *read != std::optional<std::string>(value)) ++wrong;
      }
      return wrong;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), 0);
}

TEST(KnowledgeStoreChangeWatch, VersionChangesWithEveryCommitOnly) {
  TempDir dir;
  const fs::path path = dir.path() / "knowledge.db";
  auto store = expect_ok(KnowledgeStore::open(path));
  auto watch = expect_ok(store.watch_changes());
  const auto first = watch.version();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(watch.version(), first);
  ASSERT_TRUE(expect_ok(store.get_meta("absent")) == std::nullopt);
  ASSERT_TRUE(store.with_writer([](sqlite::Connection& db) {
    return db.execute("UPDATE meta SET value='x' WHERE key='absent'");
  }).ok());
  EXPECT_EQ(watch.version(), first) << "neither a read nor a write of no row is a change";

  ASSERT_TRUE(store.set_meta("k", "v").ok());
  const auto after_ours = watch.version();
  ASSERT_TRUE(after_ours.has_value());
  EXPECT_NE(after_ours, first);

  auto other = raw_open(path);
  ASSERT_TRUE(other.execute("UPDATE meta SET value='w' WHERE key='k'").ok());
  const auto after_theirs = watch.version();
  EXPECT_NE(after_theirs, after_ours);

  // A checkpoint that restarts the log still leaves the next commit visible.
  ASSERT_TRUE(other.execute_batch("PRAGMA wal_checkpoint(RESTART)").ok());
  ASSERT_TRUE(store.set_meta("k", "after restart").ok());
  const auto after_restart = watch.version();
  EXPECT_NE(after_restart, after_theirs);
  ASSERT_TRUE(other.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  ASSERT_TRUE(store.set_meta("k", "after truncate").ok());
  EXPECT_NE(watch.version(), after_restart);

  auto connection = expect_ok(sqlite::Connection::open(":memory:", WRITER_OPEN_FLAGS));
  auto without_path = KnowledgeStore::from_connection(std::move(connection));
  EXPECT_FALSE(without_path.watch_changes().ok());
}

TEST(Transaction, FailedSecondStatementUndoesTheFirst) {
  TempDir dir;
  auto store = expect_ok(KnowledgeStore::open(dir.path() / "knowledge.db"));
  auto result = store.with_writer([](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY(db.execute("INSERT INTO meta(key,value) VALUES('first','1')"));
    TAVREN_TRY(db.execute("INSERT INTO meta(key,value) VALUES('second',NULL)"));
    return tx.commit();
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "NOT NULL constraint failed: meta.value");
  EXPECT_EQ(expect_ok(store.get_meta("first")), std::nullopt);
  // The writer is usable again: not left inside the failed transaction.
  EXPECT_FALSE(store.with_writer([](sqlite::Connection& db) { return db.in_transaction(); }));
  EXPECT_TRUE(store.set_meta("after", "ok").ok());
}

TEST(Transaction, FailedCommitRollsBackAndLeavesTheConnectionClean) {
  TempDir dir;
  auto store = expect_ok(KnowledgeStore::open(dir.path() / "knowledge.db"));
  // A deferred foreign key makes COMMIT itself fail while the transaction stays open.
  ASSERT_TRUE(store.with_writer([](sqlite::Connection& db) {
    return db.execute_batch(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id)"
        " DEFERRABLE INITIALLY DEFERRED);");
  }).ok());
  auto result = store.with_writer([](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY(db.execute("INSERT INTO meta(key,value) VALUES('k','v')"));
    TAVREN_TRY(db.execute("INSERT INTO child(id,parent_id) VALUES(1,42)"));
    return tx.commit();
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(expect_ok(store.get_meta("k")), std::nullopt);
  EXPECT_FALSE(store.with_writer([](sqlite::Connection& db) { return db.in_transaction(); }));
}

TEST(Transaction, CommittedWorkStays) {
  TempDir dir;
  auto store = expect_ok(KnowledgeStore::open(dir.path() / "knowledge.db"));
  ASSERT_TRUE(store.with_writer([](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY(db.execute("INSERT INTO meta(key,value) VALUES(?1,?2)", "a", "1"));
    TAVREN_TRY(db.execute("INSERT INTO meta(key,value) VALUES(?1,?2)", "b", "2"));
    return tx.commit();
  }).ok());
  EXPECT_EQ(expect_ok(store.get_meta("a")), std::optional<std::string>("1"));
  EXPECT_EQ(expect_ok(store.get_meta("b")), std::optional<std::string>("2"));
}

TEST(Paging, LimitRuleAppliedToARealQuery) {
  TempDir dir;
  auto store = expect_ok(KnowledgeStore::open(dir.path() / "knowledge.db"));
  ASSERT_TRUE(store.with_writer([](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    for (int i = 0; i < 600; ++i) {
      std::string key = "k";
      key += std::to_string(i);  // not "k" + ...: g++ 12 -O3 warns falsely (-Wrestrict)
      TAVREN_TRY(db.execute("INSERT INTO meta(key,value) VALUES(?1,'v')", key));
    }
    return tx.commit();
  }).ok());

  struct Case {
    std::optional<std::uint64_t> limit;
    std::int64_t bound;
    std::int64_t rows;
  };
  const Case cases[] = {
      {std::nullopt, -1, 600}, {0, 1, 1}, {1, 1, 1}, {499, 499, 499},
      {500, 500, 500},         {501, 500, 500}, {10000, 500, 500},
      {UINT64_MAX, 500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "absent");
    EXPECT_EQ(page_limit(c.limit), c.bound);
    auto rows = store.with_reader([&](sqlite::Connection& db) -> DbResult<std::int64_t> {
      TAVREN_TRY_ASSIGN(auto stmt, db.prepare("SELECT count(*) FROM (SELECT key FROM meta LIMIT ?1 OFFSET ?2)"));
      TAVREN_TRY(stmt.bind_all(page_limit(c.limit), clamp_page_offset(0)));
      TAVREN_TRY(stmt.step());
      return stmt.column_int64(0);
    });
    EXPECT_EQ(expect_ok(std::move(rows)), c.rows);
  }
  EXPECT_EQ(clamp_page_offset(UINT64_MAX), INT64_MAX);
  EXPECT_EQ(clamp_page_offset(7), 7);
}

TEST(JoinIds, DecimalCommaSeparatedInOrder) {
  const std::vector<std::int64_t> none;
  const std::vector<std::int64_t> one{42};
  const std::vector<std::int64_t> many{3, -1, 20, INT64_MAX};
  EXPECT_EQ(join_ids(none), "");
  EXPECT_EQ(join_ids(one), "42");
  EXPECT_EQ(join_ids(many), "3,-1,20,9223372036854775807");
}

TEST(StoreErrorMessage, Texts) {
  struct Case {
    StoreError error;
    const char* text;
  };
  const Case cases[] = {
      {StoreError(DbError::no_rows()), "Query returned no rows"},
      {StoreError(DbError::invalid_query()), "Query is not read-only"},
      {StoreError(DbError{DbErrorKind::Sqlite, 5, "database is locked"}), "database is locked"},
      {StoreError::device_not_found(), "device not found"},
      {StoreError::owner_device_requires_host(), "owner devices require local host management"},
      {StoreError::host_owner_device_immutable(), "the host owner device cannot be changed"},
      {StoreError::device_revoked(), "the device is revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(Error(c.error).message, c.text);
  }
  EXPECT_EQ(DbError::conversion("Text", 2, "invalid scope").message,
            "Conversion error from type Text at index: 2, invalid scope");
}

TEST(StatementCache, SameStatementInUseTwiceAtOnce) {
  auto db = expect_ok(sqlite::Connection::open(":memory:", WRITER_OPEN_FLAGS));
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(1),(2);").ok());
  constexpr std::string_view sql = "SELECT x FROM t WHERE x>=?1 ORDER BY x";
  auto outer = expect_ok(db.prepare_cached(sql));
  ASSERT_TRUE(outer->bind(1, 1).ok());
  ASSERT_TRUE(expect_ok(outer->step()));
  {
    auto inner = expect_ok(db.prepare_cached(sql));
    ASSERT_TRUE(inner->bind(1, 2).ok());
    ASSERT_TRUE(expect_ok(inner->step()));
    EXPECT_EQ(inner->column_int64(0), 2);
  }
  EXPECT_EQ(outer->column_int64(0), 1);
  ASSERT_TRUE(expect_ok(outer->step()));
  EXPECT_EQ(outer->column_int64(0), 2);
}

TEST(StatementCache, ReturnedStatementHasNoStaleBindings) {
  auto db = expect_ok(sqlite::Connection::open(":memory:", WRITER_OPEN_FLAGS));
  constexpr std::string_view sql = "SELECT ?1 IS NULL";
  {
    auto stmt = expect_ok(db.prepare_cached(sql));
    ASSERT_TRUE(stmt->bind(1, 5).ok());
    ASSERT_TRUE(expect_ok(stmt->step()));
    EXPECT_EQ(stmt->column_int64(0), 0);
  }
  auto again = expect_ok(db.prepare_cached(sql));
  ASSERT_TRUE(expect_ok(again->step()));
  EXPECT_EQ(again->column_int64(0), 1);
}

TEST(Statement, EmptyBlobIsStoredAsBlobNotNull) {
  auto db = expect_ok(sqlite::Connection::open(":memory:", WRITER_OPEN_FLAGS));
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(b BLOB NOT NULL)").ok());
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES(?1)", sqlite::Blob{}).ok());
  EXPECT_EQ(query_text(db, "SELECT typeof(b) FROM t"), "blob");
}

}  // namespace
}  // namespace tavren
