#include "service/host_owner.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/fs.hpp"
#include "lib/hash.hpp"
#include "lib/text.hpp"
#include "lib/token.hpp"
#include "service/service.hpp"

namespace tavren {
namespace {

constexpr std::size_t DEVICE_ID_BYTES = 18;
constexpr std::size_t DEVICE_TOKEN_BYTES = 32;

nlohmann::json claim_object(const HostOwnerClaim& claim) {
  // nlohmann's default object keeps its keys sorted, which is the file's key order.
  return nlohmann::json{{"deviceId", claim.device_id},
                        {"serverId", claim.server_id},
                        {"token", claim.token}};
}

// The device just written, read back; its absence is `missing_message`.
Result<Device> read_back(const KnowledgeStore& store, std::string_view id,
                         std::string_view missing_message) {
  TAVREN_TRY_ASSIGN(auto device, store.get_device(id));
  if (!device) return fail(std::string(missing_message));
  return std::move(*device);
}

}  // namespace

std::string host_owner_claim_json(const HostOwnerClaim& claim) { return claim_object(claim).dump(); }

Result<void> write_private_json(const std::filesystem::path& path, const nlohmann::json& value) {
  std::string bytes;
  try {
    bytes = value.dump();
  } catch (const nlohmann::json::exception& error) {
    // Only text that is not UTF-8 gets here; it would not read back as JSON.
    return fail(error.what());
  }
  bytes.push_back('\n');
  // The file goes through a temporary named after the target, which a path without a
  // file name ("", "/", ".", "dir/") would put somewhere the rename cannot take it
  // from, leaving the token behind.
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    const int code = path.empty() ? ENOENT : EISDIR;
    return fail("无法写入私有文件(" + path.string() + "): " +
                io_error_text(std::error_code(code, std::system_category())));
  }
  return write_private_file(path, bytes, /*replace=*/false);
}

Result<std::optional<Device>> ensure_host_owner_claim(const KnowledgeStore& store,
                                                      std::string_view device_name,
                                                      const std::filesystem::path& data_dir,
                                                      std::string_view server_id) {
  TAVREN_TRY_ASSIGN(const auto devices, store.list_all_devices());
  const bool live_owner = std::any_of(devices.begin(), devices.end(), [](const Device& d) {
    return d.scope == DeviceScope::Owner && !d.revoked;
  });
  if (live_owner) return std::optional<Device>();

  TAVREN_TRY_ASSIGN(const std::string name, normalize_device_name(device_name));
  const HostOwnerClaim claim{.device_id = random_token(DEVICE_ID_BYTES),
                             .server_id = std::string(server_id),
                             .token = random_token(DEVICE_TOKEN_BYTES)};
  TAVREN_TRY(write_private_json(data_dir / HOST_OWNER_CLAIM_FILE, claim_object(claim)));
  TAVREN_TRY(store.create_host_owner_device(claim.device_id, name, hash_device_token(claim.token),
                                            HOST_OWNER_DEVICE_META_KEY));
  TAVREN_TRY_ASSIGN(auto device, read_back(store, claim.device_id, "创建本机所有者失败"));
  return std::optional<Device>(std::move(device));
}

Result<Device> recover_host_owner_claim(const KnowledgeStore& store, std::string_view device_name,
                                        std::string_view server_id,
                                        const std::filesystem::path& claim_path,
                                        std::optional<HostOwnerClaim>& claim_slot) {
  TAVREN_TRY_ASSIGN(const std::string name, normalize_device_name(device_name));

  std::string device_id;
  TAVREN_TRY_ASSIGN(const auto named, store.get_meta(HOST_OWNER_DEVICE_META_KEY));
  if (named) {
    TAVREN_TRY_ASSIGN(const auto existing, store.get_device(*named));
    if (existing) device_id = *named;
  }
  // No host owner on record, or its row is gone: the device starts afresh.
  if (device_id.empty()) device_id = random_token(DEVICE_ID_BYTES);

  HostOwnerClaim claim{.device_id = std::move(device_id),
                       .server_id = std::string(server_id),
                       .token = random_token(DEVICE_TOKEN_BYTES)};
  TAVREN_TRY(write_private_json(claim_path, claim_object(claim)));
  claim_slot = claim;

  TAVREN_TRY(store.reset_host_owner_device(claim.device_id, name, hash_device_token(claim.token),
                                           HOST_OWNER_DEVICE_META_KEY));
  return read_back(store, claim.device_id, "恢复本机所有者失败");
}

}  // namespace tavren
