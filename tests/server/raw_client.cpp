#include "raw_client.hpp"

#include <fcntl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace tavren::test_support {

namespace asio = boost::asio;
using boost::system::error_code;

RawClient::RawClient(unsigned short port) : port_(port) {
  tls_.set_verify_mode(asio::ssl::verify_none);
}

bool RawClient::run(std::chrono::milliseconds bound, const bool& done) {
  io_.restart();
  io_.run_for(bound);
  if (done) return true;
  // Out of time: abort what is pending and let it finish.
  error_code ignored;
  stream_.lowest_layer().cancel(ignored);
  io_.restart();
  io_.run();
  return false;
}

bool RawClient::connect(const std::string& source) {
  error_code error;
  if (!source.empty()) {
    auto& socket = stream_.lowest_layer();
    socket.open(asio::ip::tcp::v4(), error);
    if (!error) socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0), error);
    if (error) return false;
  }
  stream_.lowest_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                 error);
  if (error) return false;
  // Client programs run meanwhile must not inherit the socket and keep it open.
  const int fd = stream_.lowest_layer().native_handle();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return true;
}

bool RawClient::handshake(const std::vector<std::string>& alpn, std::chrono::milliseconds bound) {
  std::string wire;
  for (const auto& name : alpn) {
    wire.push_back(static_cast<char>(name.size()));
    wire += name;
  }
  if (!wire.empty()) {
    SSL_set_alpn_protos(stream_.native_handle(),
                        reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  bool done = false;
  error_code result;
  stream_.async_handshake(asio::ssl::stream_base::client, [&](error_code error) {
    result = error;
    done = true;
  });
  if (!run(bound, done) || result) return false;
  secured_ = true;
  return true;
}

std::string RawClient::alpn() {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream_.native_handle(), &name, &length);
  return name == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(name), length);
}

bool RawClient::write(std::string_view bytes, std::chrono::milliseconds bound) {
  bool done = false;
  error_code result;
  auto on_done = [&](error_code error, std::size_t) {
    result = error;
    done = true;
  };
  if (secured_) {
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), on_done);
  } else {
    asio::async_write(stream_.next_layer(), asio::buffer(bytes.data(), bytes.size()), on_done);
  }
  return run(bound, done) && !result;
}

ReadOutcome RawClient::read_until(const std::function<bool(const std::string&)>& enough,
                                  std::chrono::milliseconds bound) {
  ReadOutcome outcome;
  bool done = false;
  std::array<char, 16 * 1024> buffer;
  std::function<void()> next;
  auto on_read = [&](error_code error, std::size_t n) {
    outcome.data.append(buffer.data(), n);
    if (error) {
      outcome.eof = true;
      done = true;
    } else if (enough(outcome.data)) {
      done = true;
    } else {
      next();
    }
  };
  next = [&] {
    if (secured_) {
      stream_.async_read_some(asio::buffer(buffer), on_read);
    } else {
      stream_.next_layer().async_read_some(asio::buffer(buffer), on_read);
    }
  };
  if (enough(outcome.data)) return outcome;
  next();
  if (!run(bound, done)) {
    outcome.timed_out = true;
    outcome.eof = false;
  }
  return outcome;
}

std::string h2_preface() {
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // SETTINGS, no payload, no flags, stream 0.
  preface += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  return preface;
}

std::string h2_frame(unsigned char type, unsigned char flags, std::uint32_t stream,
                     const std::string& payload) {
  std::string frame;
  const std::size_t length = payload.size();
  for (int shift : {16, 8, 0}) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((stream >> shift) & 0xff));
  return frame + payload;
}

bool holds_frame(const std::string& bytes, unsigned char type) {
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    if (byte(3) == type && at + 9 + length <= bytes.size()) return true;
    at += 9 + length;
  }
  return false;
}

}  // namespace tavren::test_support
