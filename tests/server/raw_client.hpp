// A loopback client that writes exact bytes and reads with a bound, for what curl
// cannot be made to do: pipelined requests, chosen ALPN lists, silence, garbage.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::test_support {

struct ReadOutcome {
  std::string data;
  bool eof = false;        // the server closed (or reset) the connection
  bool timed_out = false;  // neither enough data nor a close within the bound
};

class RawClient {
 public:
  explicit RawClient(unsigned short port);

  // From `source` (another loopback address stands for another device) to 127.0.0.1.
  bool connect(const std::string& source = "");
  // TLS over the connection, offering `alpn` (none when empty); certificates are not
  // checked.
  bool handshake(const std::vector<std::string>& alpn,
                 std::chrono::milliseconds bound = std::chrono::seconds(5));
  std::string alpn();

  // Through TLS once the handshake is done, straight to the socket before.
  bool write(std::string_view bytes, std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Reads until `enough` holds for everything read so far, the peer closes, or `bound`.
  ReadOutcome read_until(const std::function<bool(const std::string&)>& enough,
                         std::chrono::milliseconds bound = std::chrono::seconds(5));
  ReadOutcome read_to_close(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    return read_until([](const std::string&) { return false; }, bound);
  }

 private:
  bool run(std::chrono::milliseconds bound, const bool& done);

  unsigned short port_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_{io_, tls_};
  bool secured_ = false;
};

// The HTTP/2 client preface followed by an empty SETTINGS frame.
std::string h2_preface();
// Whether `bytes` (frames from the server) hold a frame of `type`.
bool holds_frame(const std::string& bytes, unsigned char type);
// One HTTP/2 frame.
std::string h2_frame(unsigned char type, unsigned char flags, std::uint32_t stream,
                     const std::string& payload);
constexpr unsigned char kHeadersFrame = 0x01;
constexpr unsigned char kRstStreamFrame = 0x03;
constexpr unsigned char kSettingsFrame = 0x04;
constexpr unsigned char kGoawayFrame = 0x07;

}  // namespace tavren::test_support
