// A process killed (SIGKILL) at a chosen point of an upload, an indexing job, a restore
// swap, a model deployment or a backup: the next open of the data directory must
// succeed with every committed document and file intact, bring pending documents to
// "ready" with the start-up task, and leave no temporary file or directory behind. The
// upload is also killed in the server executable itself, mid-write and before its row.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/age.hpp"
#include "backup/backup.hpp"
#include "backup/files.hpp"
#include "backup/restore.hpp"
#include "backup/restore_repair.hpp"
#include "crash_support.hpp"
#include <nlohmann/json.hpp>

#include "lib/hash.hpp"
#include "lib/runtime.hpp"
#include "model_download/install.hpp"
#include "service/new_managed_file.hpp"
#include "service/service.hpp"
#include "store/store.hpp"
#include "main/running_server.hpp"
#include "support/child_process.hpp"
#include "support/curl.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::expect_ok;
using test_support::read_file;

const fs::path kFixtureModel = fs::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model/xlmr-tiny";

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// Every regular file below `root` by relative path, with its bytes.
std::map<std::string, std::string> tree_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    }
  }
  return files;
}

// A committed document as the test last saw it.
struct Committed {
  std::string storage_path;
  std::string bytes;
  bool indexable = true;  // false: more text than a document may index, so it stays failed
};

class CrashRestart : public ::testing::Test {
 protected:
  void SetUp() override { crash::install_killing_vfs(); }

  using Opened = std::pair<std::shared_ptr<KnowledgeService>, DataDirLock>;

  Opened open_service() {
    auto opened = KnowledgeService::open(data_, model_);
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(opened).value();
  }

  // Runs `op` in a child over the data directory (with the embedding model installed
  // first when `with_model`), killed at the first write to the write-ahead log, so
  // nothing of `op` commits. Answers whether SIGKILL ended the child.
  bool killed_before_commit(bool with_model, const std::function<void(KnowledgeService&)>& op) {
    return crash::killed_in_child([&] {
      auto [service, lock] = open_service();
      if (with_model && !service->install_embedding_model()) return;
      crash::kill_at_first_write_to("knowledge.db-wal");
      op(*service);
    });
  }

  // What the upload route does before it answers: the file, then its row.
  static std::int64_t upload(KnowledgeService& service, std::int64_t collection,
                             const std::string& name, const std::string& bytes) {
    auto written = write_new_managed_file(service.documents_dir, name, bytes);
    if (!written) throw std::runtime_error(written.error().message);
    auto added = service.store.add_document(collection, name, document_ext(name), *written,
                                            static_cast<std::int64_t>(bytes.size()),
                                            sha256_hex(bytes));
    if (!added || !added->created) throw std::runtime_error("not added");
    return added->document.id;
  }

  // A data directory with the fixture model, one ready and one pending document.
  void seed() {
    copy_tree(kFixtureModel, model_);
    auto [service, lock] = open_service();
    collection_ = expect_ok(service->store.create_collection("c", std::nullopt)).id;
    ASSERT_TRUE(service->install_embedding_model().ok());
    const std::string ready_bytes = "A ready document about rivers and the sea.\n";
    const std::int64_t ready = upload(*service, collection_, "ready.txt", ready_bytes);
    ASSERT_TRUE(service->index_document(ready).ok());
    remember(*service, ready, ready_bytes);
    const std::string pending_bytes = "A pending document about mountains.\n";
    remember(*service, upload(*service, collection_, "pending.txt", pending_bytes),
             pending_bytes);
  }

  void remember(KnowledgeService& service, std::int64_t id, const std::string& bytes,
                bool indexable = true) {
    auto stored = expect_ok(service.store.get_document(id, true));
    ASSERT_TRUE(stored.has_value());
    committed_[id] = {stored->storage_path, bytes, indexable};
  }

