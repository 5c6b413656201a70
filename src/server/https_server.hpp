// The HTTPS listener: one TLS port on which each connection speaks HTTP/2 or HTTP/1.1,
// as ALPN decides ("h2" preferred, HTTP/1.1 without ALPN). Every request becomes an
// HttpRequest for the one handler; each connection runs on its own strand, and each
// HTTP/2 stream's handler runs as its own coroutine on the runtime's workers.
//
//   TAVREN_TRY_ASSIGN(auto server, co_await HttpsServer::create(runtime, cert, key, handler));
//   co_await server->serve(std::move(acceptor));   // until server->stop()
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "lib/result.hpp"
#include "server/http.hpp"

namespace tavren {

class Runtime;
namespace server_detail {
struct ServerState;
}

struct HttpsOptions {
  std::chrono::milliseconds handshake_timeout{10'000};
  // An HTTP/1.1 connection waiting for its next request, or an HTTP/2 connection
  // without open streams, is closed (HTTP/2: GOAWAY first) after this long.
  std::chrono::milliseconds idle_timeout{60'000};
  // HTTP/2: a header block still unfinished this long after it began closes the
  // connection (HTTP/1.1 bounds its whole request head by idle_timeout).
  std::chrono::milliseconds head_timeout{60'000};
  // A body read or a write that makes no progress for this long fails; so does an
  // HTTP/2 answer that waits this long on a flow-control window the client keeps shut
  // (the stream is reset, and a connection left with nothing else to do is closed).
  std::chrono::milliseconds io_timeout{60'000};
  // Clients beyond this many connections wait in the kernel's accept queue.
  std::size_t max_connections = 1024;
  // Connections from one address (TLS handshakes included) beyond this many are closed
  // as soon as they are accepted, so that one device cannot take every slot.
  std::size_t max_connections_per_address = 64;
  std::uint32_t max_concurrent_streams = 100;
  // Request line (or pseudo-headers) and header fields together.
  std::size_t max_header_bytes = 64 * 1024;
  // HTTP/1.1: at most this much of a body the handler left unread is read and dropped
  // to keep the connection; a longer one closes it.
  std::size_t drain_limit = 256 * 1024;
  // HTTP/1.1: how long the answer to a request whose body is left unread waits for the
  // rest to arrive (so that the connection is known to survive); after that the answer
  // goes out and the rest is dropped as it comes, within drain_limit and io_timeout.
  std::chrono::milliseconds drain_grace{250};
  // HTTP/2: an answer given while the request body is still coming is held back until
  // the body has ended, up to this much of it being dropped meanwhile, so that the
  // client finishes sending cleanly (some clients stop reading, and so stall, once an
  // answer is complete, and report a reset as an error). Past this, or io_timeout, the
  // answer goes out and the stream is reset.
  std::size_t discard_limit = 16 * 1024 * 1024;
};

// The connection limit a process may afford with `descriptor_limit` open files: what
// is left after room for stored files, SQLite, external tools and downloads, shared
// between each connection's socket and the file its request may hold open.
std::size_t connection_limit_for_descriptors(std::size_t descriptor_limit);

class HttpsServer {
 public:
  // Reads the certificate chain and key files (on the blocking pool) and builds the
  // TLS configuration. A read failure gives the I/O error's text; a parse failure the
  // texts of make_tls_server_context.
  static boost::asio::awaitable<Result<std::unique_ptr<HttpsServer>>> create(
      Runtime& runtime, const std::filesystem::path& cert_path,
      const std::filesystem::path& key_path, HttpHandler handler, HttpsOptions options = {});

  // Stops the server. It must outlive serve() and go before the runtime.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Accepts connections until stop(), then waits for the open connections to end.
  // Fails only when accepting fails for a reason other than a lack of resources.
  boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::acceptor acceptor);
  // Binds a listener on `endpoint` first; a bind failure gives the I/O error's text.
  boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::endpoint endpoint);

  // From any thread: stops accepting, closes idle connections, sends GOAWAY on HTTP/2
  // connections and lets requests in progress finish.
  void stop();

  std::size_t open_connections() const;

 private:
  explicit HttpsServer(std::shared_ptr<server_detail::ServerState> state);
  std::shared_ptr<server_detail::ServerState> state_;
};

// Serves `handler` over HTTPS on `listen` with the certificate chain and key of the
// given PEM files, until an error: TLS configuration first, then the listener.
boost::asio::awaitable<Result<void>> serve_https(const boost::asio::ip::tcp::endpoint& listen,
                                                 const std::filesystem::path& cert_path,
                                                 const std::filesystem::path& key_path,
                                                 HttpHandler handler, Runtime& runtime,
                                                 HttpsOptions options = {});
// The same on a listener already bound (and listening).
boost::asio::awaitable<Result<void>> serve_https(boost::asio::ip::tcp::acceptor acceptor,
                                                 const std::filesystem::path& cert_path,
                                                 const std::filesystem::path& key_path,
                                                 HttpHandler handler, Runtime& runtime);

}  // namespace tavren
