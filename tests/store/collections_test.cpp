#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/expect_ok.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

using test_support::expect_ok;
using test_support::TempDir;

template <class R>
void expect_no_rows(const R& result) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DbErrorKind::NoRows);
  EXPECT_EQ(result.error().message, "Query returned no rows");
}

// The fields no document query selects, and the flag only the upload path sets.
void expect_store_fields(const Document& document) {
  EXPECT_EQ(document.created_at, 0) << document.id;
  EXPECT_EQ(document.updated_at, 0) << document.id;
  EXPECT_FALSE(document.already_exists) << document.id;
}

std::vector<std::int64_t> ids_of(const std::vector<Document>& documents) {
  std::vector<std::int64_t> ids;
  for (const auto& document : documents) {
    expect_store_fields(document);
    ids.push_back(document.id);
  }
  return ids;
}

std::vector<std::int64_t> ids_of(const std::vector<Collection>& collections) {
  std::vector<std::int64_t> ids;
  for (const auto& collection : collections) {
    EXPECT_EQ(collection.total_bytes, 0) << collection.id;
    ids.push_back(collection.id);
  }
  return ids;
}

class KnowledgeStoreTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t T0 = 1'700'000'000;

  KnowledgeStoreTest() : store(expect_ok(KnowledgeStore::open(dir / "knowledge.db"))) {
    store.set_clock([this] { return clock; });
  }

  std::int64_t make_collection(std::string_view name = "collection") {
    return expect_ok(store.create_collection(name, std::nullopt)).id;
  }

  // A new document with content `sha`; its storage path is "files/<sha>".
  std::int64_t upload(std::int64_t collection_id, const std::string& sha) {
    auto added = expect_ok(
        store.add_document(collection_id, "doc-" + sha, ".txt", "files/" + sha, 10, sha));
    EXPECT_TRUE(added.created) << sha;
    return added.document.id;
  }

  static std::vector<float> vector_for(std::size_t i) {
    return {1.0f, static_cast<float>(i), -0.5f};
  }

  // The stored document's own fields with the given chunk texts.
  IndexedDocument indexed(std::int64_t document_id, const std::vector<std::string>& texts) {
    auto stored = expect_ok(store.get_document(document_id, true));
    IndexedDocument document;
    if (!stored) {
      ADD_FAILURE() << "no document " << document_id;
      return document;
    }
    document.name = stored->document.name;
    document.ext = stored->document.ext;
    document.storage_path = stored->storage_path;
    document.size = stored->document.size;
    document.sha256 = stored->document.sha256;
    document.chunks.chunks = texts;
    for (std::size_t i = 0; i < texts.size(); ++i) document.chunks.vectors.push_back(vector_for(i));
    return document;
  }

  void index(std::int64_t document_id, const std::vector<std::string>& texts) {
    expect_ok(store.save_document_index(document_id, indexed(document_id, texts)));
  }

  // An independent connection on the file.
  sqlite::Connection raw() {
    return expect_ok(sqlite::Connection::open((dir / "knowledge.db").string(), WRITER_OPEN_FLAGS));
  }

  std::int64_t scalar(std::string_view sql, std::int64_t arg = 0) {
    auto db = raw();
    auto stmt = expect_ok(db.prepare(sql));
    if (sql.find("?1") != std::string_view::npos) {
      EXPECT_TRUE(stmt.bind(1, arg).ok());
    }
    EXPECT_TRUE(expect_ok(stmt.step())) << sql;
    return stmt.column_int64(0);
  }

  std::optional<std::int64_t> deleted_at_of_document(std::int64_t id) {
    auto stored = expect_ok(store.get_document(id, true));
    if (!stored) {
      ADD_FAILURE() << "no document " << id;
      return std::nullopt;
    }
    return stored->document.deleted_at;
  }

  std::int64_t fts_hits(const std::string& term) {
    auto db = raw();
    auto stmt = expect_ok(db.prepare("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1"));
    EXPECT_TRUE(stmt.bind(1, "\"" + term + "\"").ok());
    EXPECT_TRUE(expect_ok(stmt.step()));
    return stmt.column_int64(0);
  }

  // Every row of the three tables as one text, to show that nothing changed.
  std::string dump() {
    auto db = raw();
    auto stmt = expect_ok(db.prepare(
        "SELECT ifnull(group_concat(r, char(10)), '') FROM (SELECT r FROM ("
        " SELECT 'c' || id || ',' || name || ',' || ifnull(description, '~') || ',' || status"
        "   || ',' || created_at || ',' || updated_at || ',' || ifnull(deleted_at, '~') AS r"
        "   FROM collections"
        " UNION ALL SELECT 'd' || id || ',' || collection_id || ',' || name || ',' || storage_path"
        "   || ',' || sha256 || ',' || status || ',' || n_chunks || ',' || created_at || ','"
        "   || updated_at || ',' || ifnull(deleted_at, '~') || ',' || ifnull(error, '~')"
        "   FROM documents"
        " UNION ALL SELECT 'k' || id || ',' || document_id || ',' || ord || ',' || text FROM chunks)"
        " ORDER BY r)"));
    EXPECT_TRUE(expect_ok(stmt.step()));
    return stmt.column_string(0);
  }

  TempDir dir;
  std::int64_t clock = T0;
  KnowledgeStore store;
};

