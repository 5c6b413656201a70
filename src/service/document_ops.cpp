// Document operations: trash, restore, purge, status queries and source windows.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "service/service.hpp"
#include "service/service_result.hpp"

namespace tavren {

namespace {

constexpr const char* kDocumentMissing = "文档不存在或已删除";
constexpr const char* kTrashedDocumentMissing =
    "回收站中未找到该文档，或所属知识集仍在回收站";
constexpr const char* kRestoreBlocked =
    "知识集中已存在相同内容的文档，无法恢复此副本；可永久删除回收站中的副本";
constexpr const char* kTooManyStatusIds = "单次最多查询 500 份文档状态";
constexpr const char* kSourceNotInCollection = "来源不属于该知识集或已删除";

}  // namespace

Result<std::vector<Document>> KnowledgeService::list_documents(
    std::int64_t collection_id, bool include_trashed, std::optional<std::uint64_t> limit,
    std::uint64_t offset) const {
  return as_service_result(store.list_documents(collection_id, include_trashed, limit, offset));
}

Result<void> KnowledgeService::trash_document(std::int64_t id) const {
  if (!store.trash_document(id)) return fail(kDocumentMissing);
  return {};
}

Result<void> KnowledgeService::restore_document(std::int64_t id) {
  auto blocked = store.restore_document(id);
  if (!blocked) return fail(kTrashedDocumentMissing);
  if (*blocked) return fail(kRestoreBlocked);
  spawn_reindex_pending();
  return {};
}

Result<std::vector<TrashDocument>> KnowledgeService::list_trashed_documents(
    std::optional<std::uint64_t> limit, std::uint64_t offset) const {
  return as_service_result(store.list_trashed_documents(limit, offset));
}

Result<void> KnowledgeService::purge_trashed_document(std::int64_t id) const {
  auto path = store.purge_trashed_document(id);
  if (!path) return fail(kTrashedDocumentMissing);
  remove_managed_files(std::span<const std::string>(&*path, 1));
  return {};
}

Result<std::vector<Document>> KnowledgeService::document_statuses(
    std::span<const std::int64_t> ids) const {
  std::vector<std::int64_t> distinct(ids.begin(), ids.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.size() > DOCUMENT_STATUS_IDS_MAX) return fail(kTooManyStatusIds);
  return as_service_result(store.documents_by_ids(distinct));
}

Result<SourceWindow> KnowledgeService::source_window(std::int64_t collection_id,
                                                     std::int64_t document_id,
                                                     std::int64_t start_ord,
                                                     std::uint64_t limit) const {
  TAVREN_TRY_ASSIGN(std::optional<StoredDocument> stored, store.get_document(document_id, false));
  if (!stored || stored->document.collection_id != collection_id) {
    return fail(kSourceNotInCollection);
  }
  // A limit beyond the signed range asks for every chunk, which the largest signed
  // value does too.
  const auto bounded = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  TAVREN_TRY_ASSIGN(std::vector<SourceChunk> chunks,
                    store.source_chunks(collection_id, document_id, start_ord, bounded));
  return SourceWindow{std::move(stored->document), std::move(chunks)};
}

}  // namespace tavren
