// HTTP/2 over the TLS stream with an nghttp2 server session, all of it on the
// connection's strand: a reader feeds what arrives to nghttp2_session_mem_recv, a
// writer drains nghttp2_session_mem_send to the socket whenever it is woken. Each
// request stream runs its handler as a coroutine of its own on the connection's loop;
// the handler's body reads and its response reach the session by post.
//
// Flow control is manual: DATA is buffered per stream and counted as consumed (and so
// re-opened to the client by WINDOW_UPDATE) only when the handler takes it, so a stream
// buffers at most its window. Bytes nobody will read (over the limit, after the
// response) are consumed as they arrive so they never starve the connection window.
// An answer given while the request body is still coming is held back until the client
// has finished sending (within a budget and a time; the rest is dropped as it comes),
// so the stream ends normally; past the budget the answer goes out and the stream is
// reset. Clients that stop reading once an answer is complete would otherwise never
// see the WINDOW_UPDATEs they need to finish, and some report a reset as an error.
// Streamed response bodies are pulled by the stream's coroutine while the stream has
// room and handed to a data provider that defers while it runs dry.
//
// The connection's one deadline stands for every clock the session keeps: the write in
// progress, the idle connection, a header block that never ends (the connection
// closes) and an answer whose data the client's window keeps waiting (the stream is
// reset; once no stream is left that takes data, the connection goes). A handler's
// own time and a request body nobody reads are never held against the client.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/runtime.hpp"
#include "server/connection.hpp"
#include "server/pending.hpp"
#include "lib/text.hpp"

namespace tavren::server_detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using BodyResult = Result<std::string, BodyError>;

constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 4 * 1024 * 1024;
// A streamed response body is pulled while less than this is waiting to be sent.
constexpr std::size_t kResponseRoom = 256 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

struct H2Stream {
  H2Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), opened(Clock::now()), stall_timer(executor) {}

  std::int32_t id;
  Clock::time_point opened;
  HttpRequest request;
  std::size_t header_bytes = 0;
  std::string authority;
  bool started = false;

  // Request body: `in` holds what arrived and the handler has not taken yet.
  std::string in;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> declared;
  std::optional<std::size_t> limit;  // from the handler's latest read
  bool remote_done = false;
  bool discarding = false;
  std::optional<BodyError> failure;
  bool expects_continue = false;
  bool continue_sent = false;
  Pending<BodyResult> reader;
  // Bounds a body read that waits, and the held end of an answer.
  asio::steady_timer stall_timer;
  std::uint64_t stall_generation = 0;

  // Response body: out[out_offset..] waits for the data provider.
  bool responded = false;
  std::string out;
  std::size_t out_offset = 0;
  bool out_done = false;
  bool deferred = false;
  // Since when the answer's data has waited for the client's window; meaningful while
  // any of it is unsent.
  Clock::time_point send_waiting_since;
  Pending<bool> room;
  // The answer, held back while the request body is still coming.
  std::optional<HttpResponse> held;
  bool held_streamed = false;
  bool hold_over = false;
  std::uint64_t dropped_after_answer = 0;

  bool closed = false;

  std::size_t unsent() const { return out.size() - out_offset; }
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  explicit Http2Session(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)), executor_(connection_->executor()), wake_(executor_) {}

  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  static asio::awaitable<void> run(std::shared_ptr<Connection> connection);

  // From a handler's coroutine, on any thread.
  asio::awaitable<BodyResult> read(H2Stream* stream, std::size_t limit, bool whole);
  asio::awaitable<bool> wait_for_room(H2Stream* stream);
  void respond(std::shared_ptr<H2Stream> stream, HttpResponse response, bool streamed);
  void push(std::shared_ptr<H2Stream> stream, std::string piece, bool end);
  void abort(std::shared_ptr<H2Stream> stream);

 private:
  bool start();
  void teardown();
  void signal() { wake_.cancel(); }
  void go_away();
  void on_deadline();
  void refresh_deadline();
  void note_stream_deadline(Clock::time_point deadline);
  void note_unsent(H2Stream& stream, std::size_t unsent_before);
  void expire_streams(Clock::time_point now);
  bool collect(std::string& out);
  std::shared_ptr<H2Stream> find(std::int32_t id) const;

  void start_read(H2Stream& stream, std::size_t limit, bool whole, Pending<BodyResult> waiter);
  void take(H2Stream& stream);
  void consume(H2Stream& stream, std::size_t bytes);
  void discard_body(H2Stream& stream);
  void fail_body(H2Stream& stream, BodyError error);
  void remote_finished(H2Stream& stream);
  bool should_hold(const H2Stream& stream) const;
  void release_hold(H2Stream& stream);
  void arm_stall_timer(H2Stream& stream);
  void disarm_stall_timer(H2Stream& stream);
  void start_handler(const std::shared_ptr<H2Stream>& stream);
  void submit_response(H2Stream& stream, HttpResponse& response, bool streamed);
  void send_response(H2Stream& stream, HttpResponse& response, bool streamed);

  static asio::awaitable<void> read_loop(std::shared_ptr<Http2Session> self);
  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Session> self);
  static asio::awaitable<void> run_stream(std::shared_ptr<Http2Session> self,
                                          std::shared_ptr<H2Stream> stream,
                                          std::shared_ptr<const ServerShared> server);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t read_response(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                               uint32_t* data_flags, nghttp2_data_source* source, void* user);

  std::shared_ptr<Connection> connection_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // The writer sleeps on this timer; cancelling it wakes the writer.
  asio::steady_timer wake_;
  // Streams whose response ended before their request body: reset after the write.
  std::vector<std::int32_t> resets_;
  bool writing_ = false;
  bool finishing_ = false;
  bool goaway_submitted_ = false;
  // The absolute deadlines the connection's one timer serves: a write in progress, a
  // connection without streams, and the earliest of its streams' own (an unfinished
  // header block, an answer kept waiting by a shut window). Absolute, so that traffic
  // such as PINGs never postpones them.
  Clock::time_point write_started_;
  Clock::time_point idle_since_ = Clock::now();
  Clock::time_point stream_deadline_ = Clock::time_point::max();
};

