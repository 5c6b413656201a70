#include "service/service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock.hpp"
#include "lib/hash.hpp"
#include "lib/runtime.hpp"
#include "lib/token.hpp"
#include "model_download/install.hpp"
#include "support/dir_lock.hpp"
#include "support/files.hpp"
#include "support/model_files.hpp"
#include "support/temp_dir.hpp"
#include "support/working_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::WorkingDir;
using test_support::write_placeholder_model;
using test_support::write_file;

constexpr const char* kBusy =
    "共享知识库服务正在运行或另一进程正在操作数据目录，请先停止服务后重试";
constexpr const char* kIncompleteNote =
    "[knowledge] model directory incomplete; embedding loads after download\n";
constexpr const char* kHostOwnerKey = "host_owner_device_id";

// Everything written to standard error (descriptor 2) while it exists.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

// A runner that is never asked to embed: it only fills the model slot.
class NoRunner final : public TextEmbeddingRunner {
 public:
  Result<std::vector<std::vector<float>>> embed(std::span<const std::string>) override {
    return fail("not used");
  }
};

using Opened = std::pair<std::shared_ptr<KnowledgeService>, DataDirLock>;

class ServiceOpenTest : public ::testing::Test {
 protected:
  // A lock that waited instead of failing would hang the suite; the alarm ends it.
  void SetUp() override { ::alarm(60); }
  void TearDown() override { ::alarm(0); }

  // Opens data_, keeping open's notes off the test output.
  Opened open_ok(const std::optional<fs::path>& model_dir = std::nullopt) {
    auto opened = [&] {
      StderrCapture quiet(root_ / "open-stderr.txt");
      return KnowledgeService::open(data_, model_dir);
    }();
    if (!opened) ADD_FAILURE() << opened.error().message;
    return std::move(opened).value();
  }

  // The store of the data directory, opened the way another process would.
  KnowledgeStore store() {
    auto store = KnowledgeStore::open(data_ / "knowledge.db");
    EXPECT_TRUE(store) << store.error().message;
    return std::move(store).value();
  }

  TempDir root_;
  fs::path data_ = root_ / "data";
  std::optional<DataDirLock> held_lock_;
};

TEST_F(ServiceOpenTest, FreshDirectoryGetsItsTreeIdentityAndFields) {
  {
    auto [service, lock] = open_ok();
    EXPECT_TRUE(fs::is_directory(data_ / "documents"));
    EXPECT_TRUE(fs::is_regular_file(data_ / "knowledge.db"));
    EXPECT_TRUE(fs::is_regular_file(data_ / "tls" / "ca.pem"));
    EXPECT_EQ(service->documents_dir, data_ / "documents");
    EXPECT_EQ(service->model_dir, data_ / "models" / "bge-m3");
    EXPECT_FALSE(fs::exists(service->model_dir)) << "open does not create the model directory";
    EXPECT_EQ(service->server_id.size(), 24u);
    EXPECT_FALSE(service->tls_identity.ca_pem_b64.empty());
  }
  auto meta = store();
  EXPECT_EQ(meta.get_meta("server_identity").value().value_or("").size(), 43u);
  EXPECT_EQ(meta.get_meta("server_name").value(), std::optional<std::string>("TAVREN Knowledge"));
}

TEST_F(ServiceOpenTest, InitialSharedStateIsEmptyAndUnlocked) {
  auto [service, lock] = open_ok();
  EXPECT_EQ(service->search_gate.available(), worker_count());
  EXPECT_EQ(service->embedder.get(), nullptr);
  EXPECT_EQ(service->model_error.get(), std::nullopt);
  EXPECT_FALSE(service->downloading.load());
  EXPECT_TRUE(service->index_lock.try_lock().has_value());

  auto runtime = Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime) << runtime.error().message;
  KnowledgeService* raw = service.get();
  auto read_gate = [raw]() -> boost::asio::awaitable<ModelLoadState> {
    auto gate = co_await raw->model_load_gate.lock();
    co_return gate.state();
  };
  EXPECT_EQ((*runtime)->block_on(read_gate()), ModelLoadState(model_load::Untried{}));
}

TEST_F(ServiceOpenTest, GivenModelDirectoryIsUsedAsIs) {
  const fs::path model = root_ / "elsewhere" / "model";
  auto [service, lock] = open_ok(model);
  EXPECT_EQ(service->model_dir, model);
  EXPECT_FALSE(fs::exists(model));
  EXPECT_FALSE(fs::exists(data_ / "models" / "bge-m3"));
}