// ---- Vector blob ----

TEST(EncodeVectorBlob, LittleEndianFloatsWithoutHeader) {
  struct Case {
    const char* name;
    std::vector<float> vector;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"one", {1.0f}, {0x00, 0x00, 0x80, 0x3F}},
      {"empty", {}, {}},
      {"two", {-2.0f, 0.5f}, {0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_vector_blob(c.vector), c.bytes);
  }
}

// ---- Collections ----

TEST_F(KnowledgeStoreTest, CreateCollectionReturnsTheStoredRow) {
  auto described = expect_ok(store.create_collection("笔记", std::optional<std::string>("说明")));
  EXPECT_GT(described.id, 0);
  EXPECT_EQ(described.name, "笔记");
  EXPECT_EQ(described.description, std::optional<std::string>("说明"));
  EXPECT_EQ(described.status, "ready");
  EXPECT_EQ(described.created_at, T0);
  EXPECT_EQ(described.updated_at, T0);
  EXPECT_EQ(described.deleted_at, std::nullopt);
  EXPECT_EQ(described.doc_count, 0);
  EXPECT_EQ(described.chunk_count, 0);
  EXPECT_EQ(described.total_bytes, 0);

  auto plain = expect_ok(store.create_collection("plain", std::nullopt));
  EXPECT_EQ(plain.description, std::nullopt);
  EXPECT_EQ(expect_ok(store.get_collection(plain.id, false)), plain);
}

TEST_F(KnowledgeStoreTest, GetCollectionHidesTrashedUnlessIncluded) {
  auto id = make_collection();
  expect_ok(store.trash_collection(id));
  expect_no_rows(store.get_collection(id, false));
  auto trashed = expect_ok(store.get_collection(id, true));
  EXPECT_EQ(trashed.deleted_at, std::optional<std::int64_t>(T0));
  expect_no_rows(store.get_collection(id + 100, true));
}

TEST_F(KnowledgeStoreTest, ListCollectionsNewestUpdateFirstThenHighestId) {
  clock = T0 + 10;
  auto a = make_collection("a");
  auto b = make_collection("b");  // same second as a: the higher id first
  clock = T0;
  auto c = make_collection("c");
  EXPECT_EQ(ids_of(expect_ok(store.list_collections(false))), (std::vector{b, a, c}));

  clock = T0 + 20;
  expect_ok(store.update_collection(c, "c2", std::nullopt));
  EXPECT_EQ(ids_of(expect_ok(store.list_collections(false))), (std::vector{c, b, a}));

  clock = T0 + 30;
  expect_ok(store.trash_collection(b));
  EXPECT_EQ(ids_of(expect_ok(store.list_collections(false))), (std::vector{c, a}));
  EXPECT_EQ(ids_of(expect_ok(store.list_collections(true))), (std::vector{b, c, a}));
}

TEST_F(KnowledgeStoreTest, UpdateCollectionRenamesLiveOnly) {
  auto id = expect_ok(store.create_collection("old", std::optional<std::string>("desc"))).id;
  clock = T0 + 5;
  auto updated = expect_ok(store.update_collection(id, "new", std::nullopt));
  EXPECT_EQ(updated.name, "new");
  EXPECT_EQ(updated.description, std::nullopt);  // absent clears it
  EXPECT_EQ(updated.updated_at, T0 + 5);
  EXPECT_EQ(updated.created_at, T0);
  EXPECT_EQ(expect_ok(store.get_collection(id, false)), updated);

  expect_ok(store.trash_collection(id));
  const auto before = dump();
  clock = T0 + 9;
  expect_no_rows(store.update_collection(id, "renamed while trashed", std::nullopt));
  EXPECT_EQ(dump(), before);
  expect_no_rows(store.update_collection(id + 100, "absent", std::nullopt));
}

TEST_F(KnowledgeStoreTest, CountsAreLiveForLiveReadsAndTotalForTheTrashList) {
  auto id = make_collection();
  auto a = upload(id, "a");
  auto b = upload(id, "b");
  upload(id, "c");  // pending, no chunks
  auto d = upload(id, "d");
  index(a, {"a0", "a1"});
  index(b, {"b0"});
  index(d, {"d0", "d1", "d2"});
  expect_ok(store.trash_document(d));

  auto live = expect_ok(store.get_collection(id, false));
  EXPECT_EQ(live.doc_count, 3);
  EXPECT_EQ(live.chunk_count, 3);
  auto listed = expect_ok(store.list_collections(false));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].doc_count, 3);
  EXPECT_EQ(listed[0].chunk_count, 3);

  clock = T0 + 1;
  expect_ok(store.trash_collection(id));
  // Its documents are all trashed now: the live counts are zero...
  auto trashed = expect_ok(store.get_collection(id, true));
  EXPECT_EQ(trashed.doc_count, 0);
  EXPECT_EQ(trashed.chunk_count, 0);
  // ...while the trash list counts everything it holds.
  auto in_trash = expect_ok(store.list_trashed_collections(std::nullopt, 0));
  ASSERT_EQ(in_trash.size(), 1u);
  EXPECT_EQ(in_trash[0].doc_count, 4);
  EXPECT_EQ(in_trash[0].chunk_count, 6);
  EXPECT_EQ(in_trash[0].total_bytes, 0);
}