class H2Body final : public HttpBodySource {
 public:
  H2Body(std::weak_ptr<Http2Session> session, H2Stream* stream)
      : session_(std::move(session)), stream_(stream) {}

  asio::awaitable<BodyResult> read_some(std::size_t limit) override { return read(limit, true); }
  asio::awaitable<BodyResult> read_some_partial(std::size_t limit) override {
    return read(limit, false);
  }

 private:
  asio::awaitable<BodyResult> read(std::size_t limit, bool whole) {
    auto session = session_.lock();
    if (!session) co_return BodyError::broken;
    auto reading = session->read(stream_, limit, whole);
    co_return co_await std::move(reading);
  }

  std::weak_ptr<Http2Session> session_;
  H2Stream* stream_;  // owned with the request that owns this source
};

// ---- session lifetime ----

asio::awaitable<void> Http2Session::run(std::shared_ptr<Connection> connection) {
  auto self = std::make_shared<Http2Session>(connection);
  if (!self->start()) co_return;
  Http2Session* raw = self.get();
  connection->on_shutdown([raw] { raw->go_away(); });
  connection->on_deadline([raw] { raw->on_deadline(); });
  self->refresh_deadline();
  asio::co_spawn(self->executor_, write_loop(self), asio::detached);
  auto reading = read_loop(self);
  co_await std::move(reading);
  connection->on_shutdown(nullptr);
  connection->on_deadline(nullptr);
  self->teardown();
  connection->close();
}

bool Http2Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return false;
  }
  const auto& options = connection_->server().options;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options.max_header_bytes)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) ==
         0;
}

void Http2Session::teardown() {
  // Whatever handlers still wait on gets its answer now; their later calls find no
  // session and do nothing.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->closed = true;
    if (!stream->responded) stream->request.mark_abandoned();
    stream->in.clear();
    if (!stream->remote_done && !stream->failure) stream->failure = BodyError::broken;
    stream->reader.complete(stream->failure ? BodyResult(*stream->failure)
                                            : BodyResult(std::string()));
    stream->room.complete(false);
    stream->stall_timer.cancel();
  }
  if (session_ != nullptr) nghttp2_session_del(session_);
  session_ = nullptr;
  signal();
}