  // The restart: opens the directory, checks every committed document and file, runs
  // the start-up indexing task and checks that nothing temporary is left.
  void check_restart() {
    auto [service, lock] = open_service();
    for (const auto& [id, expected] : committed_) {
      auto stored = expect_ok(service->store.get_document(id, true));
      ASSERT_TRUE(stored.has_value()) << "document " << id << " lost";
      EXPECT_EQ(stored->storage_path, expected.storage_path);
      EXPECT_EQ(read_file(service->documents_dir / expected.storage_path), expected.bytes)
          << "the file of document " << id;
    }
    {
      auto runtime = expect_ok(Runtime::create(Runtime::Options{.worker_threads = 2,
                                                                .blocking_threads = 2}));
      runtime->block_on(model_load_and_index_task(service, *runtime));
    }
    auto listed = expect_ok(service->store.list_documents(collection_, false, std::nullopt, 0));
    EXPECT_EQ(listed.size(), committed_.size());
    for (const Document& document : listed) {
      if (!committed_[document.id].indexable) {
        EXPECT_EQ(document.status, "failed") << document.name;
        continue;
      }
      EXPECT_EQ(document.status, "ready") << document.name << ": " << document.error.value_or("");
      EXPECT_GT(document.n_chunks, 0) << document.name;
    }
    check_no_leftovers(service->documents_dir);
  }