TEST_F(KnowledgeStoreTest, CollectionStampAvoidsStampsOfDocumentsTrashedAlone) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> alone;  // offsets from T0 at which documents were trashed alone
    std::int64_t stamp;               // expected collection stamp, offset from T0
  };
  const Case cases[] = {
      {"none trashed alone", {}, 0},
      {"one in the same second", {0}, 1},
      {"same second and the next", {0, 1}, 2},
      {"next second only", {1}, 0},
      {"an earlier second", {-5}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock = T0 - 10;
    auto id = make_collection(c.name);
    auto with = upload(id, "with-" + std::to_string(n));
    std::vector<std::int64_t> alone;
    for (std::int64_t offset : c.alone) {
      auto doc = upload(id, "alone-" + std::to_string(n) + "-" + std::to_string(offset));
      clock = T0 + offset;
      expect_ok(store.trash_document(doc));
      alone.push_back(doc);
    }
    ++n;

    clock = T0;
    expect_ok(store.trash_collection(id));
    auto trashed = expect_ok(store.get_collection(id, true));
    EXPECT_EQ(trashed.deleted_at, std::optional<std::int64_t>(T0 + c.stamp));
    EXPECT_EQ(trashed.updated_at, T0 + c.stamp);
    EXPECT_EQ(deleted_at_of_document(with), std::optional<std::int64_t>(T0 + c.stamp));

    clock = T0 + 100;
    expect_ok(store.restore_collection(id));
    auto restored = expect_ok(store.get_collection(id, false));
    EXPECT_EQ(restored.updated_at, T0 + 100);
    EXPECT_EQ(deleted_at_of_document(with), std::nullopt);
    // Documents trashed on their own stay in the trash with their own stamps.
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(deleted_at_of_document(alone[i]), std::optional<std::int64_t>(T0 + c.alone[i]));
    }
    std::set<std::int64_t> listed;
    for (const auto& t : expect_ok(store.list_trashed_documents(std::nullopt, 0))) {
      if (t.document.collection_id == id) listed.insert(t.document.id);
    }
    EXPECT_EQ(listed, std::set<std::int64_t>(alone.begin(), alone.end()));
  }
}

TEST_F(KnowledgeStoreTest, WrongStateCollectionOperationsChangeNothing) {
  auto trashed = make_collection("trashed");
  index(upload(trashed, "t"), {"trashed text"});
  expect_ok(store.trash_collection(trashed));
  auto live = make_collection("live");
  index(upload(live, "l"), {"live text"});
  clock = T0 + 50;  // any write from here on would show in the stamps

  struct Case {
    const char* name;
    std::function<DbResult<void>()> op;
  };
  auto purge = [this](std::int64_t id) -> DbResult<void> {
    auto result = store.purge_trashed_collection(id);
    if (!result) return std::move(result).error();
    return {};
  };
  const Case cases[] = {
      {"trash a trashed collection", [&] { return store.trash_collection(trashed); }},
      {"restore a live collection", [&] { return store.restore_collection(live); }},
      {"purge a live collection", [&] { return purge(live); }},
      {"trash an absent collection", [&] { return store.trash_collection(999); }},
      {"restore an absent collection", [&] { return store.restore_collection(999); }},
      {"purge an absent collection", [&] { return purge(999); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = dump();
    expect_no_rows(c.op());
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(KnowledgeStoreTest, ListTrashedCollectionsNewestStampFirstAndPaged) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(make_collection("c" + std::to_string(i)));
  make_collection("stays live");
  clock = T0 + 1;
  expect_ok(store.trash_collection(ids[0]));
  expect_ok(store.trash_collection(ids[2]));
  clock = T0 + 2;
  expect_ok(store.trash_collection(ids[1]));
  clock = T0 + 3;
  expect_ok(store.trash_collection(ids[3]));

  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {std::nullopt, 0, {ids[3], ids[1], ids[2], ids[0]}},
      {2, 1, {ids[1], ids[2]}},
      {0, 0, {ids[3]}},
      {std::nullopt, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.limit ? std::to_string(*c.limit) : "all") << " from "
                                      << c.offset);
    EXPECT_EQ(ids_of(expect_ok(store.list_trashed_collections(c.limit, c.offset))), c.expected);
  }
}

TEST_F(KnowledgeStoreTest, PurgeTrashedCollectionDeletesEverythingAndReturnsPaths) {
  auto doomed = make_collection("doomed");
  auto early = upload(doomed, "early");
  index(early, {"early words here"});
  auto with = upload(doomed, "with");
  index(with, {"doomed words here", "more doomed words"});
  expect_ok(store.trash_document(early));
  clock = T0 + 1;
  expect_ok(store.trash_collection(doomed));
  auto kept = make_collection("kept");
  index(upload(kept, "kept"), {"kept words here"});

  auto paths = expect_ok(store.purge_trashed_collection(doomed));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"files/early", "files/with"}));
  expect_no_rows(store.get_collection(doomed, true));
  EXPECT_EQ(scalar("SELECT count(*) FROM documents WHERE collection_id=?1", doomed), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM chunks WHERE collection_id=?1", doomed), 0);
  EXPECT_EQ(fts_hits("doomed"), 0);
  EXPECT_EQ(fts_hits("early"), 0);
  EXPECT_EQ(fts_hits("kept"), 1);
  EXPECT_EQ(expect_ok(store.get_collection(kept, false)).chunk_count, 1);
}

