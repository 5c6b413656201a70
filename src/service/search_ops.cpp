#include <algorithm>
#include <string>

#include "lib/text.hpp"
#include "service/service.hpp"

namespace tavren {

std::string search_collections_limit_message() {
  std::string message = "单次检索最多选择 ";
  message.append(std::to_string(SEARCH_COLLECTIONS_MAX));
  message.append(" 个知识集");
  return message;
}

Result<std::vector<SearchHit>> KnowledgeService::search(
    const SearchRequest& request, const std::function<bool()>& cancelled) const {
  if (request.collection_ids.size() > SEARCH_COLLECTIONS_MAX) {
    return fail(search_collections_limit_message());
  }
  const std::string_view query = trim_unicode_whitespace(request.query);
  if (query.empty()) return std::vector<SearchHit>{};

  // Only the reference is copied under the slot's lock; the embedding runs outside it.
  const std::shared_ptr<EmbeddingModel> model = embedder.get();
  if (!model) return fail("embedding 模型未就绪");
  TAVREN_TRY_ASSIGN(auto vector, model->embed_query(query));

  const std::uint64_t k = std::clamp<std::uint64_t>(request.limit, 1, SEARCH_LIMIT_MAX);
  auto hits = store.search(request.collection_ids, query, vector, k, cancelled);
  if (!hits) return Error(hits.error().message);
  return std::move(hits).value();
}

}  // namespace tavren