  void check_no_leftovers(const fs::path& documents_dir) {
    std::set<std::string> referenced;
    std::set<fs::path> committed_files;
    for (const auto& [id, expected] : committed_) {
      referenced.insert(fs::path(expected.storage_path).begin()->string());
      committed_files.insert(documents_dir / expected.storage_path);
    }
    for (const auto& entry : fs::directory_iterator(documents_dir)) {
      EXPECT_TRUE(referenced.contains(entry.path().filename().string()))
          << "unreferenced " << entry.path();
    }
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
      if (committed_files.contains(entry.path())) continue;
      const std::string name = entry.path().filename().string();
      const bool temporary = name.starts_with(".upload-") || name.ends_with(".part") ||
                             name.starts_with(MODEL_CANDIDATE_PREFIX) ||
                             name.ends_with(".backup") || name.ends_with(".restore-backup") ||
                             name.starts_with(BACKUP_SNAPSHOT_PREFIX) ||
                             name.starts_with(RESTORE_STAGING_PREFIX);
      EXPECT_FALSE(temporary) << "left behind: " << entry.path();
    }
  }

  // ---- The server executable over the data directory, reached with curl ----

  using Http = test_support::CurlAnswer;

  // Starts the server and waits (bounded) until it answers its health check; the host
  // owner's token comes from the claim file it writes.
  std::unique_ptr<test_support::RunningServer> start_server(rlim_t file_size_limit = 0) {
    const unsigned short port = test_support::free_loopback_port();
    if (port == 0) throw std::runtime_error("no free loopback port");
    address_ = "https://127.0.0.1:" + std::to_string(port);
    logs_.emplace_back(std::make_unique<test_support::TempDir>("crash-logs"));
    auto server = std::make_unique<test_support::RunningServer>(
        std::vector<std::string>{"--bind", "127.0.0.1:" + std::to_string(port), "--data-dir",
                                 data_.string(), "--model-dir", model_.string()},
        scratch_.path(), logs_.back()->path(), file_size_limit);
    if (!server->await_healthy(address_)) {
      throw std::runtime_error("not healthy (signal " + std::to_string(server->ended_by_signal()) +
                               "): " + server->err());
    }
    const std::string claim = read_file(data_ / "host-owner.claim");
    const std::string key = "\"token\":\"";
    const std::size_t at = claim.find(key);
    if (at == std::string::npos) throw std::runtime_error("no token in the claim: " + claim);
    token_ = claim.substr(at + key.size(), claim.find('"', at + key.size()) - at - key.size());
    return server;
  }

  Http curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-H", "Authorization: Bearer " + token_});
    return test_support::curl_https(args);
  }

  std::string documents_url() const {
    return address_ + "/api/v1/collections/" + std::to_string(collection_) + "/documents";
  }

  Http upload_over_http(const std::string& name, const std::string& bytes) const {
    const fs::path file = scratch_ / "upload.bin";
    test_support::write_file(file, bytes);
    return curl({"-F", "file=@" + file.string() + ";filename=" + name, documents_url()});
  }

  // The stored file's bytes, or nullopt when the download is not answered 200.
  std::optional<std::string> download_over_http(std::int64_t id) const {
    const fs::path file = scratch_ / "download.bin";
    fs::remove(file);
    const Http answer = curl({"-o", file.string(),
                              address_ + "/api/v1/documents/" + std::to_string(id) + "/download"});
    if (answer.status != 200) return std::nullopt;
    return read_file(file);
  }

  // Waits (bounded) until the collection lists exactly `count` documents, none of them
  // pending: all ready but those the test knows it cannot index.
  bool await_ready_over_http(std::size_t count, std::string& body) const {
    for (int attempt = 0; attempt < 300; ++attempt) {
      body = curl({documents_url()}).body;
      const auto listed = nlohmann::json::parse(body, nullptr, false);
      const auto done = [&](const auto& d) {
        const auto known = committed_.find(d.value("id", std::int64_t{0}));
        const bool indexable = known == committed_.end() || known->second.indexable;
        return d.value("status", "") == (indexable ? "ready" : "failed");
      };
      if (listed.is_array() && listed.size() == count &&
          std::all_of(listed.begin(), listed.end(), done)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The server started again after a kill: it serves every committed document with its
  // bytes and has swept what the killed upload left; the upload can then be made again.
  void check_served_restart(const std::string& name, const std::string& bytes,
                            bool indexable = true) {
    {
      auto server = start_server();
      check_no_leftovers(data_ / "documents");
      for (const auto& [id, expected] : committed_) {
        EXPECT_EQ(download_over_http(id), expected.bytes) << "document " << id;
      }
      std::string listing;
      EXPECT_TRUE(await_ready_over_http(committed_.size(), listing)) << listing << server->err();
      const Http again = upload_over_http(name, bytes);
      ASSERT_EQ(again.status, 200) << again.body;
      const auto document = nlohmann::json::parse(again.body);
      EXPECT_FALSE(document.value("alreadyExists", false)) << again.body;
      const auto id = document.at("id").get<std::int64_t>();
      EXPECT_EQ(download_over_http(id), bytes);
      committed_[id] = {"", bytes, indexable};
      EXPECT_TRUE(await_ready_over_http(committed_.size(), listing)) << listing;
      server->stop();
      auto opened = open_service();
      remember(*opened.first, id, bytes, indexable);
    }
    check_restart();
  }

  test_support::TempDir scratch_{"crash"};
  std::string address_;
  std::string token_;
  std::vector<std::unique_ptr<test_support::TempDir>> logs_;
  fs::path data_ = scratch_ / "data";
  fs::path model_ = scratch_ / "models" / "bge-m3";
  std::int64_t collection_ = 0;
  std::map<std::int64_t, Committed> committed_;
};

// ---- Upload ----

TEST_F(CrashRestart, UploadKilledWhileWritingItsFile) {
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_TRUE(crash::killed_in_child([&] {
    auto [service, lock] = open_service();
    crash::kill_when_a_file_grows_past(64 * 1024);
    upload(*service, collection_, "big.txt", std::string(256 * 1024, 'x'));
  }));
  check_restart();
}

TEST_F(CrashRestart, UploadKilledBeforeItsRowCommits) {
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_TRUE(killed_before_commit(false, [&](KnowledgeService& service) {
    upload(service, collection_, "late.txt", "never registered\n");
  }));
  check_restart();
}

// The same restart through the server executable: its start-up task indexes the pending
// document while it serves.
TEST_F(CrashRestart, TheServerStartsAfterAKilledUploadAndIndexesWhatIsPending) {
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_TRUE(killed_before_commit(false, [&](KnowledgeService& service) {
    upload(service, collection_, "late.txt", "never registered\n");
  }));
  {
    auto server = start_server();
    std::string body;
    EXPECT_TRUE(await_ready_over_http(committed_.size(), body)) << body << "\n" << server->err();
  }
  check_restart();
}

// The server executable itself dies while it writes an upload's temporary file: a file
// size limit ends it (SIGXFSZ) at the first write past the limit. The limit stays well
// above what the database's write-ahead log reaches at start-up (a few MiB).
TEST_F(CrashRestart, TheServerKilledWhileWritingAnUploadLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(seed());
  constexpr rlim_t kLimit = 32 * 1024 * 1024;
  const std::string bytes(kLimit + kLimit / 2, 'x');
  {
    auto server = start_server(kLimit);
    std::string body;
    ASSERT_TRUE(await_ready_over_http(committed_.size(), body)) << body;
    const Http answer = upload_over_http("big.txt", bytes);
    EXPECT_EQ(answer.status, 0) << answer.body;
    for (int i = 0; i < 200 && server->running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(server->running());
    EXPECT_EQ(server->ended_by_signal(), SIGXFSZ) << server->err();
    // What the killed write left: its temporary file, at most the limit long.
    std::vector<fs::path> temporaries;
    for (const auto& entry : fs::recursive_directory_iterator(data_ / "documents")) {
      if (entry.path().filename().string().starts_with(".upload-")) temporaries.push_back(entry.path());
    }
    ASSERT_EQ(temporaries.size(), 1u);
    EXPECT_LE(fs::file_size(temporaries[0]), kLimit);
  }
  // More text than one document may index: it ends failed, its file kept.
  check_served_restart("big.txt", bytes, false);
}

// The server executable is killed after an upload's file is in place and before its row
// commits: the test holds the database's write lock, so the row waits, and kills the
// server once the file has its final name.
TEST_F(CrashRestart, TheServerKilledBetweenAnUploadsFileAndItsRowLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::string bytes = "Written, never registered.\n";
  {
    auto server = start_server();
    std::string body;
    ASSERT_TRUE(await_ready_over_http(committed_.size(), body)) << body;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "knowledge.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Http answer;
    std::thread request([&] { answer = upload_over_http("late.txt", bytes); });
    // The row waits up to the store's busy timeout; the file shows up well within it.
    bool written = false;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(SQLITE_BUSY_TIMEOUT_MS * 4 / 5);
    while (!written && std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::recursive_directory_iterator(data_ / "documents")) {
        if (entry.path().filename() == "late.txt") written = true;
      }
      if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server->stop();
    request.join();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);

    sqlite3_close(db);
    ASSERT_TRUE(written) << "the upload's file never appeared";
    EXPECT_EQ(answer.status, 0) << answer.body;
  }
  check_served_restart("late.txt", bytes);
}

// A document whose own name looks like an upload's temporary file is the user's, not a
// leftover: it downloads the same after a restart.
TEST_F(CrashRestart, ADocumentNamedLikeAnUploadTemporarySurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::string bytes = "A document that happens to be named like a temporary.\n";
  std::int64_t id = 0;
  {
    auto server = start_server();
    const Http answer = upload_over_http(".upload-x.part", bytes);
    ASSERT_EQ(answer.status, 200) << answer.body;
    id = nlohmann::json::parse(answer.body).at("id").get<std::int64_t>();
    EXPECT_EQ(download_over_http(id), bytes);
  }
  auto server = start_server();
  EXPECT_EQ(download_over_http(id), bytes);
}

// ---- Indexing ----

TEST_F(CrashRestart, IndexingKilledWhileSavingTheIndex) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::int64_t pending = committed_.rbegin()->first;
  ASSERT_TRUE(killed_before_commit(true, [&](KnowledgeService& service) {
    (void)service.index_document(pending);
  }));
  {
    auto [service, lock] = open_service();
    auto stored = expect_ok(service->store.get_document(pending, true));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->document.status, "pending");
  }
  check_restart();
}