void Http2Session::go_away() {
  if (session_ == nullptr || goaway_submitted_) return;
  goaway_submitted_ = true;
  if (streams_.empty()) idle_since_ = Clock::now();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  refresh_deadline();
  signal();
}

void Http2Session::refresh_deadline() {
  if (finishing_) return;
  const auto& options = connection_->server().options;
  Clock::time_point next = Clock::time_point::max();
  if (writing_) next = write_started_ + options.io_timeout;
  if (streams_.empty()) {
    next = std::min(next, idle_since_ + (goaway_submitted_ ? options.io_timeout
                                                           : options.idle_timeout));
  } else {
    next = std::min(next, stream_deadline_);
  }
  connection_->expire_at(next);
}

void Http2Session::note_stream_deadline(Clock::time_point deadline) {
  if (deadline >= stream_deadline_) return;
  stream_deadline_ = deadline;
  refresh_deadline();
}

// Called after an answer's unsent data grew from `unsent_before`: data that starts to
// wait starts its clock.
void Http2Session::note_unsent(H2Stream& stream, std::size_t unsent_before) {
  if (unsent_before != 0 || stream.unsent() == 0) return;
  stream.send_waiting_since = Clock::now();
  note_stream_deadline(stream.send_waiting_since + connection_->server().options.io_timeout);
}

void Http2Session::on_deadline() {
  if (session_ == nullptr || finishing_) return connection_->close();
  const auto& options = connection_->server().options;
  const Clock::time_point now = Clock::now();
  if (writing_ && now >= write_started_ + options.io_timeout) {
    return connection_->close();  // the socket takes nothing
  }
  if (streams_.empty()) {
    if (goaway_submitted_ && now >= idle_since_ + options.io_timeout) {
      return connection_->close();  // a peer that ignores our GOAWAY
    }
    if (!goaway_submitted_ && now >= idle_since_ + options.idle_timeout) go_away();
  } else if (now >= stream_deadline_) {
    expire_streams(now);
  }
  if (!connection_->closed()) refresh_deadline();
}

// Acts on every stream whose own deadline has passed and finds the next one.
void Http2Session::expire_streams(Clock::time_point now) {
  const auto& options = connection_->server().options;
  Clock::time_point next = Clock::time_point::max();
  std::size_t stalled = 0;
  for (const auto& [id, stream] : streams_) {
    if (!stream->started) {
      const Clock::time_point due = stream->opened + options.head_timeout;
      // Nothing else can happen on a connection stuck inside a header block.
      if (now >= due) return connection_->close();
      next = std::min(next, due);
    } else if (stream->unsent() > 0) {
      const Clock::time_point due = stream->send_waiting_since + options.io_timeout;
      if (now >= due) {
        ++stalled;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      } else {
        next = std::min(next, due);
      }
    }
  }
  stream_deadline_ = next;
  if (stalled == 0) return;
  // A client that takes no data on any of its streams gets nothing more from us.
  if (stalled == streams_.size()) go_away();
  signal();
}

std::shared_ptr<H2Stream> Http2Session::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// ---- I/O ----

asio::awaitable<void> Http2Session::read_loop(std::shared_ptr<Http2Session> self) {
  std::array<uint8_t, 16 * 1024> buffer;
  for (;;) {
    error_code error;
    const std::size_t n = co_await self->connection_->stream().async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error || self->session_ == nullptr) break;
    // Once finished, what the peer still sends is only waited out.
    if (self->finishing_) continue;
    if (nghttp2_session_mem_recv(self->session_, buffer.data(), n) < 0) break;
    self->signal();
  }
}

bool Http2Session::collect(std::string& out) {
  for (;;) {
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (resets_.empty() || out.size() >= kWriteBatch) return true;
    for (std::int32_t id : std::exchange(resets_, {})) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
  }
}

