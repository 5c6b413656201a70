#include "model_download/download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "service/service.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavren {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace urls = boost::urls;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const fs::path kFixtureModel = fs::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model/xlmr-tiny";
const fs::path kServerScript = fs::path(TAVREN_SOURCE_DIR) / "tests/model_download/model_server.py";
constexpr const char* kLabel =
    "mirror base URL environment variable (TAVREN_KNOWLEDGE_HF_BASE_URL / "
    "TAVREN3_KB_HF_BASE_URL)";
constexpr const char* kBusy = "另一进程正在准备知识库模型，请稍后刷新并重试";
constexpr const char* kGraph = "onnx/model_int8.onnx";

// Tests talk to 127.0.0.1 only: no proxy from the environment may take a request away.
class LoopbackOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "TAVREN_KNOWLEDGE_HF_BASE_URL",
                             "SSL_CERT_DIR"}) {
      ::unsetenv(name);
    }
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
  }
};
const auto* const kLoopbackOnly = ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

// The fixture model as the repository holds it: remote path, local name, file.
struct FixtureFile {
  std::string remote;
  std::string local;
  fs::path source;
};
const std::vector<FixtureFile>& fixture_files() {
  static const std::vector<FixtureFile> files = {
      {kGraph, "model.onnx", kFixtureModel / "model.onnx"},
      {"tokenizer.json", "tokenizer.json", kFixtureModel / "tokenizer.json"},
      {"config.json", "config.json", kFixtureModel / "config.json"},
      {"tokenizer_config.json", "tokenizer_config.json", kFixtureModel / "tokenizer_config.json"},
      {"special_tokens_map.json", "special_tokens_map.json",
       kFixtureModel / "special_tokens_map.json"},
  };
  return files;
}

// A manifest of the fixture model in MODEL_MANIFEST's order. ModelFile holds views, so
// the texts live here.
class FixtureManifest {
 public:
  FixtureManifest() {
    for (const FixtureFile& file : fixture_files()) {
      auto digest = model_file_sha256(file.source);
      if (!digest) throw std::runtime_error(digest.error().message);
      digests_.push_back(*digest);
    }
    for (std::size_t i = 0; i < fixture_files().size(); ++i) {
      const FixtureFile& file = fixture_files()[i];
      files_.push_back({file.remote, file.local, digests_[i], fs::file_size(file.source)});
    }
  }
  FixtureManifest(const FixtureManifest&) = delete;

  std::vector<ModelFile>& files() { return files_; }
  std::string& digest(std::size_t i) { return digests_[i]; }

 private:
  std::vector<std::string> digests_;
  std::vector<ModelFile> files_;
};

// The local test server script, serving the fixture model over HTTPS with a CA made for
// this run (trusted through SSL_CERT_FILE) and over plain HTTP.
class ModelServer {
 public:
  ModelServer() {
    for (const FixtureFile& file : fixture_files()) {
      fs::create_directories((dir_ / "files" / file.remote).parent_path());
      fs::copy_file(file.source, dir_ / "files" / file.remote);
    }
    fs::create_directories(dir_ / "tls");
    const std::vector<std::string> args = {
        "/usr/bin/python3",     kServerScript.string(), "--files", (dir_ / "files").string(),
        "--tls-dir",            (dir_ / "tls").string(), "--log",  log_path().string(),
        "--ready",              (dir_ / "ready").string()};
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the test server");
    }
    for (int i = 0; i < 300 && !fs::exists(dir_ / "ready"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (!fs::exists(dir_ / "ready")) throw std::runtime_error("the test server did not start");
    const auto ports = nlohmann::json::parse(read_file(dir_ / "ready"));
    https_port_ = ports.at("https").get<int>();
    http_port_ = ports.at("http").get<int>();
    trust_test_ca();
  }
  ~ModelServer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ModelServer(const ModelServer&) = delete;

  void trust_test_ca() const { ::setenv("SSL_CERT_FILE", ca_path().c_str(), 1); }
  fs::path ca_path() const { return dir_ / "tls/ca.pem"; }

  std::string base(const std::string& behaviour) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + "/" + behaviour + "/";
  }
  std::string plain_base(const std::string& behaviour) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/" + behaviour + "/";
  }
  std::string label() const { return "127.0.0.1:" + std::to_string(https_port_); }
  std::string file_url(const std::string& behaviour, const std::string& remote) const {
    return base(behaviour) + "onnx-community/bge-m3-ONNX/resolve/" + std::string(MODEL_REVISION) +
           "/" + remote + "?download=true";
  }

  struct Request {
    std::string scheme;
    std::string path;
    std::string user_agent;
  };
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line);
      out.push_back({entry.at("scheme"), entry.at("path"), entry.at("ua")});
    }
    return out;
  }

  // Lets "hold" answers go.
  void release() const { write_file(dir_ / "tls/release", "go"); }

 private:
  fs::path log_path() const { return dir_ / "requests.log"; }

  TempDir dir_{"model-server"};
  pid_t pid_ = -1;
  int https_port_ = 0;
  int http_port_ = 0;
};

