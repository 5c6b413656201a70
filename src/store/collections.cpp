// Collections, documents and their chunks: everything but the searches.
#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/rows.hpp"

namespace tavren {
namespace {

// The column lists are shared by several statements so that one row reader per record
// serves them all; they are macros so that every statement stays one literal, which is
// also its key in the statement cache.
#define COLLECTION_COLUMNS "c.id,c.name,c.description,c.status,c.created_at,c.updated_at,c.deleted_at"
// What a collection shows while it is in use: only what is live in it.
#define LIVE_COUNTS                                                                        \
  ",(SELECT COUNT(*) FROM documents d WHERE d.collection_id=c.id AND d.deleted_at IS NULL)" \
  ",(SELECT COUNT(*) FROM chunks k JOIN documents d ON d.id=k.document_id"                  \
  " WHERE k.collection_id=c.id AND d.deleted_at IS NULL)"
// What a trashed collection holds: its documents went to the trash with it.
#define ALL_COUNTS                                                 \
  ",(SELECT COUNT(*) FROM documents d WHERE d.collection_id=c.id)" \
  ",(SELECT COUNT(*) FROM chunks k WHERE k.collection_id=c.id)"
#define DOCUMENT_COLUMNS \
  "d.id,d.collection_id,d.name,d.ext,d.size,d.sha256,d.status,d.n_chunks,d.deleted_at,d.error"

constexpr std::string_view kLiveCollection =
    "SELECT " COLLECTION_COLUMNS LIVE_COUNTS
    " FROM collections c WHERE c.id=?1 AND c.deleted_at IS NULL";
constexpr std::string_view kAnyCollection =
    "SELECT " COLLECTION_COLUMNS LIVE_COUNTS " FROM collections c WHERE c.id=?1";

// Columns in COLLECTION_COLUMNS order, then the two counts.
Collection read_collection(const sqlite::Statement& row) {
  Collection collection;
  collection.id = row.column_int64(0);
  collection.name = row.column_string(1);
  collection.description = row.column_optional_string(2);
  collection.status = row.column_string(3);
  collection.created_at = row.column_int64(4);
  collection.updated_at = row.column_int64(5);
  collection.deleted_at = row.column_optional_int64(6);
  collection.doc_count = row.column_int64(7);
  collection.chunk_count = row.column_int64(8);
  return collection;
}

// Columns in DOCUMENT_COLUMNS order; created_at and updated_at are not selected.
Document read_document(const sqlite::Statement& row) {
  Document document;
  document.id = row.column_int64(0);
  document.collection_id = row.column_int64(1);
  document.name = row.column_string(2);
  document.ext = row.column_optional_string(3);
  document.size = row.column_int64(4);
  document.sha256 = row.column_string(5);
  document.status = row.column_string(6);
  document.n_chunks = row.column_int64(7);
  document.deleted_at = row.column_optional_int64(8);
  document.error = row.column_optional_string(9);
  return document;
}

std::string read_first_text(const sqlite::Statement& row) { return row.column_string(0); }

DbResult<Collection> query_collection(sqlite::Connection& db, std::int64_t id,
                                      bool include_trashed) {
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(include_trashed ? kAnyCollection : kLiveCollection));
  TAVREN_TRY(stmt->bind(1, id));
  TAVREN_TRY_ASSIGN(bool row, stmt->step());
  if (!row) return DbError::no_rows();
  return read_collection(*stmt);
}

// A document in the trash on its own (not trashed with its collection): its
// collection and either its content hash or its stored file's path.
DbResult<std::pair<std::int64_t, std::string>> find_trashed_document(sqlite::Connection& db,
                                                                     std::int64_t id,
                                                                     bool storage_path) {
  TAVREN_TRY_ASSIGN(auto stmt,
                    db.prepare_cached(storage_path
                                          ? "SELECT d.collection_id, d.storage_path FROM documents d"
                                            " JOIN collections c ON c.id=d.collection_id"
                                            " WHERE d.id=?1 AND d.deleted_at IS NOT NULL"
                                            " AND c.deleted_at IS NULL"
                                          : "SELECT d.collection_id, d.sha256 FROM documents d"
                                            " JOIN collections c ON c.id=d.collection_id"
                                            " WHERE d.id=?1 AND d.deleted_at IS NOT NULL"
                                            " AND c.deleted_at IS NULL"));
  TAVREN_TRY(stmt->bind(1, id));
  TAVREN_TRY_ASSIGN(bool row, stmt->step());
  if (!row) return DbError::no_rows();
  return std::pair{stmt->column_int64(0), stmt->column_string(1)};
}

}  // namespace