asio::awaitable<void> Http2Session::write_loop(std::shared_ptr<Http2Session> self) {
  std::string out;
  while (self->session_ != nullptr && !self->connection_->closed()) {
    out.clear();
    if (!self->collect(out)) {
      self->connection_->close();
      break;
    }
    if (!out.empty()) {
      self->writing_ = true;
      self->write_started_ = Clock::now();
      self->refresh_deadline();
      error_code error;
      co_await asio::async_write(self->connection_->stream(), asio::buffer(out),
                                 asio::redirect_error(asio::use_awaitable, error));
      self->writing_ = false;
      if (error) {
        self->connection_->close();
        break;
      }
      if (self->session_ == nullptr) break;
      self->refresh_deadline();
      continue;
    }
    if (nghttp2_session_want_read(self->session_) == 0 &&
        nghttp2_session_want_write(self->session_) == 0) {
      // Everything said: stop sending and give the peer a moment to close its side.
      self->finishing_ = true;
      error_code ignored;
      self->connection_->stream().lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send,
                                                          ignored);
      self->connection_->on_deadline(nullptr);
      self->connection_->expire_after(kLinger);
      break;
    }
    self->wake_.expires_at(Clock::time_point::max());
    error_code ignored;
    co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// ---- request streams ----

void Http2Session::start_handler(const std::shared_ptr<H2Stream>& stream) {
  stream->started = true;
  HttpRequest& request = stream->request;
  request.peer = connection_->peer();
  request.version = HttpVersion::http2;
  // Handlers see one request shape: the authority is what HTTP/1.1 calls the host. When a
  // request carries both, the authority is the one that names the target.
  if (!stream->authority.empty()) request.headers.set("host", stream->authority);
  if (auto length = request.headers.get("content-length")) stream->declared = parse_length(*length);
  const auto expect = request.headers.get("expect");
  stream->expects_continue = expect && ascii_iequals(*expect, "100-continue") && !stream->remote_done;
  request.set_body_source(std::make_shared<H2Body>(weak_from_this(), stream.get()));
  // On the connection's own loop: the request never changes threads on its way in and
  // out. Streams still interleave at every suspension, and blocking work goes to the pool.
  auto server = connection_->shared_server();
  asio::co_spawn(executor_, run_stream(shared_from_this(), stream, server), asio::detached);
}

asio::awaitable<void> Http2Session::run_stream(std::shared_ptr<Http2Session> self,
                                               std::shared_ptr<H2Stream> stream,
                                               std::shared_ptr<const ServerShared> server) {
  HttpResponse response;
  try {
    auto handling = server->handler(stream->request);
    response = co_await std::move(handling);
  } catch (...) {
    response = HttpResponse{};
    response.status = 500;
  }
  if (response.status < 200 || response.status > 999) {
    response = HttpResponse{};
    response.status = 500;
  }
  const bool head = stream->request.method == "HEAD";
  const bool bodiless = head || response.status == 204 || response.status == 304;
  const bool streamed = static_cast<bool>(response.stream);
  HttpBodyStream body = bodiless ? HttpBodyStream() : std::move(response.stream);
  response.stream = nullptr;
  self->respond(stream, std::move(response), streamed);
  if (!body) co_return;
  for (;;) {
    auto waiting = self->wait_for_room(stream.get());
    if (!co_await std::move(waiting)) co_return;
    Result<std::string> piece = fail("");
    try {
      auto producing = body();
      piece = co_await std::move(producing);
    } catch (...) {
      piece = fail("");
    }
    if (!piece) {
      self->abort(stream);
      co_return;
    }
    const bool end = piece->empty();
    self->push(stream, std::move(*piece), end);
    if (end) co_return;
  }
}

asio::awaitable<BodyResult> Http2Session::read(H2Stream* stream, std::size_t limit, bool whole) {
  // Plain pointers only: the caller keeps both alive until it is resumed.
  auto initiation = [self = this, stream, limit, whole](auto handler) {
    asio::post(self->executor_, [self, stream, limit, whole,
                                 waiter = Pending<BodyResult>(std::move(handler))]() mutable {
      self->start_read(*stream, limit, whole, std::move(waiter));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BodyResult)>(
      std::move(initiation), asio::use_awaitable);
}

void Http2Session::start_read(H2Stream& stream, std::size_t limit, bool whole,
                              Pending<BodyResult> waiter) {
  if (stream.failure) return waiter.complete(*stream.failure);
  if (stream.responded) return waiter.complete(BodyError::broken);
  if ((whole && stream.declared && *stream.declared > limit) || stream.received > limit) {
    fail_body(stream, BodyError::too_large);
    return waiter.complete(BodyError::too_large);
  }
  stream.limit = limit;
  stream.reader = std::move(waiter);
  if (!stream.in.empty()) return take(stream);
  if (stream.remote_done) return stream.reader.complete(std::string());
  if (stream.closed || session_ == nullptr) {
    stream.failure = BodyError::broken;
    return stream.reader.complete(BodyError::broken);
  }
  // Held here until DATA arrives; the limit applies to that DATA as it comes.
  if (stream.expects_continue && !stream.continue_sent) {
    stream.continue_sent = true;
    static const std::string status = ":status";
    static const std::string continue_code = "100";
    const nghttp2_nv interim[] = {make_nv(status, continue_code)};
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, interim, 1, nullptr);
    signal();
  }
  arm_stall_timer(stream);
}

void Http2Session::arm_stall_timer(H2Stream& stream) {
  const std::uint64_t generation = ++stream.stall_generation;
  stream.stall_timer.expires_after(connection_->server().options.io_timeout);
  stream.stall_timer.async_wait(
      [weak = weak_from_this(), id = stream.id, generation](error_code error) {
        if (error) return;
        auto self = weak.lock();
        if (!self || self->session_ == nullptr) return;
        auto stalled = self->find(id);
        if (!stalled || stalled->stall_generation != generation) return;
        if (stalled->reader) {
          // The client stopped sending: give up on the stream.
          self->fail_body(*stalled, BodyError::broken);
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          self->signal();
        } else if (stalled->held) {
          stalled->hold_over = true;
          self->release_hold(*stalled);
        } else if (stalled->responded && !stalled->remote_done) {
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
          self->signal();
        }
      });
}

void Http2Session::disarm_stall_timer(H2Stream& stream) {
  ++stream.stall_generation;
  stream.stall_timer.cancel();
}

void Http2Session::take(H2Stream& stream) {
  std::string piece = std::exchange(stream.in, std::string());
  consume(stream, piece.size());
  disarm_stall_timer(stream);
  stream.reader.complete(std::move(piece));
}

void Http2Session::consume(H2Stream& stream, std::size_t bytes) {
  if (session_ == nullptr || bytes == 0) return;
  if (stream.closed) {
    nghttp2_session_consume_connection(session_, bytes);
  } else {
    nghttp2_session_consume(session_, stream.id, bytes);
  }
  signal();
}

void Http2Session::discard_body(H2Stream& stream) {
  stream.discarding = true;
  consume(stream, stream.in.size());
  stream.in.clear();
}

void Http2Session::fail_body(H2Stream& stream, BodyError error) {
  if (!stream.failure) stream.failure = error;
  discard_body(stream);
  disarm_stall_timer(stream);
  stream.reader.complete(*stream.failure);
}

void Http2Session::remote_finished(H2Stream& stream) {
  stream.remote_done = true;
  if (stream.reader && stream.in.empty() && !stream.failure) {
    disarm_stall_timer(stream);
    stream.reader.complete(std::string());
  }
  release_hold(stream);
}

bool Http2Session::should_hold(const H2Stream& stream) const {
  const std::uint64_t budget = connection_->server().options.discard_limit;
  // A client waiting for "100 Continue" that never came sends nothing more: waiting
  // for it would wait for ever.
  if (stream.remote_done || stream.hold_over ||
      (stream.expects_continue && !stream.continue_sent)) {
    return false;
  }
  if (stream.declared && *stream.declared > stream.received &&
      *stream.declared - stream.received > budget) {
    return false;
  }
  return stream.dropped_after_answer <= budget;
}

void Http2Session::release_hold(H2Stream& stream) {
  if (!stream.held) return;
  disarm_stall_timer(stream);
  HttpResponse response = std::move(*stream.held);
  stream.held.reset();
  send_response(stream, response, stream.held_streamed);
}

// ---- responses ----

void Http2Session::respond(std::shared_ptr<H2Stream> stream, HttpResponse response, bool streamed) {
  asio::post(executor_,
             [self = shared_from_this(), stream = std::move(stream), response = std::move(response),
              streamed]() mutable { self->submit_response(*stream, response, streamed); });
}

void Http2Session::submit_response(H2Stream& stream, HttpResponse& response, bool streamed) {
  if (session_ == nullptr || stream.closed || stream.responded) return;
  stream.responded = true;
  // The handler is done with the request: whatever of its body still comes is dropped.
  discard_body(stream);
  if (should_hold(stream)) {
    stream.held = std::move(response);
    stream.held_streamed = streamed;
    arm_stall_timer(stream);
    return;
  }
  send_response(stream, response, streamed);
}

void Http2Session::send_response(H2Stream& stream, HttpResponse& response, bool streamed) {
  if (session_ == nullptr || stream.closed) return;

  const bool head = stream.request.method == "HEAD";
  const bool bodiless = response.status == 204 || response.status == 304;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& [name, value] : response.headers) {
    if (is_transport_header(name)) continue;
    fields.emplace_back(name, value);
  }
  if (!bodiless) {
    if (!streamed) {
      fields.emplace_back("content-length", std::to_string(response.body.size()));
    } else if (auto declared = response.headers.get("content-length")) {
      if (parse_length(*declared)) fields.emplace_back("content-length", std::string(*declared));
    }
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));

  const bool has_data = !head && !bodiless && (streamed || !response.body.empty());
  nghttp2_data_provider provider{};
  if (has_data) {
    if (!streamed) {
      stream.out = std::move(response.body);
      stream.out_done = true;
      note_unsent(stream, 0);
    }
    provider.source.ptr = &stream;
    provider.read_callback = read_response;
  }
  if (nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                              has_data ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  }
  signal();
}

