// A service over a scratch data directory, with documents written the way uploads store
// them and a runner the test controls in place of the model.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/hash.hpp"
#include "lib/token.hpp"
#include "service/embedding.hpp"
#include "service/service.hpp"
#include "support/expect_ok.hpp"
#include "support/temp_dir.hpp"

namespace tavren::test_support {

inline const std::filesystem::path kFixtureModel =
    std::filesystem::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model/xlmr-tiny";

// What the fake runner returns, and what it saw. Shared with the runner it drives.
struct FakeRunnerState {
  std::mutex mutex;
  std::size_t dims = 4;
  bool drop_one = false;           // one vector fewer than texts
  std::function<void()> on_embed;  // runs inside each call (may throw)
  std::vector<std::size_t> batch_sizes;
  std::vector<std::string> first_texts;  // the first text of each call

  std::vector<std::size_t> batches() {
    std::lock_guard lock(mutex);
    return batch_sizes;
  }
};

class FakeRunner final : public TextEmbeddingRunner {
 public:
  explicit FakeRunner(std::shared_ptr<FakeRunnerState> state) : state_(std::move(state)) {}

  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) override {
    std::function<void()> hook;
    std::size_t dims = 0;
    bool drop_one = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->batch_sizes.push_back(texts.size());
      if (!texts.empty()) state_->first_texts.push_back(texts.front());
      hook = state_->on_embed;
      dims = state_->dims;
      drop_one = state_->drop_one;
    }
    if (hook) hook();
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::vector<float> vector(dims, 0.5f);
      if (dims > 0) vector[i % dims] = 1.0f + static_cast<float>(texts[i].size() % 7);
      vectors.push_back(std::move(vector));
    }
    if (drop_one && !vectors.empty()) vectors.pop_back();
    return vectors;
  }

 private:
  std::shared_ptr<FakeRunnerState> state_;
};

// While it lives, files of this process cannot grow past `bytes`: a longer write fails
// with EFBIG (SIGXFSZ ignored), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action_), 0);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit_), 0);
    rlimit small = previous_limit_;
    small.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
    ::sigaction(SIGXFSZ, &previous_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction previous_action_ {};
  rlimit previous_limit_{};
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class IndexingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create(Runtime::Options{.worker_threads = 4, .blocking_threads = 4});
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
    model_dir_ = scratch_.path() / "model";
    open_service();
    collection_ = expect_ok(service_->store.create_collection("c", std::nullopt)).id;
  }

  void TearDown() override {
    // Detached tasks go with the runtime, before the service they refer to.
    runtime_.reset();
    service_.reset();
    lock_.reset();
  }

  void open_service() {
    auto opened = KnowledgeService::open(scratch_.path() / "data", model_dir_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    service_ = opened->first;
    lock_.emplace(std::move(opened->second));
    service_->monotonic_now = [this] { return now_; };
  }

  // What a restart does: the old service goes, a new one opens the same directory.
  void reopen_service() {
    service_.reset();
    lock_.reset();
    open_service();
  }

  void install_fixture_model() {
    std::filesystem::create_directories(model_dir_);
    for (const auto& entry : std::filesystem::directory_iterator(kFixtureModel)) {
      std::filesystem::copy(entry.path(), model_dir_ / entry.path().filename());
    }
  }

  std::shared_ptr<FakeRunnerState> use_fake_runner() {
    auto state = std::make_shared<FakeRunnerState>();
    service_->embedder.set(
        EmbeddingModel::with_runner("fake", std::make_unique<FakeRunner>(state)));
    return state;
  }

  // A file stored under documents/<token>/<name> and registered as an upload would be.
  std::int64_t add_document(const std::string& name, std::string_view bytes,
                            std::optional<std::int64_t> collection = std::nullopt) {
    const std::string storage_path = random_token(18) + "/" + name;
    write_file(service_->documents_dir / storage_path, bytes);
    auto added = expect_ok(service_->store.add_document(
        collection.value_or(collection_), name, document_ext(name), storage_path,
        static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)));
    EXPECT_TRUE(added.created);
    return added.document.id;
  }

  StoredDocument stored(std::int64_t id) {
    auto document = expect_ok(service_->store.get_document(id, true));
    if (!document) {
      ADD_FAILURE() << "no document " << id;
      return {};
    }
    return *document;
  }

  std::int64_t count_rows(const std::string& sql) {
    return expect_ok(service_->store.with_reader([&](sqlite::Connection& db) -> DbResult<std::int64_t> {
      TAVREN_TRY_ASSIGN(sqlite::Statement query, db.prepare(sql));
      TAVREN_TRY_ASSIGN(bool row, query.step());
      if (!row) return DbError::no_rows();
      return query.column_int64(0);
    }));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  TempDir scratch_{"indexing"};
  std::filesystem::path model_dir_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<KnowledgeService> service_;
  std::optional<DataDirLock> lock_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::int64_t collection_ = 0;
};

}  // namespace tavren::test_support
