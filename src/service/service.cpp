#include "service/service.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <system_error>

#include "backup/restore_repair.hpp"
#include "lib/clock.hpp"
#include "lib/fs.hpp"
#include "lib/token.hpp"
#include "model_download/install.hpp"
#include "service/new_managed_file.hpp"

namespace tavren {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentityMissing = "共享知识库服务身份缺失";
constexpr const char* kModelIncomplete =
    "[knowledge] model directory incomplete; embedding loads after download";

// Settings of earlier versions, removed at every open.
constexpr const char* kRetiredFile = "initialization.key";
constexpr const char* kRetiredMetaKeys[] = {"initialization_key_hash", "owner_password",
                                            "lan_read_access_enabled"};

// Stores `fallback()` under `key` unless the key already holds a value.
template <class F>
DbResult<void> ensure_meta(const KnowledgeStore& store, std::string_view key, F fallback) {
  TAVREN_TRY_ASSIGN(std::optional<std::string> value, store.get_meta(key));
  if (value) return {};
  return store.set_meta(key, fallback());
}

Result<std::string> ensure_server_id(const KnowledgeStore& store) {
  TAVREN_TRY(ensure_meta(store, "server_id", [] { return random_token(18); }));
  // Read back rather than trusting the write, so the id in memory is the stored one.
  TAVREN_TRY_ASSIGN(std::optional<std::string> id, store.get_meta("server_id"));
  if (!id) return fail(kIdentityMissing);
  return std::move(*id);
}

Result<void> remove_retired_settings(const fs::path& data_dir, const KnowledgeStore& store) {
  // Missing or not removable: either way there is nothing more to do about it.
  (void)::unlink((data_dir / kRetiredFile).c_str());
  for (const char* key : kRetiredMetaKeys) TAVREN_TRY(store.delete_meta(key));
  return {};
}

Result<void> create_directory_tree(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(io_error_text(error));
  return {};
}

// A process killed between writing an upload's file and committing its row leaves a
// directory nothing refers to; without the row list nothing is removed.
void remove_uploads_without_rows(const KnowledgeService& service) {
  auto referenced = service.store.document_storage_paths();
  if (referenced) remove_abandoned_uploads(service.documents_dir, *referenced);
}

// Repairs what an interrupted model deployment left and notes an incomplete model
// directory. Never fails: problems end up in model_error. Takes the install lock.
void tidy_model_dir(KnowledgeService& service) {
  auto install_lock = lock_model_install(service.model_dir);
  if (!install_lock) {
    service.model_error.set(std::move(install_lock).error().message);
    return;
  }
  // Held by no download now: a candidate here was left by one that was killed.
  remove_leftover_candidates(service.model_dir);
  auto recovered = recover_model_backups(service.model_dir);
  if (!recovered) {
    service.model_error.set(std::move(recovered).error().message);
  } else {
    if (*recovered) std::fprintf(stderr, "[knowledge] %s\n", recovered->value().c_str());
    if (!model_dir_complete(service.model_dir)) std::fprintf(stderr, "%s\n", kModelIncomplete);
  }
  install_lock->release();
}

// The parts of ServerInfo that come from the database.
struct InfoFields {
  std::string identity;
  std::string name;
  bool initialized = false;
  // False when the device list could not be read (initialized then reads false).
  bool devices_read = true;
};

DbResult<InfoFields> read_info_fields(const KnowledgeStore& store) {
  InfoFields fields;
  TAVREN_TRY_ASSIGN(std::optional<std::string> identity, store.get_meta("server_identity"));
  fields.identity = identity.value_or(std::string());
  TAVREN_TRY_ASSIGN(std::optional<std::string> name, store.get_meta("server_name"));
  fields.name = name ? std::move(*name) : std::string(DEFAULT_SERVER_NAME);
  // Only decides whether serve creates a host owner; an unreadable device table must not
  // take the info route down with it.
  if (auto devices = store.list_devices(std::nullopt, 0)) {
    for (const Device& device : *devices) {
      if (device.scope == DeviceScope::Owner && !device.revoked) {
        fields.initialized = true;
        break;
      }
    }
  } else {
    fields.devices_read = false;
  }
  return fields;
}

constexpr std::size_t kInfoCacheSlots = 8;

}  // namespace

// server_info answers every info request and health check. Reading its fields afresh
// takes three reads, so the fields are kept and read again only once the database has
// changed, which the change watch tells without a lock. Slots let concurrent calls
// proceed side by side.
struct ServerInfoCache {
  struct Slot {
    std::mutex mutex;
    // The database version at or before which `fields` were read.
    std::optional<KnowledgeStore::ChangeWatch::Stamp> version;
    InfoFields fields;
  };

  explicit ServerInfoCache(std::size_t count) : slots(count) {}

