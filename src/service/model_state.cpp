#include <cstdio>
#include <exception>

#include "model_download/install.hpp"
#include "service/service.hpp"

namespace tavren {

namespace {

constexpr auto kRetryAfter = std::chrono::seconds(30);

}  // namespace

Result<void> KnowledgeService::install_embedding_model() {
  TAVREN_TRY_ASSIGN(auto model, EmbeddingModel::load(model_dir, EMBEDDING_MODEL_NAME));
  embedder.set(std::move(model));
  model_error.set(std::nullopt);
  return {};
}

Result<void> KnowledgeService::load_model_with_install_lock() {
  TAVREN_TRY_ASSIGN(auto install_lock, lock_model_install(model_dir));
  auto recovered = recover_model_backups(model_dir);
  if (!recovered) return std::move(recovered).error();
  if (recovered->has_value()) std::fprintf(stderr, "[knowledge] %s\n", (*recovered)->c_str());
  auto installed = install_embedding_model();
  install_lock.release();
  return installed;
}

boost::asio::awaitable<Result<void>> KnowledgeService::ensure_model_loaded(
    std::shared_ptr<KnowledgeService> service, Runtime& runtime) {
  if (service->is_model_ready()) co_return Result<void>{};

  auto gate = co_await service->model_load_gate.lock();
  ModelLoadState& state = gate.state();
  if (std::holds_alternative<model_load::Loaded>(state)) co_return Result<void>{};
  // A model installed meanwhile (by the download task) is used at once.
  if (service->is_model_ready()) {
    state = model_load::Loaded{};
    co_return Result<void>{};
  }
  if (const auto* failed = std::get_if<model_load::FailedAt>(&state)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        service->monotonic_now() - failed->at);
    if (elapsed < kRetryAfter) {
      if (auto error = service->model_error_text()) co_return Error(std::move(*error));
      co_return fail("embedding 模型装载失败");
    }
  }

  state = model_load::Untried{};
  // Named, with a plain pointer: the caller's `service` keeps the object alive while
  // this frame waits, and a co_await operand must not own non-trivial temporaries.
  KnowledgeService* raw = service.get();
  auto job = [raw] { return raw->load_model_with_install_lock(); };
  Result<void> loaded;
  try {
    loaded = co_await runtime.spawn_blocking(job);
  } catch (const std::exception& failure) {
    loaded = fail(std::string("模型装载任务异常结束：") + failure.what());
  } catch (...) {
    loaded = fail("模型装载任务异常结束：unknown failure");
  }
  if (loaded) {
    state = model_load::Loaded{};
    co_return Result<void>{};
  }
  state = model_load::FailedAt{service->monotonic_now()};
  service->model_error.set(loaded.error().message);
  co_return std::move(loaded).error();
}

bool KnowledgeService::is_model_ready() const { return embedder.get() != nullptr; }

std::optional<std::string> KnowledgeService::model_error_text() const {
  return model_error.get();
}

ModelStatus KnowledgeService::model_status() const {
  ModelStatus status;
  status.name = EMBEDDING_MODEL_NAME;
  status.ready = is_model_ready();
  status.downloading = downloading.load();
  status.error = model_error_text();
  return status;
}

Result<void> KnowledgeService::begin_model_download() {
  bool expected = false;
  if (!downloading.compare_exchange_strong(expected, true)) {
    return fail("模型正在下载，请勿重复启动");
  }
  model_error.set(std::nullopt);
  return {};
}

}  // namespace tavren
