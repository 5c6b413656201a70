// An HTTPS transport under test: a runtime, a fresh TLS identity, the server on a
// loopback port chosen by the system, and a handler whose behaviour is picked by path:
//
//   /fixed              "0123456789"
//   /ignore             answers without reading the body
//   /throw              throws
//   /sleep?ms=N         answers after N ms
//   /stream?pieces=N&size=S[&length=1]   a streamed body of N pieces of S bytes
//   /barrier?n=N        waits (at most 10 s) until N barrier requests are in progress
//   /hold               answers "held\n" once the test sets the probe's release (at most
//                       10 s), so a test decides when the handler ends
//   anything else       reads the body (limit: /small* 1024, /big* 64 MiB, else 16384)
//                       and echoes the request; 413 when over the limit, 400 when the
//                       read broke
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime.hpp"
#include "server/https_server.hpp"
#include "service/tls_identity.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavren::test_support {

// What the handler saw, readable from the test thread.
struct Probe {
  std::atomic<int> live{0};          // handlers running now
  std::atomic<int> broken_reads{0};  // body reads that failed other than by the limit
  std::atomic<int> at_barrier{0};
  std::atomic<int> stream_pieces{0};  // streamed-body pieces produced
  std::atomic<bool> release{false};   // lets /hold answer
  std::mutex mutex;
  std::vector<std::string> paths;  // in arrival order
  std::set<unsigned short> barrier_ports;

  std::vector<std::string> seen_paths() {
    std::lock_guard lock(mutex);
    return paths;
  }
};

constexpr std::size_t kSmallLimit = 1024;
constexpr std::size_t kDefaultLimit = 16384;
constexpr std::size_t kBigLimit = 64 * 1024 * 1024;

// The bytes /stream produces: piece i is `size` copies of 'a' + i % 26.
std::string stream_bytes(int pieces, std::size_t size);

class TestServer {
 public:
  static std::unique_ptr<TestServer> start(HttpsOptions options = {});
  ~TestServer();

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;
  const std::filesystem::path& ca_path() const { return ca_path_; }
  const TlsIdentity& identity() const { return identity_; }
  Probe& probe() { return *probe_; }
  HttpsServer& server() { return *server_; }
  Runtime& runtime() { return *runtime_; }
  TempDir& dir() { return dir_; }

  // Stops the server and waits (bounded) for serve() to return; true when it did.
  bool stop(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  TestServer() = default;

  TempDir dir_{"tavren-https"};
  TlsIdentity identity_;
  std::filesystem::path ca_path_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<HttpsServer> server_;
  unsigned short port_ = 0;
  std::future<Result<void>> served_;
  bool stopped_ = false;
};

// Runs curl with the test CA and no proxy; `args` follow the common ones.
ChildOutcome run_curl(const TestServer& server, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
ChildOutcome run_nghttp(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `condition` every few milliseconds until it holds or `bound` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Writes `bytes` to a new file under `dir`; returns its path.
std::string write_file(const TempDir& dir, const std::string& name, const std::string& bytes);

// Deterministic, incompressible-looking bytes.
std::string pattern_bytes(std::size_t size, unsigned seed);

}  // namespace tavren::test_support