std::unique_ptr<Runtime> make_runtime() {
  auto runtime = Runtime::create(Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  if (!runtime) throw std::runtime_error(runtime.error().message);
  return std::move(runtime).value();
}

urls::url url_of(const std::string& text) {
  auto url = validate_model_base_url(text);
  if (!url) throw std::runtime_error(url.error().message);
  return *url;
}

}  // namespace

// ---- Base URLs and paths ----

TEST(ModelBaseUrls, OnlyANonBlankVariableReplacesTheDefaults) {
  const std::vector<std::string> defaults = {"https://hf-mirror.com", "https://huggingface.co"};
  struct Case {
    const char* value;  // null: unset
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, defaults},
      {" https://mirror.example/models ", {" https://mirror.example/models "}},
      {" \t\u3000", defaults},
      {"", defaults},
      {"https://bad\xff.example", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("TAVREN_KNOWLEDGE_HF_BASE_URL", c.value, 1);
    } else {
      ::unsetenv("TAVREN_KNOWLEDGE_HF_BASE_URL");
    }
    EXPECT_EQ(model_download_base_urls(), c.expected);
  }
  ::unsetenv("TAVREN_KNOWLEDGE_HF_BASE_URL");
}

TEST(ModelBaseUrls, ValidationRefusesWhatIsNotAPlainWebBase) {
  const std::string empty = std::string(kLabel) + " must not be empty";
  const std::string shape = std::string(kLabel) +
                            " must be an HTTP(S) base URL without credentials, query parameters, "
                            "or fragments";
  struct Case {
    const char* text;
    std::string expected;  // the URL, or the message
  };
  const Case cases[] = {
      {"https://hf.example", "https://hf.example/"},
      {"  https://hf.example/mirror  ", "https://hf.example/mirror/"},
      {"http://127.0.0.1:8080/a/b/", "http://127.0.0.1:8080/a/b/"},
      {"", empty},
      {" \u3000 ", empty},
      {"ftp://hf.example/", shape},
      {"https://user@hf.example/", shape},
      {"https://user:secret@hf.example/", shape},
      {"https://hf.example/?mirror=1", shape},
      {"https://hf.example/#top", shape},
      {"mailto:someone@hf.example", shape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = validate_model_base_url(c.text);
    EXPECT_EQ(url ? std::string(url->buffer()) : url.error().message, c.expected);
  }
  auto unparsable = validate_model_base_url("not a url");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message.rfind(std::string(kLabel) + " is not a valid URL: ", 0), 0u)
      << unparsable.error().message;
}