  DbResult<InfoFields> read(const KnowledgeStore& store) {
    const auto version = data_version(store);
    const std::size_t start = next.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& slot = slots[(start + i) % slots.size()];
      if (slot.mutex.try_lock()) {
        std::lock_guard lock(slot.mutex, std::adopt_lock);
        return read_in(slot, store, version);
      }
    }
    Slot& slot = slots[start % slots.size()];
    std::lock_guard lock(slot.mutex);
    return read_in(slot, store, version);
  }

 private:
  // Opened by the first call that can; version() itself only reads shared memory, so
  // every call uses the one watch at once.
  std::optional<KnowledgeStore::ChangeWatch::Stamp> data_version(const KnowledgeStore& store) {
    KnowledgeStore::ChangeWatch* opened = watch_ready.load(std::memory_order_acquire);
    if (opened == nullptr) {
      std::lock_guard lock(watch_mutex);
      if (!watch) {
        auto made = store.watch_changes();
        if (!made) return std::nullopt;
        watch.emplace(std::move(made).value());
        watch_ready.store(&*watch, std::memory_order_release);
      }
      opened = &*watch;
    }
    return opened->version();
  }

  static DbResult<InfoFields> read_in(
      Slot& slot, const KnowledgeStore& store,
      const std::optional<KnowledgeStore::ChangeWatch::Stamp>& version) {
    if (version && slot.version == version) return slot.fields;
    slot.version.reset();
    TAVREN_TRY_ASSIGN(InfoFields fields, read_info_fields(store));
    // Read after `version` was taken, so at least as new; a failed device read is retried.
    if (version && fields.devices_read) {
      slot.fields = fields;
      slot.version = version;
    }
    return fields;
  }

  std::vector<Slot> slots;
  std::atomic<std::size_t> next{0};
  std::mutex watch_mutex;
  std::optional<KnowledgeStore::ChangeWatch> watch;  // set once, under watch_mutex
  std::atomic<KnowledgeStore::ChangeWatch*> watch_ready{nullptr};
};

boost::asio::awaitable<ModelLoadGate::Guard> ModelLoadGate::lock() {
  AsyncMutex::Guard held = co_await mutex_.lock();
  co_return Guard(std::move(held), &state_);
}

KnowledgeService::KnowledgeService(Key, fs::path documents_dir, fs::path model_dir,
                                   std::string server_id, TlsIdentity tls_identity,
                                   KnowledgeStore store, std::size_t search_permits)
    : documents_dir(std::move(documents_dir)),
      model_dir(std::move(model_dir)),
      server_id(std::move(server_id)),
      tls_identity(std::move(tls_identity)),
      store(std::move(store)),
      search_gate(search_permits),
      info_cache_(this->store.db_path() != nullptr
                      ? std::make_shared<ServerInfoCache>(kInfoCacheSlots)
                      : nullptr),
      model_dir_watch_(std::make_unique<ModelDirWatch>(this->model_dir)) {}

Result<std::pair<std::shared_ptr<KnowledgeService>, DataDirLock>> KnowledgeService::open(
    const fs::path& data_dir, const std::optional<fs::path>& model_dir) {
  TAVREN_TRY_ASSIGN(DataDirLock lock, lock_data_dir(data_dir));

  auto opened = [&]() -> Result<std::shared_ptr<KnowledgeService>> {
    TAVREN_TRY_ASSIGN(const std::optional<std::string> repaired,
                      recover_interrupted_restore(data_dir));
    if (repaired) std::fprintf(stderr, "[knowledge] %s\n", repaired->c_str());
    remove_abandoned_work_dirs(data_dir);
    TAVREN_TRY(create_directory_tree(data_dir));
    // Made or put back just now: locked before anything is written inside it.
    TAVREN_TRY(lock.hold_directory(data_dir));
    TAVREN_TRY_ASSIGN(TlsIdentity tls_identity, ensure_tls_identity(data_dir));
    fs::path documents_dir = data_dir / "documents";
    TAVREN_TRY(create_directory_tree(documents_dir));
    fs::path chosen_model_dir = model_dir ? *model_dir : default_model_dir(data_dir);

    TAVREN_TRY_ASSIGN(KnowledgeStore store, KnowledgeStore::open(data_dir / "knowledge.db"));
    TAVREN_TRY_ASSIGN(std::string server_id, ensure_server_id(store));
    TAVREN_TRY(
        ensure_meta(store, "server_name", [] { return std::string(DEFAULT_SERVER_NAME); }));
    TAVREN_TRY(ensure_meta(store, "server_identity", [] { return random_token(32); }));
    TAVREN_TRY(remove_retired_settings(data_dir, store));

    auto service = std::make_shared<KnowledgeService>(
        Key(), std::move(documents_dir), std::move(chosen_model_dir), std::move(server_id),
        std::move(tls_identity), std::move(store), worker_count());

    TAVREN_TRY(service->purge_expired_trash(now_unix_seconds()));
    remove_uploads_without_rows(*service);
    tidy_model_dir(*service);
    return service;
  }();
  if (!opened) {
    // Unlocking explicitly also ends the lock for any descriptor a forked child may
    // still share; closing our own would not.
    lock.release();
    return std::move(opened).error();
  }
  return std::pair(std::move(opened).value(), std::move(lock));
}

Result<ServerInfo> KnowledgeService::server_info() const {
  TAVREN_TRY_ASSIGN(InfoFields fields,
                    info_cache_ ? info_cache_->read(store) : read_info_fields(store));
  ServerInfo info;
  info.server_id = server_id;
  info.identity = std::move(fields.identity);
  info.name = std::move(fields.name);
  info.version = SERVER_VERSION;
  info.protocol_version = PROTOCOL_VERSION;
  info.tls_ca = tls_identity.ca_pem_b64;
  info.initialized = fields.initialized;
  info.ready = embedder.get() != nullptr;
  // The model directory changes outside the database (downloads, the user).
  info.model_present = model_dir_watch_->complete();
  info.model = EMBEDDING_MODEL_NAME;
  return info;
}

Result<std::size_t> KnowledgeService::purge_expired_trash(std::int64_t now) const {
  TAVREN_TRY_ASSIGN(std::vector<std::string> paths,
                    store.purge_expired_trash(now - TRASH_RETENTION_SECONDS));
  remove_managed_files(paths);
  return paths.size();
}

Result<std::size_t> KnowledgeService::purge_expired_trash_now() const {
  return purge_expired_trash(now_unix_seconds());
}

}  // namespace tavren
