#include "store/durable_save.hpp"

#include <mutex>
#include <string>

namespace tavren {

DbResult<void> save_document_index_durably(const KnowledgeStore& store, std::int64_t id,
                                           const IndexedDocument& record) {
  // One such save at a time, so that none restores the mode while another relies on it.
  static std::mutex serial;
  std::lock_guard lock(serial);
  constexpr std::int64_t kFull = 2;
  auto mode = store.with_writer([](sqlite::Connection& db) -> DbResult<std::int64_t> {
    TAVREN_TRY_ASSIGN(sqlite::Statement query, db.prepare("PRAGMA synchronous"));
    TAVREN_TRY_ASSIGN(bool row, query.step());
    if (!row) return DbError::no_rows();
    return query.column_int64(0);
  });
  if (!mode) return std::move(mode).error();
  const std::int64_t previous = *mode;
  auto set_mode = [&store](std::int64_t value) {
    return store.with_writer([value](sqlite::Connection& db) {
      return db.execute_batch("PRAGMA synchronous=" + std::to_string(value));
    });
  };
  if (previous < kFull) TAVREN_TRY(set_mode(kFull));
  DbResult<void> saved = store.save_document_index(id, record);
  // Failing to go back only leaves later commits slower.
  if (previous < kFull) (void)set_mode(previous);
  return saved;
}

}  // namespace tavren