// ---- Collections ----

DbResult<Collection> KnowledgeStore::create_collection(
    std::string_view name, const std::optional<std::string>& description) const {
  const std::int64_t now = this->now();
  TAVREN_TRY_ASSIGN(std::int64_t id, with_writer([&](sqlite::Connection& db) -> DbResult<std::int64_t> {
    TAVREN_TRY(db.execute(
        "INSERT INTO collections(name,description,status,created_at,updated_at)"
        " VALUES(?1,?2,'ready',?3,?3)",
        name, description, now));
    return db.last_insert_rowid();
  }));
  return get_collection(id, true);
}

DbResult<Collection> KnowledgeStore::get_collection(std::int64_t id, bool include_trashed) const {
  return with_reader([&](sqlite::Connection& db) { return query_collection(db, id, include_trashed); });
}

DbResult<std::vector<Collection>> KnowledgeStore::list_collections(bool include_trashed) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<Collection>> {
    TAVREN_TRY_ASSIGN(
        auto stmt,
        db.prepare_cached(include_trashed
                              ? "SELECT " COLLECTION_COLUMNS LIVE_COUNTS
                                " FROM collections c ORDER BY c.updated_at DESC, c.id DESC"
                              : "SELECT " COLLECTION_COLUMNS LIVE_COUNTS
                                " FROM collections c WHERE c.deleted_at IS NULL"
                                " ORDER BY c.updated_at DESC, c.id DESC"));
    return collect_rows(*stmt, read_collection);
  });
}

DbResult<Collection> KnowledgeStore::update_collection(
    std::int64_t id, std::string_view name, const std::optional<std::string>& description) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<Collection> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    // An unchanged row count is not checked: the live-only re-read below decides.
    TAVREN_TRY(db.execute(
        "UPDATE collections SET name=?1, description=?2, updated_at=?3"
        " WHERE id=?4 AND deleted_at IS NULL",
        name, description, now(), id));
    TAVREN_TRY_ASSIGN(Collection collection, query_collection(db, id, false));
    TAVREN_TRY(tx.commit());
    return collection;
  });
}

DbResult<void> KnowledgeStore::trash_collection(std::int64_t id) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    // Restore brings back exactly the documents carrying the collection's stamp, so it
    // must differ from that of any document of the collection trashed on its own.
    // Terminates: the collection has finitely many stamped documents.
    std::int64_t stamp = now();
    for (;;) {
      TAVREN_TRY_ASSIGN(
          auto taken,
          db.prepare_cached(
              "SELECT EXISTS(SELECT 1 FROM documents WHERE collection_id=?1 AND deleted_at=?2)"));
      TAVREN_TRY(taken->bind_all(id, stamp));
      TAVREN_TRY(taken->step());
      if (taken->column_int64(0) == 0) break;
      ++stamp;
    }
    TAVREN_TRY_ASSIGN(std::int64_t changed,
                      db.execute("UPDATE collections SET deleted_at=?2, updated_at=?2"
                                 " WHERE id=?1 AND deleted_at IS NULL",
                                 id, stamp));
    if (changed == 0) return DbError::no_rows();
    TAVREN_TRY(db.execute(
        "UPDATE documents SET deleted_at=?2, updated_at=?2 WHERE collection_id=?1 AND deleted_at IS NULL",
        id, stamp));
    return tx.commit();
  });
}

