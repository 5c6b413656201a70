#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ops_fixture.hpp"
#include "service/service.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

std::string message_of(const Result<void>& result) {
  return result ? std::string("ok") : result.error().message;
}

template <class T>
std::string message_of(const Result<T>& result) {
  return result ? std::string("ok") : result.error().message;
}

std::vector<std::int64_t> ids_of(const std::vector<Document>& documents) {
  std::vector<std::int64_t> ids;
  for (const Document& document : documents) ids.push_back(document.id);
  return ids;
}

class CollectionOpsTest : public test_support::ServiceFixture {
 protected:
  // Indexes a document with `n` chunks named "chunk 0", "chunk 1", ...
  void make_ready(std::int64_t document_id, int n) {
    auto stored = store().get_document(document_id, true).value().value();
    IndexedDocument indexed{stored.document.name, stored.document.ext, stored.storage_path,
                            stored.document.size, stored.document.sha256, {}};
    for (int i = 0; i < n; ++i) {
      indexed.chunks.chunks.push_back("chunk " + std::to_string(i));
      indexed.chunks.vectors.push_back({1.0f, 0.0f});
    }
    ASSERT_TRUE(store().save_document_index(document_id, indexed));
  }
};

TEST_F(CollectionOpsTest, NamesAreValidatedWithTheDefaultName) {
  auto blank = service_->create_collection("   ", std::nullopt);
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_EQ(blank->name, "知识集");
  EXPECT_EQ(blank->description, std::nullopt);

  auto described = service_->create_collection("  Notes ", std::string("d"));
  ASSERT_TRUE(described);
  EXPECT_EQ(described->name, "Notes");
  EXPECT_EQ(described->description, std::optional<std::string>("d"));

  EXPECT_EQ(message_of(service_->create_collection(std::string(121, 'x'), std::nullopt)),
            "名称无效或过长");
  EXPECT_EQ(message_of(service_->update_collection(described->id, std::string(121, 'x'),
                                                   std::nullopt)),
            "名称无效或过长");

  auto renamed = service_->update_collection(described->id, "", std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->name, "知识集");
  EXPECT_EQ(renamed->description, std::nullopt);
}

TEST_F(CollectionOpsTest, EachCollectionStepRefusedByTheStoreGivesItsMessage) {
  const std::int64_t live = collection("live");
  const std::int64_t trashed = collection("trashed");
  ASSERT_TRUE(service_->trash_collection(trashed));
  struct Case {
    const char* what;
    std::function<std::string()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"update of an unknown collection",
       [&] { return message_of(service_->update_collection(999, "x", std::nullopt)); },
       "知识集不存在或已删除"},
      {"update of a trashed collection",
       [&] { return message_of(service_->update_collection(trashed, "x", std::nullopt)); },
       "知识集不存在或已删除"},
      {"trash of a trashed collection", [&] { return message_of(service_->trash_collection(trashed)); },
       "知识集不存在或已删除"},
      {"restore of a live collection", [&] { return message_of(service_->restore_collection(live)); },
       "回收站中未找到该知识集"},
      {"restore of an unknown collection",
       [&] { return message_of(service_->restore_collection(999)); }, "回收站中未找到该知识集"},
      {"purge of a live collection",
       [&] { return message_of(service_->purge_trashed_collection(live)); },
       "回收站中未找到该知识集"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.message);
  }
  EXPECT_TRUE(service_->restore_collection(trashed));
  EXPECT_EQ(service_->list_collections(false).value().size(), 2u);
}

TEST_F(CollectionOpsTest, PurgingATrashedCollectionRemovesItsDocumentsFiles) {
  const std::int64_t id = collection();
  document(id, "one/a.txt", "a");
  document(id, "two/b.txt", "b");
  write(service_->documents_dir / "two" / "other.txt", "kept");
  ASSERT_TRUE(service_->trash_collection(id));
  ASSERT_TRUE(service_->purge_trashed_collection(id));
  EXPECT_FALSE(fs::exists(service_->documents_dir / "one"));
  EXPECT_FALSE(fs::exists(service_->documents_dir / "two" / "b.txt"));
  EXPECT_TRUE(fs::exists(service_->documents_dir / "two" / "other.txt"));
  EXPECT_TRUE(service_->list_trashed_collections(std::nullopt, 0).value().empty());
}