TEST_F(ServiceOpenTest, SecondOpenOfAHeldDirectoryFailsAtOnceAndTouchesNothing) {
  struct Case {
    const char* what;
    std::function<std::optional<Opened>()> hold;
  };
  const std::vector<Case> cases = {
      {"held by an open service", [&] { return std::optional<Opened>(open_ok()); }},
      {"held by a lock on a directory not yet created", [&]() -> std::optional<Opened> {
         held_lock_.emplace(std::move(lock_data_dir(data_).value()));
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(data_, ignored);
    auto holder = c.hold();
    const bool existed = fs::exists(data_);
    // What a successful open would change: a retired file, a leftover rollback
    // directory, the server certificate.
    if (existed) write_file(data_ / "initialization.key", "old");
    write_file(root_ / "data.restore-backup" / "marker", "x");
    const std::string cert = existed ? read_file(data_ / "tls" / "server.pem") : "";

    const auto start = std::chrono::steady_clock::now();
    auto second = KnowledgeService::open(data_, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, kBusy);

    EXPECT_TRUE(fs::exists(root_ / "data.restore-backup" / "marker"));
    EXPECT_EQ(fs::exists(data_), existed);
    if (existed) {
      EXPECT_TRUE(fs::exists(data_ / "initialization.key"));
      EXPECT_EQ(read_file(data_ / "tls" / "server.pem"), cert);
    }
    fs::remove_all(root_ / "data.restore-backup");
    held_lock_.reset();
  }
}

TEST_F(ServiceOpenTest, BareRelativeDataDirLocksInTheWorkingDirectory) {
  WorkingDir here(root_.path());
  auto opened = KnowledgeService::open("data", std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(fs::is_regular_file(root_ / ".data.data.lock"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "data" / "knowledge.db"));
  EXPECT_EQ(opened->first->documents_dir, fs::path("data") / "documents");
  // The absolute spelling reaches the same lock.
  auto again = lock_data_dir(root_ / "data");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kBusy);
}

TEST_F(ServiceOpenTest, DataDirWithoutParentIsRefused) {
  for (const char* path : {"/", ""}) {
    SCOPED_TRACE(path);
    auto opened = KnowledgeService::open(path, std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "共享知识库数据目录无父目录");
  }
}

TEST_F(ServiceOpenTest, ReopenKeepsServerIdentityKeys) {
  ServerInfo first;
  {
    auto [service, lock] = open_ok();
    first = service->server_info().value();
  }
  auto meta = store();
  EXPECT_EQ(meta.get_meta("server_id").value(), std::optional<std::string>(first.server_id));

  auto [service, lock] = open_ok();
  const ServerInfo second = service->server_info().value();
  EXPECT_EQ(second.server_id, first.server_id);
  EXPECT_EQ(second.identity, first.identity);
  EXPECT_EQ(second.name, first.name);
  EXPECT_EQ(second.tls_ca, first.tls_ca);
}

TEST_F(ServiceOpenTest, ServerInfoReadsNameAndIdentityEachTimeWithoutStoringDefaults) {
  {
    auto [service, lock] = open_ok();
    ASSERT_TRUE(service->store.set_meta("server_name", "阁楼的知识库"));
    EXPECT_EQ(service->server_info().value().name, "阁楼的知识库");

    ASSERT_TRUE(service->store.delete_meta("server_name"));
    ASSERT_TRUE(service->store.delete_meta("server_identity"));
    const ServerInfo info = service->server_info().value();
    EXPECT_EQ(info.name, "TAVREN Knowledge");
    EXPECT_EQ(info.identity, "");
    EXPECT_EQ(service->store.get_meta("server_name").value(), std::nullopt);
    EXPECT_EQ(service->store.get_meta("server_identity").value(), std::nullopt);
  }
  auto [service, lock] = open_ok();
  EXPECT_EQ(service->store.get_meta("server_name").value(),
            std::optional<std::string>("TAVREN Knowledge"));
  EXPECT_EQ(service->server_info().value().identity.size(), 43u);
}

// Repeated calls, also from several threads, must each see every committed change,
// whichever connection made it: this process's writer or another handle on the file.
TEST_F(ServiceOpenTest, ServerInfoSeesEveryChangeAfterEarlierCalls) {
  write_placeholder_model(root_ / "model");
  auto [service, lock] = open_ok(root_ / "model");
  KnowledgeStore other = store();
  auto all_calls = [&service = service](const std::function<void(const ServerInfo&)>& check) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto info = service->server_info();
          ASSERT_TRUE(info) << info.error().message;
          check(*info);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  const std::string identity = service->server_info().value().identity;
  all_calls([](const ServerInfo& info) {
    EXPECT_EQ(info.name, "TAVREN Knowledge");
    EXPECT_FALSE(info.initialized);
    EXPECT_TRUE(info.model_present);
  });

  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<void(const ServerInfo&)> check;
  };
  const std::vector<Step> steps = {
      {"name set by the service's store", [&] { ASSERT_TRUE(service->store.set_meta("server_name", "一")); },
       [](const ServerInfo& info) { EXPECT_EQ(info.name, "一"); }},
      {"name set by another handle", [&] { ASSERT_TRUE(other.set_meta("server_name", "二")); },
       [](const ServerInfo& info) { EXPECT_EQ(info.name, "二"); }},
      {"identity deleted by another handle", [&] { ASSERT_TRUE(other.delete_meta("server_identity")); },
       [](const ServerInfo& info) { EXPECT_EQ(info.identity, ""); }},
      {"identity back", [&] { ASSERT_TRUE(service->store.set_meta("server_identity", identity)); },
       [&](const ServerInfo& info) { EXPECT_EQ(info.identity, identity); }},
      {"owner added by another handle",
       [&] {
         ASSERT_TRUE(other.create_host_owner_device("owner-1", "host", sha256_hex("t"),
                                                    kHostOwnerKey));
       },
       [](const ServerInfo& info) { EXPECT_TRUE(info.initialized); }},
      {"owner revoked",
       [&] {
         ASSERT_TRUE(service->store.with_writer([](sqlite::Connection& db) {
           return db.execute("UPDATE devices SET revoked=1 WHERE id='owner-1'");
         }));
       },
       [](const ServerInfo& info) { EXPECT_FALSE(info.initialized); }},
      {"name deleted", [&] { ASSERT_TRUE(other.delete_meta("server_name")); },
       [](const ServerInfo& info) { EXPECT_EQ(info.name, "TAVREN Knowledge"); }},
      {"model file removed", [&] { fs::remove(root_ / "model" / "config.json"); },
       [](const ServerInfo& info) { EXPECT_FALSE(info.model_present); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    all_calls(step.check);
  }
  EXPECT_EQ(service->store.get_meta("server_name").value(), std::nullopt);
}

TEST_F(ServiceOpenTest, ServerInfoConstantAndModelFields) {
  write_placeholder_model(root_ / "model");
  for (const bool complete : {false, true}) {
    SCOPED_TRACE(complete);
    auto [service, lock] = open_ok(complete ? root_ / "model" : root_ / "no-model");
    const ServerInfo info = service->server_info().value();
    EXPECT_EQ(info.server_id, service->server_id);
    EXPECT_EQ(info.version, "1.0.4");
    EXPECT_EQ(info.protocol_version, 2u);
    EXPECT_EQ(info.model, "bge-m3");
    EXPECT_EQ(info.tls_ca, service->tls_identity.ca_pem_b64);
    EXPECT_EQ(base64url_decode(info.tls_ca), std::optional<std::string>(
                                                 read_file(data_ / "tls" / "ca.pem")));
    EXPECT_FALSE(info.ready);
    EXPECT_EQ(info.model_present, complete);

    service->embedder.set(EmbeddingModel::with_runner("bge-m3", std::make_unique<NoRunner>()));
    EXPECT_TRUE(service->server_info().value().ready);
  }
}

TEST_F(ServiceOpenTest, InitializedOnlyWithALiveOwnerDevice) {
  struct Case {
    const char* what;
    std::function<void(const KnowledgeStore&)> setup;
    bool initialized;
  };
  auto host_owner = [](const KnowledgeStore& s, const char* id) {
    ASSERT_TRUE(s.create_host_owner_device(id, "host", sha256_hex(id), kHostOwnerKey));
  };
  auto revoke = [](const KnowledgeStore& s, const std::string& id) {
    ASSERT_TRUE(s.with_writer([&](sqlite::Connection& db) {
      return db.execute("UPDATE devices SET revoked=1 WHERE id=?1", id);
    }));
  };
  auto member = [](const KnowledgeStore& s, const char* request, DeviceScope scope) {
    EXPECT_TRUE(s.claim_share(request, sha256_hex(request), request, std::string(request) + "-dev",
                              sha256_hex(request), std::nullopt, now_unix_seconds() + 3600));
    auto approved = s.approve_join_request(request, scope);
    EXPECT_TRUE(approved);
    return approved ? approved->device_id.value_or("") : std::string();
  };
  const std::vector<Case> cases = {
      {"no devices", [](const KnowledgeStore&) {}, false},
      {"only a revoked host owner",
       [&](const KnowledgeStore& s) {
         host_owner(s, "owner-1");
         revoke(s, "owner-1");
       },
       false},
      {"a promoted owner, revoked, beside a revoked host owner",
       [&](const KnowledgeStore& s) {
         host_owner(s, "owner-1");
         revoke(s, "owner-1");
         const std::string id = member(s, "req-1", DeviceScope::Manage);
         ASSERT_TRUE(s.set_device_scope(id, true, kHostOwnerKey));
         revoke(s, id);
       },
       false},
      {"only read and manage devices",
       [&](const KnowledgeStore& s) {
         member(s, "req-1", DeviceScope::Read);
         member(s, "req-2", DeviceScope::Manage);
       },
       false},
      {"a live host owner among members",
       [&](const KnowledgeStore& s) {
         member(s, "req-1", DeviceScope::Read);
         host_owner(s, "owner-1");
         member(s, "req-2", DeviceScope::Manage);
       },
       true},
      {"a live promoted owner, the host owner revoked",
       [&](const KnowledgeStore& s) {
         host_owner(s, "owner-1");
         revoke(s, "owner-1");
         const std::string id = member(s, "req-1", DeviceScope::Read);
         ASSERT_TRUE(s.set_device_scope(id, true, kHostOwnerKey));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_);
    auto [service, lock] = open_ok();
    c.setup(service->store);
    auto info = service->server_info();
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->initialized, c.initialized);
  }
}

TEST_F(ServiceOpenTest, UnreadableDeviceTableReadsAsNotInitializedButUnreadableMetaFails) {
  auto [service, lock] = open_ok();
  ASSERT_TRUE(service->store.create_host_owner_device("owner-1", "host", sha256_hex("t"),
                                                      kHostOwnerKey));
  ASSERT_TRUE(service->server_info().value().initialized);

  auto run = [&](const char* sql) {
    ASSERT_TRUE(service->store.with_writer(
        [&](sqlite::Connection& db) { return db.execute_batch(sql); }));
  };
  run("ALTER TABLE devices RENAME TO devices_away");
  auto info = service->server_info();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_FALSE(info->initialized);
  EXPECT_EQ(info->name, "TAVREN Knowledge");

  run("ALTER TABLE meta RENAME TO meta_away");
  auto broken = service->server_info();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "no such table: meta");
}

TEST_F(ServiceOpenTest, RetiredFileAndMetaKeysAreRemoved) {
  {
    auto meta = store();
    for (const char* key : {"initialization_key_hash", "owner_password",
                            "lan_read_access_enabled", "host_owner_device_id"}) {
      ASSERT_TRUE(meta.set_meta(key, "old"));
    }
  }
  write_file(data_ / "initialization.key", "secret");
  {
    auto [service, lock] = open_ok();
    EXPECT_FALSE(fs::exists(data_ / "initialization.key"));
    for (const char* key : {"initialization_key_hash", "owner_password",
                            "lan_read_access_enabled"}) {
      EXPECT_EQ(service->store.get_meta(key).value(), std::nullopt) << key;
    }
    EXPECT_EQ(service->store.get_meta("host_owner_device_id").value(),
              std::optional<std::string>("old"));
  }
  // A retired name that cannot be removed as a file does not stop open.
  write_file(data_ / "initialization.key" / "inside", "x");
  auto again = KnowledgeService::open(data_, std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(fs::exists(data_ / "initialization.key" / "inside"));
}

// A trashed document with its managed file, deleted `age` seconds before now.
void add_trashed_document(const KnowledgeStore& store, const fs::path& documents_dir,
                          std::int64_t collection, const std::string& dir, std::int64_t age,
                          std::int64_t now) {
  const std::string storage_path = dir + "/file.txt";
  write_file(documents_dir / storage_path, dir);
  auto added = store.add_document(collection, "file.txt", "txt", storage_path, 3, sha256_hex(dir));
  ASSERT_TRUE(added) << added.error().message;
  store.set_clock([=] { return now - age; });
  ASSERT_TRUE(store.trash_document(added->document.id));
  store.set_clock(nullptr);
}

TEST_F(ServiceOpenTest, ExpiredTrashIsPurgedAtOpenAndItsFilesRemoved) {
  const fs::path docs = data_ / "documents";
  {
    auto meta = store();
    const std::int64_t now = now_unix_seconds();
    const auto collection = meta.create_collection("c", std::nullopt).value().id;
    // A day past the retention, and a day within it.
    add_trashed_document(meta, docs, collection, "expired", TRASH_RETENTION_SECONDS + 86400, now);
    add_trashed_document(meta, docs, collection, "recent", TRASH_RETENTION_SECONDS - 86400, now);
    write_file(docs / "live" / "file.txt", "live");
    ASSERT_TRUE(meta.add_document(collection, "file.txt", "txt", "live/file.txt", 4,
                                  sha256_hex("live")));
  }
  auto [service, lock] = open_ok();
  EXPECT_FALSE(fs::exists(docs / "expired")) << "file and its directory go with the row";
  EXPECT_TRUE(fs::exists(docs / "recent" / "file.txt"));
  EXPECT_TRUE(fs::exists(docs / "live" / "file.txt"));
  auto trash = service->store.list_trashed_documents(std::nullopt, 0).value();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].document.sha256, sha256_hex("recent"));
}

TEST_F(ServiceOpenTest, PurgeCutoffIncludesTheExactRetentionAge) {
  auto [service, lock] = open_ok();
  const fs::path docs = service->documents_dir;
  const std::int64_t now = 1'800'000'000;
  const auto collection = service->store.create_collection("c", std::nullopt).value().id;
  add_trashed_document(service->store, docs, collection, "at-cutoff", TRASH_RETENTION_SECONDS,
                       now);
  add_trashed_document(service->store, docs, collection, "one-second-younger",
                       TRASH_RETENTION_SECONDS - 1, now);

  auto purged = service->purge_expired_trash(now);
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(*purged, 1u);
  EXPECT_FALSE(fs::exists(docs / "at-cutoff"));
  EXPECT_TRUE(fs::exists(docs / "one-second-younger" / "file.txt"));

  // A second later the younger one has reached the age too.
  EXPECT_EQ(service->purge_expired_trash(now + 1).value(), 1u);
  EXPECT_FALSE(fs::exists(docs / "one-second-younger"));
  EXPECT_TRUE(fs::is_directory(docs));
}

TEST_F(ServiceOpenTest, PurgeOfAnExpiredCollectionRemovesItsDocumentsFiles) {
  auto [service, lock] = open_ok();
  const fs::path docs = service->documents_dir;
  const std::int64_t now = 1'800'000'000;
  const auto collection = service->store.create_collection("c", std::nullopt).value().id;
  for (const char* dir : {"one", "two"}) {
    const std::string path = std::string(dir) + "/file.txt";
    write_file(docs / path, dir);
    ASSERT_TRUE(service->store.add_document(collection, "file.txt", "txt", path, 3,
                                            sha256_hex(dir)));
  }
  service->store.set_clock([=] { return now - TRASH_RETENTION_SECONDS; });
  ASSERT_TRUE(service->store.trash_collection(collection));
  service->store.set_clock(nullptr);

  EXPECT_EQ(service->purge_expired_trash(now).value(), 2u);
  EXPECT_FALSE(fs::exists(docs / "one"));
  EXPECT_FALSE(fs::exists(docs / "two"));
}

TEST_F(ServiceOpenTest, FailedPurgeKeepsFilesAndReportsTheDatabaseText) {
  auto [service, lock] = open_ok();
  const auto collection = service->store.create_collection("c", std::nullopt).value().id;
  const std::int64_t now = 1'800'000'000;
  add_trashed_document(service->store, service->documents_dir, collection, "kept",
                       TRASH_RETENTION_SECONDS, now);
  ASSERT_TRUE(service->store.with_writer([](sqlite::Connection& db) {
    return db.execute_batch(
        "CREATE TRIGGER refuse BEFORE DELETE ON documents BEGIN"
        " SELECT RAISE(ABORT, 'purge refused'); END");
  }));
  auto purged = service->purge_expired_trash(now);
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().message, "purge refused");
  EXPECT_TRUE(fs::exists(service->documents_dir / "kept" / "file.txt"));
}

