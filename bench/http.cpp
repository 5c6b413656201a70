// The transport against a reference web server. GET /api/v1/info through the whole
// server (TLS, HTTP/2, router, server_info) and nginx serving a static file of the same
// bytes over TLS and HTTP/2 from a temporary prefix on 127.0.0.1, each loaded by h2load
// with 16 clients x 10 streams for the same time; prints requests/s of both and the
// ratio, for several rounds. Then POST /api/v1/search on a store of generated chunks:
// the median latency of one client over HTTP/2 against the median time of the same
// search called in process.
//
//   bench_http [seconds per run=5] [chunks=20000] [rounds=3]
// scripts/bench-http installs nginx and h2load when missing, builds this and runs it.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_bench.hpp"
#include "server/api_records.hpp"
#include "support/files.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavren;
using namespace tavren::bench_http;
namespace fs = std::filesystem;

constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx with its own configuration, certificate, files and pid under `dir`, as the
// current user; stopped (by its pid file) when destroyed.
class Nginx {
 public:
  static Result<std::unique_ptr<Nginx>> start(const fs::path& dir, int port,
                                              const std::string& info_body) {
    std::unique_ptr<Nginx> nginx(new Nginx(dir, port));
    fs::create_directories(dir / "temp");
    test_support::write_file_or_throw(dir / "www/api/v1/info", info_body);
    auto cert = test_support::run_program(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1",
         "-subj", "/CN=127.0.0.1"},
        test_support::inherited_environment());
    if (cert.status != 0) return fail("openssl req failed: " + cert.err);
    std::string conf;
    // Workers of a root master would otherwise switch to an account that cannot read
    // the private temporary directory.
    if (::geteuid() == 0) {
      if (const passwd* self = ::getpwuid(::geteuid())) {
        conf += std::string("user ").append(self->pw_name).append(";\n");
      }
    }
    const std::string d = dir.string();
    conf += "worker_processes auto;\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ").append(kind).append("_temp_path ").append(d).append("/temp/");
      conf += std::string(kind) + ";\n";
    }
    // h2load keeps each connection for the whole run. With reuseport the kernel spreads
    // the connections over the workers evenly; without it later rounds often pile them
    // onto a few workers and nginx falls to half its rate.
    conf += "  keepalive_requests 1000000000;\n  server {\n    listen 127.0.0.1:" +
            std::to_string(port) + " ssl http2 reuseport;\n    ssl_certificate " + d +
            "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n    root " + d +
            "/www;\n    location = /api/v1/info { default_type application/json; }\n  }\n}\n";
    test_support::write_file_or_throw(dir / "nginx.conf", conf);
    // The master binds the port before it detaches, so nginx serves once this returns.
    auto started = test_support::run_program(kNginx, nginx->args({}),
                                             test_support::inherited_environment());
    if (started.status != 0) return fail("nginx did not start: " + started.err);
    nginx->running_ = true;
    return nginx;
  }

  ~Nginx() {
    if (!running_) return;
    test_support::run_program(kNginx, args({"-s", "quit"}), test_support::inherited_environment());
    // Bounded wait for the master to remove its pid file.
    for (int i = 0; i < 100 && fs::exists(dir_ / "nginx.pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  int port() const { return port_; }

 private:
  Nginx(fs::path dir, int port) : dir_(std::move(dir)), port_(port) {}

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all = {"-p", dir_.string() + "/", "-c", (dir_ / "nginx.conf").string(),
                                    "-e", (dir_ / "error.log").string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  fs::path dir_;
  int port_;
  bool running_ = false;
};

std::vector<std::string> load_args(int seconds) {
  return {"-D", std::to_string(seconds), "--warm-up-time", "1", "-c", "16", "-m", "10", "-t", "4"};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return percentile(values, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const long chunk_total = argc > 2 ? std::atol(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (seconds < 1 || chunk_total < 1 || rounds < 1) return stop_with("arguments must be positive");

  test_support::TempDir dir("tavren-http-bench");
  auto opened = open_bench_service(dir.path(), TAVREN_SOURCE_DIR);
  if (!opened) return stop_with(opened.error().message);
  Runtime& runtime = *opened->runtime;
  std::shared_ptr<KnowledgeService> service = opened->service;

  // The reference serves the very bytes our info route answers.
  auto info = service->server_info();
  if (!info) return stop_with(info.error().message);
  const std::string info_body = json_response(200, *info).body;

  auto server = RunningServer::start(runtime, service);
  if (!server) return stop_with(server.error().message);
  auto nginx = Nginx::start(dir / "nginx", test_support::free_loopback_port(), info_body);
  if (!nginx) return stop_with(nginx.error().message);
  const std::string nginx_base = "https://127.0.0.1:" + std::to_string((*nginx)->port());

  int failures = 0;
  std::printf("GET /api/v1/info (%zu bytes), h2load -c 16 -m 10 -t 4, %d s per run\n",
              info_body.size(), seconds);
  for (int round = 1; round <= rounds; ++round) {
    const Figures ours = run_h2load(load_args(seconds), (*server)->base() + "/api/v1/info",
                                    dir / "ours.log");
    const Figures reference = run_h2load(load_args(seconds), nginx_base + "/api/v1/info",
                                         dir / "nginx.log");
    std::printf("round %d: ours %.0f req/s, nginx %.0f req/s, ratio %.2f%s\n", round, ours.rate,
                reference.rate, reference.rate > 0 ? ours.rate / reference.rate : 0.0,
                ours.failed > 0 || reference.failed > 0 ? "  (FAILURES)" : "");
    std::fflush(stdout);
    if (!ours.ok || !reference.ok || ours.failed > 0 || reference.failed > 0) ++failures;
  }
  nginx->reset();

  // Search: one client, one request at a time, against the same call in process.
  const auto started = std::chrono::steady_clock::now();
  auto collection_id = fill_search_store(*service, chunk_total);
  if (!collection_id) return stop_with(collection_id.error().message);
  std::printf("search store: %ld chunks in 200 documents (built in %.1f s)\n", chunk_total,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  const std::string query = "orchard cider 检索 release";
  const auto body_file = dir / "search.json";
  test_support::write_file_or_throw(
      body_file, R"({"query":")" + query + R"(","collectionIds":[)" +
                     std::to_string(*collection_id) + R"(],"limit":8})");
  const SearchRequest request{{*collection_id}, query, 8};
  // Alternating blocks, so that a busy machine weighs on both sides alike.
  constexpr int kBlocks = 4;
  constexpr int kPerBlock = 50;
  for (int i = 0; i < 5; ++i) (void)service->search(request);
  std::vector<double> direct, pooled, over_http_us;
  bool http_ok = true;
  long http_failed = 0;
  for (int block = 0; block < kBlocks; ++block) {
    for (int i = 0; i < kPerBlock; ++i) {
      auto begin = std::chrono::steady_clock::now();
      auto hits = service->search(request);
      direct.push_back(std::chrono::duration<double, std::micro>(
                           std::chrono::steady_clock::now() - begin).count());
      if (!hits || hits->empty()) return stop_with("direct search found nothing");
      // The same call as a blocking job of the runtime, the way the route runs it.
      begin = std::chrono::steady_clock::now();
      hits = runtime.block_on(runtime.spawn_blocking([&] { return service->search(request); }));
      pooled.push_back(std::chrono::duration<double, std::micro>(
                           std::chrono::steady_clock::now() - begin).count());
      if (!hits || hits->empty()) return stop_with("pooled search found nothing");
    }
    const auto log = dir / ("search-" + std::to_string(block) + ".log");
    const Figures run = run_h2load(
        {"-n", std::to_string(kPerBlock), "-c", "1", "-m", "1", "-d", body_file.string(), "-H",
         "content-type: application/json", "-H", std::string("authorization: Bearer ") + kToken},
        (*server)->base() + "/api/v1/search", log);
    http_ok = http_ok && run.ok;
    http_failed += run.failed;
    const std::vector<double> durations = h2load_latencies(log);
    over_http_us.insert(over_http_us.end(), durations.begin(), durations.end());
  }
  const double http_p50 = median(over_http_us);
  const double direct_p50 = median(direct);
  std::printf("POST /api/v1/search, 1 client: p50 %.0f us over HTTP/2, %.0f us in process, "
              "ratio %.2f%s\n",
              http_p50, direct_p50, direct_p50 > 0 ? http_p50 / direct_p50 : 0.0,
              http_failed > 0 ? "  (FAILURES)" : "");
  std::printf("  (the same search as a blocking job of the runtime: p50 %.0f us)\n",
              median(pooled));
  if (!http_ok || http_failed > 0) ++failures;
  server->reset();
  return failures == 0 ? 0 : 1;
}
