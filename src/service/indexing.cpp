#include "service/service.hpp"

namespace tavren {

// Filled in by the indexing pipeline.
void KnowledgeService::spawn_reindex_pending() {}

}  // namespace tavren
