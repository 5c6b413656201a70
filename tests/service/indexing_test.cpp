#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "indexing_test_support.hpp"
#include "lib/chunker.hpp"
#include "lib/clock.hpp"
#include "model_download/install.hpp"

namespace tavren {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::expect_ok;
using test_support::read_file;
using test_support::write_file;

constexpr const char* kNoText = "文档没有可索引文本";
constexpr const char* kMissing = "文档不存在或已删除";
constexpr const char* kIncomplete = "embedding 返回的向量数量不完整";
constexpr const char* kDims = "embedding 向量维度无效或超过 4096 维上限";
constexpr const char* kNoGraph = "单文件 ONNX 未找到";
constexpr const char* kModelBusy = "另一进程正在准备知识库模型，请稍后刷新并重试";

// n characters without a sentence end: chunked into windows 510 characters apart, so
// 510 * (k - 2) + 600 < n <= 510 * (k - 1) + 600 gives k chunks.
std::string plain_text(std::size_t n) { return std::string(n, 'a'); }
constexpr std::size_t chars_for_chunks(std::size_t k) { return 510 * (k - 1) + 600; }

// Regular files anywhere below `root`.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

class Indexing : public test_support::IndexingFixture {
 protected:
  Result<IndexedChunks> index_text_file(const std::string& name, std::string_view bytes) {
    const fs::path path = scratch_.path() / "in" / name;
    write_file(path, bytes);
    return service_->index_file(path);
  }

