// The knowledge service: the one object of a running process that the HTTP router and
// the background tasks share. It owns the store, the TLS identity, the embedding-model
// slot and every lock and limiter the operations need.
//
// Lock order for the model state: model_load_gate, then the model install lock file,
// then the embedder write lock, then the model_error write lock. The index lock is never
// taken together with the load gate; the store's writer mutex is always innermost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/async.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"
#include "service/model_dir_watch.hpp"
#include "service/data_dir.hpp"
#include "service/embedding.hpp"
#include "service/new_managed_file.hpp"
#include "service/rate_limiter.hpp"
#include "service/tls_identity.hpp"
#include "store/store.hpp"

namespace tavren {

inline constexpr const char* SERVER_VERSION = "1.0.4";
inline constexpr std::uint32_t PROTOCOL_VERSION = 2;
inline constexpr const char* DEFAULT_SERVER_NAME = "TAVREN Knowledge";
inline constexpr const char* EMBEDDING_MODEL_NAME = "bge-m3";
// Trash older than this is purged: 30 days.
inline constexpr std::int64_t TRASH_RETENTION_SECONDS = 2'592'000;

// What the info route answers and join answers embed.
struct ServerInfo {
  std::string server_id;
  std::string identity;
  std::string name;
  std::string version;
  std::uint32_t protocol_version = 0;
  std::string tls_ca;         // the CA certificate PEM, unpadded URL-safe Base64
  bool initialized = false;   // a live (unrevoked) owner device exists
  bool ready = false;         // a model is loaded
  bool model_present = false; // the model directory is complete
  std::string model;

  bool operator==(const ServerInfo&) const = default;
};

// What the model status route answers.
struct ModelStatus {
  std::string name;
  bool ready = false;
  bool downloading = false;
  std::optional<std::string> error;

  bool operator==(const ModelStatus&) const = default;
};

// Outcomes of loading the model through the gate.
namespace model_load {
// No outcome recorded yet; also the state while an attempt runs.
struct Untried {
  bool operator==(const Untried&) const = default;
};
// A load through the gate succeeded, or a model was found in the slot. Final.
struct Loaded {
  bool operator==(const Loaded&) const = default;
};
// The last attempt failed at this monotonic instant.
struct FailedAt {
  std::chrono::steady_clock::time_point at;
  bool operator==(const FailedAt&) const = default;
};
}  // namespace model_load

using ModelLoadState = std::variant<model_load::Untried, model_load::Loaded, model_load::FailedAt>;

// An asynchronous mutex over the load state: waiters suspend rather than block a
// thread, and the state is reachable only while the gate is held.
class ModelLoadGate {
 public:
  class Guard {
   public:
    ModelLoadState& state() { return *state_; }

   private:
    friend class ModelLoadGate;
    Guard(AsyncMutex::Guard held, ModelLoadState* state)
        : held_(std::move(held)), state_(state) {}
    AsyncMutex::Guard held_;
    ModelLoadState* state_;
  };

  ModelLoadGate() = default;
  ModelLoadGate(const ModelLoadGate&) = delete;
  ModelLoadGate& operator=(const ModelLoadGate&) = delete;

  // Suspends until the gate is this caller's; the gate must outlive the wait.
  boost::asio::awaitable<Guard> lock();

 private:
  AsyncMutex mutex_;
  ModelLoadState state_ = model_load::Untried{};
};

// A value behind a reader/writer lock, held only to copy the value out or to swap a new
// one in: never across a suspension point or a blocking call.
template <class T>
class RwSlot {
 public:
  RwSlot() = default;
  RwSlot(const RwSlot&) = delete;
  RwSlot& operator=(const RwSlot&) = delete;

