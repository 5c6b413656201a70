// Collection operations: validation and the messages the routes answer with.
#include <utility>

#include "lib/text.hpp"
#include "service/service.hpp"
#include "service/service_result.hpp"

namespace tavren {

namespace {

constexpr const char* kCollectionMissing = "知识集不存在或已删除";
constexpr const char* kTrashedCollectionMissing = "回收站中未找到该知识集";

}  // namespace

Result<std::vector<Collection>> KnowledgeService::list_collections(bool include_trashed) const {
  return as_service_result(store.list_collections(include_trashed));
}

Result<Collection> KnowledgeService::create_collection(
    std::string_view name, const std::optional<std::string>& description) const {
  TAVREN_TRY_ASSIGN(std::string accepted, validate_name(name, DEFAULT_COLLECTION_NAME));
  return as_service_result(store.create_collection(accepted, description));
}

Result<Collection> KnowledgeService::update_collection(
    std::int64_t id, std::string_view name, const std::optional<std::string>& description) const {
  TAVREN_TRY_ASSIGN(std::string accepted, validate_name(name, DEFAULT_COLLECTION_NAME));
  auto updated = store.update_collection(id, accepted, description);
  if (!updated && updated.error().kind == DbErrorKind::NoRows) return fail(kCollectionMissing);
  return as_service_result(std::move(updated));
}

Result<void> KnowledgeService::trash_collection(std::int64_t id) const {
  if (!store.trash_collection(id)) return fail(kCollectionMissing);
  return {};
}

Result<void> KnowledgeService::restore_collection(std::int64_t id) {
  if (!store.restore_collection(id)) return fail(kTrashedCollectionMissing);
  // Documents that come back with the collection may never have been indexed.
  spawn_reindex_pending();
  return {};
}

Result<std::vector<Collection>> KnowledgeService::list_trashed_collections(
    std::optional<std::uint64_t> limit, std::uint64_t offset) const {
  return as_service_result(store.list_trashed_collections(limit, offset));
}

Result<void> KnowledgeService::purge_trashed_collection(std::int64_t id) const {
  auto paths = store.purge_trashed_collection(id);
  if (!paths) return fail(kTrashedCollectionMissing);
  remove_managed_files(*paths);
  return {};
}

}  // namespace tavren
