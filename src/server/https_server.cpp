#include "server/https_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/async.hpp"
#include "lib/crypto.hpp"
#include "lib/fs.hpp"
#include "lib/runtime.hpp"
#include "server/connection.hpp"
#include "server/tls_config.hpp"

namespace tavren {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using server_detail::Connection;

namespace {

std::string error_text(const error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return io_error_text(std::error_code(error.value(), std::system_category()));
  }
  return error.message();
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno_text());
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return fail(errno_text());
    }
  }
}

// Accept failures that pass once resources come back or that concern only the one
// client; anything else ends serving.
bool is_transient(const error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         (error.category() == boost::system::system_category() && error.value() == ENFILE) ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == asio::error::connection_reset || error == asio::error::try_again ||
         error == asio::error::interrupted;
}

// Asio opens sockets inheritable: the service runs external programs, which must not
// keep client connections or the listener alive.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

constexpr auto kSlotPoll = std::chrono::milliseconds(200);
constexpr auto kDrainPoll = std::chrono::milliseconds(20);
constexpr auto kResourceBackoff = std::chrono::milliseconds(100);

}  // namespace

namespace server_detail {

struct ServerState {
  ServerState(Runtime& rt, std::shared_ptr<asio::ssl::context> context,
              std::shared_ptr<const server_detail::ServerShared> server,
              std::size_t max_connections)
      : runtime(rt),
        tls(std::move(context)),
        shared(std::move(server)),
        slots(max_connections),
        accept_strand(asio::make_strand(rt.executor())) {}

  Runtime& runtime;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<const server_detail::ServerShared> shared;
  AsyncSemaphore slots;
  asio::strand<Runtime::executor_type> accept_strand;
  tcp::acceptor* acceptor = nullptr;  // on accept_strand only

  mutable std::mutex mutex;
  bool stopping = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  // Open connections per peer address, from accept to close.
  std::map<asio::ip::address, std::size_t> per_address;

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }
};

}  // namespace server_detail

namespace {

using server_detail::ServerState;

// Marks the server as stopping and asks every open connection to finish.
void shut_down_connections(ServerState& state) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
    for (const auto& [id, weak] : state.connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) {
    asio::post(connection->executor(), [connection] { connection->shutdown(); });
  }
}

// An IPv4 peer reached through a dual-stack listener counts as the IPv4 address.
asio::ip::address peer_key(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Counts one more connection from `address`; false, counting nothing, at the limit.
bool admit_address(ServerState& state, const asio::ip::address& address) {
  const std::size_t limit = std::max<std::size_t>(1, state.shared->options.max_connections_per_address);
  std::lock_guard lock(state.mutex);
  std::size_t& open = state.per_address[address];
  // At the limit the entry exists already (limit >= 1), so refusing leaves nothing behind.
  if (open >= limit) return false;
  ++open;
  return true;
}

// Under the state's mutex.
void release_address(ServerState& state, const asio::ip::address& address) {
  auto it = state.per_address.find(address);
  if (it != state.per_address.end() && --it->second == 0) state.per_address.erase(it);
}

// One connection from accept to close: handshake within its timeout, then the protocol
// ALPN chose.
asio::awaitable<void> run_connection(std::shared_ptr<ServerState> state,
                                     std::shared_ptr<Connection> connection, std::uint64_t id,
                                     asio::ip::address address,
                                     [[maybe_unused]] AsyncSemaphore::Permit slot) {
  // `slot` counts this connection against the limit until the coroutine ends.
  asio::co_spawn(connection->executor(), Connection::watch(connection), asio::detached);
  try {
    connection->expire_after(state->shared->options.handshake_timeout);
    error_code error;
    co_await connection->stream().async_handshake(asio::ssl::stream_base::server,
                                                  asio::redirect_error(asio::use_awaitable, error));
    if (!error && !connection->closed()) {
      connection->expire_never();
      if (negotiated_protocol(connection->stream().native_handle()) == "h2") {
        auto serving = server_detail::serve_http2(connection);
        co_await std::move(serving);
      } else {
        auto serving = server_detail::serve_http1(connection);
        co_await std::move(serving);
      }
    }
  } catch (...) {
    // A fault in one connection ends that connection only.
  }
  connection->close();
  connection->finish();
  std::lock_guard lock(state->mutex);
  state->connections.erase(id);
  release_address(*state, address);
}

asio::awaitable<Result<void>> accept_loop(std::shared_ptr<ServerState> state,
                                          tcp::acceptor acceptor) {
  state->acceptor = &acceptor;
  if (acceptor.is_open()) close_on_exec(acceptor.native_handle());
  Result<void> outcome;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!state->is_stopping() && acceptor.is_open()) {
    std::optional<AsyncSemaphore::Permit> slot;
    while (!slot && !state->is_stopping()) slot = co_await state->slots.acquire_for(kSlotPoll);
    if (!slot) break;

    error_code error;
    asio::any_io_executor strand = asio::make_strand(state->runtime.connection_executor());
    tcp::socket socket =
        co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (state->is_stopping() || error == asio::error::operation_aborted) break;
      if (!is_transient(error)) {
        outcome = fail(error_text(error));
        shut_down_connections(*state);
        break;
      }
      pause.expires_after(kResourceBackoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    close_on_exec(socket.native_handle());
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) continue;  // gone already
    const asio::ip::address address = peer_key(peer.address());
    // Over its address's share: closed at once, its slot free again.
    if (!admit_address(*state, address)) continue;
    socket.set_option(tcp::no_delay(true), error);
    auto connection = std::make_shared<Connection>(std::move(socket), *state->tls, state->shared);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state->mutex);
      // A stop that came meanwhile did not see this connection: drop it unserved.
      if (state->stopping) {
        release_address(*state, address);
        break;
      }
      id = state->next_id++;
      state->connections.emplace(id, connection);
    }
    asio::co_spawn(connection->executor(),
                   run_connection(state, connection, id, address, std::move(*slot)),
                   asio::detached);
  }
  state->acceptor = nullptr;
  error_code ignored;
  acceptor.close(ignored);

  // Serving ends when the last connection has.
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->connections.empty()) break;
    }
    pause.expires_after(kDrainPoll);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return outcome;
}

}  // namespace