TEST(ModelFileUrl, KeepsTheBaseSubPathAndEncodesSegments) {
  const std::string resolve =
      "onnx-community/bge-m3-ONNX/resolve/" + std::string(MODEL_REVISION) + "/";
  struct Case {
    const char* base;
    const char* remote;
    std::string expected;
  };
  const Case cases[] = {
      {"https://hf.example", kGraph,
       "https://hf.example/" + resolve + "onnx/model_int8.onnx?download=true"},
      {"https://hf.example/", kGraph,
       "https://hf.example/" + resolve + "onnx/model_int8.onnx?download=true"},
      {"https://hf.example/mirror/hf", "config.json",
       "https://hf.example/mirror/hf/" + resolve + "config.json?download=true"},
      {"https://hf.example:8443/", "dir/a b#?.json",
       "https://hf.example:8443/" + resolve + "dir/a%20b%23%3F.json?download=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = model_file_url(url_of(c.base), c.remote);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->buffer(), c.expected);
  }
}

TEST(ModelFilePath, RefusesPathsThatLeaveTheCandidate) {
  const fs::path candidate = "/tmp/candidate";
  EXPECT_EQ(*model_file_path(candidate, "model.onnx"), candidate / "model.onnx");
  EXPECT_EQ(*model_file_path(candidate, "onnx/model.onnx"), candidate / "onnx/model.onnx");
  EXPECT_TRUE(model_file_path(candidate, "./config.json"));
  for (const char* bad : {"../model.onnx", "/etc/passwd", "onnx/../../x", ""}) {
    SCOPED_TRACE(bad);
    auto path = model_file_path(candidate, bad);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "模型清单包含不安全的落盘路径");
  }
}