asio::awaitable<bool> Http2Session::wait_for_room(H2Stream* stream) {
  auto initiation = [self = this, stream](auto handler) {
    asio::post(self->executor_,
               [self, stream, waiter = Pending<bool>(std::move(handler))]() mutable {
                 if (self->session_ == nullptr || stream->closed) return waiter.complete(false);
                 if (stream->unsent() < kResponseRoom) return waiter.complete(true);
                 stream->room = std::move(waiter);
               });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiation), asio::use_awaitable);
}

void Http2Session::push(std::shared_ptr<H2Stream> stream, std::string piece, bool end) {
  asio::post(executor_, [self = shared_from_this(), stream = std::move(stream),
                         piece = std::move(piece), end]() mutable {
    if (self->session_ == nullptr || stream->closed) return;
    const std::size_t unsent_before = stream->unsent();
    stream->out += piece;
    stream->out_done = end;
    self->note_unsent(*stream, unsent_before);
    if (stream->deferred) {
      stream->deferred = false;
      nghttp2_session_resume_data(self->session_, stream->id);
    }
    self->signal();
  });
}

void Http2Session::abort(std::shared_ptr<H2Stream> stream) {
  asio::post(executor_, [self = shared_from_this(), stream = std::move(stream)] {
    if (self->session_ == nullptr || stream->closed) return;
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id,
                              NGHTTP2_INTERNAL_ERROR);
    self->signal();
  });
}