// ---- Documents ----

TEST_F(KnowledgeStoreTest, AddDocumentRegistersPending) {
  auto id = make_collection();
  auto added = expect_ok(store.add_document(id, "报告.pdf", std::optional<std::string>(".pdf"),
                                            "ab/cd.pdf", 1234, "abc123"));
  EXPECT_TRUE(added.created);
  const auto& d = added.document;
  EXPECT_GT(d.id, 0);
  EXPECT_EQ(d.collection_id, id);
  EXPECT_EQ(d.name, "报告.pdf");
  EXPECT_EQ(d.ext, std::optional<std::string>(".pdf"));
  EXPECT_EQ(d.size, 1234);
  EXPECT_EQ(d.sha256, "abc123");
  EXPECT_EQ(d.status, "pending");
  EXPECT_EQ(d.n_chunks, 0);
  EXPECT_EQ(d.deleted_at, std::nullopt);
  EXPECT_EQ(d.error, std::nullopt);
  expect_store_fields(d);
  EXPECT_EQ(scalar("SELECT created_at FROM documents WHERE id=?1", d.id), T0);
  EXPECT_EQ(scalar("SELECT updated_at FROM documents WHERE id=?1", d.id), T0);

  auto stored = expect_ok(store.get_document(d.id, false));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->document, d);
  EXPECT_EQ(stored->storage_path, "ab/cd.pdf");

  auto no_ext = expect_ok(store.add_document(id, "README", std::nullopt, "x", 1, "other"));
  EXPECT_EQ(no_ext.document.ext, std::nullopt);
}

TEST_F(KnowledgeStoreTest, AddDocumentDetectsDuplicatesPerCollection) {
  auto first_collection = make_collection("one");
  auto other_collection = make_collection("two");
  auto first = expect_ok(store.add_document(first_collection, "first", ".txt", "p1", 5, "same"));
  ASSERT_TRUE(first.created);

  auto again = expect_ok(store.add_document(first_collection, "second", ".md", "p2", 6, "same"));
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.document, first.document);  // the first one, under its own name
  expect_store_fields(again.document);
  EXPECT_EQ(scalar("SELECT count(*) FROM documents WHERE collection_id=?1", first_collection), 1);

  auto elsewhere = expect_ok(store.add_document(other_collection, "first", ".txt", "p3", 5, "same"));
  EXPECT_TRUE(elsewhere.created);
  EXPECT_NE(elsewhere.document.id, first.document.id);

  // A trashed copy is no duplicate.
  expect_ok(store.trash_document(first.document.id));
  auto after_trash = expect_ok(store.add_document(first_collection, "third", ".txt", "p4", 5, "same"));
  EXPECT_TRUE(after_trash.created);
}

TEST_F(KnowledgeStoreTest, AddDocumentReturnsTheLowestIdOfSeveralLiveDuplicates) {
  auto id = make_collection();
  auto low = upload(id, "x");
  auto high = upload(id, "y");
  // Reindexing can change a document's content hash; now both carry "y".
  auto relabelled = indexed(low, {"text"});
  relabelled.sha256 = "y";
  expect_ok(store.save_document_index(low, relabelled));
  auto again = expect_ok(store.add_document(id, "n", ".txt", "p", 1, "y"));
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.document.id, low);
  EXPECT_NE(again.document.id, high);
}

TEST_F(KnowledgeStoreTest, AddDocumentNeedsALiveCollection) {
  auto id = make_collection();
  expect_ok(store.trash_collection(id));
  const auto before = dump();
  expect_no_rows(store.add_document(id, "n", ".txt", "p", 1, "h"));
  expect_no_rows(store.add_document(id + 100, "n", ".txt", "p", 1, "h"));
  EXPECT_EQ(dump(), before);
}

TEST_F(KnowledgeStoreTest, ConcurrentUploadsOfTheSameContentCreateOneDocument) {
  auto id = make_collection();
  constexpr int kUploads = 8;
  std::vector<std::future<DbResult<AddedDocument>>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::async(std::launch::async, [&, i] {
      return store.add_document(id, "n" + std::to_string(i), ".txt", "p" + std::to_string(i), 1,
                                "same");
    }));
  }
  int created = 0;
  std::set<std::int64_t> ids;
  for (auto& upload : uploads) {
    auto added = expect_ok(upload.get());
    created += added.created ? 1 : 0;
    ids.insert(added.document.id);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 1);
}

// A handle without a path reads on the writer: the re-reads must come after the writer
// is released, or the call would wait for itself.
TEST(KnowledgeStoreWithoutPath, ReReadsRunAfterTheWriterIsReleased) {
  auto connection = expect_ok(sqlite::Connection::open(":memory:", WRITER_OPEN_FLAGS));
  ASSERT_TRUE(connection.execute_batch(SCHEMA_SQL).ok());
  auto store = KnowledgeStore::from_connection(std::move(connection));
  auto collection = expect_ok(store.create_collection("c", std::nullopt));
  EXPECT_EQ(collection.name, "c");
  auto first = expect_ok(store.add_document(collection.id, "n", ".txt", "p", 1, "h"));
  EXPECT_TRUE(first.created);
  auto duplicate = expect_ok(store.add_document(collection.id, "n", ".txt", "p", 1, "h"));
  EXPECT_FALSE(duplicate.created);
  EXPECT_EQ(duplicate.document.id, first.document.id);
}

