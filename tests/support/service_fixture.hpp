// A service over a scratch data directory with a runtime of its own and a clock the test
// moves; the model directory starts empty.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/runtime.hpp"
#include "service/service.hpp"
#include "support/model_files.hpp"
#include "support/temp_dir.hpp"

namespace tavren::test_support {

inline const std::filesystem::path kFixtureModel =
    std::filesystem::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model/xlmr-tiny";

class ServiceFixture : public ::testing::Test {
 protected:
  explicit ServiceFixture(const std::string& scratch_prefix) : scratch_(scratch_prefix) {}

  void SetUp() override {
    auto runtime = Runtime::create(Runtime::Options{.worker_threads = 4, .blocking_threads = 4});
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
    model_dir_ = scratch_.path() / "model";
    open_service();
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

  void install_fixture_model() { copy_model_files(kFixtureModel, model_dir_); }

  TempDir scratch_;
  std::filesystem::path model_dir_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<KnowledgeService> service_;
  std::optional<DataDirLock> lock_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

}  // namespace tavren::test_support
