// The join-origin check over arbitrary authorities and header blocks.
// Input: one byte choosing the peer, then the request target up to the first LF, then
// header lines "name: value".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "server/join_origin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const boost::asio::ip::address kPeers[] = {
      boost::asio::ip::make_address("192.168.1.20"), boost::asio::ip::make_address("127.0.0.1"),
      boost::asio::ip::make_address("::1"), boost::asio::ip::make_address("8.8.8.8"),
      boost::asio::ip::make_address("fd7a:115c:a1e0::1"),
      boost::asio::ip::make_address("::ffff:10.0.0.1")};
  const auto& peer = kPeers[data[0] % std::size(kPeers)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)tavren::join_origin_host(rest);

  const std::size_t lf = rest.find('\n');
  const std::string_view target = rest.substr(0, lf);
  tavren::HttpHeaders headers;
  if (lf != std::string_view::npos) {
    rest.remove_prefix(lf + 1);
    // At most one header per input byte.
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        headers.add(line.substr(0, colon), value);
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  (void)tavren::check_join_origin(peer, target, headers);
  return 0;
}