TEST_F(CrashRestart, ReplacementKilledBeforeItsRowCommits) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::int64_t ready = committed_.begin()->first;
  ASSERT_TRUE(killed_before_commit(true, [&](KnowledgeService& service) {
    (void)service.replace_document_file(ready, "new.txt", "replacement never committed\n");
  }));
  check_restart();
}

// What the open's sweep of the documents directory removes, and what it must leave.
TEST(AbandonedUploads, OnlyUnreferencedFreshDirectoriesAndTemporariesGo) {
  test_support::TempDir scratch("abandoned");
  const fs::path documents = scratch / "documents";
  const std::string kept_token(24, 'K');
  const std::string lost_token = "Lost_token-0123456789abc";
  const std::string linked_token(24, 'L');
  auto write = [](const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  write(documents / kept_token / "doc.txt", "kept");
  write(documents / kept_token / ".upload-AbCdEfGhIjK.part", "half");
  // A user's document that happens to have such a name: a row names it.
  write(documents / kept_token / ".upload-x.part", "the user's");
  write(documents / lost_token / "late.txt", "never registered");
  write(documents / lost_token / ".upload-AbCdEfGhIjK.part", "half");
  write(documents / "notes" / "mine.txt", "not a managed directory");
  write(documents / std::string(24, 'F'), "a file, not a directory");
  write(scratch / "outside" / "precious.txt", "outside");
  fs::create_directory_symlink(scratch / "outside", documents / linked_token);

  remove_abandoned_uploads(documents,
                           {kept_token + "/doc.txt", kept_token + "/.upload-x.part", "legacy.txt"});

  EXPECT_EQ(read_file(documents / kept_token / "doc.txt"), "kept");
  EXPECT_EQ(read_file(documents / kept_token / ".upload-x.part"), "the user's");
  EXPECT_FALSE(fs::exists(documents / kept_token / ".upload-AbCdEfGhIjK.part"));
  EXPECT_FALSE(fs::exists(documents / lost_token));
  EXPECT_TRUE(fs::exists(documents / "notes" / "mine.txt"));
  EXPECT_TRUE(fs::exists(documents / std::string(24, 'F')));
  EXPECT_TRUE(fs::is_symlink(documents / linked_token));
  EXPECT_EQ(read_file(scratch / "outside" / "precious.txt"), "outside");
}

// ---- Restore swap ----

struct SwapKill {
  const char* name;
  int call;             // the rename call (1-based) at which the process dies
  bool after_renaming;  // dies once that rename is done, else before it
  bool restored;        // the restored data are in place after the restart
};

class RestoreSwapKill : public CrashRestart, public ::testing::WithParamInterface<SwapKill> {};

TEST_P(RestoreSwapKill, RestartFindsOneWholeDataDirectory) {
  const SwapKill kill = GetParam();
  ASSERT_NO_FATAL_FAILURE(seed());
  const auto old_committed = committed_;

  // The staging directory as a restore leaves it just before the swap: a whole data
  // directory with one more document.
  const fs::path staging = scratch_ / (std::string(RESTORE_STAGING_PREFIX) + "Ab12Cd");
  const fs::path built = scratch_ / "restored";
  copy_tree(data_, built);
  std::map<std::int64_t, Committed> new_committed = committed_;
  {
    auto opened = KnowledgeService::open(built, model_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto& service = *opened->first;
    ASSERT_TRUE(service.install_embedding_model().ok());
    const std::string bytes = "Restored content about forests.\n";
    const std::int64_t id = upload(service, collection_, "restored.txt", bytes);
    ASSERT_TRUE(service.index_document(id).ok());
    auto stored = expect_ok(service.store.get_document(id, true));
    ASSERT_TRUE(stored.has_value());
    new_committed[id] = {stored->storage_path, bytes};
  }
  fs::remove(scratch_ / ".restored.data.lock");
  fs::rename(built, staging);

  ASSERT_TRUE(crash::killed_in_child([&] {
    auto lock = lock_data_dir(data_);
    if (!lock) return;
    int calls = 0;
    (void)swap_restored_data(data_, staging, [&](const char* from, const char* to) {
      ++calls;
      if (calls == kill.call && !kill.after_renaming) ::raise(SIGKILL);
      const int rc = ::rename(from, to);
      if (calls == kill.call) ::raise(SIGKILL);
      return rc;
    });
  }));
  committed_ = kill.restored ? new_committed : old_committed;
  check_restart();
}

INSTANTIATE_TEST_SUITE_P(
    Points, RestoreSwapKill,
    ::testing::Values(SwapKill{"BeforeMovingTheOldDataAside", 1, false, false},
                      SwapKill{"BetweenTheTwoRenames", 1, true, false},
                      SwapKill{"AfterMovingTheRestoredDataIn", 2, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Model deployment ----

struct DeployKill {
  const char* name;
  int rename_call;     // the rename (1-based) at which the process dies; 0: none
  bool after_renaming;
  bool at_removal;     // dies when the old model's backup is about to be removed
  bool deployed;       // the new model is in place after the restart
};

class ModelDeployKill : public CrashRestart, public ::testing::WithParamInterface<DeployKill> {};

TEST_P(ModelDeployKill, RestartFindsOneWholeModel) {
  const DeployKill kill = GetParam();
  ASSERT_NO_FATAL_FAILURE(seed());
  const auto old_model = tree_files(model_);
  const fs::path candidate = model_.parent_path() / (std::string(MODEL_CANDIDATE_PREFIX) + "t0k3n");
  copy_tree(kFixtureModel, candidate);
  // Valid JSON still, and tells the two models apart.
  std::ofstream(candidate / "config.json", std::ios::app) << "\n";
  const auto new_model = tree_files(candidate);
  ASSERT_NE(old_model, new_model);

  ASSERT_TRUE(crash::killed_in_child([&] {
    auto lock = lock_model_install(model_);
    if (!lock) return;
    InstallFsOps ops = InstallFsOps::system();
    const InstallFsOps real = InstallFsOps::system();
    int calls = 0;
    ops.rename = [&](const fs::path& from, const fs::path& to) {
      ++calls;
      if (calls == kill.rename_call && !kill.after_renaming) ::raise(SIGKILL);
      const std::error_code error = real.rename(from, to);
      if (calls == kill.rename_call) ::raise(SIGKILL);
      return error;
    };
    ops.remove_all = [&](const fs::path& path) {
      if (kill.at_removal) ::raise(SIGKILL);
      return real.remove_all(path);
    };
    (void)deploy_model_candidate(candidate, model_, ops);
  }));
  check_restart();
  EXPECT_EQ(tree_files(model_), kill.deployed ? new_model : old_model);
}

INSTANTIATE_TEST_SUITE_P(
    Points, ModelDeployKill,
    ::testing::Values(DeployKill{"AfterMovingTheOldModelAside", 1, true, false, false},
                      DeployKill{"BeforeMovingTheCandidateIn", 2, false, false, false},
                      DeployKill{"AfterMovingTheCandidateIn", 2, true, false, true},
                      DeployKill{"BeforeRemovingTheOldModel", 0, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Backup ----

TEST_F(CrashRestart, BackupKilledWhileSnapshottingTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const fs::path output = scratch_ / "out" / "backup.age";
  fs::create_directories(output.parent_path());
  ASSERT_TRUE(crash::killed_in_child([&] {
    auto lock = lock_data_dir(data_);
    if (!lock) return;
    auto identity = age::X25519Identity::generate();
    if (!identity) return;
    const std::string recipient = age::format_recipient(identity->recipient());
    crash::kill_at_first_write_to(".tavren-knowledge-backup-snapshot-");
    (void)create_backup(data_, output, {recipient});
  }));
  EXPECT_FALSE(fs::exists(output));
  check_restart();
}

TEST_F(CrashRestart, RestoreKilledWhileEditingTheStagedDatabase) {
  ASSERT_NO_FATAL_FAILURE(seed());
  auto identity = expect_ok(age::X25519Identity::generate());
  const fs::path backup = scratch_ / "out" / "backup.age";
  fs::create_directories(backup.parent_path());
  {
    auto lock = expect_ok(lock_data_dir(data_));
    ASSERT_TRUE(create_backup(data_, backup, {age::format_recipient(identity.recipient())}).ok());
  }
  // Written after the backup: lost if the restore had gone through, kept as it did not.
  {
    auto [service, lock] = open_service();
    const std::string bytes = "Written after the backup.\n";
    remember(*service, upload(*service, collection_, "later.txt", bytes), bytes);
  }
  ASSERT_TRUE(crash::killed_in_child([&] {
    auto lock = lock_data_dir(data_);
    if (!lock) return;
    crash::kill_at_first_write_to(std::string(RESTORE_STAGING_PREFIX));
    (void)restore_backup(data_, backup, age::format_identity(identity), false);
  }));
  check_restart();
}

// A snapshot or staging directory still held by a running operation, on a data directory
// that shares the parent, is not the open's to remove.
TEST_F(CrashRestart, WorkDirectoriesInUseSurviveTheOpen) {
  const fs::path snapshot = scratch_ / (std::string(BACKUP_SNAPSHOT_PREFIX) + "Q1w2E3");
  const fs::path staging = scratch_ / (std::string(RESTORE_STAGING_PREFIX) + "R4t5Y6");
  const fs::path dead = scratch_ / (std::string(RESTORE_STAGING_PREFIX) + "Dd0Dd0");
  for (const fs::path& dir : {snapshot, staging, dead}) {
    fs::create_directories(dir / "documents");
    std::ofstream(dir / "knowledge.db") << "copy";
  }
  auto held_snapshot = expect_ok(backup_files::hold_work_dir(snapshot));
  auto held_staging = expect_ok(backup_files::hold_work_dir(staging));
  {
    auto [service, lock] = open_service();
  }
  EXPECT_TRUE(fs::exists(snapshot / "knowledge.db"));
  EXPECT_TRUE(fs::exists(staging / "knowledge.db"));
  EXPECT_FALSE(fs::exists(dead));
}

// A data directory that happens to be named like a work directory is not its own leftover.
TEST_F(CrashRestart, ADataDirectoryNamedLikeAWorkDirectoryKeepsItsData) {
  data_ = scratch_ / (std::string(RESTORE_STAGING_PREFIX) + "Zz9Zz9");
  std::int64_t collection = 0;
  {
    auto [service, lock] = open_service();
    collection = expect_ok(service->store.create_collection("kept", std::nullopt)).id;
  }
  auto [service, lock] = open_service();
  auto collections = expect_ok(service->list_collections(false));
  ASSERT_EQ(collections.size(), 1u);
  EXPECT_EQ(collections[0].id, collection);
}

}  // namespace
}  // namespace tavren