TEST(ModelFileSha256, DigestsAndNamesAMissingFile) {
  TempDir dir("model-sha");
  write_file(dir / "abc", "abc");
  EXPECT_EQ(*model_file_sha256(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = model_file_sha256(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法打开模型校验文件(" + (dir / "missing").string() +
                                         "): No such file or directory (os error 2)");
}

// ---- download_model_files against the local server ----

class ModelDownload : public ::testing::Test {
 protected:
  Result<void> download(const std::vector<std::string>& bases,
                        ModelDownloadTimeouts timeouts = ModelDownloadTimeouts{}) {
    std::vector<urls::url> urls;
    for (const std::string& base : bases) urls.push_back(url_of(base));
    auto client = ModelHttpClient::create(timeouts);
    if (!client) return std::move(client).error();
    fs::create_directories(candidate_);
    return runtime_->block_on(
        download_model_files(*runtime_, *client, urls, candidate_, manifest_.files()));
  }

  // Only the graph, the first file, was asked for: a failure ends the whole download.
  void expect_only_graph_requested() {
    for (const auto& request : server_.requests()) {
      EXPECT_NE(request.path.find(kGraph), std::string::npos) << request.path;
    }
  }

  std::uint64_t graph_size() { return manifest_.files()[0].size; }

  ModelServer server_;
  FixtureManifest manifest_;
  std::unique_ptr<Runtime> runtime_ = make_runtime();
  TempDir scratch_{"model-download"};
  fs::path candidate_ = scratch_ / ".bge-m3.candidate-test";
};

TEST_F(ModelDownload, FetchesAllFiveFilesWithTheirSizesAndDigests) {
  ASSERT_TRUE(download({server_.base("ok")}).ok());
  for (const FixtureFile& file : fixture_files()) {
    SCOPED_TRACE(file.local);
    EXPECT_EQ(read_file(candidate_ / file.local), read_file(file.source));
  }
  // The five files and nothing else: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(candidate_), fs::directory_iterator()), 5);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].scheme, "https");
    EXPECT_EQ(server_.base("ok").substr(0, server_.base("ok").size() - 4) + requests[i].path,
              server_.file_url("ok", fixture_files()[i].remote));
    EXPECT_EQ(requests[i].user_agent, "tavren-knowledge/1.0.4");
  }
}

TEST_F(ModelDownload, UpperCaseDigestMatches) {
  for (char& c : manifest_.digest(0)) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(download({server_.base("ok")}).ok());
}

TEST_F(ModelDownload, EachBadAnswerFailsWithItsMessage) {
  const std::string size = std::to_string(graph_size());
  const std::string half = std::to_string(graph_size() / 2);
  struct Case {
    const char* behaviour;
    std::string message;  // after "[label] "
    bool prefix_only;
    bool part_created;
  };
  const Case cases[] = {
      {"404", "模型源响应异常(onnx/model_int8.onnx): HTTP status 404 for url (" +
                  server_.file_url("404", kGraph) + ")",
       false, false},
      {"500", "模型源响应异常(onnx/model_int8.onnx): HTTP status 500 for url (" +
                  server_.file_url("500", kGraph) + ")",
       false, false},
      {"short",
       "模型文件大小不符(onnx/model_int8.onnx): 期望 " + size + " 字节，服务端返回 " +
           std::to_string(graph_size() - 1) + " 字节",
       false, false},
      {"long",
       "模型文件大小不符(onnx/model_int8.onnx): 期望 " + size + " 字节，服务端返回 " +
           std::to_string(graph_size() + 1) + " 字节",
       false, false},
      {"extra", "模型文件超过预期大小(onnx/model_int8.onnx): 期望 " + size + " 字节", false, true},
      {"cut", "模型下载中断(onnx/model_int8.onnx): ", true, true},
      {"cutnolen",
       "模型文件大小不符(onnx/model_int8.onnx): 期望 " + size + " 字节，实际 " + half + " 字节",
       false, true},
      {"corrupt",
       "Model file verification failed (onnx/model_int8.onnx): expected " + manifest_.digest(0) +
           ", actual ",
       true, true},
  };
  const fs::path part = candidate_ / "model.onnx.part";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto done = download({server_.base(c.behaviour)});
    ASSERT_FALSE(done);
    const std::string expected = "[" + server_.label() + "] " + c.message;
    if (c.prefix_only) {
      EXPECT_EQ(done.error().message.rfind(expected, 0), 0u) << done.error().message;
    } else {
      EXPECT_EQ(done.error().message, expected);
    }
    // The declared length is checked before the file exists; nothing beyond the
    // manifest size is ever written.
    EXPECT_EQ(fs::exists(part), c.part_created);
    if (fs::exists(part)) {
      EXPECT_LE(fs::file_size(part), graph_size());
    }
    EXPECT_FALSE(fs::exists(candidate_ / "model.onnx"));
    expect_only_graph_requested();
    fs::remove_all(candidate_);
  }
}

TEST_F(ModelDownload, FollowsNineHttpsRedirectsButNotTen) {
  ASSERT_TRUE(download({server_.base("hop9-ok")}).ok());
  // Nine redirects and the answer for the graph, then one request per small file.
  EXPECT_EQ(server_.requests().size(), 10u * 5u);
  fs::remove_all(candidate_);

  auto done = download({server_.base("hop10-ok")});
  ASSERT_FALSE(done);
  // The tenth redirect is itself the answer: an empty body of the wrong size.
  EXPECT_EQ(done.error().message, "[" + server_.label() + "] 模型文件大小不符(onnx/model_int8.onnx): 期望 " +
                                      std::to_string(graph_size()) + " 字节，服务端返回 0 字节");
  EXPECT_EQ(server_.requests().size(), 50u + 10u);
}

TEST_F(ModelDownload, DoesNotFollowARedirectToPlainHttp) {
  auto done = download({server_.base("toplain")});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "[" + server_.label() + "] 模型文件大小不符(onnx/model_int8.onnx): 期望 " +
                                      std::to_string(graph_size()) + " 字节，服务端返回 5 字节");
  for (const auto& request : server_.requests()) EXPECT_EQ(request.scheme, "https");
}

TEST_F(ModelDownload, StalledBodyIsAbandonedAfterTheReadTimeout) {
  ModelDownloadTimeouts timeouts;
  timeouts.read = 1s;
  auto done = download({server_.base("stall")}, timeouts);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "[" + server_.label() +
                                      "] 模型下载中断(onnx/model_int8.onnx): operation timed out: "
                                      "no data received for 1 s");
}

