// One accepted connection as the protocol cores see it: the TLS stream on the
// connection's strand, the peer, the server's shared settings, and one deadline kept
// by a watchdog coroutine. Everything here is used on the strand only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "server/http.hpp"
#include "server/https_server.hpp"

namespace tavren::server_detail {

using Clock = std::chrono::steady_clock;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// What every connection of one server shares; it outlives the server object while
// handlers still run.
struct ServerShared {
  Runtime* runtime;
  HttpHandler handler;
  HttpsOptions options;
};

class Connection {
 public:
  Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
             std::shared_ptr<const ServerShared> server);

  const boost::asio::any_io_executor& executor() const { return executor_; }
  TlsStream& stream() { return stream_; }
  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }
  const ServerShared& server() const { return *server_; }
  const std::shared_ptr<const ServerShared>& shared_server() const { return server_; }

  // The deadline: when it passes, the deadline action runs (by default: close()).
  void expire_after(Clock::duration timeout);
  void expire_at(Clock::time_point deadline);
  void expire_never();
  void on_deadline(std::function<void()> action) { deadline_action_ = std::move(action); }

  // What a server stop asks of this connection; without an action it is closed.
  void on_shutdown(std::function<void()> action) { shutdown_action_ = std::move(action); }
  void shutdown();

  // Closes the socket at once; pending operations end with operation_aborted.
  void close();
  bool closed() const { return closed_; }

  // Ends the conversation without cutting off a peer that is still sending: stops
  // sending, then reads and drops whatever arrives until the peer closes or `linger`
  // passes, then closes. Dropping instead of closing at once keeps the kernel from
  // answering unread data with a reset that could destroy the last response in flight.
  boost::asio::awaitable<void> linger_close(Clock::duration linger);

  // Keeps the deadline until finish(); spawned once per connection.
  static boost::asio::awaitable<void> watch(std::shared_ptr<Connection> self);
  void finish();

 private:
  boost::asio::any_io_executor executor_;
  TlsStream stream_;
  boost::asio::ip::tcp::endpoint peer_;
  std::shared_ptr<const ServerShared> server_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::function<void()> deadline_action_;
  std::function<void()> shutdown_action_;
  bool closed_ = false;
  bool finished_ = false;
};

boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection);

// Header fields the transport writes itself, or that HTTP/2 forbids (pseudo-headers
// included).
bool is_transport_header(std::string_view lower_name);

}  // namespace tavren::server_detail
