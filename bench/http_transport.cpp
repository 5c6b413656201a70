// Load on the HTTPS transport over loopback with a trivial handler: h2load over HTTP/2
// (several streams per connection) and over HTTP/1.1 (keep-alive, one request at a
// time per connection). Prints requests per second and latency percentiles taken from
// h2load's per-request log.
//
//   bench_http_transport [requests=200000] [clients=32]
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "http_bench.hpp"
#include "lib/runtime.hpp"
#include "server/https_server.hpp"
#include "service/tls_identity.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavren;
using bench_http::percentile;
namespace asio = boost::asio;

asio::awaitable<HttpResponse> trivial(HttpRequest&) {
  HttpResponse response;
  response.headers.set("content-type", "text/plain");
  response.body = "ok\n";
  co_return response;
}

struct Run {
  std::string name;
  std::string file;  // for h2load's request log
  std::vector<std::string> extra;
};

int run_load(const Run& run, const std::string& base, long requests, long clients,
             const test_support::TempDir& dir) {
  const auto log = (dir / (run.file + ".log")).string();
  std::vector<std::string> args = {
      "-n", std::to_string(requests), "-c", std::to_string(clients), "-t", "2", "--log-file", log};
  args.insert(args.end(), run.extra.begin(), run.extra.end());
  args.push_back(base + "/");
  auto outcome =
      test_support::run_program("/usr/bin/h2load", args, test_support::inherited_environment(), {},
                                {}, std::chrono::minutes(5));
  if (outcome.status != 0) {
    std::fprintf(stderr, "%s: h2load failed (%d)\n%s%s\n", run.name.c_str(), outcome.status,
                 outcome.out.c_str(), outcome.err.c_str());
    return 1;
  }
  std::smatch match;
  const std::regex finished(R"(finished in ([0-9.]+\w+), ([0-9.]+) req/s)");
  const std::regex statuses(
      R"(requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed)");
  std::string rate = "?", elapsed = "?", succeeded = "?", failed = "?";
  if (std::regex_search(outcome.out, match, finished)) {
    elapsed = match[1];
    rate = match[2];
  }
  if (std::regex_search(outcome.out, match, statuses)) {
    succeeded = match[4];
    failed = match[5];
  }

  const std::vector<double> micros = bench_http::h2load_latencies(log);
  std::printf("%-18s %10s req/s  (%s, %s ok, %s failed)\n", run.name.c_str(), rate.c_str(),
              elapsed.c_str(), succeeded.c_str(), failed.c_str());
  std::printf("%-18s p50 %.0f us  p90 %.0f us  p99 %.0f us  p99.9 %.0f us  max %.0f us\n", "",
              percentile(micros, 0.50), percentile(micros, 0.90), percentile(micros, 0.99),
              percentile(micros, 0.999), micros.empty() ? 0.0 : micros.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::atol(argv[1]) : 200000;
  const long clients = argc > 2 ? std::atol(argv[2]) : 32;
  test_support::TempDir dir("tavren-http-bench");
  auto identity = ensure_tls_identity(dir.path());
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().message.c_str());
    return 1;
  }
  auto runtime = Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message.c_str());
    return 1;
  }
  auto server = (*runtime)->block_on(HttpsServer::create(
      **runtime, identity->cert_path, identity->key_path, trivial, HttpsOptions{}));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  auto running = bench_http::RunningServer::serve(**runtime, std::move(*server));

  std::printf("%ld requests, %ld connections, %zu worker threads\n", requests, clients,
              (*runtime)->worker_count());
  int failures = 0;
  for (const Run& run :
       {Run{"HTTP/2 10 streams", "h2-10", {"-m", "10"}},
        Run{"HTTP/2 1 stream", "h2-1", {"-m", "1"}}, Run{"HTTP/1.1", "h1", {"--h1"}}}) {
    failures += run_load(run, running->base(), requests, clients, dir);
  }
  running.reset();
  return failures == 0 ? 0 : 1;
}