ssize_t Http2Session::read_response(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                    uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<H2Stream*>(source->ptr);
  const std::size_t available = stream->unsent();
  if (available == 0) {
    if (stream->out_done) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, available);
  std::memcpy(buf, stream->out.data() + stream->out_offset, n);
  stream->out_offset += n;
  // Taken: whatever is left waits from now.
  stream->send_waiting_since = Clock::now();
  if (stream->out_offset == stream->out.size()) {
    stream->out.clear();
    stream->out_offset = 0;
    if (stream->out_done) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (stream->out_offset >= kResponseRoom) {
    stream->out.erase(0, stream->out_offset);
    stream->out_offset = 0;
  }
  if (stream->room && stream->unsent() < kResponseRoom) stream->room.complete(true);
  return static_cast<ssize_t>(n);
}

// ---- nghttp2 callbacks ----

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<Http2Session*>(user);
  auto stream = std::make_shared<H2Stream>(frame->hd.stream_id, self->executor_);
  self->streams_[frame->hd.stream_id] = stream;
  self->note_stream_deadline(stream->opened + self->connection_->server().options.head_timeout);
  self->refresh_deadline();
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                            void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto stream = self->find(frame->hd.stream_id);
  // Trailers are not passed on.
  if (!stream || stream->started) return 0;
  // The same per-field overhead as SETTINGS_MAX_HEADER_LIST_SIZE counts.
  stream->header_bytes += namelen + valuelen + 32;
  if (stream->header_bytes > self->connection_->server().options.max_header_bytes) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view field_name(reinterpret_cast<const char*>(name), namelen);
  const std::string_view field_value(reinterpret_cast<const char*>(value), valuelen);
  if (!field_name.empty() && field_name.front() == ':') {
    if (field_name == ":method") {
      stream->request.method = std::string(field_value);
    } else if (field_name == ":path") {
      stream->request.set_target(std::string(field_value));
    } else if (field_name == ":authority") {
      stream->authority = std::string(field_value);
    }
    return 0;
  }
  stream->request.headers.add(field_name, field_value);
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      !stream->started) {
    stream->remote_done = end;
    self->start_handler(stream);
    return 0;
  }
  if (end) self->remote_finished(*stream);
  return 0;
}