TEST_F(ServiceOpenTest, FailureAfterTheLockReleasesIt) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::function<void(const std::string&)> check_message;
  };
  const std::vector<Case> cases = {
      {"data directory path is a file",
       [&] { write_file(data_, "not a directory"); },
       [](const std::string& message) {
         EXPECT_NE(message.find("(os error "), std::string::npos) << message;
       }},
      {"documents path is a file",
       [&] { write_file(data_ / "documents", "not a directory"); },
       [](const std::string& message) {
         EXPECT_NE(message.find("(os error "), std::string::npos) << message;
       }},
      {"half a CA",
       [&] { write_file(data_ / "tls" / "ca.pem", "lone certificate"); },
       [](const std::string& message) {
         EXPECT_EQ(message, "共享知识库加密身份不完整；为避免身份变化，已拒绝自动重建");
       }},
      {"the purge of expired trash fails",
       [&] {
         auto meta = store();
         const auto collection = meta.create_collection("c", std::nullopt).value().id;
         add_trashed_document(meta, data_ / "documents", collection, "old",
                              TRASH_RETENTION_SECONDS + 60, now_unix_seconds());
         ASSERT_TRUE(meta.with_writer([](sqlite::Connection& db) {
           return db.execute_batch(
               "CREATE TRIGGER refuse BEFORE DELETE ON documents BEGIN"
               " SELECT RAISE(ABORT, 'purge refused'); END");
         }));
       },
       [](const std::string& message) { EXPECT_EQ(message, "purge refused"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(data_, ignored);
    c.setup();
    auto opened = KnowledgeService::open(data_, std::nullopt);
    ASSERT_FALSE(opened);
    c.check_message(opened.error().message);
    auto relock = lock_data_dir(data_);
    EXPECT_TRUE(relock) << "the failed open still holds the lock";
  }
}

TEST_F(ServiceOpenTest, InterruptedRestoreIsRepairedBeforeAnythingElse) {
  const fs::path rollback = root_ / "data.restore-backup";
  std::string server_id;
  {
    auto [service, lock] = open_ok();
    server_id = service->server_id;
  }

  // The swap stopped after moving the old directory aside: it is put back.
  fs::rename(data_, rollback);
  {
    auto [service, lock] = open_ok();
    EXPECT_EQ(service->server_id, server_id);
    EXPECT_FALSE(fs::exists(rollback));
  }

  // The swap stopped after the new directory was in place: the old one is dropped.
  fs::create_directories(rollback);
  write_file(rollback / "knowledge.db", "stale");
  {
    auto [service, lock] = open_ok();
    EXPECT_EQ(service->server_id, server_id);
    EXPECT_FALSE(fs::exists(rollback));
  }
}

// Whatever open finds, missing, in place or left by a stopped restore, the directory
// it ends up with is locked itself while the service's lock is held.
TEST_F(ServiceOpenTest, TheDirectoryOpenEndsUpWithIsLockedItself) {
  const fs::path rollback = root_ / "data.restore-backup";
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}},
      {"in place", [] {}},
      {"moved aside by a stopped restore", [&] { fs::rename(data_, rollback); }},
      {"restored, the old one left aside",
       [&] { write_file(rollback / "knowledge.db", "stale"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    {
      auto [service, lock] = open_ok();
      test_support::DirectoryInodeLock other(data_);
      EXPECT_FALSE(other.take());
      lock.release();
      EXPECT_TRUE(other.take());
    }
    EXPECT_FALSE(fs::exists(rollback));
  }

  // Held through another path: refused with the busy message, and the lock is free again.
  test_support::DirectoryInodeLock other(data_);
  ASSERT_TRUE(other.take());
  auto refused = KnowledgeService::open(data_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "共享知识库服务正在运行或另一进程正在操作数据目录，请先停止服务后重试");
  other.drop();
  auto relock = lock_data_dir(data_);
  EXPECT_TRUE(relock) << relock.error().message;
}

// "kb" and "kb.old" side by side: a restore of kb stopped after moving kb aside, then a
// server started on kb.old. An earlier naming gave both the rollback directory
// kb.restore-backup, and kb.old's repair took kb's data for its own.
TEST_F(ServiceOpenTest, ASiblingNamedWithAnExtensionNeverTakesTheRollbackDirectory) {
  const fs::path kb = root_ / "kb";
  const fs::path kb_old = root_ / "kb.old";
  {
    StderrCapture quiet(root_ / "open-stderr.txt");
    auto opened = KnowledgeService::open(kb, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->first->store.create_collection("kb's", std::nullopt));
  }
  fs::rename(kb, root_ / "kb.restore-backup");

  for (int start = 0; start < 2; ++start) {
    StderrCapture capture(root_ / "sibling-stderr.txt");
    auto opened = KnowledgeService::open(kb_old, std::nullopt);
    const std::string written = capture.text();
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(fs::is_directory(root_ / "kb.restore-backup"));
    EXPECT_NE(written.find("[knowledge] 旧版恢复留下的回滚目录(" + (root_ / "kb.restore-backup").string() + ")"),
              std::string::npos)
        << written;
    auto collections = opened->first->store.list_collections(false);
    ASSERT_TRUE(collections);
    EXPECT_TRUE(collections->empty());
  }

  StderrCapture quiet(root_ / "open-stderr.txt");
  auto opened = KnowledgeService::open(kb, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(fs::exists(root_ / "kb.restore-backup"));
  auto collections = opened->first->store.list_collections(false);
  ASSERT_TRUE(collections);
  ASSERT_EQ(collections->size(), 1u);
  EXPECT_EQ(collections->front().name, "kb's");
}

// ---- Model directory housekeeping ----

class ModelHousekeepingTest : public ServiceOpenTest {
 protected:
  fs::path models_ = root_ / "models";
  fs::path model_ = models_ / "bge-m3";
  fs::path capture_ = root_ / "stderr.txt";
};

TEST_F(ModelHousekeepingTest, NotesOnStandardErrorAndModelError) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string stderr_text;
    std::optional<std::string> model_error;
    bool model_dir_after;
  };
  const std::vector<Case> cases = {
      {"missing model directory", [] {}, kIncompleteNote, std::nullopt, false},
      {"directory without tokenizer files",
       [&] { write_file(model_ / "model.onnx", "x"); },
       kIncompleteNote,
       std::nullopt,
       true},
      {"complete model directory", [&] { write_placeholder_model(model_); }, "", std::nullopt,
       true},
      {"interrupted deployment: the backup is put back",
       [&] { write_placeholder_model(models_ / "bge-m3.backup"); },
       "",
       std::nullopt,
       true},
      {"recovery refuses two legacy backups",
       [&] {
         write_placeholder_model(models_ / ".bge-m3.backup-1");
         write_placeholder_model(models_ / ".bge-m3.backup-2");
       },
       "",
       "发现多份旧版模型备份，无法安全判断应恢复哪一份",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(data_, ignored);
    fs::remove_all(models_, ignored);
    c.setup();
    std::optional<Opened> opened;
    std::string written;
    {
      StderrCapture capture(capture_);
      auto result = KnowledgeService::open(data_, model_);
      written = capture.text();
      ASSERT_TRUE(result) << result.error().message;
      opened.emplace(std::move(result).value());
    }
    EXPECT_EQ(written, c.stderr_text);
    EXPECT_EQ(opened->first->model_error.get(), c.model_error);
    EXPECT_EQ(opened->first->embedder.get(), nullptr) << "open never loads the model";
    EXPECT_EQ(fs::is_directory(model_), c.model_dir_after);
    // The install lock was given back.
    EXPECT_TRUE(lock_model_install(model_));
  }
}

TEST_F(ModelHousekeepingTest, HeldInstallLockBecomesTheModelErrorAndOpenGoesOn) {
  auto held = lock_model_install(model_);
  ASSERT_TRUE(held) << held.error().message;
  std::string written;
  std::optional<Opened> opened;
  {
    StderrCapture capture(capture_);
    auto result = KnowledgeService::open(data_, model_);
    written = capture.text();
    ASSERT_TRUE(result) << result.error().message;
    opened.emplace(std::move(result).value());
  }
  EXPECT_EQ(opened->first->model_error.get(),
            std::optional<std::string>("另一进程正在准备知识库模型，请稍后刷新并重试"));
  EXPECT_EQ(written, "") << "housekeeping ends without the completeness note";
}

// bge-m3 and bge-m3.int8 side by side: a deployment of bge-m3 stopped after moving the
// old model aside, then a server started with --model-dir .../bge-m3.int8. An earlier
// naming gave both the backup bge-m3.backup, and the int8 directory took it.
TEST_F(ModelHousekeepingTest, ASiblingModelDirectoryNeverTakesTheBackup) {
  const fs::path int8 = models_ / "bge-m3.int8";
  write_placeholder_model(models_ / "bge-m3.backup");
  write_file(models_ / "bge-m3.backup" / "which", "bge-m3");
  for (int start = 0; start < 2; ++start) {
    std::string written;
    {
      StderrCapture capture(capture_);
      auto opened = KnowledgeService::open(data_, int8);
      written = capture.text();
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(opened->first->model_error.get(), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(int8));
    EXPECT_EQ(read_file(models_ / "bge-m3.backup" / "which"), "bge-m3");
    EXPECT_EQ(written, "[knowledge] 旧版部署留下的模型备份(" + (models_ / "bge-m3.backup").string() +
                           ")可能属于同一位置的另一模型目录，已保留未动；确认无用后可手动删除\n" +
                           kIncompleteNote);
  }

  // The owner's own open puts its model back.
  {
    StderrCapture quiet(capture_);
    auto opened = KnowledgeService::open(data_, model_);
    ASSERT_TRUE(opened) << opened.error().message;
  }
  EXPECT_EQ(read_file(model_ / "which"), "bge-m3");
  EXPECT_FALSE(fs::exists(models_ / "bge-m3.backup"));
}

// Recovery that cannot remove a legacy backup reports a notice, which open prints. As
// root every removal succeeds, so the scenario runs in a child without privileges.
TEST_F(ModelHousekeepingTest, RecoveryNoticeIsPrintedWithThePrefix) {
  ASSERT_EQ(::chmod(root_.path().c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Never back into the test runner from the child.
    int code = 6;
    try {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
      write_placeholder_model(model_);
      write_file(models_ / ".bge-m3.backup-1" / "stuck", "x");
      if (::chmod((models_ / ".bge-m3.backup-1").c_str(), 0555) != 0) ::_exit(3);
      StderrCapture capture(capture_);
      auto result = KnowledgeService::open(data_, model_);
      code = !result ? 4 : result->first->model_error.get() ? 5 : 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges";
  ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(capture_);
  const std::string written = read_file(capture_);
  const std::string prefix = "[knowledge] 清理旧版模型备份失败：";
  EXPECT_EQ(written.substr(0, prefix.size()), prefix) << written;
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(written.find('\n'), written.size() - 1) << "one line, and no incompleteness note";
  ::chmod((models_ / ".bge-m3.backup-1").c_str(), 0755);
}

// ---- Removing managed files ----

// Every entry below `dir`, links listed but not followed, sorted.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

class ManagedFilesTest : public ServiceOpenTest {
 protected:
  void SetUp() override {
    ServiceOpenTest::SetUp();
    opened_.emplace(open_ok());
    docs_ = service().documents_dir;
    write_file(outside_ / "secret", "keep me");
  }
  const KnowledgeService& service() { return *opened_->first; }
  void remove(std::vector<std::string> paths) { service().remove_managed_files(paths); }

  std::vector<fs::path> outside_entries(const std::vector<fs::path>& entries) {
    std::vector<fs::path> outside;
    for (const fs::path& entry : entries) {
      auto rel = entry.lexically_relative(docs_);
      if (rel.empty() || *rel.begin() == "..") outside.push_back(entry);
    }
    return outside;
  }

  std::optional<Opened> opened_;
  fs::path docs_;
  fs::path outside_ = root_ / "outside";
};

TEST_F(ManagedFilesTest, RemovesTheFileAndItsOwnDirectoryOnceEmpty) {
  write_file(docs_ / "one" / "a.txt", "a");
  write_file(docs_ / "two" / "b.txt", "b");
  write_file(docs_ / "two" / "other.txt", "other");
  write_file(docs_ / "top.txt", "top");
  write_file(docs_ / "deep" / "er" / "c.txt", "c");
  remove({"one/a.txt", "two/b.txt", "top.txt", "deep/er/c.txt", "missing/x.txt"});
  EXPECT_FALSE(fs::exists(docs_ / "one"));
  EXPECT_FALSE(fs::exists(docs_ / "two" / "b.txt"));
  EXPECT_TRUE(fs::exists(docs_ / "two" / "other.txt")) << "a non-empty directory stays";
  EXPECT_FALSE(fs::exists(docs_ / "top.txt"));
  EXPECT_FALSE(fs::exists(docs_ / "deep" / "er"));
  EXPECT_TRUE(fs::is_directory(docs_ / "deep")) << "only the file's own directory goes";
  EXPECT_TRUE(fs::is_directory(docs_));
}

TEST_F(ManagedFilesTest, NeverReachesOutsideTheDocumentsDirectory) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string storage_path;
  };
  const std::vector<Case> cases = {
      {"parent steps", [] {}, "../outside/secret"},
      {"parent steps after a name", [&] { fs::create_directories(docs_ / "tok"); },
       "tok/../../outside/secret"},
      {"an absolute path", [] {}, (root_ / "outside" / "secret").string()},
      {"a directory link pointing out",
       [&] { fs::create_directory_symlink(outside_, docs_ / "tok"); }, "tok/secret"},
      {"a file link pointing out",
       [&] {
         fs::create_directories(docs_ / "tok");
         fs::create_symlink(outside_ / "secret", docs_ / "tok" / "file");
       },
       "tok/file"},
      {"a directory link named as the whole path",
       [&] { fs::create_directory_symlink(outside_, docs_ / "tok"); }, "tok"},
      {"a link out whose target links back in",
       [&] {
         fs::create_directory_symlink(outside_, docs_ / "tok");
         write_file(docs_ / "real" / "file.txt", "inside");
         fs::create_symlink(docs_ / "real" / "file.txt", outside_ / "back");
       },
       "tok/back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(docs_)) fs::remove_all(entry.path(), ignored);
    fs::remove_all(outside_, ignored);
    write_file(outside_ / "secret", "keep me");
    c.setup();
    const std::vector<fs::path> before = entries_of(root_.path());
    remove({c.storage_path});
    const std::vector<fs::path> after = entries_of(root_.path());
    // Nothing outside the documents directory changed; inside, at most the one file the
    // path resolves to went.
    EXPECT_EQ(outside_entries(before), outside_entries(after));
    EXPECT_EQ(read_file(outside_ / "secret"), "keep me");
    EXPECT_TRUE(fs::is_directory(docs_));
  }
}

TEST_F(ManagedFilesTest, LinkBackToTheDocumentsDirectoryNeverRemovesIt) {
  fs::create_directory_symlink(docs_, docs_ / "self");
  write_file(docs_ / "a.txt", "a");
  remove({"self/a.txt", "self/.", ".", "self/self/missing"});
  EXPECT_FALSE(fs::exists(docs_ / "a.txt")) << "the resolved file lies inside";
  EXPECT_TRUE(fs::is_directory(docs_));
}

TEST_F(ManagedFilesTest, PathNamingADirectoryRemovesNoFile) {
  write_file(docs_ / "tok" / "inner" / "f.txt", "f");
  remove({"tok/inner", "tok"});
  EXPECT_TRUE(fs::exists(docs_ / "tok" / "inner" / "f.txt"));
}

TEST_F(ManagedFilesTest, MissingDocumentsDirectoryRemovesNothing) {
  fs::remove_all(docs_);
  write_file(root_ / "data" / "loose.txt", "x");
  remove({"loose.txt", "../loose.txt"});
  EXPECT_TRUE(fs::exists(root_ / "data" / "loose.txt"));
}

}  // namespace
}  // namespace tavren
