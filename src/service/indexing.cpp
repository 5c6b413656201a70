// The indexing pipeline: one managed file extracted, chunked and embedded in batches,
// indexing jobs serialised under index_lock, the replacement of a document's file, and
// the background tasks the server starts after opening the service.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/chunker.hpp"
#include "lib/fs.hpp"
#include "lib/hash.hpp"
#include "service/extract.hpp"
#include "service/new_managed_file.hpp"
#include "service/service.hpp"
#include "store/durable_save.hpp"
#include "lib/text.hpp"

namespace tavren {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kDocumentMissing = "文档不存在或已删除";
constexpr const char* kVectorsIncomplete = "embedding 返回的向量数量不完整";
constexpr const char* kJobEndedAbnormally = "索引任务异常结束：";
constexpr const char* kSaveFailed = "索引落库失败：";
constexpr std::size_t kMiB = 1024 * 1024;

// `pattern` with its "{}" replaced by `value`.
std::string fill(std::string_view pattern, std::string_view value) {
  const std::size_t at = pattern.find("{}");
  std::string text(pattern.substr(0, at));
  text.append(value).append(pattern.substr(at + 2));
  return text;
}

std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out.append(text);
  return out;
}

// Runs `job` on the blocking pool. The outer result fails only when the job itself ended
// abnormally, with the display text of what escaped it.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_guarded(Runtime& runtime, F job) {
  using T = std::invoke_result_t<F&>;
  // Named before the co_await: its operand must not own non-trivial temporaries.
  auto pending = runtime.spawn_blocking(std::move(job));
  try {
    T value = co_await std::move(pending);
    co_return Result<T>(std::move(value));
  } catch (const std::exception& failure) {
    co_return Result<T>(fail(failure.what()));
  } catch (...) {
    co_return Result<T>(fail("unknown failure"));
  }
}

}  // namespace

std::optional<std::string> document_ext(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lowercase(name.substr(dot + 1));
}

Result<IndexedChunks> KnowledgeService::index_file(const fs::path& path) const {
  TAVREN_TRY_ASSIGN(std::string text, extract_text(path));
  if (text.size() > INDEX_TEXT_MAX_BYTES) {
    return fail(fill("文档提取文本超过 {} MiB 索引上限，请拆分后上传",
                     std::to_string(INDEX_TEXT_MAX_BYTES / kMiB)));
  }
  std::vector<std::string> chunks = chunk_text(text, CHUNK_SIZE, CHUNK_OVERLAP);
  std::string().swap(text);
  if (chunks.size() > INDEX_CHUNKS_MAX) {
    return fail(fill("文档切块超过 {} 个索引上限，请拆分后上传", std::to_string(INDEX_CHUNKS_MAX)));
  }
  if (chunks.empty()) return fail("文档没有可索引文本");

  const std::shared_ptr<EmbeddingModel> model = embedder.get();
  if (!model) return fail("embedding 模型未就绪");

  IndexedChunks indexed;
  indexed.vectors.reserve(chunks.size());
  const std::span<const std::string> texts(chunks);
  std::size_t total_floats = 0;
  for (std::size_t begin = 0; begin < texts.size(); begin += EMBED_BATCH_SIZE) {
    const std::size_t count = std::min(EMBED_BATCH_SIZE, texts.size() - begin);
    TAVREN_TRY_ASSIGN(std::vector<std::vector<float>> vectors,
                      model->embed_batch(texts.subspan(begin, count)));
    if (vectors.size() != count) return fail(kVectorsIncomplete);
    std::size_t batch_floats = 0;
    for (const std::vector<float>& vector : vectors) {
      if (vector.empty() || vector.size() > EMBEDDING_DIMS_MAX) {
        return fail(fill("embedding 向量维度无效或超过 {} 维上限",
                         std::to_string(EMBEDDING_DIMS_MAX)));
      }
      batch_floats += vector.size();
    }
    total_floats = batch_floats > SIZE_MAX - total_floats ? SIZE_MAX : total_floats + batch_floats;
    if (total_floats > INDEX_VECTOR_FLOATS_MAX) {
      return fail("文档 embedding 向量总量超过 64 MiB 索引上限");
    }
    for (std::vector<float>& vector : vectors) indexed.vectors.push_back(std::move(vector));
  }
  if (indexed.vectors.size() != chunks.size()) return fail(kVectorsIncomplete);
  indexed.chunks = std::move(chunks);
  return indexed;
}

