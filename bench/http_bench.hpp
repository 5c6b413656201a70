// What the HTTP benchmarks share: a service over a temporary data directory with the
// fixture model loaded and an owner token, a search store of generated chunks, the
// whole server on a free loopback port, and h2load runs read back into figures.
#pragma once

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/hash.hpp"
#include "lib/runtime.hpp"
#include "server/https_server.hpp"
#include "server/server.hpp"
#include "service/embedding.hpp"
#include "service/service.hpp"
#include "support/child_process.hpp"
#include "support/model_files.hpp"

namespace tavren::bench_http {

namespace asio = boost::asio;

inline constexpr const char* kToken = "bench-owner-token";

inline const char* const kWords[] = {
    "orchard", "river",  "mountain", "village", "market", "cider",   "bakery",  "autumn",
    "season",  "clouds", "paths",    "bridge",  "lantern", "harbor", "meadow",  "forest",
    "知识",    "检索",   "文档",     "服务",    "模型",    "向量",   "排序",    "结果",
    "report",  "budget", "schedule", "project", "review",  "design", "release", "support"};

// Deterministic text of about `words` words.
inline std::string chunk_text(std::uint32_t seed, int words) {
  std::string text;
  std::uint32_t x = seed * 2654435761u + 7;
  for (int i = 0; i < words; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (!text.empty()) text.push_back(' ');
    text.append(kWords[x % (sizeof kWords / sizeof kWords[0])]);
  }
  return text;
}

struct BenchService {
  std::unique_ptr<Runtime> runtime;  // first, so that it outlives the service
  std::shared_ptr<KnowledgeService> service;
  DataDirLock lock;
};

// A runtime, and a service in `dir`/data with a copy of the fixture model in `dir`/model,
// the host owner device of kToken added and the model loaded.
inline Result<BenchService> open_bench_service(const std::filesystem::path& dir,
                                               const std::filesystem::path& source_dir) {
  TAVREN_TRY_ASSIGN(auto runtime, Runtime::create());
  const auto model_dir = dir / "model";
  test_support::copy_model_files(source_dir / "tests/fixtures/model/xlmr-tiny", model_dir);
  TAVREN_TRY_ASSIGN(auto opened, KnowledgeService::open(dir / "data", model_dir));
  if (auto made = opened.first->store.create_host_owner_device("owner", "Host", sha256_hex(kToken),
                                                               HOST_OWNER_DEVICE_META_KEY);
      !made) {
    return fail(made.error().message);
  }
  auto loaded = runtime->block_on(KnowledgeService::ensure_model_loaded(opened.first, *runtime));
  if (!loaded) return loaded.error();
  return BenchService{std::move(runtime), std::move(opened.first), std::move(opened.second)};
}

// One collection of 200 documents holding `chunk_total` chunks in all; its id.
inline Result<std::int64_t> fill_search_store(KnowledgeService& service, long chunk_total) {
  const KnowledgeStore& store = service.store;
  const std::shared_ptr<EmbeddingModel> model = service.embedder.get();
  if (!model) return fail("no model loaded");
  auto collection = store.create_collection("bench", std::nullopt);
  if (!collection) return fail(collection.error().message);
  const long per_document = std::max(1L, chunk_total / 200);
  for (long d = 0; d * per_document < chunk_total; ++d) {
    const std::string name = "doc" + std::to_string(d) + ".txt";
    const std::string sha = sha256_hex(name);
    auto added = store.add_document(collection->id, name, std::string("txt"), "b/" + name, 1, sha);
    if (!added) return fail(added.error().message);
    IndexedDocument indexed{name, std::string("txt"), "b/" + name, 1, sha, {}};
    for (long c = 0; c < per_document; ++c) {
      indexed.chunks.chunks.push_back(
          chunk_text(static_cast<std::uint32_t>(d * per_document + c), 60));
    }
    auto vectors = model->embed_batch(indexed.chunks.chunks);
    if (!vectors) return fail(vectors.error().message);
    indexed.chunks.vectors = std::move(vectors).value();
    if (auto saved = store.save_document_index(added->document.id, indexed); !saved) {
      return fail(saved.error().message);
    }
  }
  return collection->id;
}

inline asio::awaitable<void> serve_into(HttpsServer* server, asio::ip::tcp::acceptor acceptor,
                                        std::shared_ptr<std::promise<Result<void>>> done) {
  auto serving = server->serve(std::move(acceptor));
  done->set_value(co_await std::move(serving));
}

// A server on 127.0.0.1 at a free port, until destroyed.
class RunningServer {
 public:
  // The whole server (router and TLS) of `service`.
  static Result<std::unique_ptr<RunningServer>> start(Runtime& runtime,
                                                      std::shared_ptr<KnowledgeService> service) {
    auto server = runtime.block_on(
        HttpsServer::create(runtime, service->tls_identity.cert_path,
                            service->tls_identity.key_path, build_router(service, runtime)));
    if (!server) return server.error();
    return serve(runtime, std::move(*server));
  }