TEST_F(KnowledgeStoreTest, GetDocumentHonoursTrashOnlyOfTheDocument) {
  auto id = make_collection();
  auto live = upload(id, "live");
  auto alone = upload(id, "alone");
  expect_ok(store.trash_document(alone));

  EXPECT_TRUE(expect_ok(store.get_document(live, false)));
  EXPECT_FALSE(expect_ok(store.get_document(alone, false)));
  auto trashed = expect_ok(store.get_document(alone, true));
  ASSERT_TRUE(trashed);
  EXPECT_EQ(trashed->document.deleted_at, std::optional<std::int64_t>(T0));
  EXPECT_EQ(trashed->storage_path, "files/alone");
  expect_store_fields(trashed->document);
  EXPECT_FALSE(expect_ok(store.get_document(999, true)));

  // The collection's state plays no part.
  expect_ok(store.trash_collection(id));
  EXPECT_TRUE(expect_ok(store.get_document(live, true)));
}

TEST_F(KnowledgeStoreTest, ListDocumentsNewestFirstPagedAndFiltered) {
  auto id = make_collection();
  auto other = make_collection("other");
  upload(other, "elsewhere");
  clock = T0 + 1;
  auto a = upload(id, "a");
  auto b = upload(id, "b");  // same second: the higher id first
  clock = T0;
  auto c = upload(id, "c");
  clock = T0 + 2;
  expect_ok(store.trash_document(b));

  struct Case {
    const char* name;
    bool include_trashed;
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"live", false, std::nullopt, 0, {a, c}},
      {"all", true, std::nullopt, 0, {b, a, c}},
      {"second page", true, 1, 1, {a}},
      {"limit zero is one", true, 0, 0, {b}},
      {"huge offset", true, std::nullopt, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(expect_ok(store.list_documents(id, c.include_trashed, c.limit, c.offset))),
              c.expected);
  }
  // The collection's own state plays no part.
  expect_ok(store.trash_collection(id));
  EXPECT_EQ(ids_of(expect_ok(store.list_documents(id, true, std::nullopt, 0))),
            (std::vector{b, a, c}));
}

TEST_F(KnowledgeStoreTest, DocumentsByIdsLiveOnlyOrderedAndFiltered) {
  auto id = make_collection();
  auto d1 = upload(id, "1");
  auto d2 = upload(id, "2");
  auto d3 = upload(id, "3");
  expect_ok(store.trash_document(d2));
  auto gone = make_collection("gone");
  auto in_gone = upload(gone, "4");
  expect_ok(store.trash_collection(gone));

  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"no positive id", {0, -3}, {}},
      {"mixed", {d3, 0, d1, d1, -5, d2, in_gone, 99999}, {d1, d3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(expect_ok(store.documents_by_ids(c.ids))), c.expected);
  }
}

