// Devices, shares and join requests: access by bearer token, share links and the join
// life cycle. Secrets are hashed before anything else sees them, and the fixed messages
// never tell a missing id from a wrong secret or a database failure.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "lib/hash.hpp"
#include "lib/text.hpp"
#include "lib/token.hpp"
#include "service/name_checks.hpp"
#include "service/service.hpp"
#include "service/service_result.hpp"
#include "service/share_link.hpp"
#include "store/database_file.hpp"

namespace tavren {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDatabaseMissing = "共享知识库数据库不存在";
constexpr const char* kMemberMissing = "成员设备不存在";
constexpr const char* kHostOwnerImmutable = "不能修改主机所有者设备";
constexpr const char* kMemberRevoked = "请先恢复该成员设备";
constexpr const char* kEndpointCount = "分享连接需要包含 1 至 8 个服务地址";
constexpr const char* kShareMissing = "分享连接不存在或已经停止";
constexpr const char* kJoinTooFrequent = "此设备申请过于频繁，请稍后重试";
constexpr const char* kJoinTooMany = "加入申请过多，请稍后重试";
constexpr const char* kStatusTooFrequent = "此设备查询加入状态过于频繁，请稍后重试";
constexpr const char* kStatusTooMany = "加入状态查询过多，请稍后重试";
constexpr const char* kTokenHashInvalid = "设备凭据摘要无效";
constexpr const char* kClaimSecretInvalid = "申请凭据无效";
constexpr const char* kShareInvalid = "分享连接无效、已停止或已过期";
constexpr const char* kJoinStatusRefused = "加入申请不存在或申请凭据无效";
constexpr const char* kJoinAlreadyHandled = "加入申请不存在或已经处理";
constexpr const char* kOwnerNotGrantable = "所有者设备只能由共享知识库主机从成员列表提升";
constexpr const char* kApproveRefused = "加入申请不存在、已过期或已经处理";

constexpr std::size_t kTokenHashLength = 64;
constexpr std::size_t kClaimSecretMinBytes = 32;
constexpr std::size_t kClaimSecretMaxBytes = 256;

// SQLite's result code for a database file that cannot be opened.
constexpr int kSqliteCantOpen = 14;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A store over knowledge.db in `data_dir` only when that database exists: the mode
// must not leave an empty data directory where an interrupted restore expects none.
Result<KnowledgeStore> open_data_dir_store(const fs::path& data_dir) {
  const fs::path db_path = data_dir / "knowledge.db";
  struct stat info {};
  if (::stat(db_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(kDatabaseMissing);
  }
  DbResult<KnowledgeStore> store = open_existing_store(db_path);
  if (!store) {
    // A database removed since the check.
    if ((store.error().code & 0xff) == kSqliteCantOpen) return fail(kDatabaseMissing);
    return Error(store.error());
  }
  return std::move(store).value();
}

Result<void> admit(RateLimiter& limiter, const boost::asio::ip::address& peer,
                   std::size_t per_address, std::size_t global, const char* key_limited,
                   const char* global_limited) {
  switch (limiter.check(peer, per_address, global)) {
    case RateDecision::Allowed:
      return {};
    case RateDecision::KeyLimited:
      return fail(key_limited);
    case RateDecision::GlobalLimited:
      return fail(global_limited);
  }
  return fail(global_limited);
}

}  // namespace

Result<Device> set_member_device_scope(const fs::path& data_dir, std::string_view device_id,
                                       bool owner) {
  TAVREN_TRY_ASSIGN(KnowledgeStore store, open_data_dir_store(data_dir));
  auto device = store.set_device_scope(device_id, owner, HOST_OWNER_DEVICE_META_KEY);
  if (device) return std::move(device).value();
  switch (device.error().kind()) {
    case StoreError::Kind::DeviceNotFound:
      return fail(kMemberMissing);
    case StoreError::Kind::HostOwnerDeviceImmutable:
      return fail(kHostOwnerImmutable);
    case StoreError::Kind::DeviceRevoked:
      return fail(kMemberRevoked);
    default:
      return fail(device.error().message());
  }
}

Result<std::optional<Device>> KnowledgeService::device_by_token(std::string_view token) const {
  if (token.empty()) return std::optional<Device>();
  return as_service_result(store.device_by_token_hash(sha256_hex(token)));
}

Result<bool> KnowledgeService::is_host_owner_device(std::string_view device_id) const {
  TAVREN_TRY_ASSIGN(std::optional<std::string> host_owner,
                    store.get_meta(HOST_OWNER_DEVICE_META_KEY));
  return host_owner && *host_owner == device_id;
}

Result<std::vector<Device>> KnowledgeService::list_devices(std::optional<std::uint64_t> limit,
                                                           std::uint64_t offset) const {
  return as_service_result(store.list_devices(limit, offset));
}

Result<ShareCreated> KnowledgeService::create_share(
    std::span<const std::string> endpoints, bool auto_approve_read,
    std::optional<std::uint64_t> expires_in_hours) const {
  std::vector<std::string> kept;
  for (const std::string& endpoint : endpoints) {
    TAVREN_TRY_ASSIGN(std::string accepted, accept_share_endpoint(endpoint));
    if (std::find(kept.begin(), kept.end(), accepted) == kept.end()) {
      kept.push_back(std::move(accepted));
    }
  }
  if (kept.empty() || kept.size() > SHARE_ENDPOINTS_MAX) return fail(kEndpointCount);

  const std::string share_id = random_token(12);
  const std::string secret = random_token(32);
  const std::int64_t expires_at = share_expires_at(store.now(), expires_in_hours);
  TAVREN_TRY(store.create_share(share_id, sha256_hex(secret), kept, auto_approve_read, expires_at));
  TAVREN_TRY_ASSIGN(ServerInfo info, server_info());
  return ShareCreated{share_id,
                      build_share_link(info.server_id, info.identity, info.tls_ca, secret, kept),
                      expires_at, auto_approve_read};
}

Result<std::vector<Share>> KnowledgeService::list_shares() const {
  return as_service_result(store.list_shares());
}

Result<Share> KnowledgeService::stop_share(std::string_view id) const {
  auto stopped = store.stop_share(id);
  if (!stopped) return fail(kShareMissing);
  return std::move(stopped).value();
}

Result<JoinRequestResult> KnowledgeService::create_join_request(
    const boost::asio::ip::address& peer, std::string_view device_name,
    std::string_view device_token_hash, std::string_view claim_secret,
    const std::optional<std::string>& share_secret) {
  // Admission comes first and counts even when the request is refused below, so that
  // malformed requests cannot probe without limit.
  TAVREN_TRY(admit(join_limiter, peer, JOIN_CREATE_PER_ADDRESS, JOIN_CREATE_GLOBAL,
                   kJoinTooFrequent, kJoinTooMany));
  TAVREN_TRY_ASSIGN(std::string name, normalize_device_name(device_name));
  if (device_token_hash.size() != kTokenHashLength ||
      !std::all_of(device_token_hash.begin(), device_token_hash.end(), is_hex_digit)) {
    return fail(kTokenHashInvalid);
  }
  if (claim_secret.size() < kClaimSecretMinBytes || claim_secret.size() > kClaimSecretMaxBytes ||
      !is_control_free_utf8(claim_secret)) {
    return fail(kClaimSecretInvalid);
  }

  const std::string request_id = random_token(18);
  const std::string device_id = random_token(18);
  std::optional<std::string> share_secret_hash;
  if (share_secret) share_secret_hash = sha256_hex(*share_secret);
  auto request = store.claim_share(request_id, sha256_hex(claim_secret), name, device_id,
                                   ascii_lowercase(device_token_hash), share_secret_hash,
                                   store.now() + JOIN_REQUEST_LIFETIME_SECONDS);
  if (!request) return fail(kShareInvalid);
  TAVREN_TRY_ASSIGN(ServerInfo info, server_info());
  return JoinRequestResult{std::move(request).value(), std::move(info)};
}

Result<void> KnowledgeService::check_join_status_rate(const boost::asio::ip::address& peer) {
  return admit(join_status_limiter, peer, JOIN_STATUS_PER_ADDRESS, JOIN_STATUS_GLOBAL,
               kStatusTooFrequent, kStatusTooMany);
}

Result<JoinRequestResult> KnowledgeService::join_request_status(
    std::string_view id, std::string_view claim_secret) const {
  auto request = store.poll_join_request(id, sha256_hex(claim_secret));
  if (!request) return fail(kJoinStatusRefused);
  TAVREN_TRY_ASSIGN(ServerInfo info, server_info());
  return JoinRequestResult{std::move(request).value(), std::move(info)};
}

Result<JoinRequest> KnowledgeService::cancel_join_request(std::string_view id,
                                                          std::string_view claim_secret) const {
  auto request = store.cancel_join_request(id, sha256_hex(claim_secret));
  if (!request) return fail(kJoinAlreadyHandled);
  return std::move(request).value();
}

Result<JoinRequest> KnowledgeService::reject_join_request(std::string_view id) const {
  auto request = store.reject_join_request(id);
  if (!request) return fail(kJoinAlreadyHandled);
  return std::move(request).value();
}

Result<JoinRequest> KnowledgeService::approve_join_request(std::string_view id,
                                                           DeviceScope scope) const {
  if (scope == DeviceScope::Owner) return fail(kOwnerNotGrantable);
  auto request = store.approve_join_request(id, scope);
  if (!request) return fail(kApproveRefused);
  return std::move(request).value();
}

Result<std::vector<JoinRequest>> KnowledgeService::list_join_requests(
    std::optional<std::uint64_t> limit, std::uint64_t offset) const {
  return as_service_result(store.list_join_requests(limit, offset));
}

}  // namespace tavren
