#include "mdns_probe.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

using namespace std::chrono_literals;

namespace tavren::test_support {
namespace {

constexpr const char* kGroup = "224.0.0.251";
constexpr std::uint16_t kPort = 5353;

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  bool u8(std::uint8_t& out) {
    if (at_ + 1 > bytes_.size()) return false;
    out = static_cast<std::uint8_t>(bytes_[at_++]);
    return true;
  }
  bool u16(std::uint16_t& out) {
    std::uint8_t a = 0, b = 0;
    if (!u8(a) || !u8(b)) return false;
    out = static_cast<std::uint16_t>(a << 8 | b);
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t a = 0, b = 0;
    if (!u16(a) || !u16(b)) return false;
    out = static_cast<std::uint32_t>(a) << 16 | b;
    return true;
  }
  // A possibly compressed name starting at the current position.
  bool name(std::string& out) {
    std::size_t end = 0;
    if (!name_at(at_, out, end)) return false;
    at_ = end;
    return true;
  }
  bool skip(std::size_t n) {
    if (at_ + n > bytes_.size()) return false;
    at_ += n;
    return true;
  }
  std::size_t at() const { return at_; }
  void seek(std::size_t at) { at_ = at; }
  const std::string& bytes() const { return bytes_; }

 private:
  // `end` is where the name ends in place (after the first pointer, if any).
  bool name_at(std::size_t at, std::string& out, std::size_t& end) const {
    out.clear();
    bool jumped = false;
    for (int hops = 0; hops < 64; ++hops) {
      if (at >= bytes_.size()) return false;
      const auto len = static_cast<std::uint8_t>(bytes_[at]);
      if (len == 0) {
        if (!jumped) end = at + 1;
        return true;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return false;
        if (!jumped) end = at + 2;
        jumped = true;
        at = static_cast<std::size_t>(len & 0x3F) << 8 | static_cast<std::uint8_t>(bytes_[at + 1]);
        continue;
      }
      if (at + 1 + len > bytes_.size()) return false;
      if (!out.empty()) out.push_back('.');
      for (std::size_t i = 0; i < len; ++i) {
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(bytes_[at + 1 + i]))));
      }
      at += 1 + len;
    }
    return false;
  }

  const std::string& bytes_;
  std::size_t at_ = 0;
};

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// `name` (dotted, without the final ".") as uncompressed labels.
void put_name(std::string& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    out.push_back(static_cast<char>(dot - start));
    out.append(name, start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
}

// A DNS header with the given section counts.
std::string header(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers) {
  std::string out;
  put_u16(out, 0);  // id
  put_u16(out, flags);
  put_u16(out, questions);
  put_u16(out, answers);
  put_u16(out, 0);
  put_u16(out, 0);
  return out;
}

}  // namespace

bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags |= IFF_UP | IFF_MULTICAST;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

std::optional<std::vector<DnsRecord>> parse_dns_response(const std::string& packet) {
  Reader r(packet);
  std::uint16_t id = 0, flags = 0, questions = 0, answers = 0, authority = 0, additional = 0;
  if (!r.u16(id) || !r.u16(flags) || !r.u16(questions) || !r.u16(answers) ||
      !r.u16(authority) || !r.u16(additional)) {
    return std::nullopt;
  }
  if ((flags & 0x8000) == 0) return std::nullopt;
  for (int i = 0; i < questions; ++i) {
    std::string name;
    if (!r.name(name) || !r.skip(4)) return std::nullopt;
  }
  std::vector<DnsRecord> records;
  for (int i = 0; i < answers + authority + additional; ++i) {
    DnsRecord record;
    std::uint16_t cls = 0, length = 0;
    if (!r.name(record.name) || !r.u16(record.type) || !r.u16(cls) || !r.u32(record.ttl) ||
        !r.u16(length)) {
      return std::nullopt;
    }
    const std::size_t start = r.at();
    if (start + length > packet.size()) return std::nullopt;
    switch (record.type) {
      case kDnsPtr:
        if (!r.name(record.target)) return std::nullopt;
        break;
      case kDnsSrv:
        if (!r.u16(record.priority) || !r.u16(record.weight) || !r.u16(record.port) ||
            !r.name(record.target)) {
          return std::nullopt;
        }
        break;
      case kDnsTxt: {
        std::size_t at = start;
        while (at < start + length) {
          const auto n = static_cast<std::uint8_t>(packet[at]);
          if (at + 1 + n > start + length) return std::nullopt;
          record.txt.push_back(packet.substr(at + 1, n));
          at += 1 + n;
        }
        break;
      }
      case kDnsA:
      case kDnsAaaa: {
        char text[INET6_ADDRSTRLEN] = {};
        if ((record.type == kDnsA && length == 4) || (record.type == kDnsAaaa && length == 16)) {
          ::inet_ntop(record.type == kDnsA ? AF_INET : AF_INET6, packet.data() + start, text,
                      sizeof text);
          record.address = text;
        }
        break;
      }
      default:
        break;
    }
    r.seek(start + length);
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<std::vector<std::string>> parse_dns_questions(const std::string& packet) {
  Reader r(packet);
  std::uint16_t id = 0, flags = 0, questions = 0;
  if (!r.u16(id) || !r.u16(flags) || !r.u16(questions) || !r.skip(6)) return std::nullopt;
  if ((flags & 0x8000) != 0) return std::nullopt;
  std::vector<std::string> names;
  for (int i = 0; i < questions; ++i) {
    std::string name;
    if (!r.name(name) || !r.skip(4)) return std::nullopt;
    names.push_back(std::move(name));
  }
  return names;
}

MdnsProbe::MdnsProbe(const std::string& interface) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  ip_mreqn group{};
  ::inet_pton(AF_INET, kGroup, &group.imr_multiaddr);
  group.imr_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    throw std::runtime_error(std::string("IP_ADD_MEMBERSHIP: ") + std::strerror(errno));
  }
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group);
  const unsigned char ttl = 255, loop = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
}

