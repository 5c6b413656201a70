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
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "lib/async.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"
#include "service/data_dir.hpp"
#include "service/embedding.hpp"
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

class KnowledgeService {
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

  // The server's identity and state. Name and identity are read from the meta table
  // each time (a failure there is the only error); a device listing failure reads as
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
};

}  // namespace tavren