TEST_F(KnowledgeStoreTest, DocumentsByIdsLooksUpOnlyTheFirst500PositiveIds) {
  auto id = make_collection();
  auto real = upload(id, "real");
  const std::int64_t missing = real + 1000;

  struct Case {
    const char* name;
    std::size_t non_positive_first;  // ids <= 0 ahead of the positive ones
    std::size_t position;            // of `real` among the positive ids
    bool found;
  };
  const Case cases[] = {
      {"last of 500", 0, 499, true},
      {"first beyond 500", 0, 500, false},
      {"far beyond 500", 0, 599, false},
      {"non-positive ids do not count", 100, 499, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ids(c.non_positive_first, 0);
    for (std::size_t i = 0; i < 600; ++i) ids.push_back(i == c.position ? real : missing);
    auto found = ids_of(expect_ok(store.documents_by_ids(ids)));
    EXPECT_EQ(found, c.found ? std::vector<std::int64_t>{real} : std::vector<std::int64_t>{});
  }
}

TEST_F(KnowledgeStoreTest, SaveDocumentIndexRefusesInconsistentInputBeforeWriting) {
  auto id = make_collection();
  auto doc = upload(id, "d");
  index(doc, {"original text"});
  const auto before = dump();

  struct Case {
    const char* name;
    std::size_t chunks;
    std::size_t vectors;
  };
  const Case cases[] = {
      {"3 chunks, 2 vectors", 3, 2},
      {"nothing at all", 0, 0},
      {"2 chunks, 3 vectors", 2, 3},
      {"1 chunk, no vector", 1, 0},
  };
  clock = T0 + 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedDocument input = indexed(doc, {});
    for (std::size_t i = 0; i < c.chunks; ++i) input.chunks.chunks.push_back("chunk text");
    for (std::size_t i = 0; i < c.vectors; ++i) input.chunks.vectors.push_back(vector_for(i));
    for (std::int64_t target : {doc, std::int64_t{999}}) {
      auto result = store.save_document_index(target, input);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, DbErrorKind::InvalidQuery);
      EXPECT_EQ(result.error().message, "Query is not read-only");
    }
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(KnowledgeStoreTest, SaveDocumentIndexReplacesChunksAndIndexRows) {
  auto id = make_collection();
  auto doc = upload(id, "d");
  clock = T0 + 1;
  index(doc, {"apple orchard", "banana split"});
  EXPECT_EQ(fts_hits("apple"), 1);
  expect_ok(store.mark_document_failed(doc, "解析失败"));

  clock = T0 + 2;
  IndexedDocument input = indexed(doc, {"cherry tart"});
  input.name = "renamed.md";
  input.ext = std::nullopt;
  input.storage_path = "files/renamed";
  input.size = 77;
  input.sha256 = "newsha";
  expect_ok(store.save_document_index(doc, input));

  auto stored = expect_ok(store.get_document(doc, false));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->document.name, "renamed.md");
  EXPECT_EQ(stored->document.ext, std::nullopt);
  EXPECT_EQ(stored->storage_path, "files/renamed");
  EXPECT_EQ(stored->document.size, 77);
  EXPECT_EQ(stored->document.sha256, "newsha");
  EXPECT_EQ(stored->document.status, "ready");
  EXPECT_EQ(stored->document.n_chunks, 1);
  EXPECT_EQ(stored->document.error, std::nullopt);
  EXPECT_EQ(scalar("SELECT updated_at FROM documents WHERE id=?1", doc), T0 + 2);
  EXPECT_EQ(scalar("SELECT updated_at FROM collections WHERE id=?1", id), T0 + 2);

  EXPECT_EQ(scalar("SELECT count(*) FROM chunks WHERE document_id=?1", doc), 1);
  EXPECT_EQ(fts_hits("cherry"), 1);
  EXPECT_EQ(fts_hits("apple"), 0);
  EXPECT_EQ(fts_hits("banana"), 0);

  auto db = raw();
  auto row = expect_ok(db.prepare(
      "SELECT ord, collection_id, vec, vec_sig, typeof(vec) FROM chunks WHERE document_id=?1"));
  ASSERT_TRUE(row.bind(1, doc).ok());
  ASSERT_TRUE(expect_ok(row.step()));
  EXPECT_EQ(row.column_int64(0), 0);
  EXPECT_EQ(row.column_int64(1), id);
  const auto blob = row.column_blob(2);
  EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.end()), encode_vector_blob(vector_for(0)));
  EXPECT_EQ(row.column_int64(3), compute_vec_sig(vector_for(0)));
  EXPECT_EQ(row.column_string(4), "blob");
}

TEST_F(KnowledgeStoreTest, SaveDocumentIndexKeepsChunkOrder) {
  auto id = make_collection();
  auto doc = upload(id, "d");
  index(doc, {"zero", "one", "two", "three"});
  auto chunks = expect_ok(store.source_chunks(id, doc, 0, -1));
  EXPECT_EQ(chunks, (std::vector<SourceChunk>{{0, "zero"}, {1, "one"}, {2, "two"}, {3, "three"}}));
}

TEST_F(KnowledgeStoreTest, FailedSaveLeavesTheOldChunksAndFields) {
  auto id = make_collection();
  auto doc = upload(id, "d");
  index(doc, {"original text"});
  {
    // A chunk insert that fails after the old chunks were already deleted.
    auto db = raw();
    ASSERT_TRUE(db.execute_batch(
                      "CREATE TRIGGER refuse_boom BEFORE INSERT ON chunks WHEN new.text='boom'"
                      " BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
  }
  const auto before = dump();
  clock = T0 + 5;
  auto input = indexed(doc, {"replacement text", "boom"});
  input.name = "new name";
  auto result = store.save_document_index(doc, input);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "refused");
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(fts_hits("original"), 1);
  EXPECT_EQ(fts_hits("replacement"), 0);
}

TEST_F(KnowledgeStoreTest, SaveOfATrashedOrAbsentDocumentIsNoRows) {
  auto id = make_collection();
  auto doc = upload(id, "d");
  index(doc, {"original text"});
  auto input = indexed(doc, {"replacement text"});
  expect_ok(store.trash_document(doc));
  const auto before = dump();
  clock = T0 + 5;
  expect_no_rows(store.save_document_index(doc, input));
  expect_no_rows(store.save_document_index(999, input));
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(fts_hits("original"), 1);
}

TEST_F(KnowledgeStoreTest, MarkDocumentFailedAnyStateAndAbsentIsSuccess) {
  auto id = make_collection();
  auto live = upload(id, "live");
  auto trashed = upload(id, "trashed");
  expect_ok(store.trash_document(trashed));
  clock = T0 + 3;
  for (std::int64_t doc : {live, trashed}) {
    SCOPED_TRACE(doc);
    expect_ok(store.mark_document_failed(doc, "无法提取文本"));
    auto stored = expect_ok(store.get_document(doc, true));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->document.status, "failed");
    EXPECT_EQ(stored->document.error, std::optional<std::string>("无法提取文本"));
    EXPECT_EQ(scalar("SELECT updated_at FROM documents WHERE id=?1", doc), T0 + 3);
  }
  expect_ok(store.mark_document_failed(999, "x"));
}

