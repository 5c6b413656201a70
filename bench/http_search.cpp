// POST /api/v1/search through the whole server (TLS, router, authentication, the search
// gate, embedding with the fixture model, the hybrid store search) on a store of 20,000
// chunks, loaded by h2load over HTTP/2 and HTTP/1.1 with 1 and 16 concurrent clients.
// The reference, measured in the same run with the same clients, is GET /api/v1/info:
// the same transport and router without the search; the ratio shows what the search
// itself costs. The direct service call on one thread is printed as well.
//
//   bench_http_search [search requests per run=2000] [chunks=20000]
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/hash.hpp"
#include "lib/runtime.hpp"
#include "server/auth.hpp"
#include "server/https_server.hpp"
#include "server/server.hpp"
#include "service/embedding.hpp"
#include "service/service.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavren;
namespace asio = boost::asio;

constexpr const char* kToken = "bench-owner-token";

const char* const kWords[] = {
    "orchard", "river",  "mountain", "village", "market", "cider",   "bakery",  "autumn",
    "season",  "clouds", "paths",    "bridge",  "lantern", "harbor", "meadow",  "forest",
    "知识",    "检索",   "文档",     "服务",    "模型",    "向量",   "排序",    "结果",
    "report",  "budget", "schedule", "project", "review",  "design", "release", "support"};

