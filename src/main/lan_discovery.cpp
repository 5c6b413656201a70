#include "main/lan_discovery.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "lib/hash.hpp"
#include "lib/text.hpp"
#include "lib/token.hpp"

namespace tavren {
namespace {

constexpr const char* METADATA_UNAVAILABLE = "shared knowledge discovery metadata is unavailable";
// The service type as the responder takes it: without the domain, which is "local".
constexpr const char* SERVICE_TYPE = "_tavren-kb._tcp";
constexpr std::size_t TXT_STRING_MAX = 255;

// The first `count` characters (Unicode scalar values) of UTF-8 `text`.
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation
    if (chars == count) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// The responder writes its own log lines to standard error; ours carries only the
// serve sequence's lines.
void drop_log(AvahiLogLevel, const char*) {}

// How long the names may stay contested, and how many renames one contest may take,
// before the conflict is reported as unresolved.
constexpr unsigned CONTEST_REPORT_MS = 5000;
constexpr int RENAMES_REPORTED = 5;

// One address of one interface, as published under our host name.
struct HostAddress {
  int ifindex = 0;
  AvahiAddress address{};

  // Orders the published set: interface, family, address bytes.
  std::string key() const {
    std::string out = std::to_string(ifindex) + "/" + std::to_string(address.proto) + "/";
    const auto* bytes = reinterpret_cast<const char*>(&address.data);
    out.append(bytes, address.proto == AVAHI_PROTO_INET ? 4 : 16);
    return out;
  }
};

// The host's addresses worth announcing, read from the kernel's routing socket: per
// interface and family, the global non-deprecated ones, or all of them where the link
// has no such address (loopback, a link-local-only link). Addresses still being checked
// for duplicates are left out until the kernel confirms them. Empty when the dump fails.
std::vector<HostAddress> host_addresses() {
  struct Found {
    HostAddress host;
    bool preferred = false;  // global scope and not deprecated
  };
  std::vector<Found> found;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return {};
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_UNSPEC;
  bool done = ::send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request);
  alignas(nlmsghdr) char buffer[16384];
  while (!done) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto length = static_cast<unsigned>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (message->nlmsg_type != RTM_NEWADDR) continue;
      const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
      if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) continue;
      const std::size_t size = info->ifa_family == AF_INET ? 4 : 16;
      std::uint32_t flags = info->ifa_flags;
      const void* local = nullptr;
      const void* address = nullptr;
      auto attributes = IFA_PAYLOAD(message);
      for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, attributes);
           attribute = RTA_NEXT(attribute, attributes)) {
        if (attribute->rta_type == IFA_LOCAL && RTA_PAYLOAD(attribute) == size) {
          local = RTA_DATA(attribute);
        } else if (attribute->rta_type == IFA_ADDRESS && RTA_PAYLOAD(attribute) == size) {
          address = RTA_DATA(attribute);
        } else if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) == 4) {
          std::memcpy(&flags, RTA_DATA(attribute), 4);
        }
      }
      // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
      const void* own = local != nullptr ? local : address;
      if (own == nullptr || (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) continue;
      Found entry;
      entry.host.ifindex = static_cast<int>(info->ifa_index);
      entry.host.address.proto = info->ifa_family == AF_INET ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
      std::memcpy(&entry.host.address.data, own, size);
      entry.preferred = info->ifa_scope < RT_SCOPE_LINK && (flags & IFA_F_DEPRECATED) == 0;
      found.push_back(entry);
    }
  }
  ::close(fd);

  // Interface and family of each link that has a preferred address.
  std::set<std::pair<int, AvahiProtocol>> preferred_links;
  for (const Found& entry : found) {
    if (entry.preferred) preferred_links.emplace(entry.host.ifindex, entry.host.address.proto);
  }
  std::vector<HostAddress> wanted;
  for (const Found& entry : found) {
    if (entry.preferred ||
        preferred_links.count({entry.host.ifindex, entry.host.address.proto}) == 0) {
      wanted.push_back(entry.host);
    }
  }
  return wanted;
}

}  // namespace

// The embedded responder: its event loop thread, the server, the service's entry group
// and one entry group per host address. Everything but construction and destruction
// runs on the loop thread, in its callbacks.
//
// The host's addresses are published here rather than by the responder's own address
// mode, which adds a reverse-lookup record (PTR in in-addr.arpa / ip6.arpa) for each:
// those names belong to the host's own mDNS responder when it runs one, and contesting
// them makes one of the two rename itself for ever.
struct LanDiscovery::Responder {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiSEntryGroup* group = nullptr;
  std::map<std::string, std::pair<HostAddress, AvahiSEntryGroup*>> addresses;
  AvahiStringList* txt = nullptr;
  int netlink = -1;
  AvahiWatch* address_watch = nullptr;
  AvahiTimeout* rename_host = nullptr;
  AvahiTimeout* contest = nullptr;  // running while names are contested
  int renames = 0;                   // since the names were last all established
  bool reported = false;
  bool started = false;
  std::string instance;
  std::uint16_t port = 0;

