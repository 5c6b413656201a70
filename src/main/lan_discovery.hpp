// The server's announcement on the local network (mDNS / DNS-SD) through an embedded
// responder, so clients find it without an address typed in:
//
//   instance "TAVREN-{suffix}._tavren-kb._tcp.local." on host "tavren-{suffix}.local."
//   SRV priority 0, weight 0, the listen port; A/AAAA for the host's interface addresses,
//   followed as they change, without reverse-lookup records (those belong to the host's
//   own mDNS responder, if it runs one); TXT "product=tavren-knowledge", "protocol=2",
//   "name={name}"
//
// The suffix is 12 lower-case hex digits drawn anew at every start, so clients know the
// server by its TXT properties, not by its instance name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace tavren {

inline constexpr const char* LAN_SERVICE_TYPE = "_tavren-kb._tcp.local.";
// The `name` property keeps at most this many characters of the server name.
inline constexpr std::size_t LAN_NAME_MAX_CHARS = 120;

// A live announcement. Dropping it withdraws the service (goodbye records) and shuts the
// responder down; neither outcome is awaited and their errors are ignored.
class LanDiscovery {
 public:
  LanDiscovery(LanDiscovery&&) noexcept;
  LanDiscovery& operator=(LanDiscovery&&) noexcept;
  ~LanDiscovery();

  // The registered full service name ("TAVREN-{suffix}._tavren-kb._tcp.local.").
  const std::string& full_name() const { return full_name_; }

 private:
  struct Responder;
  friend Result<LanDiscovery> start_lan_discovery(std::string_view name, std::uint16_t port);
  LanDiscovery(std::unique_ptr<Responder> responder, std::string full_name);

  std::unique_ptr<Responder> responder_;
  std::string full_name_;
};

// The TXT properties for a server name, in their announced order: the name trimmed of
// Unicode white space and cut to LAN_NAME_MAX_CHARS characters. A key=value string over
// 255 bytes fails with "TXT property '{key}' has length {n} bytes, exceeding the
// 255-byte limit".
Result<std::vector<std::string>> lan_txt_properties(std::string_view name);

// Starts the responder on its own thread and registers the service for `port`. Fails
// with "shared knowledge discovery metadata is unavailable" for port 0 or a name that is
// blank once trimmed, the TXT message above, or the responder's error text; a failed
// start leaves nothing registered. Later, a name conflict that renaming does not settle
// within a few seconds (or five renames) is written once to standard error as a
// "[tavren-knowledge] LAN discovery unavailable: " line; the responder keeps trying.
Result<LanDiscovery> start_lan_discovery(std::string_view name, std::uint16_t port);

}  // namespace tavren
