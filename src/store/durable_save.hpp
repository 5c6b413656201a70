// A document index saved with its commit made durable before the call returns.
#pragma once

#include <cstdint>

#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tavren {

// KnowledgeStore::save_document_index, its commit synced to disk before it returns, for
// callers that delete what the old row pointed at once it is saved. The writer
// normally commits without syncing the WAL (synchronous NORMAL); this one commit runs
// with FULL, and the writer's mode is put back afterwards.
DbResult<void> save_document_index_durably(const KnowledgeStore& store, std::int64_t id,
                                           const IndexedDocument& record);

}  // namespace tavren
