#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "backup/restore_repair.hpp"
#include "lib/hash.hpp"
#include "ops_fixture.hpp"
#include "service/service.hpp"
#include "service/share_link.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using boost::asio::ip::make_address;

template <class T>
std::string message_of(const Result<T>& result) {
  return result ? std::string("ok") : result.error().message;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// The value of the one `share` pair of a share link.
std::string share_secret_of(const std::string& link) {
  const std::size_t at = link.find("&share=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + 7;
  return link.substr(start, link.find('&', start) - start);
}

const std::string kClaim(32, 'c');

// A claim secret of its own for each token: the store keeps both unique.
std::string claim_for(const std::string& token) { return "claim-" + token + std::string(32, '-'); }

class DeviceOpsTest : public test_support::ServiceFixture {
 protected:
  // A fresh caller address each time, so that tests not about admission never meet it.
  boost::asio::ip::address next_peer() {
    ++peer_;
    return make_address("10.0." + std::to_string(peer_ / 250) + "." +
                        std::to_string(peer_ % 250 + 1));
  }

  Result<JoinRequestResult> join(const std::string& token,
                                 const std::optional<std::string>& share = std::nullopt,
                                 const std::optional<std::string>& claim = std::nullopt) {
    return service_->create_join_request(next_peer(), "laptop", sha256_hex(token),
                                         claim ? *claim : claim_for(token), share);
  }

  // A member device with `token`, approved with `scope`.
  Device member(const std::string& token, DeviceScope scope = DeviceScope::Read) {
    auto request = join(token);
    EXPECT_TRUE(request) << request.error().message;
    auto approved = service_->approve_join_request(request->request.id, scope);
    EXPECT_TRUE(approved) << approved.error().message;
    return service_->device_by_token(token).value().value();
  }

  int peer_ = 0;
};

TEST_F(DeviceOpsTest, JoinCreationChecksRunInOrderAndTheFirstFailureDecides) {
  const std::string good_hash = sha256_hex("token");
  const std::string bad_hash = good_hash.substr(1);
  struct Case {
    const char* what;
    std::string name;
    std::string hash;
    std::string claim;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an empty name before a bad hash and claim", "  ", bad_hash, "", "请输入姓名或设备名称"},
      {"a long name before a bad hash", std::string(121, 'n'), bad_hash, "", "名称无效或过长"},
      {"a name with a control character", "a\x01", good_hash, kClaim, "名称无效或过长"},
      {"a 63-character hash before a bad claim", "n", bad_hash, "", "设备凭据摘要无效"},
      {"a 65-character hash", "n", good_hash + "0", kClaim, "设备凭据摘要无效"},
      {"a hash with a g", "n", "g" + bad_hash, kClaim, "设备凭据摘要无效"},
      {"a 31-byte claim secret", "n", good_hash, std::string(31, 'c'), "申请凭据无效"},
      {"a 257-byte claim secret", "n", good_hash, std::string(257, 'c'), "申请凭据无效"},
      {"a claim secret with a tab", "n", good_hash, std::string(31, 'c') + "\t", "申请凭据无效"},
      {"a claim secret with DEL", "n", good_hash, std::string(31, 'c') + "\x7f", "申请凭据无效"},
      {"a claim secret with a C1 control", "n", good_hash, std::string(30, 'c') + "\xc2\x85",
       "申请凭据无效"},
      {"32 ASCII letters", "n", sha256_hex("t1"), std::string(32, 'c'), "ok"},
      {"256 bytes of Chinese and ASCII", "n", sha256_hex("t2"), std::string(250, 'c') + "周周",
       "ok"},
      {"an upper-case hash", "n", upper(sha256_hex("t3")), std::string(40, 'u'), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of(service_->create_join_request(next_peer(), c.name, c.hash, c.claim,
                                                       std::nullopt)),
              c.message);
  }
}

TEST_F(DeviceOpsTest, JoinAdmissionComesFirstAndCountsRefusedRequests) {
  const auto peer = make_address("192.168.1.20");
  // Six malformed requests use up the address's window all the same.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(message_of(service_->create_join_request(peer, "", "", "", std::nullopt)),
              "请输入姓名或设备名称")
        << i;
  }
  EXPECT_EQ(message_of(service_->create_join_request(peer, "n", sha256_hex("t"), kClaim,
                                                     std::nullopt)),
            "此设备申请过于频繁，请稍后重试");
  // 294 more addresses fill the window over all addresses; after that the global limit
  // answers even for the address that is over its own limit.
  for (int i = 0; i < 294; ++i) {
    ASSERT_EQ(message_of(service_->create_join_request(next_peer(), "", "", "", std::nullopt)),
              "请输入姓名或设备名称")
        << i;
  }
  EXPECT_EQ(message_of(service_->create_join_request(next_peer(), "n", sha256_hex("t"), kClaim,
                                                     std::nullopt)),
            "加入申请过多，请稍后重试");
  EXPECT_EQ(message_of(service_->create_join_request(peer, "n", sha256_hex("t"), kClaim,
                                                     std::nullopt)),
            "加入申请过多，请稍后重试");
  EXPECT_TRUE(service_->list_join_requests(std::nullopt, 0).value().empty());
}