DbResult<void> KnowledgeStore::restore_collection(std::int64_t id) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    std::int64_t stamp = 0;
    {
      TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                       "SELECT deleted_at FROM collections"
                                       " WHERE id=?1 AND deleted_at IS NOT NULL"));
      TAVREN_TRY(stmt->bind(1, id));
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) return DbError::no_rows();
      stamp = stmt->column_int64(0);
    }
    const std::int64_t now = this->now();
    TAVREN_TRY_ASSIGN(std::int64_t changed,
                      db.execute("UPDATE collections SET deleted_at=NULL, updated_at=?2"
                                 " WHERE id=?1 AND deleted_at IS NOT NULL",
                                 id, now));
    if (changed == 0) return DbError::no_rows();
    TAVREN_TRY(db.execute(
        "UPDATE documents SET deleted_at=NULL, updated_at=?3 WHERE collection_id=?1 AND deleted_at=?2",
        id, stamp, now));
    return tx.commit();
  });
}

DbResult<std::vector<Collection>> KnowledgeStore::list_trashed_collections(
    std::optional<std::uint64_t> limit, std::uint64_t offset) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<Collection>> {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                     "SELECT " COLLECTION_COLUMNS ALL_COUNTS
                                     " FROM collections c WHERE c.deleted_at IS NOT NULL"
                                     " ORDER BY c.deleted_at DESC, c.id DESC LIMIT ?1 OFFSET ?2"));
    TAVREN_TRY(stmt->bind_all(page_limit(limit), clamp_page_offset(offset)));
    return collect_rows(*stmt, read_collection);
  });
}

DbResult<std::vector<std::string>> KnowledgeStore::purge_trashed_collection(std::int64_t id) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<std::vector<std::string>> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    {
      TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                       "SELECT 1 FROM collections WHERE id=?1 AND deleted_at IS NOT NULL"));
      TAVREN_TRY(stmt->bind(1, id));
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) return DbError::no_rows();
    }
    std::vector<std::string> paths;
    {
      TAVREN_TRY_ASSIGN(auto stmt,
                        db.prepare_cached("SELECT storage_path FROM documents WHERE collection_id=?1"));
      TAVREN_TRY(stmt->bind(1, id));
      TAVREN_TRY_ASSIGN(paths, collect_rows(*stmt, read_first_text));
    }
    // Foreign keys: chunks before their documents, documents before their collection.
    TAVREN_TRY(db.execute(
        "DELETE FROM chunks WHERE document_id IN (SELECT id FROM documents WHERE collection_id=?1)",
        id));
    TAVREN_TRY(db.execute("DELETE FROM documents WHERE collection_id=?1", id));
    TAVREN_TRY(db.execute("DELETE FROM collections WHERE id=?1", id));
    TAVREN_TRY(tx.commit());
    return paths;
  });
}

// ---- Documents ----

DbResult<std::vector<Document>> KnowledgeStore::list_documents(std::int64_t collection_id,
                                                               bool include_trashed,
                                                               std::optional<std::uint64_t> limit,
                                                               std::uint64_t offset) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<Document>> {
    TAVREN_TRY_ASSIGN(
        auto stmt,
        db.prepare_cached(include_trashed
                              ? "SELECT " DOCUMENT_COLUMNS " FROM documents d WHERE d.collection_id=?1"
                                " ORDER BY d.created_at DESC, d.id DESC LIMIT ?2 OFFSET ?3"
                              : "SELECT " DOCUMENT_COLUMNS " FROM documents d WHERE d.collection_id=?1"
                                " AND d.deleted_at IS NULL"
                                " ORDER BY d.created_at DESC, d.id DESC LIMIT ?2 OFFSET ?3"));
    TAVREN_TRY(stmt->bind_all(collection_id, page_limit(limit), clamp_page_offset(offset)));
    return collect_rows(*stmt, read_document);
  });
}

DbResult<std::optional<StoredDocument>> KnowledgeStore::get_document(std::int64_t id,
                                                                     bool include_trashed) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::optional<StoredDocument>> {
    TAVREN_TRY_ASSIGN(
        auto stmt,
        db.prepare_cached(include_trashed
                              ? "SELECT " DOCUMENT_COLUMNS ",d.storage_path FROM documents d"
                                " WHERE d.id=?1"
                              : "SELECT " DOCUMENT_COLUMNS ",d.storage_path FROM documents d"
                                " WHERE d.id=?1 AND d.deleted_at IS NULL"));
    TAVREN_TRY(stmt->bind(1, id));
    TAVREN_TRY_ASSIGN(bool row, stmt->step());
    if (!row) return std::optional<StoredDocument>();
    return std::optional<StoredDocument>(StoredDocument{read_document(*stmt), stmt->column_string(10)});
  });
}

