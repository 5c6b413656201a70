// The host's own owner access: an ordinary device with scope `owner` whose bearer token
// reaches the host's local software only through a private claim file. Serve makes sure
// one exists at every start; the claim-recovery mode issues a fresh token on demand.
//
// In both operations the claim file is written before the store changes: a store failure
// afterwards leaves a claim whose token the store does not accept, never a stored token
// that no file holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/result.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace tavren {

// The name both operations give the host owner device.
inline constexpr const char* HOST_OWNER_DEVICE_NAME = "Host TAVREN";
// The claim file's name inside the data directory.
inline constexpr const char* HOST_OWNER_CLAIM_FILE = "host-owner.claim";

// What a claim file holds.
struct HostOwnerClaim {
  std::string device_id;
  std::string server_id;
  std::string token;

  bool operator==(const HostOwnerClaim&) const = default;
};

// The claim as one line of compact JSON with its keys sorted (`deviceId`, `serverId`,
// `token`), without the trailing newline of the file form.
std::string host_owner_claim_json(const HostOwnerClaim& claim);

// `value` as compact JSON (object members in sorted key order) and one newline, written
// with write_private_file (mode 0600, temporary file and rename, no `replace`). A path
// without a file name fails with the private-file message before anything is written.
Result<void> write_private_json(const std::filesystem::path& path, const nlohmann::json& value);

// Unless some unrevoked device has scope `owner`, creates the host owner device (new id,
// new token) after writing its claim to <data_dir>/host-owner.claim. Nothing (no file,
// no device change) when a live owner exists; the new device otherwise. A database error
// while listing the devices fails, so a read error never creates a second owner.
Result<std::optional<Device>> ensure_host_owner_claim(const KnowledgeStore& store,
                                                      std::string_view device_name,
                                                      const std::filesystem::path& data_dir,
                                                      std::string_view server_id);

// Gives the host owner device (the one the meta key names, or a new id when it names
// none or a removed one) a new token, scope `owner` and revoked false, after writing its
// claim to `claim_path`. `claim_slot` receives the claim once the file is written, so a
// later store failure still tells the caller what the file holds.
Result<Device> recover_host_owner_claim(const KnowledgeStore& store, std::string_view device_name,
                                        std::string_view server_id,
                                        const std::filesystem::path& claim_path,
                                        std::optional<HostOwnerClaim>& claim_slot);

}  // namespace tavren