TEST_F(ModelDownload, ServerCertificateIsVerified) {
  // Without SSL_CERT_FILE the test CA is not trusted.
  ::unsetenv("SSL_CERT_FILE");
  auto done = download({server_.base("ok")});
  server_.trust_test_ca();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message.rfind(
                "[" + server_.label() + "] 连接模型源失败(onnx/model_int8.onnx): ", 0),
            0u)
      << done.error().message;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelDownload, SecondSourceServesWhatTheFirstCannot) {
  ASSERT_TRUE(download({server_.base("404"), server_.base("ok")}).ok());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 10u);
  // Each file is tried on the first source again.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path.rfind(i % 2 == 0 ? "/404/" : "/ok/", 0), 0u) << requests[i].path;
  }
}

TEST_F(ModelDownload, EverySourceFailingGivesTheSummary) {
  auto done = download({server_.base("404"), server_.base("500")});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "2 download sources all failed: [" + server_.label() +
                "] 模型源响应异常(onnx/model_int8.onnx): HTTP status 404 for url (" +
                server_.file_url("404", kGraph) + "); [" + server_.label() +
                "] 模型源响应异常(onnx/model_int8.onnx): HTTP status 500 for url (" +
                server_.file_url("500", kGraph) + ")");
  expect_only_graph_requested();
}

// ---- The download task ----