MdnsProbe::~MdnsProbe() {
  if (fd_ >= 0) ::close(fd_);
}

void MdnsProbe::query(const std::string& name, std::uint16_t type) {
  std::string packet = header(0, 1, 0);  // a standard query
  put_name(packet, name);
  put_u16(packet, type);
  put_u16(packet, 1);  // class IN
  send(packet);
}

void MdnsProbe::answer(const std::vector<DnsRecord>& records) {
  std::string packet = header(0x8400, 0, static_cast<std::uint16_t>(records.size()));
  for (const DnsRecord& record : records) {
    std::string data;
    if (record.type == kDnsA) {
      data.resize(4);
      ::inet_pton(AF_INET, record.address.c_str(), data.data());
    } else {
      put_u16(data, record.priority);
      put_u16(data, record.weight);
      put_u16(data, record.port);
      put_name(data, record.target);
    }
    put_name(packet, record.name);
    put_u16(packet, record.type);
    put_u16(packet, 0x8001);  // class IN, cache flush: the record is unique
    put_u32(packet, record.ttl);
    put_u16(packet, static_cast<std::uint16_t>(data.size()));
    packet += data;
  }
  send(packet);
}

void MdnsProbe::send(const std::string& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  ::inet_pton(AF_INET, kGroup, &to.sin_addr);
  ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<std::string> MdnsProbe::receive(std::chrono::milliseconds wait) {
  std::vector<std::string> packets;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    std::string packet(9000, '\0');
    const ssize_t n = ::recv(fd_, packet.data(), packet.size(), 0);
    if (n <= 0) continue;
    packet.resize(static_cast<std::size_t>(n));
    packets.push_back(std::move(packet));
  }
  return packets;
}

std::vector<DnsRecord> MdnsProbe::listen(std::chrono::milliseconds wait) {
  std::vector<DnsRecord> heard;
  for (const std::string& packet : receive(wait)) {
    if (auto records = parse_dns_response(packet)) {
      heard.insert(heard.end(), records->begin(), records->end());
    }
  }
  return heard;
}

std::vector<std::string> MdnsProbe::questions(std::chrono::milliseconds wait) {
  std::vector<std::string> asked;
  for (const std::string& packet : receive(wait)) {
    if (auto names = parse_dns_questions(packet)) {
      asked.insert(asked.end(), names->begin(), names->end());
    }
  }
  return asked;
}

Announcement await_announcement(MdnsProbe& probe, const std::string& type,
                                std::chrono::milliseconds bound) {
  std::vector<DnsRecord> heard;
  Announcement seen;
  // Records about the instance and its host may come before or after the PTR, in one
  // packet or several.
  const auto take = [&](const std::vector<DnsRecord>& records) {
    for (const DnsRecord& r : records) {
      if (r.ttl != 0) heard.push_back(r);
    }
    seen = {};
    for (const DnsRecord& r : heard) {
      if (r.type == kDnsPtr && r.name == type) seen.ptr = r;
    }
    if (!seen.ptr) return;
    for (const DnsRecord& r : heard) {
      if (r.type == kDnsSrv && r.name == seen.ptr->target) seen.srv = r;
      if (r.type == kDnsTxt && r.name == seen.ptr->target) seen.txt = r;
    }
    if (!seen.srv) return;
    for (const DnsRecord& r : heard) {
      if (r.type == kDnsA && r.name == seen.srv->target) seen.a = r;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!seen.complete() && std::chrono::steady_clock::now() < deadline) {
    probe.query(type, kDnsPtr);
    take(probe.listen(700ms));
    if (!seen.ptr || seen.complete()) continue;
    probe.query(seen.ptr->target, 255);
    take(probe.listen(700ms));
    if (seen.srv && !seen.a) {
      probe.query(seen.srv->target, kDnsA);
      take(probe.listen(700ms));
    }
  }
  return seen;
}

}  // namespace tavren::test_support