  ~Responder() {
    if (started) avahi_threaded_poll_lock(poll);
    // Freeing the groups withdraws the service and the addresses with goodbye records,
    // which the server sends at the latest when it is freed.
    const AvahiPoll* api = poll != nullptr ? avahi_threaded_poll_get(poll) : nullptr;
    if (address_watch != nullptr) api->watch_free(address_watch);
    if (rename_host != nullptr) api->timeout_free(rename_host);
    if (contest != nullptr) api->timeout_free(contest);
    if (group != nullptr) avahi_s_entry_group_free(group);
    group = nullptr;
    for (auto& [key, entry] : addresses) avahi_s_entry_group_free(entry.second);
    addresses.clear();
    if (started) {
      avahi_threaded_poll_unlock(poll);
      avahi_threaded_poll_stop(poll);
    }
    if (server != nullptr) avahi_server_free(server);
    if (poll != nullptr) avahi_threaded_poll_free(poll);
    if (txt != nullptr) avahi_string_list_free(txt);
    if (netlink >= 0) ::close(netlink);
  }

  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

  // Adds the service's records to the (empty) group and starts probing its name; an
  // avahi error code. Built record by record rather than as one service description so
  // that only the host's address records get the short lifetime (the responder's service
  // helper gives SRV the host-name lifetime too).
  int publish() {
    char instance_fqdn[AVAHI_DOMAIN_NAME_MAX];
    int code = avahi_service_name_join(instance_fqdn, sizeof instance_fqdn, instance.c_str(),
                                       SERVICE_TYPE, "local");
    if (code < 0) return code;
    const std::string type_fqdn = std::string(SERVICE_TYPE) + ".local";

    auto add = [&](AvahiRecord* record, AvahiPublishFlags flags) -> int {
      if (record == nullptr) return AVAHI_ERR_NO_MEMORY;
      const int added = avahi_server_add(server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         flags, record);
      avahi_record_unref(record);
      return added;
    };
    auto record = [](const char* name, std::uint16_t type) {
      return avahi_record_new_full(name, AVAHI_DNS_CLASS_IN, type, AVAHI_DEFAULT_TTL);
    };
    const auto shared = static_cast<AvahiPublishFlags>(0);

    AvahiRecord* ptr = record(type_fqdn.c_str(), AVAHI_DNS_TYPE_PTR);
    if (ptr != nullptr) ptr->data.ptr.name = avahi_strdup(instance_fqdn);
    code = add(ptr, shared);

    if (code >= 0) {
      AvahiRecord* srv = record(instance_fqdn, AVAHI_DNS_TYPE_SRV);
      if (srv != nullptr) {
        srv->data.srv.priority = 0;
        srv->data.srv.weight = 0;
        srv->data.srv.port = port;
        srv->data.srv.name = avahi_strdup(avahi_server_get_host_name_fqdn(server));
      }
      code = add(srv, AVAHI_PUBLISH_UNIQUE);
    }
    if (code >= 0) {
      AvahiRecord* text = record(instance_fqdn, AVAHI_DNS_TYPE_TXT);
      if (text != nullptr) text->data.txt.string_list = avahi_string_list_copy(txt);
      code = add(text, AVAHI_PUBLISH_UNIQUE);
    }
    if (code >= 0) {
      // Service type enumeration (DNS-SD), as browsers of "any service" expect.
      AvahiRecord* types = record("_services._dns-sd._udp.local", AVAHI_DNS_TYPE_PTR);
      if (types != nullptr) types->data.ptr.name = avahi_strdup(type_fqdn.c_str());
      code = add(types, shared);
    }
    if (code >= 0) code = avahi_s_entry_group_commit(group);
    if (code < 0) avahi_s_entry_group_reset(group);
    return code;
  }

  // Publishes one address's A or AAAA record under the host name, without a reverse
  // record, in its (empty) group.
  void publish_address(const HostAddress& host, AvahiSEntryGroup* address_group) {
    AvahiAddress address = host.address;
    // As the responder's own address mode does by default: AAAA records go out on IPv4
    // too, A records on IPv4 only.
    const AvahiProtocol protocol =
        host.address.proto == AVAHI_PROTO_INET6 ? AVAHI_PROTO_UNSPEC : AVAHI_PROTO_INET;
    if (avahi_server_add_address(server, address_group, host.ifindex, protocol,
                                 AVAHI_PUBLISH_NO_REVERSE, nullptr, &address) < 0 ||
        avahi_s_entry_group_commit(address_group) < 0) {
      avahi_s_entry_group_reset(address_group);
    }
  }

