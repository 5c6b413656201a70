// HTTP/1.1 over the TLS stream, one request at a time (pipelined requests wait in the
// read buffer): read a header, hand the request to the handler with a body source that
// parses the body from the stream only when asked, make sure nothing of the body is
// left to be taken for the next request (drain a short rest, else close), write the
// response, repeat while both sides keep the connection alive.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "server/connection.hpp"
#include "lib/text.hpp"

#include <poll.h>

namespace tavren::server_detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using RequestParser = http::request_parser<http::buffer_body>;

constexpr std::size_t kReadPiece = 64 * 1024;
// How long a closing connection keeps reading what the peer still sends.
constexpr auto kLinger = std::chrono::seconds(2);
// How often a connection whose handler is running looks for the client's hang-up.
constexpr auto kHangupPoll = std::chrono::milliseconds(100);

// Nothing reads an HTTP/1.1 connection while its handler runs, so a client that gives
// up is noticed only by looking at the socket: a peer that closed or shut down its
// sending side (data it sent before does not hide that) marks the request abandoned.
struct HangupWatch {
  explicit HangupWatch(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool running = true;  // on the connection's strand

  void finish() {
    running = false;
    timer.cancel();
  }
};

asio::awaitable<void> watch_hangup(std::shared_ptr<Connection> connection,
                                   std::shared_ptr<HangupWatch> watch,
                                   std::function<void()> mark_abandoned) {
  while (watch->running && !connection->closed()) {
    watch->timer.expires_after(kHangupPoll);
    error_code ignored;
    co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!watch->running || connection->closed()) co_return;
    pollfd polled{connection->stream().next_layer().native_handle(), POLLRDHUP, 0};
    if (::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      mark_abandoned();
      co_return;
    }
  }
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_parse_error(const error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// Reads the body of the request being served straight from the connection's stream.
class Http1Body final : public HttpBodySource {
 public:
  Http1Body(Connection& connection, boost::beast::flat_buffer& buffer, RequestParser& parser,
            bool expects_continue)
      : connection_(connection),
        buffer_(buffer),
        parser_(parser),
        expects_continue_(expects_continue) {}

  asio::awaitable<Result<std::string, BodyError>> read_some(std::size_t limit) override {
    return read(limit, true);
  }
  asio::awaitable<Result<std::string, BodyError>> read_some_partial(std::size_t limit) override {
    return read(limit, false);
  }

  // After the handler: no more reads through this request.
  void detach() { detached_ = true; }
  bool failed() const { return failure_.has_value(); }
  bool broken() const { return failure_ == BodyError::broken; }
  bool continue_sent() const { return continue_sent_; }

 private:
  asio::awaitable<Result<std::string, BodyError>> read(std::size_t limit, bool whole) {
    if (detached_) co_return BodyError::broken;
    if (failure_) co_return *failure_;
    if (parser_.is_done()) co_return std::string();
    if (auto declared = parser_.content_length(); whole && declared && *declared > limit) {
      // Refused on the announcement alone: nothing of it is read, no 100 is sent.
      co_return fail_with(BodyError::too_large);
    }
    if (expects_continue_ && !continue_sent_) {
      continue_sent_ = true;
      http::response<http::empty_body> interim{http::status::continue_, 11};
      error_code error;
      connection_.expire_after(connection_.server().options.io_timeout);
      co_await http::async_write(connection_.stream(), interim,
                                 asio::redirect_error(asio::use_awaitable, error));
      connection_.expire_never();
      if (error) co_return fail_with(BodyError::broken);
    }
    for (;;) {
      std::string piece(kReadPiece, '\0');
      auto& body = parser_.get().body();
      body.data = piece.data();
      body.size = piece.size();
      error_code error;
      connection_.expire_after(connection_.server().options.io_timeout);
      co_await http::async_read_some(connection_.stream(), buffer_, parser_,
                                     asio::redirect_error(asio::use_awaitable, error));
      // The handler's own time between reads is not the client's to account for.
      connection_.expire_never();
      if (error == http::error::need_buffer) error = {};
      const std::size_t got = piece.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (error) co_return fail_with(BodyError::broken);
      received_ += got;
      if (received_ > limit) co_return fail_with(BodyError::too_large);
      if (got > 0) {
        piece.resize(got);
        co_return piece;
      }
      if (parser_.is_done()) co_return std::string();
    }
  }

  BodyError fail_with(BodyError error) {
    failure_ = error;
    return error;
  }

  Connection& connection_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expects_continue_;
  bool continue_sent_ = false;
  bool detached_ = false;
  std::optional<BodyError> failure_;
  std::uint64_t received_ = 0;
};

using DrainSink = std::array<char, 16 * 1024>;

enum class Drained {
  done,     // the body has ended within the budget
  over,     // more than the budget, or a declared rest beyond it
  pending,  // the grace ended with the body still coming
  failed,   // framing error or a broken connection
};

// Drops the rest of the body as it arrives, within one io_timeout so that a client
// dribbling its rest cannot hold the connection, and with a `grace` for at most that
// long. `dropped` counts against `budget` across calls.
asio::awaitable<Drained> drain(Connection& connection, boost::beast::flat_buffer& buffer,
                               RequestParser& parser, std::size_t budget, std::size_t& dropped,
                               std::optional<Clock::duration> grace) {
  if (auto rest = parser.content_length_remaining(); rest && dropped + *rest > budget) {
    co_return Drained::over;
  }
  // The read is cancelled when the grace is over; the stream stays usable, as a read
  // cancelled before its record completed has taken nothing.
  struct Grace {
    explicit Grace(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool over = false;
  };
  auto state = std::make_shared<Grace>(connection.executor());
  if (grace) {
    state->timer.expires_after(*grace);
    state->timer.async_wait([state, socket = &connection.stream().next_layer()](error_code error) {
      if (error) return;
      state->over = true;
      error_code ignored;
      socket->cancel(ignored);
    });
  }
  DrainSink sink;
  Drained outcome = Drained::done;
  connection.expire_after(connection.server().options.io_timeout);
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = sink.data();
    body.size = sink.size();
    error_code error;
    co_await http::async_read_some(connection.stream(), buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, error));
    if (error == http::error::need_buffer) error = {};
    dropped += sink.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (dropped > budget) {
      outcome = Drained::over;
    } else if (error) {
      outcome = state->over && error == asio::error::operation_aborted ? Drained::pending
                                                                       : Drained::failed;
    } else {
      continue;
    }
    break;
  }
  connection.expire_never();
  state->timer.cancel();
  if (connection.closed()) co_return Drained::failed;
  co_return outcome;
}

// RFC 9112: a body whose length the last transfer coding does not give cannot be told
// apart from the next request, and a request must name exactly one host (HTTP/1.0
// may name none).
bool framing_is_sound(const http::request_parser<http::buffer_body>& parser) {
  const auto& header = parser.get();
  if (header.count(http::field::transfer_encoding) > 0 && !parser.chunked()) return false;
  const std::size_t hosts = header.count(http::field::host);
  return hosts == 1 || (hosts == 0 && header.version() < 11);
}

template <class Message>
void copy_headers(const HttpResponse& response, Message& message) {
  for (const auto& [name, value] : response.headers) {
    if (is_transport_header(name)) continue;
    message.insert(name, value);
  }
}

// Writes the response; false when the connection cannot carry on (write failure, or a
// streamed body that failed or missed its declared length).
asio::awaitable<bool> write_response(Connection& connection, HttpResponse& response,
                                     unsigned version, bool keep_alive, bool head) {
  auto& stream = connection.stream();
  const unsigned status = response.status;
  const bool bodiless = status == 204 || status == 304;
  const auto timeout = connection.server().options.io_timeout;
  error_code error;

  if (!response.stream || head || bodiless) {
    http::response<http::string_body> message{static_cast<http::status>(status), version};
    copy_headers(response, message);
    message.keep_alive(keep_alive);
    if (!bodiless) {
      std::uint64_t length = response.body.size();
      if (response.stream) {
        // HEAD of a streamed body: announce its length when the handler declared one.
        auto declared = response.headers.get("content-length");
        auto parsed = declared ? parse_length(*declared) : std::nullopt;
        if (parsed) message.content_length(*parsed);
      } else {
        message.content_length(length);
        if (!head) message.body() = std::move(response.body);
      }
    }
    connection.expire_after(timeout);
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }

  http::response<http::buffer_body> message{static_cast<http::status>(status), version};
  copy_headers(response, message);
  message.keep_alive(keep_alive);
  std::optional<std::uint64_t> declared;
  if (auto text = response.headers.get("content-length")) declared = parse_length(*text);
  if (declared) {
    message.content_length(*declared);
  } else if (version >= 11) {
    message.chunked(true);
  }
  message.body().data = nullptr;
  message.body().more = true;
  http::response_serializer<http::buffer_body> serializer{message};
  connection.expire_after(timeout);
  co_await http::async_write_header(stream, serializer,
                                    asio::redirect_error(asio::use_awaitable, error));
  // Producing the next piece may take its time; only writes are bounded.
  connection.expire_never();
  if (error) co_return false;
  std::uint64_t sent = 0;
  for (;;) {
    Result<std::string> piece = fail("");
    try {
      piece = co_await response.stream();
    } catch (...) {
      co_return false;
    }
    if (!piece) co_return false;
    const bool end = piece->empty();
    if (end && declared && sent != *declared) co_return false;
    if (!end && declared && sent + piece->size() > *declared) co_return false;
    sent += piece->size();
    message.body().data = end ? nullptr : piece->data();
    message.body().size = piece->size();
    message.body().more = !end;
    connection.expire_after(timeout);
    co_await http::async_write(stream, serializer,
                               asio::redirect_error(asio::use_awaitable, error));
    connection.expire_never();
    if (error == http::error::need_buffer) error = {};
    if (error) co_return false;
    if (end) co_return true;
  }
}

// A request the parser refused: answered with an empty body, then the connection ends.
asio::awaitable<void> refuse(Connection& connection, http::status status) {
  http::response<http::empty_body> message{status, 11};
  message.keep_alive(false);
  message.content_length(0);
  error_code error;
  connection.expire_after(connection.server().options.io_timeout);
  co_await http::async_write(connection.stream(), message,
                             asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection) {
  const auto& options = connection->server().options;
  boost::beast::flat_buffer buffer;
  bool stopping = false;
  bool idle = true;
  // A stop closes a connection waiting for its next request; one busy with a request
  // finishes it and then closes.
  connection->on_shutdown([&stopping, &idle, raw = connection.get()] {
    stopping = true;
    if (idle) raw->close();
  });

  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // Body limits are the handler's, per read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    idle = true;
    connection->expire_after(options.idle_timeout);
    error_code error;
    co_await http::async_read_header(connection->stream(), buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, error));
    idle = false;
    // However long the handler takes is not a client timeout.
    connection->expire_never();
    if (error) {
      if (is_parse_error(error) && !connection->closed()) {
        co_await refuse(*connection, error == http::error::header_limit
                                         ? http::status::request_header_fields_too_large
                                         : http::status::bad_request);
        co_await connection->linger_close(kLinger);
      }
      break;
    }

    if (!framing_is_sound(parser)) {
      co_await refuse(*connection, http::status::bad_request);
      co_await connection->linger_close(kLinger);
      break;
    }

    auto& header = parser.get();
    HttpRequest request;
    request.method = std::string(header.method_string());
    request.set_target(std::string(header.target()));
    for (const auto& field : header)
      request.headers.add(ascii_lowercase(field.name_string()), field.value());
    request.peer = connection->peer();
    request.version = header.version() == 10 ? HttpVersion::http1_0 : HttpVersion::http1_1;
    const bool head = header.method() == http::verb::head;
    const auto expect = request.headers.get("expect");
    const bool expects_continue =
        expect && ascii_iequals(*expect, "100-continue") && header.version() >= 11 && !parser.is_done();
    auto body = std::make_shared<Http1Body>(*connection, buffer, parser, expects_continue);
    request.set_body_source(body);

    auto watch = std::make_shared<HangupWatch>(connection->executor());
    asio::co_spawn(connection->executor(),
                   watch_hangup(connection, watch, request.abandon_marker()), asio::detached);
    HttpResponse response;
    try {
      response = co_await connection->server().handler(request);
    } catch (...) {
      response = HttpResponse{};
      response.status = 500;
    }
    watch->finish();
    body->detach();
    if (response.status < 200 || response.status > 999) {
      response = HttpResponse{};
      response.status = 500;
    }
    if (connection->closed()) break;

    bool keep_alive = header.keep_alive() && !stopping;
    // Bytes of an unread rest of the body dropped before the answer went out.
    std::size_t dropped = 0;
    bool drain_after = false;
    if (!parser.is_done()) {
      // The rest of the body must not be read as the next request: drop a short rest,
      // otherwise close. A client still waiting for "100 Continue" may never send it.
      // The answer waits for the client only a moment: what has not arrived by then
      // is dropped after it.
      if (body->broken() || (expects_continue && !body->continue_sent())) {
        keep_alive = false;
      } else if (keep_alive) {
        const Drained drained = co_await drain(*connection, buffer, parser, options.drain_limit,
                                               dropped, options.drain_grace);
        if (connection->closed()) break;
        keep_alive = drained == Drained::done || drained == Drained::pending;
        drain_after = drained == Drained::pending;
      }
    }

    const unsigned version = header.version() == 10 ? 10 : 11;
    // HTTP/1.0 has no chunks: a streamed body of unknown length ends with the connection.
    if (version == 10 && response.stream && !response.headers.contains("content-length")) {
      keep_alive = false;
    }
    const bool written = co_await write_response(*connection, response, version, keep_alive, head);
    if (!written || connection->closed()) break;
    if (drain_after && !stopping) {
      keep_alive = co_await drain(*connection, buffer, parser, options.drain_limit, dropped,
                                  std::nullopt) == Drained::done;
      if (connection->closed()) break;
    }
    // A stop that came while the answer was being written ends the connection now.
    if (!keep_alive || stopping) {
      co_await connection->linger_close(kLinger);
      break;
    }
  }
  connection->on_shutdown(nullptr);
}

}  // namespace tavren::server_detail
