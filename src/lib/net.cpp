#include "lib/net.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace tavren {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

bool is_private_v4(const address_v4::bytes_type& b, bool allow_loopback) {
  if (b[0] == 10) return true;
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;
  if (b[0] == 127) return allow_loopback;
  return false;
}

// A backtracking reader over the text. Every read_* either consumes what it
// recognised or leaves the position untouched and reports failure, so alternatives
// can be tried in order.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool read_char(char expected) {
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Digits in `radix`, at most `max_digits` of them when non-zero, at least one.
  // Without `allow_zero_prefix` a number of more than one digit may not start with 0.
  // Fails when the value exceeds `max_value`.
  std::optional<std::uint64_t> read_number(unsigned radix, std::size_t max_digits,
                                           bool allow_zero_prefix, std::uint64_t max_value) {
    std::size_t start = pos_;
    bool leading_zero = pos_ < text_.size() && text_[pos_] == '0';
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (pos_ < text_.size() && (max_digits == 0 || digits < max_digits)) {
      int digit = digit_value(text_[pos_], radix);
      if (digit < 0) break;
      value = value * radix + static_cast<unsigned>(digit);
      if (value > max_value) {
        pos_ = start;
        return std::nullopt;
      }
      ++pos_;
      ++digits;
    }
    if (digits == 0 || (!allow_zero_prefix && leading_zero && digits > 1)) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  std::optional<address_v4::bytes_type> read_ipv4() {
    std::size_t start = pos_;
    address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
      std::optional<std::uint64_t> octet;
      if (i == 0 || read_char('.')) octet = read_number(10, 3, false, 255);
      if (!octet) {
        pos_ = start;
        return std::nullopt;
      }
      bytes[i] = static_cast<unsigned char>(*octet);
    }
    return bytes;
  }

  std::optional<address_v6::bytes_type> read_ipv6() {
    std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    auto [head_size, head_ipv4] = read_groups(head.data(), 8);
    if (head_size < 8) {
      // An embedded IPv4 part may only end the address, never precede "::".
      if (head_ipv4 || !read_char(':') || !read_char(':')) {
        pos_ = start;
        return std::nullopt;
      }
      std::array<std::uint16_t, 7> tail{};
      auto [tail_size, tail_ipv4] = read_groups(tail.data(), 8 - (head_size + 1));
      (void)tail_ipv4;
      for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
    }
    address_v6::bytes_type bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<unsigned char>(head[i] >> 8);
      bytes[2 * i + 1] = static_cast<unsigned char>(head[i] & 0xff);
    }
    return bytes;
  }

 private:
  static int digit_value(char c, unsigned radix) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
  }

  // Colon-separated 16-bit groups into `groups` (at most `limit`), optionally ended by
  // an embedded IPv4 address filling two groups. Returns the groups read and whether
  // the last two came from an IPv4 address.
  std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      std::size_t before = pos_;
      if (i + 1 < limit) {
        if (i == 0 || read_char(':')) {
          if (auto v4 = read_ipv4()) {
            groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
            groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
            return {i + 2, true};
          }
        }
        pos_ = before;
      }
      if (i > 0 && !read_char(':')) return {i, false};
      auto group = read_number(16, 4, true, 0xffff);
      if (!group) {
        pos_ = before;
        return {i, false};
      }
      groups[i] = static_cast<std::uint16_t>(*group);
    }
    return {limit, false};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<boost::asio::ip::tcp::endpoint> read_v4_endpoint(std::string_view text) {
  Reader r(text);
  auto ip = r.read_ipv4();
  if (!ip || !r.read_char(':')) return std::nullopt;
  auto port = r.read_number(10, 0, true, 0xffff);
  if (!port || !r.at_end()) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address_v4(*ip), static_cast<unsigned short>(*port));
}

std::optional<boost::asio::ip::tcp::endpoint> read_v6_endpoint(std::string_view text) {
  Reader r(text);
  if (!r.read_char('[')) return std::nullopt;
  auto ip = r.read_ipv6();
  if (!ip) return std::nullopt;
  std::uint64_t scope = 0;
  if (r.read_char('%')) {
    auto parsed = r.read_number(10, 0, true, 0xffffffffu);
    if (!parsed) return std::nullopt;
    scope = *parsed;
  }
  if (!r.read_char(']') || !r.read_char(':')) return std::nullopt;
  auto port = r.read_number(10, 0, true, 0xffff);
  if (!port || !r.at_end()) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address_v6(*ip, static_cast<boost::asio::ip::scope_id_type>(scope)),
                                        static_cast<unsigned short>(*port));
}

}  // namespace

bool is_private_network_ip(const address& ip, bool allow_loopback) {
  if (ip.is_v4()) return is_private_v4(ip.to_v4().to_bytes(), allow_loopback);
  const address_v6 v6 = ip.to_v6();
  const address_v6::bytes_type b = v6.to_bytes();
  if (v6.is_v4_mapped()) return is_private_v4({b[12], b[13], b[14], b[15]}, allow_loopback);
  if ((b[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (v6.is_loopback()) return allow_loopback;
  return false;
}

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  if (auto v4 = read_v4_endpoint(text)) return v4;
  return read_v6_endpoint(text);
}

}  // namespace tavren
