#include "model_download/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <curl/curl.h>

#include "lib/fs.hpp"
#include "lib/hash.hpp"
#include "lib/text.hpp"

namespace tavren {

namespace {

namespace fs = std::filesystem;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBaseUrlLabel =
    "mirror base URL environment variable (TAVREN_KNOWLEDGE_HF_BASE_URL / "
    "TAVREN3_KB_HF_BASE_URL)";
// Bigger reads than libcurl's 16 KiB default: the graph alone is 568 MB.
constexpr long kReceiveBuffer = 256 * 1024;

std::string label_message(std::string_view rest) {
  std::string out(kBaseUrlLabel);
  out.append(rest);
  return out;
}

// ---- libcurl boundary ----

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request (one URL of a redirect chain) seen by libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  HttpBodySink* sink = nullptr;
  const std::string* url = nullptr;
  int visited = 1;  // URLs of the chain so far, this one included
  std::chrono::milliseconds read_timeout{};

  Clock::time_point last_data;
  // Of the latest response head.
  std::optional<std::string> location;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool answered = false;
  bool stalled = false;
  std::optional<std::string> follow;
  std::optional<Error> sink_error;
};

// The absolute https URL a redirect answer points at, when the chain may follow it.
std::optional<std::string> redirect_target(const Exchange& exchange, long status) {
  if (!is_redirect_status(status) || !exchange.location) return std::nullopt;
  if (exchange.visited >= MODEL_DOWNLOAD_MAX_REDIRECTS + 1) return std::nullopt;
  auto base = urls::parse_uri(*exchange.url);
  auto reference = urls::parse_uri_reference(*exchange.location);
  if (!base || !reference) return std::nullopt;
  urls::url target;
  if (!urls::resolve(*base, *reference, target)) return std::nullopt;
  if (target.scheme_id() != urls::scheme::https || !target.has_authority()) return std::nullopt;
  target.remove_fragment();
  return std::string(target.buffer());
}

// Called once the head of the final response is in: either the chain moves on, or the
// sink gets the answer. False aborts the transfer.
bool take_answer(Exchange& exchange) {
  long status = 0;
  curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
  if (auto target = redirect_target(exchange, status)) {
    exchange.follow = std::move(target);
    return false;
  }
  exchange.answered = true;
  HttpAnswer answer;
  answer.status = status;
  // A transfer coding overrides a declared length.
  if (!exchange.chunked) answer.content_length = exchange.content_length;
  auto accepted = exchange.sink->on_answer(answer);
  if (!accepted) {
    exchange.sink_error = std::move(accepted).error();
    return false;
  }
  return true;
}

// The decimal value of a Content-Length header; none when it is not a plain number.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  exchange.last_data = Clock::now();
  // Each response head (interim ones included) starts with its status line.
  if (ascii_istarts_with(line, "http/")) {
    exchange.location.reset();
    exchange.content_length.reset();
    exchange.chunked = false;
  } else if (ascii_istarts_with(line, "location:")) {
    exchange.location = std::string(trim_ascii(line.substr(9), " \t\r\n"));
  } else if (ascii_istarts_with(line, "content-length:")) {
    exchange.content_length = parse_length(trim_ascii(line.substr(15), " \t\r\n"));
  } else if (ascii_istarts_with(line, "transfer-encoding:")) {
    exchange.chunked = true;
  } else if (trim_ascii(line, " \t\r\n").empty() && !exchange.answered) {
    // The end of a head: a final one is the answer, before any of its body arrives.
    long status = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
    // A redirect to follow keeps going: an empty body leaves the connection reusable.
    if (status >= 200 && !take_answer(exchange) && !exchange.follow) return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  exchange.last_data = Clock::now();
  // The body of a redirect that is followed is not wanted.
  if (exchange.follow) return CURL_WRITEFUNC_ERROR;
  if (!exchange.answered && !take_answer(exchange)) return CURL_WRITEFUNC_ERROR;
  auto written = exchange.sink->on_piece(std::string_view(data, size * count));
  if (!written) {
    exchange.sink_error = std::move(written).error();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// libcurl's own low-speed limit averages over a window; this is "no byte for so long".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (Clock::now() - exchange.last_data > exchange.read_timeout) {
    exchange.stalled = true;
    return 1;
  }
  return 0;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// ---- Files ----

std::string system_error_text() { return errno_text(); }

// The temporary name of a model file: its extension followed by ".part", or
// "download.part" for a name without one (model.onnx -> model.onnx.part).
fs::path part_path_of(const fs::path& target) {
  const std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  std::string extension = has_extension ? name.substr(dot + 1) : std::string("download");
  extension += ".part";
  return target.parent_path() / replace_name_extension(name, extension);
}

// Streams one answer into the temporary file, refusing an error status, a declared
// length other than the manifest's and any byte beyond it. The file is created only
// once the answer's head passed those checks.
class PartFileSink final : public HttpBodySink {
 public:
  PartFileSink(const ModelFile& file, const fs::path& part, const std::string& url)
      : file_(file), part_(part), url_(url) {}

  Result<void> on_answer(const HttpAnswer& answer) override {
    if (answer.status >= 400 && answer.status <= 599) {
      return fail("模型源响应异常(" + std::string(file_.remote_path) + "): HTTP status " +
                  std::to_string(answer.status) + " for url (" + url_ + ")");
    }
    if (answer.content_length && *answer.content_length != file_.size) {
      return fail("模型文件大小不符(" + std::string(file_.remote_path) + "): 期望 " +
                  std::to_string(file_.size) + " 字节，服务端返回 " +
                  std::to_string(*answer.content_length) + " 字节");
    }
    fd_ = UniqueFd(open_retrying(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.valid()) {
      return fail("无法创建模型文件(" + part_.string() + "): " + system_error_text());
    }
    return {};
  }

  Result<void> on_piece(std::string_view piece) override {
    total_ += piece.size();
    if (total_ > file_.size) {
      return fail("模型文件超过预期大小(" + std::string(file_.remote_path) + "): 期望 " +
                  std::to_string(file_.size) + " 字节");
    }
    auto written = write_all(fd_.get(), piece);
    if (!written) {
      return fail("写入模型文件失败(" + part_.string() + "): " + written.error().message);
    }
    return {};
  }

  // Forces the data to disk and closes the file.
  Result<void> finish() {
    if (auto synced = sync_file(fd_.get()); !synced) {
      return fail("同步模型文件失败(" + part_.string() + "): " + synced.error().message);
    }
    fd_.reset();
    return {};
  }

  std::uint64_t total() const { return total_; }

 private:
  const ModelFile& file_;
  const fs::path& part_;
  const std::string& url_;
  UniqueFd fd_;
  std::uint64_t total_ = 0;
};

// One try of one source: fetch, sync and check the length. Blocking.
Result<void> fetch_part_file(ModelHttpClient& client, const std::string& url,
                             const ModelFile& file, const fs::path& part) {
  std::error_code ignored;
  fs::remove(part, ignored);
  PartFileSink sink(file, part, url);
  auto fetched = client.get(url, sink);
  if (!fetched) {
    HttpFailure failure = std::move(fetched).error();
    switch (failure.stage) {
      case HttpFailure::Stage::connect:
        return fail("连接模型源失败(" + std::string(file.remote_path) + "): " + failure.text);
      case HttpFailure::Stage::body:
        return fail("模型下载中断(" + std::string(file.remote_path) + "): " + failure.text);
      case HttpFailure::Stage::sink:
        return fail(std::move(failure.text));
    }
  }
  TAVREN_TRY(sink.finish());
  if (sink.total() != file.size) {
    return fail("模型文件大小不符(" + std::string(file.remote_path) + "): 期望 " +
                std::to_string(file.size) + " 字节，实际 " + std::to_string(sink.total()) +
                " 字节");
  }
  return {};
}

// "host" or "host:port" of a base URL, the port only when it is not the scheme's own.
std::string source_label(const urls::url& base) {
  std::string label(base.encoded_host());
  if (base.has_port() && !base.port().empty()) {
    const bool default_port = (base.scheme_id() == urls::scheme::https && base.port_number() == 443) ||
                              (base.scheme_id() == urls::scheme::http && base.port_number() == 80);
    if (!default_port) {
      label += ':';
      label += base.port();
    }
  }
  return label;
}

// One attempt at one file from one base URL, after the URL was built.
boost::asio::awaitable<Result<void>> try_source(Runtime& runtime, ModelHttpClient& client,
                                                const std::string& url, const ModelFile& file,
                                                const fs::path& part, const fs::path& target) {
  ModelHttpClient* client_ptr = &client;
  const std::string* url_ptr = &url;
  const ModelFile* file_ptr = &file;
  const fs::path* part_ptr = &part;
  auto fetch = [=] { return fetch_part_file(*client_ptr, *url_ptr, *file_ptr, *part_ptr); };
  auto fetch_job = runtime.spawn_blocking(fetch);
  Result<void> fetched = co_await std::move(fetch_job);
  if (!fetched) co_return fetched;

  auto hash = [part_ptr] { return model_file_sha256(*part_ptr); };
  Result<std::string> digest = fail("");
  try {
    auto hash_job = runtime.spawn_blocking(hash);
    digest = co_await std::move(hash_job);
  } catch (const std::exception& failure) {
    co_return fail(std::string("Model verification task failed: ") + failure.what());
  } catch (...) {
    co_return fail("Model verification task failed: unknown failure");
  }
  if (!digest) co_return std::move(digest).error();
  if (!ascii_iequals(*digest, file.sha256)) {
    co_return fail("Model file verification failed (" + std::string(file.remote_path) +
                   "): expected " + std::string(file.sha256) + ", actual " + *digest);
  }

  if (::rename(part.c_str(), target.c_str()) != 0) {
    co_return fail("Failed to finish writing model file (" + part.string() + " -> " +
                   target.string() + "): " + system_error_text());
  }
  co_return Result<void>{};
}

}  // namespace

std::vector<std::string> model_download_base_urls() {
  if (const char* value = std::getenv(MODEL_BASE_URL_ENV)) {
    const std::string_view text(value);
    if (is_valid_utf8(text) && !trim_unicode_whitespace(text).empty()) return {std::string(text)};
  }
  return {std::string(MODEL_DEFAULT_BASE_URLS[0]), std::string(MODEL_DEFAULT_BASE_URLS[1])};
}

Result<urls::url> validate_model_base_url(std::string_view text) {
  const std::string_view trimmed = is_valid_utf8(text) ? trim_unicode_whitespace(text) : text;
  if (trimmed.empty()) return fail(label_message(" must not be empty"));
  auto parsed = urls::parse_uri(trimmed);
  if (!parsed) return fail(label_message(" is not a valid URL: " + parsed.error().message()));
  urls::url url(*parsed);
  const bool web = url.scheme_id() == urls::scheme::https || url.scheme_id() == urls::scheme::http;
  if (!web || !url.has_authority() || url.encoded_host().empty() || !url.encoded_user().empty() ||
      url.has_password() || url.has_query() || url.has_fragment()) {
    return fail(label_message(
        " must be an HTTP(S) base URL without credentials, query parameters, or fragments"));
  }
  url.normalize_scheme();
  std::string path(url.encoded_path());
  if (path.empty()) {
    // Boost.URL 1.81 writes an empty path set to "/" as "/./".
    url.set_path_absolute(true);
  } else if (!path.ends_with('/')) {
    path += '/';
    url.set_encoded_path(path);
  }
  return url;
}

Result<urls::url> model_file_url(const urls::url& base, std::string_view remote_path) {
  urls::url url = base;
  if (!url.has_authority()) return fail("Hugging Face 镜像基地址不能作为目录基址");
  auto segments = url.segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  for (std::string_view piece : {std::string_view("onnx-community"), std::string_view("bge-m3-ONNX"),
                                 std::string_view("resolve"), MODEL_REVISION}) {
    segments.push_back(piece);
  }
  for (std::string_view rest = remote_path;;) {
    const std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  url.params().clear();
  url.params().append({"download", "true"});
  url.remove_fragment();
  return url;
}

namespace {

// Only names and "." below the candidate: no root and no "..".
bool stays_below(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (std::string_view rest = path;;) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<fs::path> model_file_path(const fs::path& candidate, std::string_view local_path) {
  if (!stays_below(local_path)) return fail("模型清单包含不安全的落盘路径");
  return candidate / fs::path(std::string(local_path));
}

Result<std::string> model_file_sha256(const fs::path& path) {
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return fail("无法打开模型校验文件(" + path.string() + "): " + system_error_text());
  }
  auto digest = sha256_file_hex(fd.get(), MODEL_HASH_BUFFER);
  if (!digest) {
    return fail("读取模型校验文件失败(" + path.string() + "): " + io_error_text(digest.error()));
  }
  return std::move(digest).value();
}

// ---- ModelHttpClient ----

struct ModelHttpClient::Impl {
  CurlHandle easy;
  ModelDownloadTimeouts timeouts;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

ModelHttpClient::ModelHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ModelHttpClient::ModelHttpClient(ModelHttpClient&&) noexcept = default;
ModelHttpClient& ModelHttpClient::operator=(ModelHttpClient&&) noexcept = default;
ModelHttpClient::~ModelHttpClient() = default;

Result<ModelHttpClient> ModelHttpClient::create(const ModelDownloadTimeouts& timeouts) {
  if (CURLcode code = global_init(); code != CURLE_OK) {
    return fail(std::string("无法创建模型下载客户端: ") + curl_easy_strerror(code));
  }
  auto impl = std::make_unique<Impl>();
  impl->timeouts = timeouts;
  impl->easy.reset(curl_easy_init());
  if (!impl->easy) return fail("无法创建模型下载客户端: curl_easy_init failed");
  CURL* easy = impl->easy.get();

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, impl->error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  // Redirects are this client's own decision: only to https, and only so many.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTPGET, 1L);
  // A proxy's CONNECT answer is not the server's answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_USERAGENT, MODEL_DOWNLOAD_USER_AGENT);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  // libcurl's built-in trust store paths ignore these variables.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    set(CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    set(CURLOPT_CAPATH, dir);
  }
  if (code != CURLE_OK) {
    return fail(std::string("无法创建模型下载客户端: ") + curl_easy_strerror(code));
  }
  return ModelHttpClient(std::move(impl));
}

Result<void, HttpFailure> ModelHttpClient::get(const std::string& url, HttpBodySink& sink) {
  CURL* easy = impl_->easy.get();
  const auto deadline = Clock::now() + impl_->timeouts.total;
  std::string current = url;
  // Bounded: every pass either returns or follows one more redirect, at most nine.
  for (int visited = 1;; ++visited) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return HttpFailure{HttpFailure::Stage::connect,
                         "operation timed out after " + seconds_text(impl_->timeouts.total)};
    }
    Exchange exchange;
    exchange.easy = easy;
    exchange.sink = &sink;
    exchange.url = &current;
    exchange.visited = visited;
    exchange.read_timeout = impl_->timeouts.read;
    exchange.last_data = Clock::now();
    impl_->error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, current.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
    const CURLcode code = curl_easy_perform(easy);

    // A head with no body never reached the write callback.
    if (code == CURLE_OK && !exchange.answered && !exchange.follow && !exchange.sink_error) {
      take_answer(exchange);
    }
    if (exchange.sink_error) {
      return HttpFailure{HttpFailure::Stage::sink, std::move(exchange.sink_error->message)};
    }
    if (exchange.follow) {
      current = std::move(*exchange.follow);
      continue;
    }
    if (code != CURLE_OK) {
      std::string text;
      if (exchange.stalled) {
        text = "operation timed out: no data received for " + seconds_text(impl_->timeouts.read);
      } else if (impl_->error_buffer[0] != '\0') {
        text = impl_->error_buffer;
      } else {
        text = curl_easy_strerror(code);
      }
      return HttpFailure{exchange.answered ? HttpFailure::Stage::body : HttpFailure::Stage::connect,
                         std::move(text)};
    }
    return {};
  }
}

// ---- download_model_files ----

namespace {

// One file from the first base URL that delivers it.
boost::asio::awaitable<Result<void>> download_model_file(Runtime& runtime, ModelHttpClient& client,
                                                         std::span<const urls::url> base_urls,
                                                         const fs::path& candidate,
                                                         const ModelFile& file) {
  TAVREN_CO_TRY_ASSIGN(const fs::path target, model_file_path(candidate, file.local_path));
  const fs::path parent = target.parent_path();
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    co_return fail("无法创建模型文件目录(" + parent.string() + "): " + io_error_text(error));
  }
  const fs::path part = part_path_of(target);

  std::vector<std::string> failures;
  for (const urls::url& base : base_urls) {
    TAVREN_CO_TRY_ASSIGN(const urls::url file_url, model_file_url(base, file.remote_path));
    const std::string url(file_url.buffer());
    auto attempt_task = try_source(runtime, client, url, file, part, target);
    Result<void> attempt = co_await std::move(attempt_task);
    if (attempt) co_return attempt;
    failures.push_back("[" + source_label(base) + "] " + attempt.error().message);
  }

  if (failures.empty()) co_return fail("Model download failed");
  if (failures.size() == 1) co_return fail(std::move(failures.front()));
  std::string summary = std::to_string(base_urls.size()) + " download sources all failed: ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) summary += "; ";
    summary += failures[i];
  }
  co_return fail(std::move(summary));
}

}  // namespace

boost::asio::awaitable<Result<void>> download_model_files(Runtime& runtime,
                                                          ModelHttpClient& client,
                                                          std::span<const urls::url> base_urls,
                                                          fs::path candidate,
                                                          std::span<const ModelFile> manifest) {
  for (const ModelFile& file : manifest) {
    auto file_task = download_model_file(runtime, client, base_urls, candidate, file);
    Result<void> done = co_await std::move(file_task);
    if (!done) co_return done;
  }
  co_return Result<void>{};
}

}  // namespace tavren
