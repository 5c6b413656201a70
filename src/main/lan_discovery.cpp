#include "main/lan_discovery.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>

#include <array>
#include <cstdint>
#include <mutex>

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

}  // namespace

// The embedded responder: its event loop thread, the server and the one entry group.
// Everything but construction and destruction runs on the loop thread, in its callbacks.
struct LanDiscovery::Responder {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiSEntryGroup* group = nullptr;
  AvahiStringList* txt = nullptr;
  bool started = false;
  std::string instance;
  std::uint16_t port = 0;

  ~Responder() {
    if (started) {
      // Freeing the group withdraws the service with goodbye records.
      avahi_threaded_poll_lock(poll);
      if (group != nullptr) avahi_s_entry_group_free(group);
      group = nullptr;
      avahi_threaded_poll_unlock(poll);
      avahi_threaded_poll_stop(poll);
    } else if (group != nullptr) {
      avahi_s_entry_group_free(group);
    }
    if (server != nullptr) avahi_server_free(server);
    if (poll != nullptr) avahi_threaded_poll_free(poll);
    if (txt != nullptr) avahi_string_list_free(txt);
  }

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

  // Another host took our host name: move to the next alternative. The service is
  // published again once the server runs under it.
  static void on_server(AvahiServer* server, AvahiServerState state, void* user) {
    auto* self = static_cast<Responder*>(user);
    if (self == nullptr) return;
    switch (state) {
      case AVAHI_SERVER_COLLISION: {
        char* next = avahi_alternative_host_name(avahi_server_get_host_name(server));
        if (next != nullptr) {
          avahi_server_set_host_name(server, next);
          avahi_free(next);
        }
        break;
      }
      case AVAHI_SERVER_REGISTERING:
        if (self->group != nullptr) avahi_s_entry_group_reset(self->group);
        break;
      case AVAHI_SERVER_RUNNING:
        if (self->group != nullptr && avahi_s_entry_group_is_empty(self->group)) self->publish();
        break;
      default:
        break;
    }
  }

  // Another service took our instance name: publish under the next alternative.
  static void on_group(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                       void* user) {
    auto* self = static_cast<Responder*>(user);
    if (self == nullptr || state != AVAHI_ENTRY_GROUP_COLLISION || group != self->group) return;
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
  // Addresses follow the host's interfaces; nothing else about the host is published.
  config.publish_addresses = 1;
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
  if (avahi_threaded_poll_start(responder->poll) < 0) {
    return fail("failed to start the mDNS responder thread");
  }
  responder->started = true;

  std::string full_name = responder->instance + "." + LAN_SERVICE_TYPE;
  return LanDiscovery(std::move(responder), std::move(full_name));
}

}  // namespace tavren