TEST_F(DeviceOpsTest, JoinStatusAdmissionHasItsOwnLimitsAndMessages) {
  const auto peer = make_address("fd00::5");
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(service_->check_join_status_rate(peer)) << i;
  EXPECT_EQ(message_of(service_->check_join_status_rate(peer)),
            "此设备查询加入状态过于频繁，请稍后重试");
  // Join creation is counted apart.
  EXPECT_TRUE(service_->create_join_request(peer, "n", sha256_hex("t"), kClaim, std::nullopt));
  for (int i = 0; i < 1880; ++i) {
    ASSERT_TRUE(service_->check_join_status_rate(next_peer())) << i;
  }
  EXPECT_EQ(message_of(service_->check_join_status_rate(next_peer())),
            "加入状态查询过多，请稍后重试");
}

TEST_F(DeviceOpsTest, AJoinRequestIsPolledCancelledRejectedAndApprovedWithItsMessages) {
  auto created = join("token-a");
  const std::string claim = claim_for("token-a");
  ASSERT_TRUE(created) << created.error().message;
  const JoinRequest& request = created->request;
  EXPECT_EQ(request.status, JoinRequestStatus::Pending);
  EXPECT_EQ(request.id.size(), 24u);
  EXPECT_EQ(request.expires_at, now_ + 604'800);
  EXPECT_EQ(request.share_id, std::nullopt);
  EXPECT_EQ(created->server, service_->server_info().value());

  EXPECT_EQ(message_of(service_->join_request_status(request.id, std::string(32, 'x'))),
            "加入申请不存在或申请凭据无效");
  EXPECT_EQ(message_of(service_->join_request_status("missing", kClaim)),
            "加入申请不存在或申请凭据无效");
  auto polled = service_->join_request_status(request.id, claim);
  ASSERT_TRUE(polled) << polled.error().message;
  EXPECT_EQ(polled->request, request);

  EXPECT_EQ(message_of(service_->cancel_join_request(request.id, std::string(32, 'x'))),
            "加入申请不存在或已经处理");
  EXPECT_EQ(message_of(service_->approve_join_request(request.id, DeviceScope::Owner)),
            "所有者设备只能由共享知识库主机从成员列表提升");
  EXPECT_EQ(service_->join_request_status(request.id, claim).value().request.status,
            JoinRequestStatus::Pending);

  auto cancelled = service_->cancel_join_request(request.id, claim);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->status, JoinRequestStatus::Cancelled);
  EXPECT_EQ(message_of(service_->cancel_join_request(request.id, claim)),
            "加入申请不存在或已经处理");
  EXPECT_EQ(message_of(service_->reject_join_request(request.id)), "加入申请不存在或已经处理");
  EXPECT_EQ(message_of(service_->approve_join_request(request.id, DeviceScope::Read)),
            "加入申请不存在、已过期或已经处理");

  auto rejected_one = join("token-b");
  ASSERT_TRUE(rejected_one);
  EXPECT_EQ(service_->reject_join_request(rejected_one->request.id).value().status,
            JoinRequestStatus::Rejected);
  EXPECT_EQ(message_of(service_->reject_join_request(rejected_one->request.id)),
            "加入申请不存在或已经处理");
}

