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
#include "support/files.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tavren::test_support {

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

class IndexingFixture : public ServiceFixture {
 protected:
  IndexingFixture() : ServiceFixture("indexing") {}

  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    collection_ = expect_ok(service_->store.create_collection("c", std::nullopt)).id;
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

  std::int64_t collection_ = 0;
};

}  // namespace tavren::test_support