Result<void> KnowledgeService::index_document(std::int64_t id) const {
  // Callers make the model ready first; without one the document waits as it is.
  if (!is_model_ready()) return {};
  TAVREN_TRY_ASSIGN(std::optional<StoredDocument> stored, store.get_document(id, false));
  if (!stored) return fail(kDocumentMissing);
  if (stored->document.status == "ready") return {};

  Result<IndexedChunks> indexed = index_file(documents_dir / stored->storage_path);
  if (!indexed) {
    TAVREN_TRY(store.mark_document_failed(id, indexed.error().message));
    return std::move(indexed).error();
  }
  Document& document = stored->document;
  IndexedDocument record{
      .name = std::move(document.name),
      .ext = std::move(document.ext),
      .storage_path = std::move(stored->storage_path),
      .size = document.size,
      .sha256 = std::move(document.sha256),
      .chunks = std::move(indexed).value(),
  };
  if (auto saved = store.save_document_index(id, record); !saved) {
    std::string message = prefixed(kSaveFailed, saved.error().message);
    (void)store.mark_document_failed(id, message);
    return fail(std::move(message));
  }
  return {};
}

Result<Document> KnowledgeService::replace_document_file(std::int64_t id,
                                                         std::string_view file_name,
                                                         std::string_view bytes) const {
  Result<NewManagedFile> staged = NewManagedFile::create(documents_dir);
  if (!staged) return replace_document_file(id, file_name, std::move(staged));
  if (Result<void> appended = staged->append(bytes); !appended) {
    return replace_document_file(id, file_name, Result<NewManagedFile>(std::move(appended).error()));
  }
  return replace_document_file(id, file_name, std::move(staged));
}

Result<Document> KnowledgeService::replace_document_file(std::int64_t id,
                                                         std::string_view file_name,
                                                         Result<NewManagedFile> file) const {
  TAVREN_TRY_ASSIGN(std::optional<StoredDocument> old, store.get_document(id, false));
  if (!old) return fail(kDocumentMissing);
  TAVREN_TRY_ASSIGN(std::string name, validate_file_name(file_name));

  if (!file) return std::move(file).error();
  const std::uint64_t size = file->size();
  TAVREN_TRY_ASSIGN(std::string storage_path, file->commit(name));
  const fs::path new_path = documents_dir / storage_path;
  Result<IndexedChunks> indexed = index_file(new_path);
  if (!indexed) {
    // Nothing refers to the new directory: it goes with its file.
    discard_new_managed_file(documents_dir, storage_path);
    return std::move(indexed).error();
  }

  IndexedDocument record{
      .name = name,
      .ext = document_ext(name),
      .storage_path = storage_path,
      .size = static_cast<std::int64_t>(size),
      .sha256 = file->sha256(),
      .chunks = std::move(indexed).value(),
  };
  // The old file goes next, so the row naming the new one must survive a power loss.
  if (auto saved = save_document_index_durably(store, id, record); !saved) {
    discard_new_managed_file(documents_dir, storage_path);
    return Error(std::move(saved).error());
  }

  // Only ever a path below documents_dir, whatever the old row held.
  if (is_plain_relative_path(old->storage_path)) {
    const fs::path old_path = documents_dir / old->storage_path;
    if (old_path != new_path) (void)::unlink(old_path.c_str());
  }

  TAVREN_TRY_ASSIGN(std::optional<StoredDocument> updated, store.get_document(id, false));
  if (!updated) return fail("文档更新后不可见");
  return std::move(updated->document);
}

void KnowledgeService::spawn_reindex_pending() {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return;
  std::shared_ptr<KnowledgeService> self = weak_from_this().lock();
  if (!self) return;
  runtime->spawn(reindex_pending_task(std::move(self), *runtime));
}

