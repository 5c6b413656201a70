// A bare mDNS listener for tests inside a private network namespace: joins the mDNS
// group on the loopback interface, sends queries and decodes the records of every
// response it hears.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavren::test_support {

enum : std::uint16_t { kDnsA = 1, kDnsPtr = 12, kDnsTxt = 16, kDnsAaaa = 28, kDnsSrv = 33 };

struct DnsRecord {
  std::string name;  // lower-case, dotted, without the final "."
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string target;             // PTR and SRV
  std::uint16_t priority = 0;     // SRV
  std::uint16_t weight = 0;       // SRV
  std::uint16_t port = 0;         // SRV
  std::vector<std::string> txt;   // TXT strings in order
  std::string address;            // A and AAAA, in text form
};

// Brings the loopback interface up (with multicast); false with errno set on failure.
bool bring_loopback_up();

class MdnsProbe {
 public:
  // Binds the mDNS port and joins 224.0.0.251 on `interface`, where its queries go out;
  // throws on failure.
  explicit MdnsProbe(const std::string& interface = "lo");
  ~MdnsProbe();
  MdnsProbe(const MdnsProbe&) = delete;
  MdnsProbe& operator=(const MdnsProbe&) = delete;

  // Multicasts one question (`name` without the final ".").
  void query(const std::string& name, std::uint16_t type);

  // The answer and additional records of the responses heard within `wait`.
  std::vector<DnsRecord> listen(std::chrono::milliseconds wait);

  // The names asked about by the queries (probes included) heard within `wait`.
  std::vector<std::string> questions(std::chrono::milliseconds wait);

  // Multicasts one response claiming `records` (A or SRV) as unique, cache-flush set.
  void answer(const std::vector<DnsRecord>& records);

 private:
  void send(const std::string& packet);
  // The packets received within `wait`.
  std::vector<std::string> receive(std::chrono::milliseconds wait);

  int fd_ = -1;
};

// The records of one announced service, as heard.
struct Announcement {
  std::optional<DnsRecord> ptr, srv, txt, a;
  bool complete() const { return ptr && srv && txt && a; }
};

// Listens (querying now and then) until a service of `type` (without the final ".") is
// fully announced: a PTR to an instance, that instance's SRV and TXT, and the SRV
// target's A record, heard in any order; or until `bound` passes. Goodbye records are
// skipped; of several instances the last one heard counts.
Announcement await_announcement(MdnsProbe& probe, const std::string& type,
                                std::chrono::milliseconds bound);

// Decodes the answer, authority and additional records of one DNS message; nothing when
// it is no response or is malformed.
std::optional<std::vector<DnsRecord>> parse_dns_response(const std::string& packet);

// The question names of one DNS query; nothing when it is no query or is malformed.
std::optional<std::vector<std::string>> parse_dns_questions(const std::string& packet);

}  // namespace tavren::test_support