HttpsServer::HttpsServer(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

HttpsServer::~HttpsServer() { stop(); }

asio::awaitable<Result<std::unique_ptr<HttpsServer>>> HttpsServer::create(
    Runtime& runtime, const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
    HttpHandler handler, HttpsOptions options) {
  install_crypto_provider();
  using Files = Result<std::pair<std::string, std::string>>;
  Files files = co_await runtime.spawn_blocking([&cert_path, &key_path]() -> Files {
    auto cert = read_whole_file(cert_path);
    if (!cert) return cert.error();
    auto key = read_whole_file(key_path);
    if (!key) return key.error();
    return std::make_pair(std::move(*cert), std::move(*key));
  });
  if (!files) co_return files.error();
  auto context = make_tls_server_context(files->first, files->second);
  if (!context) co_return context.error();
  auto shared = std::make_shared<const server_detail::ServerShared>(
      server_detail::ServerShared{&runtime, std::move(handler), options});
  auto state = std::make_shared<ServerState>(runtime, std::move(*context), std::move(shared),
                                             std::max<std::size_t>(1, options.max_connections));
  co_return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(state)));
}

asio::awaitable<Result<void>> HttpsServer::serve(tcp::acceptor acceptor) {
  auto looping = accept_loop(state_, std::move(acceptor));
  co_return co_await asio::co_spawn(state_->accept_strand, std::move(looping), asio::use_awaitable);
}

asio::awaitable<Result<void>> HttpsServer::serve(tcp::endpoint endpoint) {
  tcp::acceptor acceptor(state_->runtime.executor());
  error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) close_on_exec(acceptor.native_handle());
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return fail(error_text(error));
  auto serving = serve(std::move(acceptor));
  co_return co_await std::move(serving);
}

void HttpsServer::stop() {
  shut_down_connections(*state_);
  asio::post(state_->accept_strand, [state = state_] {
    if (state->acceptor != nullptr) {
      error_code ignored;
      state->acceptor->close(ignored);
    }
  });
}

std::size_t HttpsServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

std::size_t connection_limit_for_descriptors(std::size_t descriptor_limit) {
  // Stored files, SQLite's database, journal and read connections, the pipes of
  // external tools, and the files of downloads in progress.
  constexpr std::size_t kReserved = 512;
  constexpr std::size_t kFloor = 16;
  constexpr std::size_t kCeiling = 4096;
  if (descriptor_limit <= kReserved + 2 * kFloor) return kFloor;
  return std::min(kCeiling, (descriptor_limit - kReserved) / 2);
}

asio::awaitable<Result<void>> serve_https(const tcp::endpoint& listen,
                                          const std::filesystem::path& cert_path,
                                          const std::filesystem::path& key_path,
                                          HttpHandler handler, Runtime& runtime,
                                          HttpsOptions options) {
  auto creating = HttpsServer::create(runtime, cert_path, key_path, std::move(handler), options);
  auto server = co_await std::move(creating);
  if (!server) co_return server.error();
  auto serving = (*server)->serve(listen);
  co_return co_await std::move(serving);
}

asio::awaitable<Result<void>> serve_https(tcp::acceptor acceptor,
                                          const std::filesystem::path& cert_path,
                                          const std::filesystem::path& key_path,
                                          HttpHandler handler, Runtime& runtime) {
  auto creating = HttpsServer::create(runtime, cert_path, key_path, std::move(handler));
  auto server = co_await std::move(creating);
  if (!server) co_return server.error();
  auto serving = (*server)->serve(std::move(acceptor));
  co_return co_await std::move(serving);
}

}  // namespace tavren
