#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include "lib/crypto.hpp"
#include "lib/fs.hpp"
#include "lib/token.hpp"
#include "model_download/download.hpp"
#include "model_download/install.hpp"
#include "service/service.hpp"

namespace tavren {

namespace {

namespace fs = std::filesystem;
namespace urls = boost::urls;

// What the download needs once the model directory is known to need one.
struct DownloadPlan {
  fs::path candidate;
  ModelHttpClient client;
  std::vector<urls::url> base_urls;
};

// Clears the running-download flag however the task ends, so that one unexpected
// failure cannot refuse every later download until a restart.
class DownloadingReset {
 public:
  explicit DownloadingReset(std::atomic<bool>& flag) : flag_(flag) {}
  DownloadingReset(const DownloadingReset&) = delete;
  DownloadingReset& operator=(const DownloadingReset&) = delete;
  ~DownloadingReset() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& flag_;
};

// Repairs the model directory and installs it when it is already complete; true when a
// model was installed that way. A complete directory that does not load is downloaded
// again. Blocking.
Result<bool> repair_and_install_present(KnowledgeService& service) {
  auto recovered = recover_model_backups(service.model_dir);
  if (!recovered) return std::move(recovered).error();
  if (*recovered) std::fprintf(stderr, "[knowledge] %s\n", recovered->value().c_str());
  if (!model_dir_complete(service.model_dir)) return false;
  return service.install_embedding_model().ok();
}

// Names the candidate, builds the client, validates the base URLs and creates the empty
// candidate directory, in that order: nothing is created before the inputs are known
// good. Blocking.
Result<DownloadPlan> plan_download(const KnowledgeService& service,
                                   const ModelDownloadSettings& settings) {
  const PathParts parts = split_path(service.model_dir);
  if (!parts.parent) return fail("模型目录无父目录");
  const fs::path parent = parts.parent->empty() ? fs::path(".") : *parts.parent;
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(io_error_text(error));
  std::string name(MODEL_CANDIDATE_PREFIX);
  name += random_token(8);
  const fs::path candidate = parent / name;

  const std::vector<std::string> texts =
      settings.base_urls ? *settings.base_urls : model_download_base_urls();

  install_crypto_provider();
  TAVREN_TRY_ASSIGN(ModelHttpClient client, ModelHttpClient::create(settings.timeouts));

  std::vector<urls::url> base_urls;
  base_urls.reserve(texts.size());
  for (const std::string& text : texts) {
    TAVREN_TRY_ASSIGN(urls::url url, validate_model_base_url(text));
    base_urls.push_back(std::move(url));
  }

  fs::create_directories(candidate.parent_path(), error);
  if (error) {
    return fail("无法创建模型父目录(" + candidate.parent_path().string() + "): " +
                io_error_text(error));
  }
  // Never reuses a directory: one of the same name is not this download's.
  if (::mkdir(candidate.c_str(), 0777) != 0) {
    return fail("无法创建模型候选目录(" + candidate.string() + "，目录必须不存在): " + errno_text());
  }
  return DownloadPlan{candidate, std::move(client), std::move(base_urls)};
}

// Removes a candidate that will not be deployed, dropping the model loaded from it
// first. Blocking; errors are ignored.
void discard_candidate(const fs::path& candidate, std::shared_ptr<EmbeddingModel> model) {
  model.reset();
  std::error_code ignored;
  fs::remove_all(candidate, ignored);
}

// Download, load and deployment into a candidate that exists and is empty; the
// candidate is gone afterwards unless it became the model directory.
boost::asio::awaitable<Result<void>> deliver_candidate(KnowledgeService* service,
                                                       Runtime& runtime,
                                                       const ModelDownloadSettings* settings,
                                                       DownloadPlan* plan) {
  const fs::path* candidate = &plan->candidate;
  auto transfer = download_model_files(runtime, plan->client, plan->base_urls, plan->candidate,
                                       settings->manifest);
  Result<void> downloaded = co_await std::move(transfer);
  if (!downloaded) {
    auto discard = [candidate] { discard_candidate(*candidate, nullptr); };
    auto discard_job = runtime.spawn_blocking(discard);
    co_await std::move(discard_job);
    co_return downloaded;
  }

  auto load = [candidate] { return EmbeddingModel::load(*candidate, EMBEDDING_MODEL_NAME); };
  auto load_job = runtime.spawn_blocking(load);
  Result<std::shared_ptr<EmbeddingModel>> loaded = co_await std::move(load_job);
  if (!loaded) {
    auto discard = [candidate] { discard_candidate(*candidate, nullptr); };
    auto discard_job = runtime.spawn_blocking(discard);
    co_await std::move(discard_job);
    co_return std::move(loaded).error();
  }
  std::shared_ptr<EmbeddingModel> model = std::move(loaded).value();

  auto deploy = [service, candidate, settings] {
    return deploy_model_candidate(*candidate, service->model_dir, settings->deploy_ops);
  };
  auto deploy_job = runtime.spawn_blocking(deploy);
  Result<std::optional<std::string>> deployed = co_await std::move(deploy_job);
  if (!deployed) {
    auto discard = [candidate, model = std::move(model)]() mutable {
      discard_candidate(*candidate, std::move(model));
    };
    auto discard_job = runtime.spawn_blocking(std::move(discard));
    co_await std::move(discard_job);
    co_return std::move(deployed).error();
  }
  service->embedder.set(std::move(model));
  service->model_error.set(std::move(deployed).value());
  co_return Result<void>{};
}

// Everything done under the install lock, up to the model in the slot.
boost::asio::awaitable<Result<void>> download_locked(KnowledgeService* service, Runtime& runtime,
                                                     const ModelDownloadSettings* settings) {
  auto repair = [service] { return repair_and_install_present(*service); };
  auto repair_job = runtime.spawn_blocking(repair);
  Result<bool> installed = co_await std::move(repair_job);
  if (!installed) co_return std::move(installed).error();
  if (*installed) co_return Result<void>{};

  auto plan_job = [service, settings] { return plan_download(*service, *settings); };
  auto planning = runtime.spawn_blocking(plan_job);
  Result<DownloadPlan> planned = co_await std::move(planning);
  if (!planned) co_return std::move(planned).error();
  DownloadPlan plan = std::move(planned).value();

  // An unexpected failure must not leave a candidate of ~585 MB behind either.
  std::exception_ptr thrown;
  Result<void> outcome;
  try {
    auto delivery = deliver_candidate(service, runtime, settings, &plan);
    outcome = co_await std::move(delivery);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    discard_candidate(plan.candidate, nullptr);
    std::rethrow_exception(thrown);
  }
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<void> model_download_task(std::shared_ptr<KnowledgeService> service,
                                                 Runtime& runtime) {
  return model_download_task(std::move(service), runtime, ModelDownloadSettings{});
}

boost::asio::awaitable<void> model_download_task(std::shared_ptr<KnowledgeService> service,
                                                 Runtime& runtime, ModelDownloadSettings settings) {
  DownloadingReset reset(service->downloading);
  KnowledgeService* raw = service.get();
  Result<void> outcome;
  try {
    auto lock_job = [raw] { return lock_model_install(raw->model_dir); };
    auto locking = runtime.spawn_blocking(lock_job);
    Result<ModelInstallLock> install_lock = co_await std::move(locking);
    if (install_lock) {
      auto locked = download_locked(raw, runtime, &settings);
      outcome = co_await std::move(locked);
      install_lock->release();
      if (outcome) {
        auto reindex = reindex_pending_documents(service, runtime);
        outcome = co_await std::move(reindex);
      }
    } else {
      outcome = std::move(install_lock).error();
    }
  } catch (const std::exception& failure) {
    outcome = fail(std::string("模型下载任务异常结束：") + failure.what());
  } catch (...) {
    outcome = fail("模型下载任务异常结束：unknown failure");
  }
  if (!outcome) service->model_error.set(outcome.error().message);
}

}  // namespace tavren