TEST_F(KnowledgeStoreTest, PendingDocumentIdsOldestUpdateFirstLiveOnly) {
  auto id = make_collection();
  auto gone = make_collection("gone");
  clock = T0 + 30;
  auto late_pending = upload(id, "late");
  clock = T0 + 10;
  auto early_pending = upload(id, "early");
  auto ready = upload(id, "ready");
  index(ready, {"ready text"});
  auto trashed_pending = upload(id, "trashed");
  expect_ok(store.trash_document(trashed_pending));
  upload(gone, "in gone");
  expect_ok(store.trash_collection(gone));
  auto failed = upload(id, "failed");
  clock = T0 + 10;
  expect_ok(store.mark_document_failed(failed, "e"));  // ties with early_pending: id decides
  clock = T0 + 5;
  auto ready_then_failed = upload(id, "ready then failed");
  index(ready_then_failed, {"text"});
  clock = T0 + 20;
  expect_ok(store.mark_document_failed(ready_then_failed, "e"));

  EXPECT_EQ(expect_ok(store.pending_document_ids()),
            (std::vector{early_pending, failed, ready_then_failed, late_pending}));
}

TEST_F(KnowledgeStoreTest, TrashDocumentStampsOnlyTheDocument) {
  auto id = make_collection();
  auto doc = upload(id, "d");
  clock = T0 + 4;
  expect_ok(store.trash_document(doc));
  EXPECT_EQ(deleted_at_of_document(doc), std::optional<std::int64_t>(T0 + 4));
  EXPECT_EQ(scalar("SELECT updated_at FROM documents WHERE id=?1", doc), T0 + 4);
  EXPECT_EQ(expect_ok(store.get_collection(id, false)).updated_at, T0);

  clock = T0 + 8;
  const auto before = dump();
  expect_no_rows(store.trash_document(doc));
  expect_no_rows(store.trash_document(999));
  EXPECT_EQ(dump(), before);
}

TEST_F(KnowledgeStoreTest, RestoreDocumentBlockedByALiveDuplicateUntilItIsTrashed) {
  auto id = make_collection();
  auto original = upload(id, "same");
  expect_ok(store.trash_document(original));
  auto copy = upload(id, "same");  // not a duplicate while the original is trashed

  clock = T0 + 5;
  const auto before = dump();
  EXPECT_TRUE(expect_ok(store.restore_document(original)));
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(deleted_at_of_document(original), std::optional<std::int64_t>(T0));

  expect_ok(store.trash_document(copy));
  EXPECT_FALSE(expect_ok(store.restore_document(original)));
  EXPECT_EQ(deleted_at_of_document(original), std::nullopt);
  EXPECT_EQ(scalar("SELECT updated_at FROM documents WHERE id=?1", original), T0 + 5);
}

TEST_F(KnowledgeStoreTest, RestoreDocumentNeedsATrashedDocumentInALiveCollection) {
  auto id = make_collection();
  auto live = upload(id, "live");
  auto gone = make_collection("gone");
  auto with_collection = upload(gone, "with");
  expect_ok(store.trash_collection(gone));
  clock = T0 + 5;
  const auto before = dump();
  expect_no_rows(store.restore_document(live));
  expect_no_rows(store.restore_document(with_collection));
  expect_no_rows(store.restore_document(999));
  EXPECT_EQ(dump(), before);
}

TEST_F(KnowledgeStoreTest, TrashedDocumentsListedOnlyWhenTrashedAlone) {
  auto id = expect_ok(store.create_collection("资料", std::nullopt)).id;
  auto a = upload(id, "a");
  auto b = upload(id, "b");
  auto c = upload(id, "c");
  upload(id, "live");
  auto gone = make_collection("gone");
  auto with_collection = upload(gone, "with");
  clock = T0 + 1;
  expect_ok(store.trash_document(a));
  expect_ok(store.trash_document(c));
  clock = T0 + 2;
  expect_ok(store.trash_document(b));
  expect_ok(store.trash_collection(gone));

  auto all = expect_ok(store.list_trashed_documents(std::nullopt, 0));
  std::vector<std::int64_t> ids;
  for (const auto& t : all) {
    EXPECT_EQ(t.collection_name, "资料");
    expect_store_fields(t.document);
    ids.push_back(t.document.id);
  }
  EXPECT_EQ(ids, (std::vector{b, c, a}));
  auto page = expect_ok(store.list_trashed_documents(1, 1));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].document.id, c);

  const auto before = dump();
  expect_no_rows(store.purge_trashed_document(with_collection));
  EXPECT_EQ(dump(), before);
}

TEST_F(KnowledgeStoreTest, PurgeTrashedDocumentDeletesItsChunks) {
  auto id = make_collection();
  auto doc = upload(id, "d");
  index(doc, {"purged words", "more purged words"});
  auto kept = upload(id, "k");
  index(kept, {"kept words"});

  const auto before = dump();
  expect_no_rows(store.purge_trashed_document(doc));  // still live
  expect_no_rows(store.purge_trashed_document(999));
  EXPECT_EQ(dump(), before);

  expect_ok(store.trash_document(doc));
  clock = T0 + 7;
  EXPECT_EQ(expect_ok(store.purge_trashed_document(doc)), "files/d");
  EXPECT_FALSE(expect_ok(store.get_document(doc, true)));
  EXPECT_EQ(scalar("SELECT count(*) FROM chunks WHERE document_id=?1", doc), 0);
  EXPECT_EQ(fts_hits("purged"), 0);
  EXPECT_EQ(fts_hits("kept"), 1);
  EXPECT_EQ(expect_ok(store.get_collection(id, false)).updated_at, T0 + 7);
}