  // Brings the published addresses in line with the host's: a vanished address is
  // withdrawn, a new one published (once the server runs; until then its group waits
  // empty).
  void sync_addresses() {
    std::map<std::string, HostAddress> wanted;
    for (const HostAddress& host : host_addresses()) wanted.emplace(host.key(), host);
    for (auto it = addresses.begin(); it != addresses.end();) {
      if (wanted.count(it->first) != 0) {
        ++it;
        continue;
      }
      avahi_s_entry_group_free(it->second.second);
      it = addresses.erase(it);
    }
    const bool running = avahi_server_get_state(server) == AVAHI_SERVER_RUNNING;
    for (const auto& [key, host] : wanted) {
      if (addresses.count(key) != 0) continue;
      AvahiSEntryGroup* address_group = avahi_s_entry_group_new(server, &on_group, this);
      if (address_group == nullptr) continue;
      addresses.emplace(key, std::make_pair(host, address_group));
      if (running) publish_address(host, address_group);
    }
  }

  static void on_address_change(AvahiWatch*, int fd, AvahiWatchEvent, void* user) {
    auto* self = static_cast<Responder*>(user);
    char buffer[8192];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0 || errno == EINTR ||
           errno == ENOBUFS) {
    }
    self->sync_addresses();
  }

  // Follows the kernel's address changes; without it the addresses stay those of the
  // start.
  void watch_addresses() {
    netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(netlink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    address_watch = api()->watch_new(api(), netlink, AVAHI_WATCH_IN, &on_address_change, this);
  }

  bool all_established() const {
    if (avahi_s_entry_group_get_state(group) != AVAHI_ENTRY_GROUP_ESTABLISHED) return false;
    for (const auto& [key, entry] : addresses) {
      if (avahi_s_entry_group_get_state(entry.second) != AVAHI_ENTRY_GROUP_ESTABLISHED) {
        return false;
      }
    }
    return true;
  }

  // Written once: the names are still contested after the renames and the time allowed.
  // The responder goes on trying; the server goes on serving.
  void report_contest() {
    if (reported) return;
    reported = true;
    const std::string line = "[tavren-knowledge] LAN discovery unavailable: the mDNS names \"" +
                             instance + "\" and \"" + avahi_server_get_host_name_fqdn(server) +
                             "\" are contested on the network (renamed " +
                             std::to_string(renames) + " times)\n";
    std::fputs(line.c_str(), stderr);
  }

  static void on_contest_timeout(AvahiTimeout*, void* user) {
    auto* self = static_cast<Responder*>(user);
    self->api()->timeout_free(self->contest);
    self->contest = nullptr;
    if (!self->all_established()) self->report_contest();
  }

  // A collision and the rename it forces: reported when they come too often or do not
  // settle in time.
  void note_rename() {
    ++renames;
    if (renames >= RENAMES_REPORTED) report_contest();
    if (contest == nullptr) {
      timeval due{};
      avahi_elapse_time(&due, CONTEST_REPORT_MS, 0);
      contest = api()->timeout_new(api(), &due, &on_contest_timeout, this);
    }
  }

  // Another host holds our host name: move to the next alternative. The server then
  // registers again, and everything is published anew under the new name.
  static void on_rename_host(AvahiTimeout*, void* user) {
    auto* self = static_cast<Responder*>(user);
    self->api()->timeout_free(self->rename_host);
    self->rename_host = nullptr;
    char* next = avahi_alternative_host_name(avahi_server_get_host_name(self->server));
    if (next == nullptr) return;
    avahi_server_set_host_name(self->server, next);
    avahi_free(next);
  }

  static void on_server(AvahiServer*, AvahiServerState state, void* user) {
    auto* self = static_cast<Responder*>(user);
    if (self == nullptr) return;
    switch (state) {
      case AVAHI_SERVER_REGISTERING:
        if (self->group != nullptr) avahi_s_entry_group_reset(self->group);
        for (auto& [key, entry] : self->addresses) avahi_s_entry_group_reset(entry.second);
        break;
      case AVAHI_SERVER_RUNNING:
        if (self->group != nullptr && avahi_s_entry_group_is_empty(self->group)) self->publish();
        for (auto& [key, entry] : self->addresses) {
          if (avahi_s_entry_group_is_empty(entry.second)) {
            self->publish_address(entry.first, entry.second);
          }
        }
        break;
      default:
        break;
    }
  }

  // A collision on the service's group renames the instance; on an address group, the
  // host. A group established may end a contest.
  static void on_group(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                       void* user) {
    auto* self = static_cast<Responder*>(user);
    if (self == nullptr || self->group == nullptr) return;
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      if (self->all_established()) {
        if (self->contest != nullptr) self->api()->timeout_free(self->contest);
        self->contest = nullptr;
        self->renames = 0;
      }
      return;
    }
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    if (group != self->group) {
      // Deferred: the rename resets every group, this one included.
      if (self->rename_host == nullptr) {
        self->note_rename();
        timeval now{};
        avahi_elapse_time(&now, 0, 0);
        self->rename_host = self->api()->timeout_new(self->api(), &now, &on_rename_host, self);
      }
      return;
    }
    self->note_rename();
    char* next = avahi_alternative_service_name(self->instance.c_str());
    if (next == nullptr) return;
    self->instance = next;
    avahi_free(next);
    avahi_s_entry_group_reset(group);
    self->publish();
  }
};