int Http2Session::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto stream = self->find(stream_id);
  if (!stream || stream->discarding || stream->failure) {
    nghttp2_session_consume(session, stream_id, len);
    if (stream && stream->responded) {
      stream->dropped_after_answer += len;
      if (stream->held && !self->should_hold(*stream)) self->release_hold(*stream);
    }
    return 0;
  }
  stream->received += len;
  if (stream->limit && stream->received > *stream->limit) {
    nghttp2_session_consume(session, stream_id, len);
    self->fail_body(*stream, BodyError::too_large);
    return 0;
  }
  stream->in.append(reinterpret_cast<const char*>(data), len);
  if (stream->reader) self->take(*stream);
  return 0;
}

int Http2Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  auto stream = self->find(frame->hd.stream_id);
  // The response is complete but the client is still sending a body nobody reads.
  if (stream && !stream->remote_done) {
    if (stream->expects_continue && !stream->continue_sent) {
      // Told by the answer not to send its body, the client ends the stream itself;
      // some clients take a reset here for a failure. Reset only if it does not.
      self->arm_stall_timer(*stream);
    } else {
      self->resets_.push_back(stream->id);
    }
  }
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t,
                                  void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto stream = it->second;
  self->streams_.erase(it);
  stream->closed = true;
  if (!stream->responded) stream->request.mark_abandoned();
  if (!stream->in.empty()) {
    nghttp2_session_consume_connection(session, stream->in.size());
    stream->in.clear();
    if (!stream->failure) stream->failure = BodyError::broken;
  }
  if (!stream->remote_done && !stream->failure) stream->failure = BodyError::broken;
  self->disarm_stall_timer(*stream);
  stream->reader.complete(stream->failure ? BodyResult(*stream->failure)
                                          : BodyResult(std::string()));
  stream->room.complete(false);
  if (self->streams_.empty()) {
    self->idle_since_ = Clock::now();
    self->stream_deadline_ = Clock::time_point::max();
  }
  self->refresh_deadline();
  return 0;
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection) {
  auto running = Http2Session::run(std::move(connection));
  co_await std::move(running);
}

}  // namespace tavren::server_detail
