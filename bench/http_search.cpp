// POST /api/v1/search through the whole server (TLS, router, authentication, the search
// gate, embedding with the fixture model, the hybrid store search) on a store of 20,000
// chunks, loaded by h2load over HTTP/2 and HTTP/1.1 with 1 and 16 concurrent clients.
// The reference, measured in the same run with the same clients, is GET /api/v1/info:
// the same transport and router without the search; the ratio shows what the search
// itself costs. The direct service call on one thread is printed as well.
//
//   bench_http_search [search requests per run=2000] [chunks=20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http_bench.hpp"
#include "server/auth.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavren;
using namespace tavren::bench_http;

Figures run_h2load(const std::vector<std::string>& extra, const std::string& url, long requests,
                   long clients, const std::filesystem::path& log) {
  std::vector<std::string> args = {"-n", std::to_string(requests), "-c", std::to_string(clients),
                                   "-m", "1", "-t", std::to_string(std::min(clients, 4L)),
                                   "-H", std::string("authorization: Bearer ") + kToken};
  args.insert(args.end(), extra.begin(), extra.end());
  return bench_http::run_h2load(std::move(args), url, log);
}

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::atol(argv[1]) : 2000;
  const long chunk_total = argc > 2 ? std::atol(argv[2]) : 20000;
  test_support::TempDir dir("tavren-search-bench");
  auto opened = open_bench_service(dir.path(), TAVREN_SOURCE_DIR);
  if (!opened) return stop_with(opened.error().message);
  Runtime& runtime = *opened->runtime;
  std::shared_ptr<KnowledgeService> service = opened->service;

  const auto started = std::chrono::steady_clock::now();
  auto collection_id = fill_search_store(*service, chunk_total);
  if (!collection_id) return stop_with(collection_id.error().message);
  const double build_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const std::string query = "orchard cider 检索 release";
  const std::string body = R"({"query":")" + query + R"(","collectionIds":[)" +
                           std::to_string(*collection_id) + R"(],"limit":8})";
  const auto body_file = dir / "search.json";
  test_support::write_file_or_throw(body_file, body);

  // The direct service call, one thread.
  SearchRequest request{{*collection_id}, query, 8};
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

  auto server = RunningServer::start(runtime, service);
  if (!server) return stop_with(server.error().message);
  const std::string base = (*server)->base();

  std::printf("store: %ld chunks in 200 documents (built in %.1f s); %zu workers, %zu search permits\n",
              chunk_total, build_s, runtime.worker_count(), service->search_gate.available());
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
  server->reset();
  return failures == 0 ? 0 : 1;
}