  // Polls `done` for at most five seconds.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
};

TEST(DocumentExt, IsTheLowerCasedTextAfterTheLastDot) {
  const struct {
    const char* name;
    std::optional<std::string> ext;
  } cases[] = {
      {"Report.PDF", "pdf"}, {"a.b.TxT", "txt"}, {"notes", std::nullopt},
      {".hidden", std::nullopt}, {".a.Md", "md"}, {"trailing.", ""},
      {"报告.ÄBC", "Äbc"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_ext(c.name), c.ext) << c.name;
}

TEST_F(Indexing, TextLimitsAreCheckedBeforeChunkingAndEmbedding) {
  auto runner = use_fake_runner();
  runner->dims = 1;
  // 2,796,202 three-byte characters and two ASCII ones: exactly 8 MiB.
  std::string text;
  for (int i = 0; i < 2'796'202; ++i) text.append("字");
  text.append("ab");
  ASSERT_EQ(text.size(), INDEX_TEXT_MAX_BYTES);
  auto at_limit = index_text_file("limit.txt", text);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message;
  EXPECT_EQ(at_limit->chunks.size(), chunk_text(text, 600, 90).size());

  runner->batch_sizes.clear();
  text.append("c");
  auto over = index_text_file("over.txt", text);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "文档提取文本超过 8 MiB 索引上限，请拆分后上传");
  EXPECT_TRUE(runner->batches().empty());
}

TEST_F(Indexing, SixteenThousandChunksAreTheMost) {
  auto runner = use_fake_runner();
  runner->dims = 1;
  auto most = index_text_file("most.txt", plain_text(chars_for_chunks(16'000)));
  ASSERT_TRUE(most.ok()) << most.error().message;
  EXPECT_EQ(most->chunks.size(), 16'000u);
  EXPECT_EQ(most->vectors.size(), 16'000u);

  runner->batch_sizes.clear();
  auto over = index_text_file("over.txt", plain_text(chars_for_chunks(16'000) + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "文档切块超过 16000 个索引上限，请拆分后上传");
  EXPECT_TRUE(runner->batches().empty());
}

TEST_F(Indexing, ExtractionAndEmptyTextFailures) {
  use_fake_runner();
  const struct {
    const char* name;
    const char* bytes;
    const char* message;
  } cases[] = {
      {"blank.txt", " \n\t\u3000 \r\n", kNoText},
      {"empty.md", "", kNoText},
      {"tool.exe", "MZ", "暂不支持解析 .exe 文件"},
      {"key.txt", "-----BEGIN PRIVATE KEY-----\nabc\n", "检测到私钥内容，已拒绝读取和索引"},
  };
  for (const auto& c : cases) {
    auto result = index_text_file(c.name, c.bytes);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST_F(Indexing, EmbedsInBatchesOfThirtyTwo) {
  auto runner = use_fake_runner();
  const std::string text = plain_text(chars_for_chunks(33));
  auto indexed = index_text_file("doc.txt", text);
  ASSERT_TRUE(indexed.ok()) << indexed.error().message;
  EXPECT_EQ(runner->batches(), (std::vector<std::size_t>{32, 1}));
  EXPECT_EQ(indexed->chunks, chunk_text(text, 600, 90));
  ASSERT_EQ(indexed->vectors.size(), 33u);
  for (const auto& vector : indexed->vectors) EXPECT_EQ(vector.size(), 4u);
}

TEST_F(Indexing, RunnerAnswersAreChecked) {
  const struct {
    std::size_t dims;
    bool drop_one;
    const char* message;  // null: accepted
  } cases[] = {
      {4, true, kIncomplete},
      {0, false, kDims},
      {4097, false, kDims},
      {4096, false, nullptr},
  };
  for (const auto& c : cases) {
    auto runner = use_fake_runner();
    runner->dims = c.dims;
    runner->drop_one = c.drop_one;
    auto result = index_text_file("doc.txt", plain_text(chars_for_chunks(33)));
    if (c.message == nullptr) {
      EXPECT_TRUE(result.ok()) << c.dims << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.ok()) << c.dims;
      EXPECT_EQ(result.error().message, c.message) << c.dims;
      // The first faulty batch ends the document.
      EXPECT_EQ(runner->batches().size(), 1u) << c.dims;
    }
  }
}

TEST_F(Indexing, AllVectorsTogetherHoldAtMostSixtyFourMiBOfFloats) {
  auto runner = use_fake_runner();
  runner->dims = 4096;
  // 4096 vectors of 4096 floats are exactly the limit; one more vector is over it.
  {
    auto at_limit = index_text_file("limit.txt", plain_text(chars_for_chunks(4096)));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().message;
    EXPECT_EQ(at_limit->vectors.size(), 4096u);
  }

  auto over = index_text_file("over.txt", plain_text(chars_for_chunks(4097)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "文档 embedding 向量总量超过 64 MiB 索引上限");
}

TEST_F(Indexing, WithoutAModelNothingChanges) {
  const std::int64_t id = add_document("doc.txt", "some text to index");
  auto indexed = index_text_file("doc.txt", "some text to index");
  ASSERT_FALSE(indexed.ok());
  EXPECT_EQ(indexed.error().message, "embedding 模型未就绪");

  EXPECT_TRUE(service_->index_document(id).ok());
  EXPECT_EQ(stored(id).document.status, "pending");
}

TEST_F(Indexing, IndexDocumentSavesChunksAndSkipsReadyAndTrashedDocuments) {
  auto runner = use_fake_runner();
  const std::string text = plain_text(chars_for_chunks(3));
  const std::int64_t id = add_document("doc.txt", text);
  ASSERT_TRUE(service_->index_document(id).ok());
  StoredDocument document = stored(id);
  EXPECT_EQ(document.document.status, "ready");
  EXPECT_EQ(document.document.n_chunks, 3);
  EXPECT_EQ(document.document.error, std::nullopt);
  EXPECT_EQ(count_rows("SELECT count(*) FROM chunks WHERE document_id=" + std::to_string(id) +
                       " AND vec_sig IS NOT NULL AND length(vec)=16"),
            3);

  // Ready: not extracted or embedded again.
  runner->batch_sizes.clear();
  ASSERT_TRUE(service_->index_document(id).ok());
  EXPECT_TRUE(runner->batches().empty());

  const std::int64_t trashed = add_document("other.txt", "other text");
  ASSERT_TRUE(service_->store.trash_document(trashed).ok());
  auto result = service_->index_document(trashed);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kMissing);
  EXPECT_EQ(stored(trashed).document.status, "pending");
  EXPECT_EQ(stored(trashed).document.error, std::nullopt);
}

TEST_F(Indexing, FailuresMarkTheDocumentFailed) {
  use_fake_runner();
  const std::int64_t id = add_document("blank.txt", "   \n ");
  auto result = service_->index_document(id);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kNoText);
  EXPECT_EQ(stored(id).document.status, "failed");
  EXPECT_EQ(stored(id).document.error, kNoText);

  const std::int64_t unsupported = add_document("data.bin", "\x01\x02");
  ASSERT_FALSE(service_->index_document(unsupported).ok());
  EXPECT_EQ(stored(unsupported).document.status, "failed");
  EXPECT_EQ(stored(unsupported).document.error, "暂不支持解析 .bin 文件");
}

TEST_F(Indexing, ASaveFailureMarksTheDocumentFailed) {
  auto runner = use_fake_runner();
  const std::int64_t id = add_document("doc.txt", "text of a document trashed while it is embedded");
  // Trashed between its read and its save, so the save finds no live row.
  runner->on_embed = [this, id] { ASSERT_TRUE(service_->store.trash_document(id).ok()); };
  auto result = service_->index_document(id);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "索引落库失败：Query returned no rows");
  EXPECT_EQ(stored(id).document.status, "failed");
  EXPECT_EQ(stored(id).document.error, "索引落库失败：Query returned no rows");
}

TEST_F(Indexing, AJobThatEndsAbnormallyMarksTheDocumentFailed) {
  auto runner = use_fake_runner();
  runner->on_embed = [] { throw std::runtime_error("runner blew up"); };
  const std::int64_t id = add_document("doc.txt", "some text");
  Result<void> result = run(run_index_job(service_, *runtime_, id));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "索引任务异常结束：runner blew up");
  EXPECT_EQ(stored(id).document.status, "failed");
  EXPECT_EQ(stored(id).document.error, "索引任务异常结束：runner blew up");
  // The lock was given back.
  EXPECT_TRUE(service_->index_lock.try_lock().has_value());
}

TEST_F(Indexing, IndexJobsWaitForTheIndexLock) {
  use_fake_runner();
  const std::int64_t id = add_document("doc.txt", "some text");
  std::optional<AsyncMutex::Guard> held = service_->index_lock.try_lock();
  ASSERT_TRUE(held);
  runtime_->spawn(index_uploaded_document_task(service_, *runtime_, id));
  // The job has come as far as the lock and waits there.
  ASSERT_TRUE(eventually([&] { return service_->index_lock.waiting() == 1; }));
  EXPECT_EQ(stored(id).document.status, "pending");
  held.reset();
  EXPECT_TRUE(eventually([&] { return stored(id).document.status == "ready"; }));
}

TEST_F(Indexing, AnUploadIsIndexedWithTheFixtureModel) {
  install_fixture_model();
  const std::string text =
      "共享知识库把每份文档切成小块。每一块都有自己的向量！\nThe second line is English text.";
  const std::int64_t id = add_document("note.md", text);
  run(index_uploaded_document_task(service_, *runtime_, id));
  ASSERT_TRUE(service_->is_model_ready());
  const Document document = stored(id).document;
  EXPECT_EQ(document.status, "ready") << document.error.value_or("");
  EXPECT_EQ(document.n_chunks, static_cast<std::int64_t>(chunk_text(text, 600, 90).size()));
  const std::string where = " FROM chunks WHERE document_id=" + std::to_string(id);
  EXPECT_EQ(count_rows("SELECT count(*)" + where), document.n_chunks);
  EXPECT_EQ(count_rows("SELECT count(*)" + where + " AND vec_sig IS NOT NULL AND length(vec)>0"),
            document.n_chunks);
}

TEST_F(Indexing, AnUploadFailsWithTheLoadMessageAndIsIndexedAfterADownload) {
  const std::int64_t id = add_document("note.txt", "text that waits for its model");
  run(index_uploaded_document_task(service_, *runtime_, id));
  Document document = stored(id).document;
  EXPECT_EQ(document.status, "failed");
  EXPECT_EQ(document.error.value_or("").rfind(kNoGraph, 0), 0u) << document.error.value_or("");

  // A model arrives; past the retry spacing, re-indexing loads it and indexes the document.
  install_fixture_model();
  now_ += 31s;
  expect_ok(run(reindex_pending_documents(service_, *runtime_)));
  document = stored(id).document;
  EXPECT_EQ(document.status, "ready") << document.error.value_or("");
  EXPECT_EQ(document.error, std::nullopt);
}

TEST_F(Indexing, ReindexingWalksPendingAndFailedDocumentsOldestFirst) {
  auto runner = use_fake_runner();
  service_->store.set_clock([] { return std::int64_t{2000}; });
  const std::int64_t newer = add_document("newer.txt", "newer text");
  service_->store.set_clock([] { return std::int64_t{1000}; });
  const std::int64_t older = add_document("older.txt", "older text");
  service_->store.set_clock([] { return std::int64_t{3000}; });
  const std::int64_t failed = add_document("failed.txt", "failed text");
  ASSERT_TRUE(service_->store.mark_document_failed(failed, "earlier failure").ok());

  expect_ok(run(reindex_pending_documents(service_, *runtime_)));
  EXPECT_EQ(runner->first_texts,
            (std::vector<std::string>{"older text", "newer text", "failed text"}));
  for (std::int64_t id : {newer, older, failed}) {
    EXPECT_EQ(stored(id).document.status, "ready") << id;
    EXPECT_EQ(stored(id).document.error, std::nullopt) << id;
  }
}

TEST_F(Indexing, ReindexingWithoutAModelTouchesNoDocument) {
  const std::int64_t id = add_document("doc.txt", "some text");
  Result<void> result = run(reindex_pending_documents(service_, *runtime_));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind(kNoGraph, 0), 0u) << result.error().message;
  EXPECT_EQ(stored(id).document.status, "pending");
  EXPECT_EQ(stored(id).document.error, std::nullopt);
}

TEST_F(Indexing, StartUpIndexingLoadsTheModelOnlyWhenThereIsWork) {
  install_fixture_model();
  run(model_load_and_index_task(service_, *runtime_));
  EXPECT_FALSE(service_->is_model_ready());

  // A ready document stays as it was saved; pending and failed ones are indexed after
  // the restart.
  const std::int64_t ready = add_document("ready.txt", "already indexed");
  IndexedDocument record{.name = "ready.txt",
                         .ext = "txt",
                         .storage_path = stored(ready).storage_path,
                         .size = 15,
                         .sha256 = sha256_hex("already indexed"),
                         .chunks = IndexedChunks{.chunks = {"x", "y"},
                                                 .vectors = {{1.0f}, {1.0f}}}};
  ASSERT_TRUE(service_->store.save_document_index(ready, record).ok());
  const std::int64_t pending = add_document("pending.txt", "这份文档还在等待索引。");
  const std::int64_t failed = add_document("failed.txt", "This one failed before.");
  ASSERT_TRUE(service_->store.mark_document_failed(failed, "embedding 模型装载失败").ok());

  reopen_service();
  run(model_load_and_index_task(service_, *runtime_));
  EXPECT_TRUE(service_->is_model_ready());
  EXPECT_EQ(stored(pending).document.status, "ready");
  EXPECT_EQ(stored(failed).document.status, "ready");
  EXPECT_EQ(stored(failed).document.error, std::nullopt);
  EXPECT_EQ(stored(ready).document.n_chunks, 2);

  // The model that indexed them answers searches at once.
  auto hits = service_->search(SearchRequest{.collection_ids = {collection_},
                                             .query = "This one failed before.",
                                             .limit = 8});
  ASSERT_TRUE(hits.ok()) << hits.error().message;
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().document_id, failed);
}

TEST_F(Indexing, AnUploadDuringAModelInstallElsewhereFailsWithTheBusyMessage) {
  install_fixture_model();
  // What a running download (or another process) holds while it prepares the model.
  auto install = lock_model_install(model_dir_);
  ASSERT_TRUE(install.ok()) << install.error().message;
  const std::int64_t id = add_document("note.txt", "text that waits for its model");
  run(index_uploaded_document_task(service_, *runtime_, id));
  EXPECT_FALSE(service_->is_model_ready());
  EXPECT_EQ(stored(id).document.status, "failed");
  EXPECT_EQ(stored(id).document.error, kModelBusy);
  EXPECT_EQ(service_->model_status().error, kModelBusy);
}

TEST_F(Indexing, SpawnReindexPendingRunsOnlyFromARuntimeThread) {
  use_fake_runner();
  const std::int64_t id = add_document("doc.txt", "some text");
  const std::size_t before = runtime_->spawned();
  service_->spawn_reindex_pending();  // the test's own thread
  EXPECT_EQ(runtime_->spawned(), before);
  EXPECT_EQ(stored(id).document.status, "pending");

  run([](std::shared_ptr<KnowledgeService> service) -> asio::awaitable<void> {
    service->spawn_reindex_pending();
    co_return;
  }(service_));
  EXPECT_TRUE(eventually([&] { return stored(id).document.status == "ready"; }));
}

TEST_F(Indexing, TheBackfillSignsOldChunksInBatches) {
  use_fake_runner();
  // 1,100 chunks take three batches: two full ones and a short one.
  const std::int64_t id = add_document("doc.txt", plain_text(chars_for_chunks(1100)));
  ASSERT_TRUE(service_->index_document(id).ok());
  ASSERT_TRUE(service_->store
                  .with_writer([](sqlite::Connection& db) {
                    return db.execute_batch("UPDATE chunks SET vec_sig=NULL");
                  })
                  .ok());
  ASSERT_EQ(count_rows("SELECT count(*) FROM chunks WHERE vec_sig IS NULL"), 1100);

  run(vector_index_migration_task(service_, *runtime_));
  EXPECT_EQ(count_rows("SELECT count(*) FROM chunks WHERE vec_sig IS NULL"), 0);
  auto mismatched = service_->store.with_reader([](sqlite::Connection& db) -> DbResult<int> {
    TAVREN_TRY_ASSIGN(sqlite::Statement rows, db.prepare("SELECT vec, vec_sig FROM chunks"));
    int wrong = 0;
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, rows.step());
      if (!row) return wrong;
      const auto blob = rows.column_blob(0);
      std::vector<float> vector(blob.size() / 4);
      std::memcpy(vector.data(), blob.data(), vector.size() * 4);
      if (rows.column_int64(1) != compute_vec_sig(vector)) ++wrong;
    }
  });
  EXPECT_EQ(expect_ok(std::move(mismatched)), 0);

  // Nothing left: the first batch is empty and the task ends.
  run(vector_index_migration_task(service_, *runtime_));
}

TEST_F(Indexing, TrashCleanupSweepsOnePeriodAfterItStarts) {
  const std::int64_t id = add_document("old.txt", "trashed long ago");
  const fs::path file = service_->documents_dir / stored(id).storage_path;
  service_->store.set_clock([] { return now_unix_seconds() - TRASH_RETENTION_SECONDS - 10; });
  ASSERT_TRUE(service_->store.trash_document(id).ok());
  service_->store.set_clock([] { return now_unix_seconds(); });

  const auto started = std::chrono::steady_clock::now();
  runtime_->spawn(trash_cleanup_task(service_, *runtime_, 1s));
  // Not at its start (the service open has just purged): the row goes one period later.
  EXPECT_TRUE(eventually([&] { return !expect_ok(service_->store.get_document(id, true)); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(fs::exists(file));
}

// ---- Replacement ----

class Replacement : public Indexing {
 protected:
  void SetUp() override {
    Indexing::SetUp();
    runner_ = use_fake_runner();
    id_ = add_document("old.txt", "the old content of the document");
    ASSERT_TRUE(service_->index_document(id_).ok());
    old_ = stored(id_);
    old_file_ = service_->documents_dir / old_.storage_path;
  }

  // The document, its old file and the documents directory are as before.
  void expect_unchanged() {
    const StoredDocument now = stored(id_);
    EXPECT_EQ(now.storage_path, old_.storage_path);
    EXPECT_EQ(now.document, old_.document);
    EXPECT_EQ(read_file(old_file_), "the old content of the document");
  }

  std::shared_ptr<test_support::FakeRunnerState> runner_;
  std::int64_t id_ = 0;
  StoredDocument old_;
  fs::path old_file_;
};

TEST_F(Replacement, SwapsTheFileAndTheIndex) {
  const std::string bytes = "a brand new text. It replaces the old one.";
  auto replaced = service_->replace_document_file(id_, "dir/New Report.TXT", bytes);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(replaced->id, id_);
  EXPECT_EQ(replaced->name, "New Report.TXT");
  EXPECT_EQ(replaced->ext, "txt");
  EXPECT_EQ(replaced->size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(replaced->sha256, sha256_hex(bytes));
  EXPECT_EQ(replaced->status, "ready");
  EXPECT_EQ(replaced->n_chunks, 1);

  const StoredDocument now = stored(id_);
  const std::string token = now.storage_path.substr(0, now.storage_path.find('/'));
  EXPECT_EQ(token.size(), 24u);
  EXPECT_EQ(now.storage_path, token + "/New Report.TXT");
  EXPECT_NE(token, old_.storage_path.substr(0, old_.storage_path.find('/')));
  EXPECT_EQ(read_file(service_->documents_dir / now.storage_path), bytes);
  // The old file goes; its directory stays.
  EXPECT_FALSE(fs::exists(old_file_));
  EXPECT_TRUE(fs::is_directory(old_file_.parent_path()));
  EXPECT_EQ(count_rows("SELECT count(*) FROM chunks WHERE document_id=" + std::to_string(id_) +
                       " AND text='" + bytes + "'"),
            1);
}

TEST_F(Replacement, AFileWithoutTextChangesNothing) {
  auto replaced = service_->replace_document_file(id_, "blank.txt", "  \n\t ");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message, kNoText);
  expect_unchanged();
  // Nothing of the new file is left, not even its directory.
  EXPECT_EQ(files_below(service_->documents_dir), (std::vector<fs::path>{old_file_}));
  EXPECT_EQ(entries_in(service_->documents_dir), 1u);
}

TEST_F(Replacement, RefusesMissingDocumentsAndInvalidNames) {
  const std::int64_t trashed = add_document("t.txt", "trashed");
  ASSERT_TRUE(service_->store.trash_document(trashed).ok());
  const struct {
    std::int64_t id;
    const char* name;
    const char* message;
  } cases[] = {
      {9999, "new.txt", kMissing},
      {trashed, "new.txt", kMissing},
      {0, "new.txt", kMissing},
      {-1, "new.txt", kMissing},
  };
  for (const auto& c : cases) {
    auto replaced = service_->replace_document_file(c.id, c.name, "new text");
    ASSERT_FALSE(replaced.ok()) << c.id;
    EXPECT_EQ(replaced.error().message, c.message) << c.id;
  }
  for (const char* name : {"a\nb.txt", "..", ""}) {
    auto replaced = service_->replace_document_file(id_, name, "new text");
    ASSERT_FALSE(replaced.ok()) << name;
    EXPECT_EQ(replaced.error().message, "文件名无效") << name;
  }
  expect_unchanged();
  EXPECT_EQ(entries_in(service_->documents_dir), 2u);
}

TEST_F(Replacement, ASaveFailureRemovesTheNewFileAndDirectory) {
  runner_->on_embed = [this] { ASSERT_TRUE(service_->store.trash_document(id_).ok()); };
  auto replaced = service_->replace_document_file(id_, "new.txt", "new text");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message, "Query returned no rows");
  EXPECT_EQ(read_file(old_file_), "the old content of the document");
  EXPECT_EQ(stored(id_).storage_path, old_.storage_path);
  EXPECT_EQ(entries_in(service_->documents_dir), 1u);
}

TEST_F(Replacement, AFailedWriteLeavesNothingBehind) {
  // The write of a file over the size limit fails (EFBIG) after its directory exists.
  Result<Document> replaced = fail("not run");
  {
    test_support::FileSizeLimit limit(4096);
    replaced = service_->replace_document_file(id_, "big.txt", std::string(65536, 'x'));
  }
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message, "File too large (os error 27)");
  expect_unchanged();
  EXPECT_EQ(entries_in(service_->documents_dir), 1u);
}

}  // namespace
}  // namespace tavren