  // A copy of the value (read lock).
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Replaces the value (write lock). The old value is destroyed after the lock is
  // released, so dropping a large model never holds readers up.
  void set(T value) {
    {
      std::unique_lock lock(mutex_);
      std::swap(value_, value);
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// ---- Collections, documents, trash, devices, shares and join requests ----

// The name a collection gets when it is given none.
inline constexpr const char* DEFAULT_COLLECTION_NAME = "知识集";
// Most distinct document ids one status query may name.
inline constexpr std::size_t DOCUMENT_STATUS_IDS_MAX = 500;
// Stored file names are cut to this many characters and this many UTF-8 bytes (the
// file system's limit for one name).
inline constexpr std::size_t STORED_FILE_NAME_CHARS_MAX = 240;
inline constexpr std::size_t STORED_FILE_NAME_BYTES_MAX = 255;
// The meta key naming the host's own owner device.
inline constexpr const char* HOST_OWNER_DEVICE_META_KEY = "host_owner_device_id";

// Join-request admission per 60 s: per address and over all addresses.
inline constexpr std::size_t JOIN_CREATE_PER_ADDRESS = 6;
inline constexpr std::size_t JOIN_CREATE_GLOBAL = 300;
inline constexpr std::size_t JOIN_STATUS_PER_ADDRESS = 120;
inline constexpr std::size_t JOIN_STATUS_GLOBAL = 2000;
// A join request stays valid this long: 7 days.
inline constexpr std::int64_t JOIN_REQUEST_LIFETIME_SECONDS = 604'800;

// A run of consecutive chunks of one document.
struct SourceWindow {
  Document document;
  std::vector<SourceChunk> chunks;
};

// A live document and the canonical absolute path of its managed file.
struct DocumentSource {
  StoredDocument document;
  std::filesystem::path path;
};

// The answer of share creation; the secret leaves the server only inside `share`.
struct ShareCreated {
  std::string share_id;
  std::string share;  // the share link
  std::int64_t expires_at = 0;
  bool auto_approve_read = false;
};

// The answer of join-request creation and status polls.
struct JoinRequestResult {
  JoinRequest request;
  ServerInfo server;
};

// Most collections one search may name.
inline constexpr std::size_t SEARCH_COLLECTIONS_MAX = 200;
// "单次检索最多选择 200 个知识集".
std::string search_collections_limit_message();

// A search over the named collections (order and repeats kept); `limit` is clamped to
// 1..SEARCH_LIMIT_MAX hits.
struct SearchRequest {
  std::vector<std::int64_t> collection_ids;
  std::string query;
  std::uint64_t limit = 8;
};

// The name an uploaded file is stored under: its final path component, refused with
// "文件名无效" when empty, "." or "..", not UTF-8 or holding a control character; a long
// name is cut to STORED_FILE_NAME_CHARS_MAX characters and STORED_FILE_NAME_BYTES_MAX
// bytes, keeping its extension.
Result<std::string> validate_file_name(std::string_view name);

// Writes `bytes` to the absolute path `target`, creating its directory, through a
// ".upload-<token>.part" file beside it that is synced and renamed onto the target; the
// directory is synced after the rename. Errors are I/O error texts.
Result<void> write_managed_file(const std::filesystem::path& target, std::string_view bytes);

// The host-side scope change of the command-line mode: gives a member device "owner"
// (owner = true) or "manage" scope. Opens only an existing knowledge.db in `data_dir`
// (never creates a directory or a database) and takes no data-directory lock.
Result<Device> set_member_device_scope(const std::filesystem::path& data_dir,
                                       std::string_view device_id, bool owner);

struct ServerInfoCache;

class KnowledgeService : public std::enable_shared_from_this<KnowledgeService> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Opens the data directory for this process: takes its lock, repairs an interrupted
  // restore, prepares the directory tree, the TLS identity and the store, makes sure
  // the server's identity keys exist, drops retired settings, purges expired trash and
  // tidies the model directory under its install lock (without loading the model).
  // `model_dir` defaults to default_model_dir. The caller keeps the data-directory lock
  // for as long as it uses the service.
  // Every failure is a message; after one the data-directory lock is no longer held,
  // and nothing created so far is removed.
  static Result<std::pair<std::shared_ptr<KnowledgeService>, DataDirLock>> open(
      const std::filesystem::path& data_dir,
      const std::optional<std::filesystem::path>& model_dir);

  // Built by open only.
  KnowledgeService(Key, std::filesystem::path documents_dir, std::filesystem::path model_dir,
                   std::string server_id, TlsIdentity tls_identity, KnowledgeStore store,
                   std::size_t search_permits);
  KnowledgeService(const KnowledgeService&) = delete;
  KnowledgeService& operator=(const KnowledgeService&) = delete;

  // The server's identity and state. Name, identity and initialized reflect the
  // database as last committed by any connection: they are read again whenever it has
  // changed (a meta read failure is the only error); a device listing failure reads as
  // not initialized. Takes the embedder read lock briefly.
  Result<ServerInfo> server_info() const;

  // Purges trash deleted at or before now - TRASH_RETENTION_SECONDS, then removes the
  // purged documents' files. Answers how many documents were purged; a store failure
  // is its database text and leaves every file in place.
  Result<std::size_t> purge_expired_trash(std::int64_t now) const;
  // The same at the current Unix time.
  Result<std::size_t> purge_expired_trash_now() const;

  // Removes the managed files named by `storage_paths` (relative to documents_dir) and
  // each file's own directory when that is left empty. Never touches anything outside
  // documents_dir, whatever the paths or the links below it say, never removes
  // documents_dir itself, and never fails: what cannot be removed stays.
  void remove_managed_files(std::span<const std::string> storage_paths) const;

  // ---- Collections, documents and trash ----
  // Each validates its input, calls the store once and turns a failure into the
  // operation's fixed message or the database text.

  Result<std::vector<Collection>> list_collections(bool include_trashed) const;
  // An empty name (after trimming) is DEFAULT_COLLECTION_NAME.
  Result<Collection> create_collection(std::string_view name,
                                       const std::optional<std::string>& description) const;
  Result<Collection> update_collection(std::int64_t id, std::string_view name,
                                       const std::optional<std::string>& description) const;
  Result<void> trash_collection(std::int64_t id) const;
  // Restores the collection with the documents trashed with it and starts re-indexing.
  Result<void> restore_collection(std::int64_t id);
  Result<std::vector<Collection>> list_trashed_collections(std::optional<std::uint64_t> limit,
                                                           std::uint64_t offset) const;
  // Deletes a trashed collection and removes its documents' files.
  Result<void> purge_trashed_collection(std::int64_t id) const;
  Result<std::vector<Document>> list_documents(std::int64_t collection_id, bool include_trashed,
                                               std::optional<std::uint64_t> limit,
                                               std::uint64_t offset) const;
  Result<void> trash_document(std::int64_t id) const;
  // Refused while a live document of the collection has the same content.
  Result<void> restore_document(std::int64_t id);
  Result<std::vector<TrashDocument>> list_trashed_documents(std::optional<std::uint64_t> limit,
                                                            std::uint64_t offset) const;
  Result<void> purge_trashed_document(std::int64_t id) const;
  // The live documents among `ids` (at most DOCUMENT_STATUS_IDS_MAX distinct), by id.
  Result<std::vector<Document>> document_statuses(std::span<const std::int64_t> ids) const;
  // At most `limit` chunks of a ready document of the collection from `start_ord` on.
  Result<SourceWindow> source_window(std::int64_t collection_id, std::int64_t document_id,
                                     std::int64_t start_ord, std::uint64_t limit) const;
  // The live document and its managed file for download, refusing any path that is not
  // a plain file reached without symbolic links inside documents_dir.
  Result<DocumentSource> resolve_document_source(std::int64_t document_id) const;

  // ---- Search ----

  // The hybrid search of the trimmed query: embedded with the loaded model, then
  // ranked by the store. Too many collections, no model, an embedding failure and a
  // database failure are messages; a blank query is an empty list. Blocking.
  // `cancelled` as for KnowledgeStore::search: a caller that has gone stops the search.
  Result<std::vector<SearchHit>> search(const SearchRequest& request,
                                        const std::function<bool()>& cancelled = {}) const;

  // ---- Devices, shares and join requests ----
  // Secrets reach the store only as their sha256_hex.

  // No device for an empty, unknown or revoked token.
  Result<std::optional<Device>> device_by_token(std::string_view token) const;
  Result<bool> is_host_owner_device(std::string_view device_id) const;
  Result<std::vector<Device>> list_devices(std::optional<std::uint64_t> limit,
                                           std::uint64_t offset) const;
  // A share over 1 to 8 distinct private-network HTTPS endpoints, valid for
  // `expires_in_hours` (absent: 24, 0: 1, at most 168).
  Result<ShareCreated> create_share(std::span<const std::string> endpoints,
                                    bool auto_approve_read,
                                    std::optional<std::uint64_t> expires_in_hours) const;
  Result<std::vector<Share>> list_shares() const;
  Result<Share> stop_share(std::string_view id) const;
  // Rate-limited by the caller's address (join_limiter), then validated.
  Result<JoinRequestResult> create_join_request(const boost::asio::ip::address& peer,
                                                std::string_view device_name,
                                                std::string_view device_token_hash,
                                                std::string_view claim_secret,
                                                const std::optional<std::string>& share_secret);
  // Admission of one join status or cancel call (join_status_limiter).
  Result<void> check_join_status_rate(const boost::asio::ip::address& peer);
  Result<JoinRequestResult> join_request_status(std::string_view id,
                                                std::string_view claim_secret) const;
  Result<JoinRequest> cancel_join_request(std::string_view id,
                                          std::string_view claim_secret) const;
  Result<JoinRequest> reject_join_request(std::string_view id) const;
  // Never grants the owner scope.
  Result<JoinRequest> approve_join_request(std::string_view id, DeviceScope scope) const;
  Result<std::vector<JoinRequest>> list_join_requests(std::optional<std::uint64_t> limit,
                                                      std::uint64_t offset) const;

  // ---- The embedding model ----

  // Loads the model from model_dir and puts it into the slot, clearing the stored model
  // error. A failure leaves slot and error as they were. Blocking.
  Result<void> install_embedding_model();
  // install_embedding_model under the model install lock, after repairing the model
  // directory. Blocking: runs on the blocking pool.
  Result<void> load_model_with_install_lock();
  // Makes sure a model is loaded: at most one load runs at a time (callers arriving
  // during it wait for its outcome), and after a failure no new attempt is made for
  // 30 s. The load runs as a blocking job of `runtime` holding its own reference.
  static boost::asio::awaitable<Result<void>> ensure_model_loaded(
      std::shared_ptr<KnowledgeService> service, Runtime& runtime);
  bool is_model_ready() const;
  std::optional<std::string> model_error_text() const;
  ModelStatus model_status() const;
  // Marks a download as running and clears the stored model error; refuses a second.
  Result<void> begin_model_download();

  // ---- Indexing ----

  // The text of the file at `path` cut into chunks and embedded with the loaded model,
  // held to the INDEX_* limits. Blocking.
  Result<IndexedChunks> index_file(const std::filesystem::path& path) const;
  // Indexes a live document that is not ready yet and saves the result, or marks it
  // failed with the message. Does nothing while no model is loaded. Blocking.
  Result<void> index_document(std::int64_t id) const;
  // Gives a live document a new file and its index: the file is written into a new
  // directory and indexed, the row saved durably, and only then the old file removed.
  // Any failure leaves the row and the old file as they were and removes the new file
  // with its directory. Blocking; the caller made the model ready and holds index_lock.
  Result<Document> replace_document_file(std::int64_t id, std::string_view file_name,
                                         std::string_view bytes) const;
  // The same with the new file already written as it arrived (or the error of that
  // write, answered where the write would fail).
  Result<Document> replace_document_file(std::int64_t id, std::string_view file_name,
                                         Result<NewManagedFile> file) const;

  // Re-indexes pending and failed documents in the background when called on a thread
  // of the asynchronous runtime; does nothing elsewhere.
  void spawn_reindex_pending();

  // The monotonic clock of the load gate's retry spacing; tests replace it before use.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };

  // The root of the managed source files: <data dir>/documents.
  const std::filesystem::path documents_dir;
  // The embedding model directory; not created by open.
  const std::filesystem::path model_dir;
  // Meta server_id, read once at open.
  const std::string server_id;
  const TlsIdentity tls_identity;
  const KnowledgeStore store;

  // Search permits; searches wait on it for a bounded time.
  AsyncSemaphore search_gate;
  // The loaded model; empty until a load succeeds.
  RwSlot<std::shared_ptr<EmbeddingModel>> embedder;
  // The last model load or download failure, shown by the model status.
  RwSlot<std::optional<std::string>> model_error;
  // Serialises model loads and spaces out retries after a failure.
  ModelLoadGate model_load_gate;
  // Unauthenticated join-request creation, and join status and cancel calls.
  RateLimiter join_limiter;
  RateLimiter join_status_limiter;
  // Lets one indexing job run at a time; taken only once the model is ready.
  AsyncMutex index_lock;
  // A model download is running.
  std::atomic<bool> downloading{false};

 private:
  // What server_info last read from the database, kept until the database changes.
  std::shared_ptr<ServerInfoCache> info_cache_;
  // The model directory test of server_info.
  std::unique_ptr<ModelDirWatch> model_dir_watch_;
};

// ---- Indexing jobs and background tasks ----
// Each task holds its own reference to the service; the runtime outlives them all.

// Largest extracted text that is indexed (8 MiB, inclusive), most chunks per document,
// texts per embedding call, components per vector and components per document.
inline constexpr std::size_t INDEX_TEXT_MAX_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t CHUNK_SIZE = 600;
inline constexpr std::size_t CHUNK_OVERLAP = 90;
inline constexpr std::size_t INDEX_CHUNKS_MAX = 16'000;
inline constexpr std::size_t EMBED_BATCH_SIZE = 32;
inline constexpr std::size_t EMBEDDING_DIMS_MAX = 4'096;
inline constexpr std::size_t INDEX_VECTOR_FLOATS_MAX = 16'777'216;
// Rows per vec_sig backfill job, and the period of the trash sweep (6 h).
inline constexpr std::uint64_t VEC_SIG_BACKFILL_BATCH = 512;
inline constexpr std::chrono::seconds TRASH_SWEEP_INTERVAL{21'600};

// The extension a document record stores for `name`: what follows its last ".",
// ASCII-lower-cased; none when there is no "." or the only one is the first character.
std::optional<std::string> document_ext(std::string_view name);

// index_document as a blocking job, one job at a time under index_lock. A job that
// ends abnormally marks the document failed with "索引任务异常结束：{}".
boost::asio::awaitable<Result<void>> run_index_job(std::shared_ptr<KnowledgeService> service,
                                                   Runtime& runtime, std::int64_t id);
// After an upload: makes the model ready (marking the document failed when it cannot
// be) and indexes the document.
boost::asio::awaitable<void> index_uploaded_document_task(
    std::shared_ptr<KnowledgeService> service, Runtime& runtime, std::int64_t id);
// Indexes every pending or failed document, oldest update first; the model is loaded
// only when there is one. Fails only when the list or the model cannot be had.
boost::asio::awaitable<Result<void>> reindex_pending_documents(
    std::shared_ptr<KnowledgeService> service, Runtime& runtime);
// reindex_pending_documents with its outcome dropped.
boost::asio::awaitable<void> reindex_pending_task(std::shared_ptr<KnowledgeService> service,
                                                  Runtime& runtime);

// Start-up tasks of the server. The backfill signs old chunks in batches of
// VEC_SIG_BACKFILL_BATCH until a short batch; the index task works off pending and
// failed documents; the trash cleanup purges expired trash every `period`, first one
// period after it starts, and never ends.
boost::asio::awaitable<void> vector_index_migration_task(
    std::shared_ptr<KnowledgeService> service, Runtime& runtime);
boost::asio::awaitable<void> model_load_and_index_task(std::shared_ptr<KnowledgeService> service,
                                                       Runtime& runtime);
boost::asio::awaitable<void> trash_cleanup_task(
    std::shared_ptr<KnowledgeService> service, Runtime& runtime,
    std::chrono::steady_clock::duration period = TRASH_SWEEP_INTERVAL);

// ---- The model download ----

struct ModelDownloadSettings;  // model_download/download.hpp

// The task a successful begin_model_download starts: under the model install lock it
// installs an already complete model directory, or downloads, verifies, loads and
// deploys the model; then it re-indexes pending and failed documents. Never fails: a
// failure ends up in model_error, and `downloading` is false whenever the task ends.
boost::asio::awaitable<void> model_download_task(std::shared_ptr<KnowledgeService> service,
                                                 Runtime& runtime);
// The same with the manifest, base URLs and time-outs of `settings`.
boost::asio::awaitable<void> model_download_task(std::shared_ptr<KnowledgeService> service,
                                                 Runtime& runtime, ModelDownloadSettings settings);

}  // namespace tavren