TEST_F(DeviceOpsTest, AnApprovedDeviceIsFoundByItsTokenWhateverTheCaseOfItsHash) {
  auto created = service_->create_join_request(next_peer(), " 书房电脑 ",
                                               upper(sha256_hex("secret-token")), kClaim,
                                               std::nullopt);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->request.device_name, "书房电脑");
  auto approved = service_->approve_join_request(created->request.id, DeviceScope::Manage);
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(approved->status, JoinRequestStatus::Approved);
  ASSERT_TRUE(approved->device_id);
  EXPECT_EQ(approved->device_id->size(), 24u);

  auto device = service_->device_by_token("secret-token");
  ASSERT_TRUE(device) << device.error().message;
  ASSERT_TRUE(*device);
  EXPECT_EQ((*device)->id, *approved->device_id);
  EXPECT_EQ((*device)->scope, DeviceScope::Manage);
  EXPECT_EQ(service_->device_by_token("").value(), std::nullopt);
  EXPECT_EQ(service_->device_by_token("other").value(), std::nullopt);
  EXPECT_EQ(service_->list_devices(std::nullopt, 0).value().size(), 1u);
}

TEST_F(DeviceOpsTest, AnOverdueRequestCannotBeApprovedAndReadsExpired) {
  auto created = join("token");
  ASSERT_TRUE(created);
  now_ += JOIN_REQUEST_LIFETIME_SECONDS + 1;
  EXPECT_EQ(message_of(service_->approve_join_request(created->request.id, DeviceScope::Read)),
            "加入申请不存在、已过期或已经处理");
  EXPECT_EQ(service_->join_request_status(created->request.id, claim_for("token"))
                .value()
                .request.status,
            JoinRequestStatus::Expired);
}

TEST_F(DeviceOpsTest, TheHostOwnerDeviceIsTheOneNamedInMeta) {
  EXPECT_FALSE(service_->is_host_owner_device("dev").value());
  ASSERT_TRUE(store().set_meta(HOST_OWNER_DEVICE_META_KEY, "dev"));
  EXPECT_TRUE(service_->is_host_owner_device("dev").value());
  EXPECT_FALSE(service_->is_host_owner_device("DEV").value());
  EXPECT_FALSE(service_->is_host_owner_device("dev ").value());
  EXPECT_FALSE(service_->is_host_owner_device("").value());
}