// Deterministic text of about `words` words.
std::string chunk_text(std::uint32_t seed, int words) {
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

asio::awaitable<void> serve_into(HttpsServer* server, asio::ip::tcp::acceptor acceptor,
                                 std::shared_ptr<std::promise<Result<void>>> done) {
  auto serving = server->serve(std::move(acceptor));
  done->set_value(co_await std::move(serving));
}

struct Figures {
  double rate = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
  long failed = 0;
  bool ok = false;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

Figures run_h2load(const std::vector<std::string>& extra, const std::string& url, long requests,
                   long clients, const std::filesystem::path& log) {
  std::vector<std::string> args = {"-n", std::to_string(requests), "-c", std::to_string(clients),
                                   "-m", "1", "-t", std::to_string(std::min(clients, 4L)),
                                   "--log-file", log.string(), "-H",
                                   std::string("authorization: Bearer ") + kToken};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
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
  if (std::regex_search(outcome.out, match, std::regex(R"(finished in [0-9.]+\w+, ([0-9.]+) req/s)"))) {
    figures.rate = std::stod(match[1]);
  }
  if (std::regex_search(outcome.out, match,
                        std::regex(R"((\d+) succeeded, (\d+) failed, (\d+) errored)"))) {
    figures.failed = std::stol(match[2]) + std::stol(match[3]);
  }
  // Non-2xx answers count as failures too.
  if (std::regex_search(outcome.out, match, std::regex(R"(status codes: (\d+) 2xx)"))) {
    figures.failed += requests - std::stol(match[1]);
  }
  std::vector<double> micros;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double start = 0, status = 0, duration = 0;
    if (fields >> start >> status >> duration) micros.push_back(duration);
  }
  std::sort(micros.begin(), micros.end());
  figures.p50 = percentile(micros, 0.50);
  figures.p90 = percentile(micros, 0.90);
  figures.p99 = percentile(micros, 0.99);
  figures.max = micros.empty() ? 0 : micros.back();
  figures.ok = true;
  return figures;
}

void print(const char* what, const Figures& f) {
  std::printf("  %-8s %9.1f req/s  p50 %7.0f us  p90 %7.0f us  p99 %7.0f us  max %7.0f us%s\n",
              what, f.rate, f.p50, f.p90, f.p99, f.max, f.failed > 0 ? "  (FAILURES)" : "");
}

int stop_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::atol(argv[1]) : 2000;
  const long chunk_total = argc > 2 ? std::atol(argv[2]) : 20000;
  test_support::TempDir dir("tavren-search-bench");
  const auto model_dir = dir / "model";
  std::filesystem::create_directories(model_dir);
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model/xlmr-tiny")) {
    std::filesystem::copy(entry.path(), model_dir / entry.path().filename());
  }
  auto runtime = Runtime::create();
  if (!runtime) return stop_with(runtime.error().message);
  auto opened = KnowledgeService::open(dir / "data", model_dir);
  if (!opened) return stop_with(opened.error().message);
  std::shared_ptr<KnowledgeService> service = opened->first;
  const KnowledgeStore& store = service->store;
  if (auto made = store.create_host_owner_device("owner", "Host", sha256_hex(kToken),
                                                 HOST_OWNER_DEVICE_META_KEY);
      !made) {
    return stop_with(made.error().message);
  }
  auto loaded = (*runtime)->block_on(KnowledgeService::ensure_model_loaded(service, **runtime));
  if (!loaded) return stop_with(loaded.error().message);
  const std::shared_ptr<EmbeddingModel> model = service->embedder.get();

  // 200 documents of chunk_total / 200 chunks each.
  const auto started = std::chrono::steady_clock::now();
  auto collection = store.create_collection("bench", std::nullopt);
  if (!collection) return stop_with(collection.error().message);
  const long per_document = std::max(1L, chunk_total / 200);
  for (long d = 0; d * per_document < chunk_total; ++d) {
    const std::string name = "doc" + std::to_string(d) + ".txt";
    const std::string sha = sha256_hex(name);
    auto added = store.add_document(collection->id, name, std::string("txt"), "b/" + name, 1, sha);
    if (!added) return stop_with(added.error().message);
    IndexedDocument indexed{name, std::string("txt"), "b/" + name, 1, sha, {}};
    for (long c = 0; c < per_document; ++c) {
      indexed.chunks.chunks.push_back(chunk_text(static_cast<std::uint32_t>(d * per_document + c), 60));
    }
    auto vectors = model->embed_batch(indexed.chunks.chunks);
    if (!vectors) return stop_with(vectors.error().message);
    indexed.chunks.vectors = std::move(vectors).value();
    if (auto saved = store.save_document_index(added->document.id, indexed); !saved) {
      return stop_with(saved.error().message);
    }
  }
  const double build_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const std::string query = "orchard cider 检索 release";
  const std::string body = R"({"query":")" + query + R"(","collectionIds":[)" +
                           std::to_string(collection->id) + R"(],"limit":8})";
  const auto body_file = dir / "search.json";
  std::ofstream(body_file, std::ios::binary) << body;

  // The direct service call, one thread.
  SearchRequest request{{collection->id}, query, 8};
  const auto direct_start = std::chrono::steady_clock::now();
  int direct_calls = 0;
  while (std::chrono::steady_clock::now() - direct_start < std::chrono::seconds(2)) {
    auto hits = service->search(request);
    if (!hits || hits->empty()) return stop_with("direct search found nothing");
    ++direct_calls;
  }
  const double direct_rate =
      direct_calls / std::chrono::duration<double>(std::chrono::steady_clock::now() - direct_start).count();

  // The token check every search request makes first.
  HttpHeaders headers;
  headers.add("authorization", std::string("Bearer ") + kToken);
  const auto auth_start = std::chrono::steady_clock::now();
  int auth_calls = 0;
  while (std::chrono::steady_clock::now() - auth_start < std::chrono::seconds(1)) {
    if (!authenticate(*service, headers)) return stop_with("authentication failed");
    ++auth_calls;
  }
  const double auth_rate =
      auth_calls / std::chrono::duration<double>(std::chrono::steady_clock::now() - auth_start).count();

  auto server = (*runtime)->block_on(HttpsServer::create(
      **runtime, service->tls_identity.cert_path, service->tls_identity.key_path,
      build_router(service, **runtime)));
  if (!server) return stop_with(server.error().message);
  asio::ip::tcp::acceptor acceptor((*runtime)->executor(), {asio::ip::address_v4::loopback(), 0});
  const std::string base = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto served = done->get_future();
  (*runtime)->spawn(serve_into(server->get(), std::move(acceptor), done));

  std::printf("store: %ld chunks in 200 documents (built in %.1f s); %zu workers, %zu search permits\n",
              chunk_total, build_s, (*runtime)->worker_count(), service->search_gate.available());
  std::printf("direct KnowledgeService::search, 1 thread: %.1f calls/s\n", direct_rate);
  std::printf("direct authenticate, 1 thread: %.1f calls/s\n", auth_rate);
  int failures = 0;
  for (const bool h2 : {true, false}) {
    for (const long clients : {1L, 16L}) {
      std::vector<std::string> proto;
      if (!h2) proto.push_back("--h1");
      std::vector<std::string> post = proto;
      post.insert(post.end(), {"-d", body_file.string(), "-H", "content-type: application/json"});
      const std::string tag = std::string(h2 ? "h2" : "h1") + "-" + std::to_string(clients);
      const Figures info = run_h2load(proto, base + "/api/v1/info", requests * 5, clients,
                                      dir / (tag + "-info.log"));
      const Figures search = run_h2load(post, base + "/api/v1/search", requests, clients,
                                        dir / (tag + "-search.log"));
      std::printf("%s, %ld client%s:\n", h2 ? "HTTP/2" : "HTTP/1.1", clients,
                  clients == 1 ? "" : "s");
      print("info", info);
      print("search", search);
      if (info.ok && search.ok && info.rate > 0) {
        std::printf("  search/info throughput ratio %.3f; search/direct ratio %.2f\n",
                    search.rate / info.rate, search.rate / direct_rate);
      }
      if (!info.ok || !search.ok || info.failed > 0 || search.failed > 0) ++failures;
    }
  }
  (*server)->stop();
  served.wait();
  return failures == 0 ? 0 : 1;
}