DbResult<std::vector<Document>> KnowledgeStore::documents_by_ids(
    std::span<const std::int64_t> ids) const {
  std::vector<std::int64_t> wanted;
  for (std::int64_t id : ids) {
    if (wanted.size() == DOCUMENT_IDS_MAX) break;
    if (id > 0) wanted.push_back(id);
  }
  if (wanted.empty()) return std::vector<Document>();
  // The IN list is built from numbers only, never from caller text.
  const std::string sql = "SELECT " DOCUMENT_COLUMNS
                          " FROM documents d JOIN collections c ON c.id=d.collection_id"
                          " WHERE d.id IN (" +
                          join_ids(wanted) +
                          ") AND d.deleted_at IS NULL AND c.deleted_at IS NULL ORDER BY d.id";
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<Document>> {
    // Not cached: the text differs with every id list.
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare(sql));
    return collect_rows(stmt, read_document);
  });
}

DbResult<AddedDocument> KnowledgeStore::add_document(std::int64_t collection_id,
                                                     std::string_view name,
                                                     const std::optional<std::string>& ext,
                                                     std::string_view storage_path,
                                                     std::int64_t size,
                                                     std::string_view sha256) const {
  struct Registered {
    std::int64_t id = 0;
    bool created = false;
  };
  const std::int64_t now = this->now();
  // The duplicate check and the insert share one hold of the writer, so two uploads of
  // the same content cannot both insert.
  TAVREN_TRY_ASSIGN(
      Registered registered, with_writer([&](sqlite::Connection& db) -> DbResult<Registered> {
        {
          TAVREN_TRY_ASSIGN(auto stmt,
                            db.prepare_cached("SELECT EXISTS(SELECT 1 FROM collections WHERE id=?1"
                                              " AND deleted_at IS NULL)"));
          TAVREN_TRY(stmt->bind(1, collection_id));
          TAVREN_TRY(stmt->step());
          if (stmt->column_int64(0) == 0) return DbError::no_rows();
        }
        {
          TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                           "SELECT id FROM documents WHERE collection_id=?1"
                                           " AND sha256=?2 AND deleted_at IS NULL ORDER BY id LIMIT 1"));
          TAVREN_TRY(stmt->bind_all(collection_id, sha256));
          TAVREN_TRY_ASSIGN(bool row, stmt->step());
          if (row) return Registered{stmt->column_int64(0), false};
        }
        TAVREN_TRY(db.execute(
            "INSERT INTO documents(collection_id,name,ext,storage_path,size,sha256,status,"
            "created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,'pending',?7,?7)",
            collection_id, name, ext, storage_path, size, sha256, now));
        return Registered{db.last_insert_rowid(), true};
      }));
  // Re-read after the writer is released; a purge in between leaves no row. A new
  // document is read whatever its state, an existing one only while it is live.
  TAVREN_TRY_ASSIGN(auto stored, get_document(registered.id, /*include_trashed=*/registered.created));
  if (!stored) return DbError::no_rows();
  return AddedDocument{std::move(stored->document), registered.created};
}