TEST(ShareEndpointTest, EachEndpointIsNormalisedOrRefusedWithItsMessage) {
  const std::string https_only = "分享地址必须使用 HTTPS";
  const std::string private_only = "分享地址必须是局域网或 Tailnet 中可达的私网地址";
  struct Case {
    const char* text;
    std::string expected;  // the kept endpoint, or the message
  };
  const std::vector<Case> cases = {
      {"http://192.168.1.10:3210", "共享知识库连接必须使用 HTTPS；仅本机回环地址允许 HTTP"},
      {"http://127.0.0.1:3210", https_only},
      {"https://8.8.8.8:3210", private_only},
      {"https://127.0.0.1:3210", private_only},
      {"https://[::1]:3210", private_only},
      {"https://localhost:3210", private_only},
      {"https://example.com", private_only},
      {"https://local", private_only},
      {"https://nas.localx", private_only},
      {"ftp://192.168.1.10", "服务地址必须是 http:// 或 https:// 地址"},
      {"https://nas.local.:3210", "https://nas.local.:3210"},
      {"https://NAS.Local", "https://nas.local"},
      {"https://box.lan", "https://box.lan"},
      {"https://box.internal", "https://box.internal"},
      {"https://box.home.arpa", "https://box.home.arpa"},
      {"https://box.tail1234.ts.net:3210", "https://box.tail1234.ts.net:3210"},
      {"https://0xC0.0xA8.1.10:3210", "https://192.168.1.10:3210"},
      {" https://10.0.0.5:443/path?q#f ", "https://10.0.0.5"},
      {"https://172.16.0.1", "https://172.16.0.1"},
      {"https://[fd00::1]:3210", "https://[fd00::1]:3210"},
      {"https://[FE80::1]", "https://[fe80::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto accepted = accept_share_endpoint(c.text);
    EXPECT_EQ(accepted ? *accepted : accepted.error().message, c.expected);
  }
}

TEST(ShareEndpointTest, ExpiryFollowsTheRequestedHoursWithoutOverflow) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::optional<std::uint64_t> hours;
    std::int64_t lifetime;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 86'400},
      {0, 3'600},
      {1, 3'600},
      {2, 7'200},
      {167, 601'200},
      {168, 604'800},
      {169, 604'800},
      {1000, 604'800},
      {std::uint64_t{1} << 63, 604'800},
      {std::numeric_limits<std::uint64_t>::max(), 604'800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours ? std::to_string(*c.hours) : "absent");
    EXPECT_EQ(share_expires_at(now, c.hours), now + c.lifetime);
  }
}

TEST(ShareLinkTest, TheLinkIsBuiltByteForByte) {
  const std::vector<std::string> endpoints = {"https://192.168.1.10:3210",
                                              "https://[fd00::1]:3210", "https://nas.local."};
  EXPECT_EQ(build_share_link("srv-Id_1", "ident-2", "LS0tLS1C_-", "s3cr-t_", endpoints),
            "tavren-knowledge://share?server=srv-Id_1&identity=ident-2&ca=LS0tLS1C_-"
            "&share=s3cr-t_"
            "&endpoint=https%3A%2F%2F192.168.1.10%3A3210"
            "&endpoint=https%3A%2F%2F%5Bfd00%3A%3A1%5D%3A3210"
            "&endpoint=https%3A%2F%2Fnas.local.");
  EXPECT_EQ(form_urlencode("a b*-._~+/?=&%\xe5\x91\xa8"),
            "a+b*-._%7E%2B%2F%3F%3D%26%25%E5%91%A8");
}

TEST_F(DeviceOpsTest, ASharesEndpointsAreDeduplicatedAndCounted) {
  const std::string count = "分享连接需要包含 1 至 8 个服务地址";
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("https://192.168.1." + std::to_string(i));
  std::vector<std::string> eight_and_repeats(nine.begin(), nine.end() - 1);
  eight_and_repeats.push_back("https://192.168.1.1:443/");
  eight_and_repeats.push_back(" https://192.168.1.8");
  struct Case {
    const char* what;
    std::vector<std::string> endpoints;
    std::string message;
    std::size_t kept = 0;
  };
  const std::vector<Case> cases = {
      {"no endpoint", {}, count},
      {"nine distinct endpoints", nine, count},
      {"eight endpoints and two repeats", eight_and_repeats, "ok", 8},
      {"one endpoint given twice", {"https://nas.local", "https://nas.local/"}, "ok", 1},
      {"a refused endpoint after good ones",
       {"https://nas.local", "https://8.8.8.8"},
       "分享地址必须是局域网或 Tailnet 中可达的私网地址"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = service_->list_shares().value().size();
    auto created = service_->create_share(c.endpoints, false, std::nullopt);
    EXPECT_EQ(message_of(created), c.message);
    const auto shares = service_->list_shares().value();
    if (!created) {
      EXPECT_EQ(shares.size(), before) << "a refused share is not stored";
      continue;
    }
    ASSERT_EQ(shares.size(), before + 1);
    for (const Share& share : shares) {
      if (share.id == created->share_id) {
        EXPECT_EQ(share.endpoints.size(), c.kept);
      }
    }
  }
}

TEST_F(DeviceOpsTest, AShareLinkCarriesTheServerAndTheSecretAndAdmitsJoins) {
  const std::vector<std::string> endpoints = {"https://0xC0.0xA8.1.10:3210", "https://nas.local."};
  auto created = service_->create_share(endpoints, true, 0);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->share_id.size(), 16u);
  EXPECT_EQ(created->expires_at, now_ + 3'600);
  EXPECT_TRUE(created->auto_approve_read);

  const std::string secret = share_secret_of(created->share);
  EXPECT_EQ(secret.size(), 43u);
  const ServerInfo info = service_->server_info().value();
  const std::vector<std::string> kept = {"https://192.168.1.10:3210", "https://nas.local."};
  EXPECT_EQ(created->share, build_share_link(info.server_id, info.identity, info.tls_ca, secret,
                                             kept));
  const auto shares = service_->list_shares().value();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares.front().id, created->share_id);
  EXPECT_EQ(shares.front().endpoints, kept);

  // An auto-approving share admits a device with read scope at once.
  auto joined = join("token-1", secret);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->request.status, JoinRequestStatus::Approved);
  EXPECT_EQ(joined->request.scope, DeviceScope::Read);
  EXPECT_EQ(joined->request.share_id, created->share_id);
  EXPECT_EQ(service_->device_by_token("token-1").value().value().scope, DeviceScope::Read);

  const std::string refused = "分享连接无效、已停止或已过期";
  EXPECT_EQ(message_of(join("token-2", secret + "x")), refused);
  EXPECT_EQ(message_of(join("token-2", std::string())), refused);
  auto stopped = service_->stop_share(created->share_id);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(stopped->stopped_at);
  EXPECT_EQ(message_of(join("token-2", secret)), refused);
  EXPECT_EQ(message_of(service_->stop_share(created->share_id)), "分享连接不存在或已经停止");
  EXPECT_EQ(message_of(service_->stop_share("missing")), "分享连接不存在或已经停止");

  auto expiring = service_->create_share(kept, false, std::nullopt);
  ASSERT_TRUE(expiring);
  EXPECT_EQ(expiring->expires_at, now_ + 86'400);
  now_ += 86'401;
  EXPECT_EQ(message_of(join("token-3", share_secret_of(expiring->share))), refused);
}

TEST_F(DeviceOpsTest, SecretsReachTheDatabaseOnlyAsTheirHashes) {
  const std::vector<std::string> endpoints = {"https://nas.local"};
  auto created = service_->create_share(endpoints, false, std::nullopt);
  ASSERT_TRUE(created);
  const std::string share_secret = share_secret_of(created->share);
  const std::string claim = "claim-secret-" + std::string(32, 'q');
  const std::string token = "bearer-token-" + std::string(32, 't');
  auto joined = join(token, share_secret, claim);
  ASSERT_TRUE(joined) << joined.error().message;
  ASSERT_TRUE(service_->approve_join_request(joined->request.id, DeviceScope::Read));

  std::string stored;
  for (const char* name : {"knowledge.db", "knowledge.db-wal"}) stored += read_file(data_ / name);
  ASSERT_FALSE(stored.empty());
  for (const std::string& secret : {share_secret, claim, token}) {
    EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_NE(stored.find(sha256_hex(secret)), std::string::npos);
  }
}

TEST_F(DeviceOpsTest, MemberScopesChangeFromTheHostWithTheirMessages) {
  const Device plain = member("member-token");
  const Device revoked = member("revoked-token");
  ASSERT_TRUE(store().update_device(revoked.id, std::nullopt, std::nullopt, true));
  ASSERT_TRUE(store().create_host_owner_device("host-dev", "host", sha256_hex("host-token"),
                                               HOST_OWNER_DEVICE_META_KEY));
  struct Case {
    std::string id;
    bool owner;
    std::string expected;  // the new scope, or the message
  };
  const std::vector<Case> cases = {
      {"missing", true, "成员设备不存在"},
      {"host-dev", false, "不能修改主机所有者设备"},
      {revoked.id, true, "请先恢复该成员设备"},
      {plain.id, true, "owner"},
      {plain.id, false, "manage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The service keeps the database open meanwhile; the mode needs no lock.
    auto changed = set_member_device_scope(data_, c.id, c.owner);
    EXPECT_EQ(changed ? std::string(device_scope_text(changed->scope)) : changed.error().message,
              c.expected);
  }
  EXPECT_EQ(service_->device_by_token("member-token").value().value().scope,
            DeviceScope::Manage);
}

TEST(MemberDeviceScopeTest, AMissingDatabaseIsRefusedAndNothingIsCreated) {
  test_support::TempDir root;
  fs::create_directories(root / "empty");
  for (const fs::path& dir : {root / "none", root / "empty"}) {
    SCOPED_TRACE(dir.string());
    auto changed = set_member_device_scope(dir, "dev", true);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "共享知识库数据库不存在");
  }
  EXPECT_FALSE(fs::exists(root / "none"));
  EXPECT_TRUE(fs::is_empty(root / "empty"));
}

TEST(MemberDeviceScopeTest, AnInterruptedRestoreKeepsItsDataThroughTheMode) {
  test_support::TempDir root;
  const fs::path data = root / "data";
  const fs::path model = root / "model";
  std::string member_id;
  {
    auto opened = KnowledgeService::open(data, model);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& service = opened->first;
    auto request = service->create_join_request(make_address("10.1.1.1"), "n",
                                                sha256_hex("token"), kClaim, std::nullopt);
    ASSERT_TRUE(request) << request.error().message;
    member_id = service->approve_join_request(request->request.id, DeviceScope::Read)
                    .value()
                    .device_id.value();
  }
  // A restore stopped between its two renames: the data sits in the rollback directory.
  const fs::path rollback = restore_rollback_dir(data).value();
  fs::rename(data, rollback);

  auto changed = set_member_device_scope(data, member_id, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "共享知识库数据库不存在");
  EXPECT_FALSE(fs::exists(data));

  // The next open moves the data back instead of discarding it.
  auto reopened = KnowledgeService::open(data, model);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_FALSE(fs::exists(rollback));
  auto device = reopened->first->device_by_token("token");
  ASSERT_TRUE(device) << device.error().message;
  ASSERT_TRUE(*device);
  EXPECT_EQ((*device)->id, member_id);
}

}  // namespace
}  // namespace tavren