class ModelDownloadTask : public ::testing::Test {
 protected:
  void SetUp() override {
    model_dir_ = scratch_ / "models/bge-m3";
    auto opened = KnowledgeService::open(scratch_ / "data", model_dir_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    service_ = opened->first;
    lock_.emplace(std::move(opened->second));
  }

  ModelDownloadSettings settings(std::vector<std::string> bases) {
    ModelDownloadSettings out;
    out.manifest = manifest_.files();
    out.base_urls = std::move(bases);
    return out;
  }

  void run(ModelDownloadSettings settings) {
    ASSERT_TRUE(service_->begin_model_download().ok());
    runtime_->block_on(model_download_task(service_, *runtime_, std::move(settings)));
    EXPECT_FALSE(service_->downloading.load());
  }

  void install_fixture(const fs::path& dir) {
    fs::create_directories(dir);
    for (const FixtureFile& file : fixture_files()) fs::copy_file(file.source, dir / file.local);
  }

  // Entries of the model directory's parent that a download may leave: candidates.
  std::vector<std::string> candidates() {
    std::vector<std::string> out;
    if (!fs::exists(model_dir_.parent_path())) return out;
    for (const auto& entry : fs::directory_iterator(model_dir_.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".bge-m3.candidate-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  void expect_model_usable() {
    EXPECT_TRUE(service_->is_model_ready());
    const auto model = service_->embedder.get();
    ASSERT_TRUE(model);
    auto vector = model->embed_query("知识库 model download");
    ASSERT_TRUE(vector.ok()) << vector.error().message;
    EXPECT_FALSE(vector->empty());
    auto ensured = runtime_->block_on(KnowledgeService::ensure_model_loaded(service_, *runtime_));
    EXPECT_TRUE(ensured.ok());
  }

  ModelServer server_;
  FixtureManifest manifest_;
  std::unique_ptr<Runtime> runtime_ = make_runtime();
  TempDir scratch_{"model-download-task"};
  fs::path model_dir_;
  std::shared_ptr<KnowledgeService> service_;
  std::optional<DataDirLock> lock_;
};

TEST_F(ModelDownloadTask, DeploysAModelThatIsUsableAtOnce) {
  run(settings({server_.base("ok")}));
  const ModelStatus status = service_->model_status();
  EXPECT_TRUE(status.ready);
  EXPECT_FALSE(status.downloading);
  EXPECT_EQ(status.error, std::nullopt);
  for (const FixtureFile& file : fixture_files()) {
    EXPECT_EQ(read_file(model_dir_ / file.local), read_file(file.source)) << file.local;
  }
  EXPECT_TRUE(candidates().empty());
  EXPECT_FALSE(fs::exists(scratch_ / "models/bge-m3.backup"));
  expect_model_usable();
}

TEST_F(ModelDownloadTask, CompleteDirectoryIsLoadedWithoutAnyRequest) {
  install_fixture(model_dir_);
  run(settings({server_.base("ok")}));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(service_->model_error_text(), std::nullopt);
  EXPECT_TRUE(candidates().empty());
  expect_model_usable();
}

TEST_F(ModelDownloadTask, CompleteDirectoryThatDoesNotLoadIsDownloadedAgain) {
  install_fixture(model_dir_);
  write_file(model_dir_ / "tokenizer.json", "{ not a tokenizer");
  run(settings({server_.base("ok")}));
  EXPECT_EQ(server_.requests().size(), 5u);
  EXPECT_EQ(read_file(model_dir_ / "tokenizer.json"), read_file(kFixtureModel / "tokenizer.json"));
  expect_model_usable();
}

TEST_F(ModelDownloadTask, FailedDownloadRemovesTheCandidateAndStoresTheMessage) {
  run(settings({server_.base("corrupt")}));
  const auto error = service_->model_error_text();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("[" + server_.label() + "] Model file verification failed (", 0), 0u)
      << *error;
  EXPECT_TRUE(candidates().empty());
  EXPECT_FALSE(fs::exists(model_dir_));
  EXPECT_FALSE(service_->is_model_ready());
}

TEST_F(ModelDownloadTask, InvalidBaseUrlCreatesNoCandidateAndSendsNothing) {
  run(settings({server_.base("ok"), "ftp://127.0.0.1/models/"}));
  EXPECT_EQ(service_->model_error_text(),
            std::string(kLabel) +
                " must be an HTTP(S) base URL without credentials, query parameters, or "
                "fragments");
  EXPECT_TRUE(candidates().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelDownloadTask, FailedDeploymentKeepsTheOldModel) {
  // An incomplete old model: the task downloads, then cannot move the candidate in.
  fs::create_directories(model_dir_);
  write_file(model_dir_ / "model.onnx", "old");
  ModelDownloadSettings with_faults = settings({server_.base("ok")});
  const InstallFsOps system = InstallFsOps::system();
  with_faults.deploy_ops.rename = [system](const fs::path& from, const fs::path& to) {
    if (from.filename().string().rfind(".bge-m3.candidate-", 0) == 0) {
      return std::error_code(EXDEV, std::system_category());
    }
    return system.rename(from, to);
  };
  run(std::move(with_faults));
  EXPECT_EQ(service_->model_error_text(), "部署模型失败: Invalid cross-device link (os error 18)");
  EXPECT_EQ(read_file(model_dir_ / "model.onnx"), "old");
  EXPECT_TRUE(candidates().empty());
  EXPECT_FALSE(service_->is_model_ready());
}

TEST_F(ModelDownloadTask, BackupLeftAfterDeploymentIsShownAsTheNotice) {
  fs::create_directories(model_dir_);
  write_file(model_dir_ / "model.onnx", "old");
  ModelDownloadSettings with_faults = settings({server_.base("ok")});
  const InstallFsOps system = InstallFsOps::system();
  with_faults.deploy_ops.remove_all = [system](const fs::path& path) {
    if (path.filename() == "bge-m3.backup") return std::error_code(EBUSY, std::system_category());
    return system.remove_all(path);
  };
  run(std::move(with_faults));
  const fs::path backup = scratch_ / "models/bge-m3.backup";
  EXPECT_EQ(service_->model_error_text(), "新模型已部署，但清理旧模型备份失败(" + backup.string() +
                                              "): Device or resource busy (os error 16)");
  EXPECT_EQ(read_file(backup / "model.onnx"), "old");
  expect_model_usable();
}

TEST_F(ModelDownloadTask, NewModelReplacesTheOneInTheSlot) {
  auto old_model = EmbeddingModel::load(kFixtureModel, EMBEDDING_MODEL_NAME);
  ASSERT_TRUE(old_model.ok()) << old_model.error().message;
  service_->embedder.set(*old_model);
  run(settings({server_.base("ok")}));
  EXPECT_NE(service_->embedder.get(), *old_model);
  // A caller still embedding with the old model keeps a working one.
  EXPECT_TRUE((*old_model)->embed_query("旧模型").ok());
  expect_model_usable();
}

TEST_F(ModelDownloadTask, UnexpectedFailureStillEndsTheDownload) {
  ModelDownloadSettings with_faults = settings({server_.base("ok")});
  with_faults.deploy_ops.rename = [](const fs::path&, const fs::path&) -> std::error_code {
    throw std::runtime_error("disk vanished");
  };
  run(std::move(with_faults));
  EXPECT_EQ(service_->model_error_text(), "模型下载任务异常结束：disk vanished");
  EXPECT_TRUE(candidates().empty());
  // The install lock was released and a new download may start.
  EXPECT_TRUE(lock_model_install(model_dir_).ok());
  run(settings({server_.base("ok")}));
  expect_model_usable();
}

TEST_F(ModelDownloadTask, LoadDuringTheDownloadStoresTheBusyMessage) {
  ASSERT_TRUE(service_->begin_model_download().ok());
  runtime_->spawn(model_download_task(service_, *runtime_, settings({server_.base("hold")})));
  // Bounded wait for the first request: the task then holds the install lock.
  for (int i = 0; i < 500 && server_.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(server_.requests().empty());

  EXPECT_EQ(service_->begin_model_download().error().message, "模型正在下载，请勿重复启动");
  auto loaded = runtime_->block_on(KnowledgeService::ensure_model_loaded(service_, *runtime_));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, kBusy);
  ModelStatus status = service_->model_status();
  EXPECT_TRUE(status.downloading);
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.error, kBusy);

  server_.release();
  for (int i = 0; i < 1000 && service_->downloading.load(); ++i) std::this_thread::sleep_for(10ms);
  status = service_->model_status();
  EXPECT_FALSE(status.downloading);
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.error, std::nullopt);
  expect_model_usable();
}

// ---- Leftovers of a killed download ----

TEST(ModelLeftoverCandidates, ServiceOpenRemovesThemUnderTheInstallLock) {
  TempDir scratch("model-leftover");
  const fs::path models = scratch / "models";
  const fs::path model_dir = models / "bge-m3";
  write_file(model_dir / "model.onnx", "current");
  write_file(models / ".bge-m3.candidate-AAAAAAAAAAA/model.onnx.part", "partial");
  write_file(models / ".bge-m3.candidate-BBBBBBBBBBB/onnx/x", "partial");
  write_file(models / "other/keep", "keep");
  write_file(models / "bge-m3.candidate-CCCCCCCCCCC/keep", "keep");

  {
    // While a download (here: another holder) has the lock, its candidate is left alone.
    auto held = lock_model_install(model_dir);
    ASSERT_TRUE(held);
    auto opened = KnowledgeService::open(scratch / "data", model_dir);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened->first->model_error_text(), kBusy);
    EXPECT_TRUE(fs::exists(models / ".bge-m3.candidate-AAAAAAAAAAA"));
  }

  auto opened = KnowledgeService::open(scratch / "data", model_dir);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_FALSE(fs::exists(models / ".bge-m3.candidate-AAAAAAAAAAA"));
  EXPECT_FALSE(fs::exists(models / ".bge-m3.candidate-BBBBBBBBBBB"));
  EXPECT_EQ(read_file(model_dir / "model.onnx"), "current");
  EXPECT_EQ(read_file(models / "other/keep"), "keep");
  EXPECT_EQ(read_file(models / "bge-m3.candidate-CCCCCCCCCCC/keep"), "keep");
}

}  // namespace tavren
