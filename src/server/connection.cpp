#include "server/connection.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

namespace tavren::server_detail {

namespace asio = boost::asio;

Connection::Connection(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                       std::shared_ptr<const ServerShared> server)
    : executor_(socket.get_executor()),
      stream_(std::move(socket), tls),
      server_(std::move(server)),
      timer_(executor_) {
  boost::system::error_code ignored;
  peer_ = stream_.lowest_layer().remote_endpoint(ignored);
  timer_.expires_at(Clock::time_point::max());
}

void Connection::expire_after(Clock::duration timeout) { expire_at(Clock::now() + timeout); }

void Connection::expire_at(Clock::time_point deadline) {
  deadline_ = deadline;
  // The watchdog sleeps until the old expiry; wake it when the new one is earlier.
  if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
}

void Connection::expire_never() { deadline_ = Clock::time_point::max(); }

void Connection::shutdown() {
  if (closed_) return;
  if (shutdown_action_) {
    shutdown_action_();
  } else {
    close();
  }
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

void Connection::finish() {
  finished_ = true;
  deadline_action_ = nullptr;
  shutdown_action_ = nullptr;
  timer_.cancel();
}

asio::awaitable<void> Connection::linger_close(Clock::duration linger) {
  if (closed_) co_return;
  auto& socket = stream_.next_layer();
  boost::system::error_code error;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  deadline_action_ = nullptr;
  expire_after(linger);
  // TLS is over: the peer's records are dropped unread, straight from the socket.
  std::array<char, 16 * 1024> sink;
  while (!error && !closed_) {
    co_await socket.async_read_some(asio::buffer(sink),
                                    asio::redirect_error(asio::use_awaitable, error));
  }
  close();
}

asio::awaitable<void> Connection::watch(std::shared_ptr<Connection> self) {
  while (!self->finished_) {
    boost::system::error_code ignored;
    co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (self->finished_) break;
    if (Clock::now() >= self->deadline_) {
      self->deadline_ = Clock::time_point::max();
      if (self->deadline_action_) {
        self->deadline_action_();
      } else {
        self->close();
      }
    }
    if (!self->finished_) self->timer_.expires_at(self->deadline_);
  }
}

bool is_transport_header(std::string_view name) {
  return name.empty() || name.front() == ':' || name == "content-length" ||
         name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
         name == "proxy-connection" || name == "upgrade" || name == "te";
}

}  // namespace tavren::server_detail