LanDiscovery::LanDiscovery(std::unique_ptr<Responder> responder, std::string full_name)
    : responder_(std::move(responder)), full_name_(std::move(full_name)) {}
LanDiscovery::LanDiscovery(LanDiscovery&&) noexcept = default;
LanDiscovery& LanDiscovery::operator=(LanDiscovery&&) noexcept = default;
LanDiscovery::~LanDiscovery() = default;

Result<std::vector<std::string>> lan_txt_properties(std::string_view name) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
  std::vector<std::string> properties = {
      "product=tavren-knowledge",
      "protocol=2",
      std::string("name=").append(utf8_prefix(trimmed, LAN_NAME_MAX_CHARS)),
  };
  for (const std::string& property : properties) {
    if (property.size() > TXT_STRING_MAX) {
      const std::string key = property.substr(0, property.find('='));
      return fail("TXT property '" + key + "' has length " + std::to_string(property.size()) +
                  " bytes, exceeding the 255-byte limit");
    }
  }
  return properties;
}

Result<LanDiscovery> start_lan_discovery(std::string_view name, std::uint16_t port) {
  if (port == 0 || trim_unicode_whitespace(name).empty()) return fail(METADATA_UNAVAILABLE);
  // Checked before any socket is opened: a description the responder would refuse
  // never starts one.
  TAVREN_TRY_ASSIGN(const auto properties, lan_txt_properties(name));

  static std::once_flag quiet;
  std::call_once(quiet, [] { avahi_set_log_function(drop_log); });

  std::array<std::uint8_t, 6> suffix_bytes{};
  random_bytes(suffix_bytes);
  const std::string suffix = hex_lower(suffix_bytes);

  auto responder = std::make_unique<LanDiscovery::Responder>();
  responder->instance = "TAVREN-" + suffix;
  responder->port = port;
  // The list is built by prepending and serialised from its end, so properties are
  // added in their announced order.
  for (const std::string& property : properties) {
    responder->txt = avahi_string_list_add(responder->txt, property.c_str());
  }

  responder->poll = avahi_threaded_poll_new();
  if (responder->poll == nullptr) return fail(avahi_strerror(AVAHI_ERR_NO_MEMORY));

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.host_name = avahi_strdup(("tavren-" + suffix).c_str());
  config.domain_name = avahi_strdup("local");
  config.use_ipv4 = 1;
  config.use_ipv6 = 1;
  // The addresses are published by the Responder itself, without reverse records;
  // nothing else about the host is published.
  config.publish_addresses = 0;
  config.publish_hinfo = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  // A system responder may already listen on the mDNS port; both can run.
  config.disallow_other_stacks = 0;
  int error = 0;
  responder->server = avahi_server_new(avahi_threaded_poll_get(responder->poll), &config,
                                       &LanDiscovery::Responder::on_server, responder.get(),
                                       &error);
  avahi_server_config_free(&config);
  if (responder->server == nullptr) return fail(avahi_strerror(error));

  responder->group = avahi_s_entry_group_new(responder->server, &LanDiscovery::Responder::on_group,
                                             responder.get());
  if (responder->group == nullptr) {
    return fail(avahi_strerror(avahi_server_errno(responder->server)));
  }
  if (const int code = responder->publish(); code < 0) return fail(avahi_strerror(code));
  responder->watch_addresses();
  responder->sync_addresses();
  if (avahi_threaded_poll_start(responder->poll) < 0) {
    return fail("failed to start the mDNS responder thread");
  }
  responder->started = true;

  std::string full_name = responder->instance + "." + LAN_SERVICE_TYPE;
  return LanDiscovery(std::move(responder), std::move(full_name));
}

}  // namespace tavren
