// The request and response a handler sees, the same whether the request came over
// HTTP/1.1 or HTTP/2. The body is not read before the handler asks for it, so the
// layer above can choose a limit from the method and path first:
//
//   awaitable<HttpResponse> handle(HttpRequest& request) {
//     auto body = co_await request.read_body(limit_for(request.method, request.path));
//     if (!body && body.error() == BodyError::too_large) co_return plain(413, "...");
//     ...
//   }
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs.hpp"
#include "lib/result.hpp"

namespace tavren {

class Runtime;

// For diagnostics only: handlers must not behave differently per protocol.
enum class HttpVersion { http1_0, http1_1, http2 };
std::string_view http_version_text(HttpVersion version);  // "HTTP/1.0", "HTTP/1.1", "HTTP/2"

// Header fields under lower-case names; lookups ignore case. Values of one name keep
// the order in which they were added.
class HttpHeaders {
 public:
  struct NameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  using Map = std::multimap<std::string, std::string, NameLess>;

  void add(std::string_view name, std::string_view value);
  // Replaces every value of `name` by `value`.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

 private:
  Map entries_;
};

enum class BodyError {
  too_large,  // more than the limit arrived, or the declared length exceeds it
  broken,     // the client went away, reset the stream, stalled or framed the body badly
};

// Where a request's body comes from; the transport supplies one per request.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // The next bytes of the body, or an empty string once it has ended. `limit` bounds
  // the body as a whole: as soon as more than `limit` bytes have arrived the read
  // fails with too_large and the rest is never buffered. A failure is final.
  virtual boost::asio::awaitable<Result<std::string, BodyError>> read_some(std::size_t limit) = 0;
  // The same for a reader that may stop before the end: a declared length beyond
  // `limit` is no refusal by itself, only bytes that arrive past it are.
  virtual boost::asio::awaitable<Result<std::string, BodyError>> read_some_partial(
      std::size_t limit) {
    return read_some(limit);
  }
};

// A body source over bytes already in memory, for requests made without a transport.
std::shared_ptr<HttpBodySource> fixed_body_source(std::string bytes);

class HttpRequest {
 public:
  std::string method;
  std::string target;  // the request target exactly as sent ("/a/b?c=d")
  std::string path;    // the target up to "?", not percent-decoded
  std::string query;   // what follows the first "?", raw; empty without one
  HttpHeaders headers;
  boost::asio::ip::tcp::endpoint peer;
  HttpVersion version = HttpVersion::http1_1;

  // Sets target and splits it into path and query. An absolute-form target
  // ("https://host/p?q") contributes only its path and query.
  void set_target(std::string raw_target);

  // The whole body, or too_large once more than `limit` bytes arrived. Awaited from the
  // handler's own coroutine, before the handler returns.
  boost::asio::awaitable<Result<std::string, BodyError>> read_body(std::size_t limit);
  // The body piece by piece; an empty piece ends it. `limit` bounds the whole body:
  // what arrives past it fails the read, a larger declared length alone does not.
  boost::asio::awaitable<Result<std::string, BodyError>> read_body_some(std::size_t limit);

  // Without a source the body is empty.
  void set_body_source(std::shared_ptr<HttpBodySource> source) { body_ = std::move(source); }

  // Whether the client has given up on the answer (an HTTP/2 stream reset or closed
  // connection before the answer went out). Handlers still run to their end; this lets
  // them skip work that only the answer needed. From any thread.
  bool abandoned() const { return abandoned_->load(std::memory_order_acquire); }
  // For the transport.
  void mark_abandoned() { abandoned_->store(true, std::memory_order_release); }
  // The same as a callable that stays valid after the request is gone.
  std::function<void()> abandon_marker() const {
    return [flag = abandoned_] { flag->store(true, std::memory_order_release); };
  }

 private:
  std::shared_ptr<HttpBodySource> body_;
  // Shared so that a request object may be moved while the transport holds it.
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
};

// The next piece of a streamed response body; an empty piece ends the body, an error
// aborts the response (HTTP/2 resets the stream, HTTP/1.1 closes the connection).
using HttpBodyStream = std::function<boost::asio::awaitable<Result<std::string>>()>;

struct HttpResponse {
  unsigned status = 200;
  // The transport owns the framing fields: "content-length" is computed for `body`,
  // and connection-specific fields ("connection", "transfer-encoding", ...) are dropped.
  HttpHeaders headers;
  std::string body;
  // When set, the body comes from here instead of `body`. A "content-length" header
  // is kept for it (the stream must then deliver exactly that many bytes); without one
  // HTTP/1.1 sends the body chunked.
  HttpBodyStream stream;
};

// A streamed body over an open file, read from its current offset in pieces on the
// runtime's blocking pool. The runtime must outlive the stream.
HttpBodyStream file_body_stream(Runtime& runtime, UniqueFd file);

// Runs once per request. A handler that throws gets an empty 500 answer.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

}  // namespace tavren