DbResult<void> KnowledgeStore::save_document_index(std::int64_t document_id,
                                                   const IndexedDocument& document) const {
  const auto& chunks = document.chunks.chunks;
  const auto& vectors = document.chunks.vectors;
  if (vectors.empty() || vectors.size() != chunks.size()) return DbError::invalid_query();

  return with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    std::int64_t collection_id = 0;
    {
      TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                       "SELECT collection_id FROM documents"
                                       " WHERE id=?1 AND deleted_at IS NULL"));
      TAVREN_TRY(stmt->bind(1, document_id));
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) return DbError::no_rows();
      collection_id = stmt->column_int64(0);
    }
    TAVREN_TRY(db.execute("DELETE FROM chunks WHERE document_id=?1", document_id));
    {
      TAVREN_TRY_ASSIGN(auto insert,
                        db.prepare_cached("INSERT INTO chunks(document_id,collection_id,ord,text,"
                                          "vec,vec_sig) VALUES(?1,?2,?3,?4,?5,?6)"));
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto blob = encode_vector_blob(vectors[i]);
        insert->reset();
        TAVREN_TRY(insert->bind_all(document_id, collection_id, static_cast<std::int64_t>(i),
                                    chunks[i], sqlite::Blob{blob},
                                    static_cast<std::int64_t>(compute_vec_sig(vectors[i]))));
        TAVREN_TRY(insert->run());
      }
    }
    TAVREN_TRY(db.execute(
        "UPDATE documents SET name=?1, ext=?2, storage_path=?3, size=?4, sha256=?5,"
        " status='ready', n_chunks=?6, updated_at=?7, error=NULL WHERE id=?8",
        document.name, document.ext, document.storage_path, document.size, document.sha256,
        static_cast<std::int64_t>(chunks.size()), now(), document_id));
    TAVREN_TRY(db.execute("UPDATE collections SET status='ready', updated_at=?1 WHERE id=?2", now(),
                          collection_id));
    return tx.commit();
  });
}

DbResult<void> KnowledgeStore::mark_document_failed(std::int64_t id, std::string_view error) const {
  const std::int64_t now = this->now();
  return with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY(db.execute("UPDATE documents SET status='failed', error=?2, updated_at=?3 WHERE id=?1",
                          id, error, now));
    return {};
  });
}

DbResult<std::vector<std::int64_t>> KnowledgeStore::pending_document_ids() const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<std::int64_t>> {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                     "SELECT d.id FROM documents d JOIN collections c"
                                     " ON c.id=d.collection_id"
                                     " WHERE d.status IN ('pending','failed') AND d.deleted_at IS NULL"
                                     " AND c.deleted_at IS NULL ORDER BY d.updated_at ASC, d.id ASC"));
    return collect_rows(*stmt, read_first_int);
  });
}

DbResult<void> KnowledgeStore::trash_document(std::int64_t id) const {
  const std::int64_t now = this->now();
  return with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(std::int64_t changed,
                      db.execute("UPDATE documents SET deleted_at=?2, updated_at=?2"
                                 " WHERE id=?1 AND deleted_at IS NULL",
                                 id, now));
    if (changed == 0) return DbError::no_rows();
    return {};
  });
}

DbResult<bool> KnowledgeStore::restore_document(std::int64_t id) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<bool> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY_ASSIGN(auto found, find_trashed_document(db, id, false));
    const auto& [collection_id, sha256] = found;
    {
      TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                       "SELECT id FROM documents WHERE collection_id=?1"
                                       " AND sha256=?2 AND deleted_at IS NULL AND id<>?3"
                                       " ORDER BY id LIMIT 1"));
      TAVREN_TRY(stmt->bind_all(collection_id, sha256, id));
      TAVREN_TRY_ASSIGN(bool duplicate, stmt->step());
      if (duplicate) return true;  // nothing written; the transaction rolls back
    }
    TAVREN_TRY_ASSIGN(std::int64_t changed,
                      db.execute("UPDATE documents SET deleted_at=NULL, updated_at=?2"
                                 " WHERE id=?1 AND deleted_at IS NOT NULL",
                                 id, now()));
    if (changed == 0) return DbError::no_rows();
    TAVREN_TRY(tx.commit());
    return false;
  });
}

DbResult<std::set<std::string>> KnowledgeStore::document_storage_paths() const {
  return with_reader([](sqlite::Connection& db) -> DbResult<std::set<std::string>> {
    TAVREN_TRY_ASSIGN(sqlite::Statement query, db.prepare("SELECT storage_path FROM documents"));
    std::set<std::string> paths;
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, query.step());
      if (!row) break;
      paths.emplace(query.column_text(0));
    }
    return paths;
  });
}

