#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "service/service.hpp"
#include "support/service_fixture.hpp"

namespace tavren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ModelState : public test_support::ServiceFixture {
 protected:
  ModelState() : ServiceFixture("model-state") {}

  Result<void> ensure() {
    return runtime_->block_on(KnowledgeService::ensure_model_loaded(service_, *runtime_));
  }
};

TEST_F(ModelState, StatusAfterOpenShowsNothingLoadedAndNoError) {
  install_fixture_model();
  const ModelStatus status = service_->model_status();
  EXPECT_EQ(status.name, "bge-m3");
  EXPECT_FALSE(status.ready);
  EXPECT_FALSE(status.downloading);
  EXPECT_EQ(status.error, std::nullopt);
}

TEST_F(ModelState, ConcurrentCallersShareOneLoad) {
  install_fixture_model();
  std::vector<std::shared_ptr<EmbeddingModel>> seen;
  std::mutex seen_mutex;
  int finished = 0;
  auto caller = [&]() -> asio::awaitable<void> {
    auto result = co_await KnowledgeService::ensure_model_loaded(service_, *runtime_);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    std::lock_guard lock(seen_mutex);
    seen.push_back(service_->embedder.get());
    ++finished;
  };
  runtime_->block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) runtime_->spawn(caller());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(seen_mutex);
        if (finished == 4) break;
      }
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }());
  ASSERT_EQ(seen.size(), 4u);
  // A second load would have swapped another model into the slot.
  for (const auto& model : seen) EXPECT_EQ(model, service_->embedder.get());
  EXPECT_TRUE(service_->is_model_ready());
  EXPECT_EQ(service_->model_error_text(), std::nullopt);
}

TEST_F(ModelState, FailedLoadIsNotRetriedForThirtySeconds) {
  auto first = ensure();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message.rfind("单文件 ONNX 未找到(", 0), 0u) << first.error().message;
  EXPECT_EQ(service_->model_error_text(), first.error().message);

  // A complete directory now, but within 30 s nothing is tried again.
  install_fixture_model();
  now_ += 29s;
  auto early = ensure();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, first.error().message);
  EXPECT_FALSE(service_->is_model_ready());

  // With no stored text the fixed message stands in.
  service_->model_error.set(std::nullopt);
  EXPECT_EQ(ensure().error().message, "embedding 模型装载失败");

  now_ += 1s;
  auto retried = ensure();
  EXPECT_TRUE(retried.ok()) << retried.error().message;
  EXPECT_TRUE(service_->is_model_ready());
  EXPECT_EQ(service_->model_error_text(), std::nullopt);
}

TEST_F(ModelState, ModelInstalledElsewhereIsUsedAtOnceAfterAFailure) {
  ASSERT_FALSE(ensure().ok());
  // As the download task does: straight into the slot, gate untouched.
  install_fixture_model();
  ASSERT_TRUE(service_->install_embedding_model().ok());
  EXPECT_TRUE(ensure().ok());
}

TEST_F(ModelState, SecondDownloadStartIsRefusedAndTheFirstClearsTheError) {
  service_->model_error.set(std::string("earlier failure"));
  ASSERT_TRUE(service_->begin_model_download().ok());
  EXPECT_EQ(service_->model_error_text(), std::nullopt);
  EXPECT_TRUE(service_->model_status().downloading);
  auto second = service_->begin_model_download();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "模型正在下载，请勿重复启动");
}

}  // namespace
}  // namespace tavren