asio::awaitable<Result<void>> run_index_job(std::shared_ptr<KnowledgeService> service,
                                            Runtime& runtime, std::int64_t id) {
  auto locking = service->index_lock.lock();
  AsyncMutex::Guard held = co_await std::move(locking);
  auto job = [service, id] { return service->index_document(id); };
  auto pending = run_guarded(runtime, std::move(job));
  Result<Result<void>> outcome = co_await std::move(pending);
  if (outcome) co_return std::move(outcome).value();
  std::string message = prefixed(kJobEndedAbnormally, outcome.error().message);
  (void)service->store.mark_document_failed(id, message);
  co_return Result<void>(fail(std::move(message)));
}

asio::awaitable<void> index_uploaded_document_task(std::shared_ptr<KnowledgeService> service,
                                                   Runtime& runtime, std::int64_t id) {
  auto loading = KnowledgeService::ensure_model_loaded(service, runtime);
  Result<void> ready = co_await std::move(loading);
  if (!ready) {
    (void)service->store.mark_document_failed(id, ready.error().message);
    co_return;
  }
  // A failed index has marked the document already.
  auto job = run_index_job(std::move(service), runtime, id);
  (void)co_await std::move(job);
}

asio::awaitable<Result<void>> reindex_pending_documents(std::shared_ptr<KnowledgeService> service,
                                                        Runtime& runtime) {
  DbResult<std::vector<std::int64_t>> ids = service->store.pending_document_ids();
  if (!ids) co_return Result<void>(Error(std::move(ids).error()));
  if (ids->empty()) co_return Result<void>{};

  auto loading = KnowledgeService::ensure_model_loaded(service, runtime);
  Result<void> ready = co_await std::move(loading);
  if (!ready) co_return ready;

  for (const std::int64_t id : *ids) {
    // Each document's outcome is on its row; the walk goes on regardless.
    auto job = run_index_job(service, runtime, id);
    (void)co_await std::move(job);
  }
  co_return Result<void>{};
}

asio::awaitable<void> reindex_pending_task(std::shared_ptr<KnowledgeService> service,
                                           Runtime& runtime) {
  auto work = reindex_pending_documents(std::move(service), runtime);
  (void)co_await std::move(work);
}

asio::awaitable<void> vector_index_migration_task(std::shared_ptr<KnowledgeService> service,
                                                  Runtime& runtime) {
  for (;;) {
    auto job = [service]() -> Result<std::uint64_t> {
      DbResult<std::uint64_t> handled = service->store.backfill_vec_sig(VEC_SIG_BACKFILL_BATCH);
      if (!handled) return Error(std::move(handled).error());
      return *handled;
    };
    auto pending = run_guarded(runtime, std::move(job));
    Result<Result<std::uint64_t>> outcome = co_await std::move(pending);
    // A failed batch stays unsigned for the next start; signatures only narrow searches.
    if (!outcome || !*outcome) co_return;
    if (**outcome < VEC_SIG_BACKFILL_BATCH) co_return;
    // Short transactions with a yield in between keep start-up from crowding out requests.
    auto executor = co_await asio::this_coro::executor;
    auto yielded = asio::post(executor, asio::use_awaitable);
    co_await std::move(yielded);
  }
}

asio::awaitable<void> model_load_and_index_task(std::shared_ptr<KnowledgeService> service,
                                                Runtime& runtime) {
  // A failure to list or to load is already visible: in the model status, or at the
  // next start.
  auto work = reindex_pending_documents(std::move(service), runtime);
  (void)co_await std::move(work);
}

asio::awaitable<void> trash_cleanup_task(std::shared_ptr<KnowledgeService> service,
                                         Runtime& runtime,
                                         std::chrono::steady_clock::duration period) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // The first tick is at once and consumed: opening the service has just purged.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    next_tick += period;
    timer.expires_at(next_tick);
    auto tick = timer.async_wait(asio::use_awaitable);
    co_await std::move(tick);
    auto job = [service] { return service->purge_expired_trash_now(); };
    auto pending = run_guarded(runtime, std::move(job));
    Result<Result<std::size_t>> outcome = co_await std::move(pending);
    if (!outcome) {
      std::fprintf(stderr, "TAVREN Knowledge trash cleanup task failed: %s\n",
                   outcome.error().message.c_str());
    } else if (!*outcome) {
      std::fprintf(stderr, "TAVREN Knowledge trash cleanup failed: %s\n",
                   outcome->error().message.c_str());
    }
  }
}

}  // namespace tavren