TEST_F(CollectionOpsTest, DocumentTrashRestoreAndPurgeGiveTheirMessages) {
  const std::int64_t c = collection();
  const std::int64_t first = document(c, "t1/a.txt", "same");
  ASSERT_TRUE(service_->trash_document(first));
  EXPECT_EQ(message_of(service_->trash_document(first)), "文档不存在或已删除");

  // The same content uploaded again while the first copy is in the trash.
  const std::int64_t second = document(c, "t2/a.txt", "same");
  EXPECT_EQ(message_of(service_->restore_document(first)),
            "知识集中已存在相同内容的文档，无法恢复此副本；可永久删除回收站中的副本");
  EXPECT_EQ(ids_of(service_->list_documents(c, false, std::nullopt, 0).value()),
            std::vector<std::int64_t>{second});
  EXPECT_EQ(service_->list_trashed_documents(std::nullopt, 0).value().size(), 1u);

  const char* missing = "回收站中未找到该文档，或所属知识集仍在回收站";
  EXPECT_EQ(message_of(service_->restore_document(second)), missing);
  EXPECT_EQ(message_of(service_->purge_trashed_document(second)), missing);
  EXPECT_EQ(message_of(service_->purge_trashed_document(999)), missing);

  ASSERT_TRUE(service_->purge_trashed_document(first));
  EXPECT_FALSE(fs::exists(service_->documents_dir / "t1"));
  EXPECT_TRUE(fs::exists(service_->documents_dir / "t2" / "a.txt"));

  ASSERT_TRUE(service_->trash_document(second));
  EXPECT_TRUE(service_->restore_document(second));
}

TEST_F(CollectionOpsTest, StatusQueriesAreSortedDeduplicatedAndBounded) {
  const std::int64_t c = collection();
  std::vector<std::int64_t> docs;
  for (int i = 0; i < 3; ++i) docs.push_back(document(c, "s" + std::to_string(i) + "/a", std::to_string(i)));
  const std::vector<std::int64_t> asked = {docs[2], docs[0], docs[2], 999};
  auto statuses = service_->document_statuses(asked);
  ASSERT_TRUE(statuses) << statuses.error().message;
  EXPECT_EQ(ids_of(*statuses), (std::vector<std::int64_t>{docs[0], docs[2]}));

  std::vector<std::int64_t> distinct_501;
  for (std::int64_t i = 1; i <= 501; ++i) distinct_501.push_back(i);
  EXPECT_EQ(message_of(service_->document_statuses(distinct_501)), "单次最多查询 500 份文档状态");

  // 600 ids with only 500 distinct values are one query's worth; the documents named
  // last in the input but first in order must still be looked up.
  std::vector<std::int64_t> repeated;
  for (std::int64_t i = 1497; i > 1000; --i) repeated.push_back(i);
  for (std::size_t i = 0; i < 103; ++i) repeated.push_back(docs[i % 3]);
  ASSERT_EQ(repeated.size(), 600u);
  auto bounded = service_->document_statuses(repeated);
  ASSERT_TRUE(bounded) << bounded.error().message;
  EXPECT_EQ(ids_of(*bounded), docs);
}

TEST_F(CollectionOpsTest, SourceWindowsBelongToTheirCollection) {
  const std::int64_t c = collection("a");
  const std::int64_t other = collection("b");
  const std::int64_t id = document(c, "w/a.txt", "text");
  make_ready(id, 5);

  auto window = service_->source_window(c, id, 1, 3);
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_EQ(window->document.id, id);
  ASSERT_EQ(window->chunks.size(), 3u);
  EXPECT_EQ(window->chunks.front().ord, 1);
  EXPECT_EQ(window->chunks.back().text, "chunk 3");

  auto all = service_->source_window(c, id, 0, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->chunks.size(), 5u);

  const char* refused = "来源不属于该知识集或已删除";
  EXPECT_EQ(message_of(service_->source_window(other, id, 0, 10)), refused);
  EXPECT_EQ(message_of(service_->source_window(c, 999, 0, 10)), refused);
  ASSERT_TRUE(service_->trash_document(id));
  EXPECT_EQ(message_of(service_->source_window(c, id, 0, 10)), refused);
}

TEST_F(CollectionOpsTest, TrashIsPurgedAtExactlyThirtyDaysAndNotASecondSooner) {
  const std::int64_t trashed_at = now_;
  const std::int64_t c = collection();
  const std::int64_t id = document(c, "old/a.txt", "old");
  ASSERT_TRUE(service_->trash_document(id));

  auto early = service_->purge_expired_trash(trashed_at + TRASH_RETENTION_SECONDS - 1);
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_EQ(*early, 0u);
  EXPECT_TRUE(fs::exists(service_->documents_dir / "old" / "a.txt"));

  auto due = service_->purge_expired_trash(trashed_at + TRASH_RETENTION_SECONDS);
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(*due, 1u);
  EXPECT_FALSE(fs::exists(service_->documents_dir / "old"));
  EXPECT_TRUE(service_->list_trashed_documents(std::nullopt, 0).value().empty());
  EXPECT_EQ(TRASH_RETENTION_SECONDS, 2'592'000);
}

}  // namespace
}  // namespace tavren