  static std::unique_ptr<RunningServer> serve(Runtime& runtime,
                                              std::unique_ptr<HttpsServer> server) {
    std::unique_ptr<RunningServer> running(new RunningServer);
    running->server_ = std::move(server);
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    running->base_ = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto done = std::make_shared<std::promise<Result<void>>>();
    running->served_ = done->get_future();
    runtime.spawn(serve_into(running->server_.get(), std::move(acceptor), done));
    return running;
  }

  ~RunningServer() {
    server_->stop();
    served_.wait();
  }

  const std::string& base() const { return base_; }

 private:
  RunningServer() = default;
  std::unique_ptr<HttpsServer> server_;
  std::string base_;
  std::future<Result<void>> served_;
};

struct Figures {
  double rate = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
  long failed = 0;
  bool ok = false;
};

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// The request durations (microseconds) of an h2load per-request log, smallest first.
inline std::vector<double> h2load_latencies(const std::filesystem::path& log) {
  std::vector<double> micros;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double start = 0, status = 0, duration = 0;
    if (fields >> start >> status >> duration) micros.push_back(duration);
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

// Runs h2load with `args` on `url`, its per-request log in `log`. Failed, errored and
// non-2xx requests count as failures.
inline Figures run_h2load(std::vector<std::string> args, const std::string& url,
                          const std::filesystem::path& log) {
  args.insert(args.end(), {"--log-file", log.string(), url});
  auto outcome = test_support::run_program("/usr/bin/h2load", args,
                                           test_support::inherited_environment(), {}, {},
                                           std::chrono::minutes(10));
  Figures figures;
  if (outcome.status != 0) {
    std::fprintf(stderr, "h2load failed (%d)\n%s%s\n", outcome.status, outcome.out.c_str(),
                 outcome.err.c_str());
    return figures;
  }
  std::smatch match;
  if (std::regex_search(outcome.out, match,
                        std::regex(R"(finished in [0-9.]+\w+, ([0-9.]+) req/s)"))) {
    figures.rate = std::stod(match[1]);
  }
  long done = 0;
  if (std::regex_search(outcome.out, match,
                        std::regex(R"((\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored)"))) {
    done = std::stol(match[1]);
    figures.failed = std::stol(match[3]) + std::stol(match[4]);
  }
  if (std::regex_search(outcome.out, match, std::regex(R"(status codes: (\d+) 2xx)"))) {
    figures.failed += std::max(0L, done - std::stol(match[1]));
  }
  const std::vector<double> micros = h2load_latencies(log);
  figures.p50 = percentile(micros, 0.50);
  figures.p90 = percentile(micros, 0.90);
  figures.p99 = percentile(micros, 0.99);
  figures.max = micros.empty() ? 0 : micros.back();
  figures.ok = figures.rate > 0;
  return figures;
}

inline void print(const char* what, const Figures& f) {
  std::printf("  %-8s %9.1f req/s  p50 %7.0f us  p90 %7.0f us  p99 %7.0f us  max %7.0f us%s\n",
              what, f.rate, f.p50, f.p90, f.p99, f.max, f.failed > 0 ? "  (FAILURES)" : "");
}

inline int stop_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace tavren::bench_http
