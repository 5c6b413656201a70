// The API under test: a service opened on a scratch data directory, devices of every
// scope with known tokens, the router over it, and (on demand) the real HTTPS server on
// a loopback port. Requests can go straight into the router or through curl.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/runtime.hpp"
#include "server/http.hpp"
#include "server/https_server.hpp"
#include "server/server.hpp"
#include "service/service.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavren::test_support {

inline const std::filesystem::path kFixtureModelDir =
    std::filesystem::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model/xlmr-tiny";

// Tokens of the devices the fixture creates.
inline constexpr const char* kOwnerToken = "owner-token";          // the host-owner device
inline constexpr const char* kOtherOwnerToken = "other-owner-token";  // an owner, not the host's
inline constexpr const char* kManageToken = "manage-token";
inline constexpr const char* kReadToken = "read-token";
inline constexpr const char* kRevokedToken = "revoked-token";  // a revoked manage device

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  std::string version;  // "HTTP/2" or "HTTP/1.1" for curl answers
  bool stream_failed = false;  // a streamed body ended in an error
  std::size_t largest_piece = 0;  // of a streamed body; 0 when it came whole

  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// The requests the HTTPS server has handed to the router and not yet had answered, so
// that a test can wait on what the transport has seen of them.
class InFlightRequests {
 public:
  std::size_t count() const;
  // Of those, the ones whose client has given up on the answer.
  std::size_t abandoned() const;

  void add(const HttpRequest* request);
  void remove(const HttpRequest* request);

 private:
  mutable std::mutex mutex_;
  std::vector<const HttpRequest*> requests_;
};

struct ApiOptions {
  bool with_model = false;  // copy the fixture model into the model directory
};

class ApiServer {
 public:
  explicit ApiServer(ApiOptions options = {});
  ~ApiServer();

  KnowledgeService& service() { return *service_; }
  const std::shared_ptr<KnowledgeService>& shared_service() { return service_; }
  Runtime& runtime() { return *runtime_; }
  const std::filesystem::path& data_dir() const { return data_; }

  // Straight into the router, without a transport.
  Answer call(const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {},
              const std::optional<std::string>& body = std::nullopt);
  Answer call(HttpRequest& request);
  // A JSON body with the JSON content type and, when not empty, a bearer token.
  Answer call_json(const std::string& method, const std::string& target, const std::string& body,
                   const std::string& token = {});

  // Starts the HTTPS server on 127.0.0.1 with a port chosen by the system.
  void start();
  unsigned short port() const { return port_; }
  const InFlightRequests& in_flight() const { return in_flight_; }
  std::string url(const std::string& target) const;
  // curl with the data directory's CA; `args` follow the common ones (-sS -i ...).
  Answer curl(const std::vector<std::string>& args,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // With `stop`, curl is killed once it holds (see run_program).
  ChildOutcome curl_raw(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30),
                        const std::function<bool()>& stop = {});
  std::string ca_path() const;
  std::string write_temp(const std::string& name, const std::string& bytes);

 private:
  TempDir root_{"tavren-api"};
  std::filesystem::path data_;
  std::filesystem::path model_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<KnowledgeService> service_;
  std::optional<DataDirLock> lock_;
  HttpHandler router_;
  InFlightRequests in_flight_;
  std::unique_ptr<HttpsServer> server_;
  unsigned short port_ = 0;
  std::shared_ptr<std::promise<Result<void>>> served_;
};

// Parses curl's -i output (the last header block when there are interim answers).
Answer parse_curl_output(const std::string& out);

}  // namespace tavren::test_support
