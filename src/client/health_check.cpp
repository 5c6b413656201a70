#include "client/health_check.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "api/json.hpp"
#include "api/record_reader.hpp"
#include "client/server_address.hpp"
#include "lib/crypto.hpp"
#include "lib/text.hpp"

namespace tavren {
namespace {

constexpr const char* UNTRUSTED_HOST = "不受信任的健康检查仅限本机回环地址";

std::string over_limit_message() {
  return "知识库服务器响应超过 " + std::to_string(HEALTH_RESPONSE_LIMIT / 1024) + " KiB 上限";
}

// The loopback rule of the check itself: stricter than is_loopback_host, which also
// accepts a trailing dot.
bool is_health_check_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  if (error) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// ---- HTTP exchange over libcurl ----

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

struct Exchange {
  CURL* easy = nullptr;
  std::string body;
  bool over_limit = false;
};

// At the end of each header block (a 1xx block included) the declared length is known:
// a body announced beyond the limit is refused before any of it is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    curl_off_t length = -1;
    if (curl_easy_getinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > static_cast<curl_off_t>(HEALTH_RESPONSE_LIMIT)) {
      exchange.over_limit = true;
      return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (n > HEALTH_RESPONSE_LIMIT - exchange.body.size()) {
    exchange.over_limit = true;
    return 0;  // any value other than n aborts the transfer
  }
  exchange.body.append(data, n);
  return n;
}

struct Answer {
  unsigned status = 0;
  std::string body;
};

// The client's text for `code`, with the detail its error buffer holds when it has any.
std::string curl_error_text(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

Result<Answer> fetch(const std::string& url, const HealthCheckTimeouts& timeouts) {
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    return fail(curl_easy_strerror(code));
  }
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("failed to initialise the HTTP client");
  CURL* easy = handle.get();

  Exchange exchange;
  exchange.easy = easy;
  std::array<char, CURL_ERROR_SIZE> detail{};
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, detail.data());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.request.count()));
  // The server's certificate is issued by its own authority; the loopback rule is what
  // stands in for verification here.
  set(CURLOPT_SSL_VERIFYPEER, 0L);
  set(CURLOPT_SSL_VERIFYHOST, 0L);
  // A loopback probe must reach the server itself: no proxy from the environment, and a
  // redirect is an answer, not a place to go.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &exchange);
  if (code != CURLE_OK) return fail(curl_error_text(code, detail.data()));

  code = curl_easy_perform(easy);
  if (exchange.over_limit) return fail(over_limit_message());
  if (code != CURLE_OK) return fail(curl_error_text(code, detail.data()));

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return Answer{.status = static_cast<unsigned>(status), .body = std::move(exchange.body)};
}

}  // namespace

std::string server_error_message(unsigned status, std::string_view body) {
  if (auto message = decode_api_message(body)) return std::move(*message);
  const std::string text = utf8_lossy(body);
  const std::string_view trimmed = trim_unicode_whitespace(text);
  std::string out = "知识库服务器返回 HTTP " + std::to_string(status);
  if (!trimmed.empty()) out.append(": ").append(trimmed);
  return out;
}

Result<ServerInfo, std::string> decode_server_info(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::move(parsed).error().description;
  ServerInfo info;
  using enum JsonPresence;
  auto read = read_json_object(
      *parsed, "ServerInfo",
      {{"serverId", Required, json_into<std::string>(info.server_id, read_json_string)},
       {"identity", Optional, json_into<std::string>(info.identity, read_json_string)},
       {"name", Required, json_into<std::string>(info.name, read_json_string)},
       {"version", Required, json_into<std::string>(info.version, read_json_string)},
       {"protocolVersion", Optional,
        json_into<std::uint32_t>(info.protocol_version, read_json_u32)},
       {"tlsCa", Optional, json_into<std::string>(info.tls_ca, read_json_string)},
       {"initialized", Optional, json_into<bool>(info.initialized, read_json_bool)},
       {"ready", Required, json_into<bool>(info.ready, read_json_bool)},
       {"modelPresent", Optional, json_into<bool>(info.model_present, read_json_bool)},
       {"model", Optional, json_into<std::string>(info.model, read_json_string)}});
  if (!read) return std::move(read).error();
  return info;
}

Result<void> run_health_check(std::string_view address, const HealthCheckTimeouts& timeouts) {
  install_crypto_provider();
  TAVREN_TRY_ASSIGN(const std::string base, normalize_server_url(address));
  TAVREN_TRY_ASSIGN(const ServerUrl url, parse_server_url(base));
  if (!is_health_check_host(url.host)) return fail(UNTRUSTED_HOST);

  TAVREN_TRY_ASSIGN(const Answer answer, fetch(base + "/api/v1/info", timeouts));
  if (answer.status < 200 || answer.status > 299) {
    return fail(server_error_message(answer.status, answer.body));
  }
  auto info = decode_server_info(answer.body);
  if (!info) return fail(std::move(info).error());
  return {};
}

}  // namespace tavren