TEST_F(KnowledgeStoreTest, PurgeExpiredTrashAtOrBeforeTheCutoff) {
  const std::int64_t cutoff = T0 + 100;
  clock = T0;
  auto live = make_collection("live");
  auto at_cutoff = upload(live, "at-cutoff");
  auto after_cutoff = upload(live, "after-cutoff");
  auto still_live = upload(live, "still-live");
  auto old = make_collection("old");
  auto with_old = upload(old, "with-old");
  auto alone_in_old = upload(old, "alone-in-old");
  auto recent = make_collection("recent");
  auto with_recent = upload(recent, "with-recent");
  auto alone_in_recent = upload(recent, "alone-in-recent");
  for (auto doc : {at_cutoff, after_cutoff, still_live, with_old, alone_in_old, with_recent,
                   alone_in_recent}) {
    index(doc, {"text of doc" + std::to_string(doc)});
  }

  clock = cutoff - 20;
  expect_ok(store.trash_document(alone_in_old));
  expect_ok(store.trash_document(alone_in_recent));
  clock = cutoff;
  expect_ok(store.trash_document(at_cutoff));
  expect_ok(store.trash_collection(old));
  clock = cutoff + 1;
  expect_ok(store.trash_document(after_cutoff));
  expect_ok(store.trash_collection(recent));

  auto paths = expect_ok(store.purge_expired_trash(cutoff));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"files/alone-in-old", "files/alone-in-recent",
                                             "files/at-cutoff", "files/with-old"}));

  struct Case {
    std::int64_t doc;
    bool kept;
  };
  const Case cases[] = {
      {at_cutoff, false},   {after_cutoff, true}, {still_live, true},     {with_old, false},
      {alone_in_old, false}, {with_recent, true}, {alone_in_recent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(expect_ok(store.get_document(c.doc, true)).has_value(), c.kept);
    EXPECT_EQ(scalar("SELECT count(*) FROM chunks WHERE document_id=?1", c.doc), c.kept ? 1 : 0);
    EXPECT_EQ(fts_hits("text of doc" + std::to_string(c.doc)), c.kept ? 1 : 0);
  }
  expect_no_rows(store.get_collection(old, true));
  EXPECT_TRUE(store.get_collection(live, false).ok());
  EXPECT_TRUE(store.get_collection(recent, true).ok());

  // What stayed of the later collection comes back with it.
  expect_ok(store.restore_collection(recent));
  EXPECT_EQ(ids_of(expect_ok(store.list_documents(recent, true, std::nullopt, 0))),
            (std::vector{with_recent}));
  EXPECT_EQ(deleted_at_of_document(with_recent), std::nullopt);
}

TEST_F(KnowledgeStoreTest, SourceChunksWindowOfALiveReadyDocument) {
  auto id = make_collection();
  auto doc = upload(id, "d");
  index(doc, {"c0", "c1", "c2", "c3", "c4"});

  struct Case {
    const char* name;
    std::int64_t collection_id;
    std::int64_t start;
    std::int64_t limit;
    std::vector<std::int64_t> ords;
  };
  const Case cases[] = {
      {"middle window", id, 2, 2, {2, 3}},
      {"to the end", id, 3, 10, {3, 4}},
      {"negative limit is no limit", id, 0, -1, {0, 1, 2, 3, 4}},
      {"past the end", id, 9, 10, {}},
      {"other collection", id + 100, 0, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ords;
    for (const auto& chunk : expect_ok(store.source_chunks(c.collection_id, doc, c.start, c.limit))) {
      EXPECT_EQ(chunk.text, std::string("c").append(std::to_string(chunk.ord)));
      ords.push_back(chunk.ord);
    }
    EXPECT_EQ(ords, c.ords);
  }
}

TEST_F(KnowledgeStoreTest, SourceChunksEmptyUnlessReadyAndLive) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t collection, std::int64_t doc)> make_unreadable;
  };
  const Case cases[] = {
      {"failed after indexing",
       [&](std::int64_t, std::int64_t doc) { expect_ok(store.mark_document_failed(doc, "e")); }},
      {"document trashed",
       [&](std::int64_t, std::int64_t doc) { expect_ok(store.trash_document(doc)); }},
      {"collection trashed",
       [&](std::int64_t collection, std::int64_t) { expect_ok(store.trash_collection(collection)); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = make_collection(c.name);
    auto doc = upload(id, "doc" + std::to_string(n++));
    index(doc, {"c0", "c1"});
    ASSERT_EQ(expect_ok(store.source_chunks(id, doc, 0, 10)).size(), 2u);
    c.make_unreadable(id, doc);
    EXPECT_TRUE(expect_ok(store.source_chunks(id, doc, 0, 10)).empty());
  }
}

}  // namespace
}  // namespace tavren