DbResult<std::vector<TrashDocument>> KnowledgeStore::list_trashed_documents(
    std::optional<std::uint64_t> limit, std::uint64_t offset) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<TrashDocument>> {
    // Documents trashed with their collection are listed through the collection.
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                     "SELECT " DOCUMENT_COLUMNS ",c.name FROM documents d"
                                     " JOIN collections c ON c.id=d.collection_id"
                                     " WHERE d.deleted_at IS NOT NULL AND c.deleted_at IS NULL"
                                     " ORDER BY d.deleted_at DESC, d.id DESC LIMIT ?1 OFFSET ?2"));
    TAVREN_TRY(stmt->bind_all(page_limit(limit), clamp_page_offset(offset)));
    return collect_rows(*stmt, [](const sqlite::Statement& row) {
      return TrashDocument{read_document(row), row.column_string(10)};
    });
  });
}

DbResult<std::string> KnowledgeStore::purge_trashed_document(std::int64_t id) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<std::string> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY_ASSIGN(auto found, find_trashed_document(db, id, true));
    const auto& [collection_id, storage_path] = found;
    TAVREN_TRY(db.execute("DELETE FROM chunks WHERE document_id=?1", id));
    TAVREN_TRY(db.execute("DELETE FROM documents WHERE id=?1", id));
    TAVREN_TRY(db.execute("UPDATE collections SET updated_at=?2 WHERE id=?1", collection_id, now()));
    TAVREN_TRY(tx.commit());
    return storage_path;
  });
}

DbResult<std::vector<std::string>> KnowledgeStore::purge_expired_trash(std::int64_t cutoff) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<std::vector<std::string>> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    std::vector<std::string> paths;
    {
      TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                       "SELECT d.storage_path FROM documents d"
                                       " JOIN collections c ON c.id=d.collection_id"
                                       " WHERE (d.deleted_at IS NOT NULL AND d.deleted_at<=?1)"
                                       " OR (c.deleted_at IS NOT NULL AND c.deleted_at<=?1)"));
      TAVREN_TRY(stmt->bind(1, cutoff));
      TAVREN_TRY_ASSIGN(paths, collect_rows(*stmt, read_first_text));
    }
    TAVREN_TRY(db.execute(
        "DELETE FROM chunks WHERE document_id IN (SELECT d.id FROM documents d"
        " JOIN collections c ON c.id=d.collection_id"
        " WHERE (d.deleted_at IS NOT NULL AND d.deleted_at<=?1)"
        " OR (c.deleted_at IS NOT NULL AND c.deleted_at<=?1))",
        cutoff));
    TAVREN_TRY(db.execute(
        "DELETE FROM documents WHERE (deleted_at IS NOT NULL AND deleted_at<=?1) OR collection_id IN"
        " (SELECT id FROM collections WHERE deleted_at IS NOT NULL AND deleted_at<=?1)",
        cutoff));
    TAVREN_TRY(db.execute("DELETE FROM collections WHERE deleted_at IS NOT NULL AND deleted_at<=?1",
                          cutoff));
    TAVREN_TRY(tx.commit());
    return paths;
  });
}

DbResult<std::vector<SourceChunk>> KnowledgeStore::source_chunks(std::int64_t collection_id,
                                                                 std::int64_t document_id,
                                                                 std::int64_t start_ord,
                                                                 std::int64_t limit) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<SourceChunk>> {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(
                                     "SELECT k.ord, k.text FROM chunks k"
                                     " JOIN documents d ON d.id=k.document_id"
                                     " JOIN collections c ON c.id=d.collection_id"
                                     " WHERE k.collection_id=?1 AND k.document_id=?2 AND k.ord>=?3"
                                     " AND d.status='ready' AND d.deleted_at IS NULL"
                                     " AND c.deleted_at IS NULL ORDER BY k.ord LIMIT ?4"));
    TAVREN_TRY(stmt->bind_all(collection_id, document_id, start_ord, limit));
    return collect_rows(*stmt, [](const sqlite::Statement& row) {
      return SourceChunk{row.column_int64(0), row.column_string(1)};
    });
  });
}

#undef COLLECTION_COLUMNS
#undef LIVE_COUNTS
#undef ALL_COUNTS
#undef DOCUMENT_COLUMNS

}  // namespace tavren
