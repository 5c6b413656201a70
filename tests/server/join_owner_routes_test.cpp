// The join routes and the owner routes: the whole join flow through the real HTTPS
// server on loopback, and the rules of each route straight through the router, with
// the peer address chosen per request.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_fixture.hpp"
#include "lib/hash.hpp"
#include "model_download/download.hpp"
#include "server/api_records.hpp"
#include "service/host_owner.hpp"
#include "support/loopback_port.hpp"
#include "test_server.hpp"

namespace tavren {
namespace {

using nlohmann::json;
using test_support::Answer;
using test_support::ApiServer;
using test_support::eventually;
using test_support::free_loopback_port;
using test_support::kManageToken;
using test_support::kOtherOwnerToken;
using test_support::kOwnerToken;
using test_support::kReadToken;
using test_support::kRevokedToken;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kLanPeer = "192.168.1.20";
constexpr const char* kForwarded = "加入共享知识库不接受转发来源，请直接连接服务器地址";
constexpr const char* kPrivateOnly = "加入共享知识库仅支持局域网或 Tailscale 私有地址";
constexpr const char* kOwnerOnly = "该操作仅限共享知识库所有者";

std::string message_of(const Answer& answer) {
  auto message = decode_api_message(answer.body);
  return message ? *message : "(not an ApiMessage: " + answer.body + ")";
}

json body_of(const Answer& answer) { return json::parse(answer.body); }

// Claim secrets are unique per request; each test device derives its own.
std::string claim_for(const std::string& token) {
  return "claim-secret-0123456789-" + token + "-abcdefgh";
}

std::string join_body(const std::string& name, const std::string& token,
                      const std::optional<std::string>& share_secret = std::nullopt) {
  json body = {{"deviceName", name},
               {"deviceTokenHash", sha256_hex(token)},
               {"claimSecret", claim_for(token)}};
  if (share_secret) body["shareSecret"] = *share_secret;
  return body.dump();
}

std::string claim_body(const std::string& claim) { return json{{"claimSecret", claim}}.dump(); }

// The name=value pairs of a share link's query, decoded, in order.
std::vector<std::pair<std::string, std::string>> link_pairs(const std::string& link) {
  const auto mark = link.find('?');
  if (mark == std::string::npos) return {};
  return decode_query_pairs(std::string_view(link).substr(mark + 1));
}

// Runs `sql` with `text` bound as its one parameter, through the store's writer.
void execute(KnowledgeService& service, const std::string& sql, const std::string& text) {
  auto done = service.store.with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY(db.execute(sql, text));
    return {};
  });
  ASSERT_TRUE(done.ok()) << done.error().message;
}

class JoinOwnerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any model download these tests start goes to loopback, never to the hub.
    const std::string base = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/";
    ASSERT_EQ(setenv(MODEL_BASE_URL_ENV, base.c_str(), 1), 0);
  }

  // A join route as a device at `peer` naming `host` sees it.
  Answer join(const std::string& target, const std::string& body,
              const std::string& peer = kLanPeer, const Headers& extra = {},
              const std::optional<std::string>& host = std::string("kb.lan:3210")) {
    HttpRequest request;
    request.method = "POST";
    request.set_target(target);
    request.headers.add("content-type", "application/json");
    if (host) request.headers.add("host", *host);
    for (const auto& [name, value] : extra) request.headers.add(name, value);
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 50000);
    request.set_body_source(fixed_body_source(body));
    return api_.call(request);
  }
  Answer create_join(const std::string& body, const std::string& peer = kLanPeer) {
    return join("/api/v2/join-requests", body, peer);
  }
  Answer status(const std::string& id, const std::string& claim,
                const std::string& peer = kLanPeer) {
    return join("/api/v2/join-requests/" + id + "/status", claim_body(claim), peer);
  }
  Answer cancel(const std::string& id, const std::string& claim,
                const std::string& peer = kLanPeer) {
    return join("/api/v2/join-requests/" + id + "/cancel", claim_body(claim), peer);
  }

  Answer as(const std::string& token, const std::string& method, const std::string& target,
            const std::string& body = {}) {
    return api_.call_json(method, target, body, token);
  }
  Answer owner(const std::string& method, const std::string& target, const std::string& body = {}) {
    return as(kOwnerToken, method, target, body);
  }

  // A pending request without a share; its id.
  std::string pending_request(const std::string& token, const std::string& peer = kLanPeer) {
    const Answer created = create_join(join_body("device " + token, token), peer);
    EXPECT_EQ(created.status, 201u) << created.body;
    return body_of(created)["request"]["id"].get<std::string>();
  }

  // A share over one LAN endpoint; its id and secret.
  std::pair<std::string, std::string> make_share(bool auto_approve_read) {
    const Answer created = owner(
        "POST", "/api/v2/owner/shares",
        json{{"endpoints", {"https://192.168.1.10:3210"}}, {"autoApproveRead", auto_approve_read}}
            .dump());
    EXPECT_EQ(created.status, 200u) << created.body;
    const json share = body_of(created);
    std::string secret;
    for (const auto& [name, value] : link_pairs(share["share"].get<std::string>())) {
      if (name == "share") secret = value;
    }
    return {share["shareId"].get<std::string>(), secret};
  }

  ApiServer api_;
};

// ---- The join flow over HTTPS ----

class JoinFlowOverHttps : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { api_.start(); }

  Answer request(const std::string& method, const std::string& target,
                 const std::optional<std::string>& body = std::nullopt,
                 const std::string& token = {}) {
    std::vector<std::string> args = {GetParam(), "-X", method};
    if (!token.empty()) args.insert(args.end(), {"-H", "authorization: Bearer " + token});
    if (body) {
      const std::string file = api_.write_temp("body.json", *body);
      args.insert(args.end(),
                  {"-H", "content-type: application/json", "--data-binary", "@" + file});
    }
    args.push_back(api_.url(target));
    return api_.curl(args);
  }

  ApiServer api_;
};

TEST_P(JoinFlowOverHttps, ShareJoinApproveAndUseToken) {
  auto info = api_.service().server_info();
  ASSERT_TRUE(info.ok());

  // The owner creates a share; the duplicate endpoint is kept once.
  const std::int64_t before = std::time(nullptr);
  const Answer created = request("POST", "/api/v2/owner/shares",
                                 json{{"endpoints",
                                       {"https://192.168.1.10:3210/ignored?q=1",
                                        "https://NAS.local:8443", "https://192.168.1.10:3210"}},
                                      {"expiresInHours", 2}}
                                     .dump(),
                                 kOwnerToken);
  ASSERT_EQ(created.status, 200u) << created.body;
  const json share = body_of(created);
  const std::string link = share["share"].get<std::string>();
  EXPECT_FALSE(share["autoApproveRead"].get<bool>());
  EXPECT_GE(share["expiresAt"].get<std::int64_t>(), before + 7200);
  EXPECT_LE(share["expiresAt"].get<std::int64_t>(), std::time(nullptr) + 7200);

  // The link: server id, identity, CA, secret, then the endpoints in request order.
  EXPECT_TRUE(link.starts_with("tavren-knowledge://share?server=" + info->server_id + "&identity="))
      << link;
  EXPECT_NE(link.find("&endpoint=https%3A%2F%2F192.168.1.10%3A3210&endpoint="), std::string::npos)
      << link;
  const auto pairs = link_pairs(link);
  ASSERT_EQ(pairs.size(), 6u) << link;
  const std::vector<std::string> names = {"server", "identity", "ca",
                                          "share",  "endpoint", "endpoint"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(pairs[i].first, names[i]);
  EXPECT_EQ(pairs[0].second, info->server_id);
  EXPECT_EQ(pairs[1].second, info->identity);
  EXPECT_EQ(pairs[2].second, info->tls_ca);
  EXPECT_EQ(pairs[3].second.size(), 43u);
  EXPECT_EQ(pairs[4].second, "https://192.168.1.10:3210");
  EXPECT_EQ(pairs[5].second, "https://nas.local:8443");
  const std::string secret = pairs[3].second;

  const Answer shares =
      request("GET", "/api/v2/owner/shares?limit=0&x=y", std::nullopt, kOwnerToken);
  ASSERT_EQ(shares.status, 200u) << shares.body;
  ASSERT_EQ(body_of(shares).size(), 1u);
  EXPECT_EQ(body_of(shares)[0]["id"], share["shareId"]);
  EXPECT_EQ(body_of(shares)[0]["endpoints"],
            json({"https://192.168.1.10:3210", "https://nas.local:8443"}));

  // A new device asks to join with the share's secret and its own token's hash.
  const std::string token = "new-device-token-1";
  const Answer joined =
      request("POST", "/api/v2/join-requests", join_body("Laptop", token, secret));
  ASSERT_EQ(joined.status, 201u) << joined.body;
  EXPECT_EQ(joined.header("cache-control"), "no-store");
  const json result = body_of(joined);
  EXPECT_EQ(result["request"]["status"], "pending");
  EXPECT_EQ(result["request"]["shareId"], share["shareId"]);
  EXPECT_EQ(result["request"]["deviceName"], "Laptop");
  EXPECT_EQ(result["server"]["serverId"], info->server_id);
  const std::string id = result["request"]["id"].get<std::string>();
  EXPECT_TRUE(result["request"]["deviceId"].is_null());

  const Answer pending =
      request("POST", "/api/v2/join-requests/" + id + "/status", claim_body(claim_for(token)));
  ASSERT_EQ(pending.status, 200u) << pending.body;
  EXPECT_EQ(pending.header("cache-control"), "no-store");
  EXPECT_EQ(body_of(pending)["request"]["status"], "pending");
  EXPECT_EQ(body_of(pending)["server"]["serverId"], info->server_id);
  EXPECT_EQ(request("GET", "/api/v1/access", std::nullopt, token).status, 401u);

  const Answer listed = request("GET", "/api/v2/owner/join-requests", std::nullopt, kOwnerToken);
  ASSERT_EQ(listed.status, 200u);
  ASSERT_EQ(body_of(listed).size(), 1u);
  EXPECT_EQ(body_of(listed)[0]["id"], id);

  // Approved with read: the token now works, for reading only.
  const Answer approved = request("POST", "/api/v2/owner/join-requests/" + id + "/approve",
                                  R"({"scope":"read"})", kOwnerToken);
  ASSERT_EQ(approved.status, 200u) << approved.body;
  EXPECT_EQ(body_of(approved)["status"], "approved");
  EXPECT_EQ(body_of(approved)["scope"], "read");
  const std::string device_id = body_of(approved)["deviceId"].get<std::string>();
  EXPECT_EQ(approved.header("cache-control"), "");
  const Answer polled =
      request("POST", "/api/v2/join-requests/" + id + "/status", claim_body(claim_for(token)));
  EXPECT_EQ(body_of(polled)["request"]["status"], "approved");

  const Answer access = request("GET", "/api/v1/access", std::nullopt, token);
  ASSERT_EQ(access.status, 200u) << access.body;
  EXPECT_EQ(body_of(access)["id"], device_id);
  EXPECT_EQ(body_of(access)["scope"], "read");
  const Answer write = request("POST", "/api/v1/collections", R"({"name":"n"})", token);
  EXPECT_EQ(write.status, 403u);
  EXPECT_EQ(message_of(write), "该设备只有只读访问权限");

  // A second device without a share, approved with manage, may write.
  const std::string manager = "new-device-token-2";
  const Answer second = request("POST", "/api/v2/join-requests", join_body("Desk", manager));
  ASSERT_EQ(second.status, 201u) << second.body;
  EXPECT_TRUE(body_of(second)["request"]["shareId"].is_null());
  const std::string second_id = body_of(second)["request"]["id"].get<std::string>();
  const Answer managed = request("POST", "/api/v2/owner/join-requests/" + second_id + "/approve",
                                 R"({"scope":"manage"})", kOwnerToken);
  ASSERT_EQ(managed.status, 200u) << managed.body;
  EXPECT_EQ(request("POST", "/api/v1/collections", R"({"name":"n"})", manager).status, 200u);
  // Still no owner routes for either.
  const Answer devices = request("GET", "/api/v2/owner/devices", std::nullopt, manager);
  EXPECT_EQ(devices.status, 403u);
  EXPECT_EQ(message_of(devices), kOwnerOnly);
}

INSTANTIATE_TEST_SUITE_P(Curl, JoinFlowOverHttps, ::testing::Values("--http2", "--http1.1"),
                         [](const auto& info) {
                           return std::string(info.param) == "--http2" ? "http2" : "http1";
                         });

// ---- Join routes through the router ----

TEST_F(JoinOwnerRoutes, AutoApproveReadShareApprovesAtOnce) {
  const auto [share_id, secret] = make_share(true);
  const Answer joined = create_join(join_body("Phone", "phone-token", secret));
  ASSERT_EQ(joined.status, 201u) << joined.body;
  EXPECT_EQ(joined.header("cache-control"), "no-store");
  const json request = body_of(joined)["request"];
  EXPECT_EQ(request["status"], "approved");
  EXPECT_EQ(request["scope"], "read");
  EXPECT_EQ(request["shareId"], share_id);
  const Answer access = as("phone-token", "GET", "/api/v1/access");
  ASSERT_EQ(access.status, 200u) << access.body;
  EXPECT_EQ(body_of(access)["scope"], "read");
  // Already decided.
  const Answer approve =
      owner("POST", "/api/v2/owner/join-requests/" + request["id"].get<std::string>() + "/approve",
            R"({"scope":"manage"})");
  EXPECT_EQ(approve.status, 409u);
  EXPECT_EQ(message_of(approve), "加入申请不存在、已过期或已经处理");
}

TEST_F(JoinOwnerRoutes, RejectAndCancel) {
  const std::string rejected = pending_request("t-rejected");
  const Answer reject = owner("POST", "/api/v2/owner/join-requests/" + rejected + "/reject",
                              "{not json at all");  // no body is read
  ASSERT_EQ(reject.status, 200u) << reject.body;
  EXPECT_EQ(body_of(reject)["status"], "rejected");
  const Answer again = owner("POST", "/api/v2/owner/join-requests/" + rejected + "/reject");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(message_of(again), "加入申请不存在或已经处理");
  EXPECT_EQ(body_of(status(rejected, claim_for("t-rejected")))["request"]["status"], "rejected");
  EXPECT_EQ(cancel(rejected, claim_for("t-rejected")).status, 409u);
  EXPECT_EQ(as("t-rejected", "GET", "/api/v1/access").status, 401u);

  const std::string cancelled = pending_request("t-cancelled");
  const Answer wrong_status = status(cancelled, std::string(40, 'w'));
  EXPECT_EQ(wrong_status.status, 404u);
  EXPECT_EQ(message_of(wrong_status), "加入申请不存在或申请凭据无效");
  EXPECT_EQ(wrong_status.header("cache-control"), "");
  const Answer wrong_cancel = cancel(cancelled, std::string(40, 'w'));
  EXPECT_EQ(wrong_cancel.status, 409u);
  EXPECT_EQ(message_of(wrong_cancel), "加入申请不存在或已经处理");
  const Answer withdrawn = cancel(cancelled, claim_for("t-cancelled"));
  ASSERT_EQ(withdrawn.status, 200u) << withdrawn.body;
  EXPECT_EQ(withdrawn.header("cache-control"), "no-store");
  EXPECT_EQ(body_of(withdrawn)["status"], "cancelled");
  EXPECT_EQ(body_of(withdrawn)["id"], cancelled);
  EXPECT_EQ(cancel(cancelled, claim_for("t-cancelled")).status, 409u);
  const Answer late =
      owner("POST", "/api/v2/owner/join-requests/" + cancelled + "/approve", R"({"scope":"read"})");
  EXPECT_EQ(late.status, 409u);
  EXPECT_EQ(as("t-cancelled", "GET", "/api/v1/access").status, 401u);

  const std::string approved = pending_request("t-approved");
  ASSERT_EQ(
      owner("POST", "/api/v2/owner/join-requests/" + approved + "/approve", R"({"scope":"read"})")
          .status,
      200u);
  EXPECT_EQ(cancel(approved, claim_for("t-approved")).status, 409u);

  const Answer unknown = status("no-such-request", claim_for("nobody"));
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(message_of(unknown), "加入申请不存在或申请凭据无效");

  const Answer as_owner =
      owner("POST", "/api/v2/owner/join-requests/" + pending_request("t-owner") + "/approve",
            R"({"scope":"owner"})");
  EXPECT_EQ(as_owner.status, 409u);
  EXPECT_EQ(message_of(as_owner), "所有者设备只能由共享知识库主机从成员列表提升");
}

TEST_F(JoinOwnerRoutes, ExpiredRequestsAndShares) {
  const std::string polled = pending_request("t-expired-1");
  const std::string approved = pending_request("t-expired-2");
  execute(api_.service(), "UPDATE join_requests SET expires_at = 1 WHERE id = ?", polled);
  execute(api_.service(), "UPDATE join_requests SET expires_at = 1 WHERE id = ?", approved);
  const Answer seen = status(polled, claim_for("t-expired-1"));
  ASSERT_EQ(seen.status, 200u) << seen.body;
  EXPECT_EQ(body_of(seen)["request"]["status"], "expired");
  const Answer approve =
      owner("POST", "/api/v2/owner/join-requests/" + approved + "/approve", R"({"scope":"read"})");
  EXPECT_EQ(approve.status, 409u);
  EXPECT_EQ(message_of(approve), "加入申请不存在、已过期或已经处理");
  EXPECT_EQ(body_of(status(approved, claim_for("t-expired-2")))["request"]["status"], "expired");
  EXPECT_EQ(as("t-expired-2", "GET", "/api/v1/access").status, 401u);

  // A share past its expiry, and a stopped one, admit nobody.
  const auto [expired_id, expired_secret] = make_share(true);
  execute(api_.service(), "UPDATE shares SET expires_at = 1 WHERE id = ?", expired_id);
  const Answer late = create_join(join_body("Late", "t-late", expired_secret));
  EXPECT_EQ(late.status, 400u);
  EXPECT_EQ(message_of(late), "分享连接无效、已停止或已过期");

  const auto [stopped_id, stopped_secret] = make_share(false);
  const Answer stop = owner("DELETE", "/api/v2/owner/shares/" + stopped_id);
  ASSERT_EQ(stop.status, 200u) << stop.body;
  EXPECT_EQ(body_of(stop)["id"], stopped_id);
  EXPECT_FALSE(body_of(stop)["stoppedAt"].is_null());
  const Answer twice = owner("DELETE", "/api/v2/owner/shares/" + stopped_id);
  EXPECT_EQ(twice.status, 404u);
  EXPECT_EQ(message_of(twice), "分享连接不存在或已经停止");
  EXPECT_EQ(owner("DELETE", "/api/v2/owner/shares/nothing").status, 404u);
  const Answer refused = create_join(join_body("Stopped", "t-stopped", stopped_secret));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(message_of(refused), "分享连接无效、已停止或已过期");
  EXPECT_EQ(refused.header("cache-control"), "");
}

TEST_F(JoinOwnerRoutes, CreationRateLimitByPeerAddress) {
  const std::string peer = "192.168.1.50";
  // Refused origins use up no budget.
  for (int i = 0; i < 8; ++i) {
    const Answer forwarded = join("/api/v2/join-requests", join_body("d", "t"), peer,
                                  {{"x-forwarded-for", "192.168.1.51"}});
    EXPECT_EQ(forwarded.status, 403u);
  }
  // Admitted calls count whether or not they are valid.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const bool valid = i % 2 == 0;
    json body = json::parse(join_body("d", "t" + std::to_string(i)));
    if (!valid) body["deviceTokenHash"] = "g";
    const Answer answer = create_join(body.dump(), peer);
    EXPECT_EQ(answer.status, valid ? 201u : 400u) << answer.body;
    if (!valid) {
      EXPECT_EQ(message_of(answer), "设备凭据摘要无效");
    }
  }
  const Answer limited = create_join(join_body("d", "t-seventh"), peer);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(message_of(limited), "此设备申请过于频繁，请稍后重试");
  EXPECT_EQ(limited.header("cache-control"), "");
  // Another address has its own budget; IPv6 peers are keyed the same way.
  EXPECT_EQ(create_join(join_body("d", "t-other"), "192.168.1.52").status, 201u);
  EXPECT_EQ(create_join(join_body("d", "t-v6"), "fd00::7").status, 201u);
}

TEST_F(JoinOwnerRoutes, StatusAndCancelShareOneRateBudget) {
  const std::string id = pending_request("t-polled", "10.0.0.1");
  const std::string claim = claim_for("t-polled");
  const std::string peer = "10.9.9.9";
  for (int i = 0; i < 119; ++i) ASSERT_EQ(status(id, claim, peer).status, 200u) << i;
  EXPECT_EQ(cancel(id, std::string(40, 'x'), peer).status, 409u);  // the 120th call
  const Answer limited = status(id, claim, peer);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(message_of(limited), "此设备查询加入状态过于频繁，请稍后重试");
  const Answer limited_cancel = cancel(id, claim, peer);
  EXPECT_EQ(limited_cancel.status, 429u);
  EXPECT_EQ(message_of(limited_cancel), "此设备查询加入状态过于频繁，请稍后重试");
  // Nothing was cancelled by the refused call; another address still polls.
  const Answer other = status(id, claim, "10.9.9.10");
  ASSERT_EQ(other.status, 200u);
  EXPECT_EQ(body_of(other)["request"]["status"], "pending");
}

TEST_F(JoinOwnerRoutes, InputsAreReadBeforeTheOriginCheck) {
  const std::string public_peer = "8.8.8.8";
  for (const std::string target : {"/api/v2/join-requests", "/api/v2/join-requests/j/status",
                                   "/api/v2/join-requests/j/cancel"}) {
    SCOPED_TRACE(target);
    const Answer big = join(target, std::string(20000, ' '), public_peer);
    EXPECT_EQ(big.status, 413u);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    const Answer malformed = join(target, "{\"claimSecret\":", public_peer);
    EXPECT_EQ(malformed.status, 400u);
    EXPECT_TRUE(malformed.body.starts_with("Failed to parse the request body as JSON: "))
        << malformed.body;
    const Answer shape = join(target, R"({"claimSecret":1})", public_peer);
    EXPECT_EQ(shape.status, 422u);

    const std::string body =
        target == "/api/v2/join-requests" ? join_body("d", "t") : claim_body(claim_for("t"));
    const Answer outside = join(target, body, public_peer);
    EXPECT_EQ(outside.status, 403u);
    EXPECT_EQ(message_of(outside), kPrivateOnly);
    const Answer forwarded = join(target, body, kLanPeer, {{"forwarded", "for=10.0.0.1"}});
    EXPECT_EQ(forwarded.status, 403u);
    EXPECT_EQ(message_of(forwarded), kForwarded);
    const Answer public_host = join(target, body, kLanPeer, {}, std::string("kb.example.com"));
    EXPECT_EQ(public_host.status, 403u);
    EXPECT_EQ(message_of(public_host), kPrivateOnly);
    const Answer no_host = join(target, body, kLanPeer, {}, std::nullopt);
    EXPECT_EQ(no_host.status, 403u);
    EXPECT_EQ(message_of(no_host), kPrivateOnly);
    EXPECT_EQ(no_host.header("cache-control"), "");
  }
  // Nothing was filed by the refused calls.
  const Answer listed = owner("GET", "/api/v2/owner/join-requests");
  ASSERT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body, "[]");
  // A body just under the limit is read and judged by the service.
  const Answer long_name = create_join(join_body(std::string(16000, 'n'), "t"));
  EXPECT_EQ(long_name.status, 400u);
}

// ---- Owner routes ----

struct OwnerRoute {
  const char* method;
  std::string target;
  std::string body;  // sent with the JSON content type
};

TEST_F(JoinOwnerRoutes, OwnerScopeMatrix) {
  const std::vector<OwnerRoute> routes = {
      {"GET", "/api/v2/owner/shares", ""},
      {"POST", "/api/v2/owner/shares", R"({"endpoints":["https://192.168.1.10"]})"},
      {"DELETE", "/api/v2/owner/shares/s", ""},
      {"GET", "/api/v2/owner/join-requests?limit=2", ""},
      {"POST", "/api/v2/owner/join-requests/j/approve", R"({"scope":"read"})"},
      {"POST", "/api/v2/owner/join-requests/j/reject", ""},
      {"GET", "/api/v2/owner/devices", ""},
      {"PATCH", "/api/v2/owner/devices/reader", R"({"scope":"manage"})"},
      {"DELETE", "/api/v2/owner/devices/reader", ""},
      {"GET", "/api/v2/owner/trash/collections", ""},
      {"DELETE", "/api/v2/owner/trash/collections/1", ""},
      {"GET", "/api/v2/owner/trash/documents", ""},
      {"DELETE", "/api/v2/owner/trash/documents/1", ""},
      {"GET", "/api/v2/owner/model", ""},
      {"POST", "/api/v2/owner/model", ""},
  };
  struct Caller {
    const char* token;
    unsigned status;
    const char* message;
  };
  const Caller callers[] = {{"", 401, "缺少访问令牌"},
                            {kReadToken, 403, kOwnerOnly},
                            {kManageToken, 403, kOwnerOnly},
                            {kRevokedToken, 401, "访问令牌无效或已撤销"}};
  for (const OwnerRoute& route : routes) {
    for (const Caller& caller : callers) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " as " + caller.token);
      const Answer answer = as(caller.token, route.method, route.target, route.body);
      EXPECT_EQ(answer.status, caller.status) << answer.body;
      EXPECT_EQ(message_of(answer), caller.message);
    }
  }
  // Nothing changed: no share, the reader untouched, no download.
  EXPECT_EQ(owner("GET", "/api/v2/owner/shares").body, "[]");
  EXPECT_EQ(body_of(as(kReadToken, "GET", "/api/v1/access"))["scope"], "read");
  EXPECT_FALSE(api_.service().downloading.load());

  // Path ids are read before the token is looked at.
  const Answer bad_id = as("", "DELETE", "/api/v2/owner/trash/documents/abc");
  EXPECT_EQ(bad_id.status, 400u);
  EXPECT_TRUE(bad_id.body.starts_with("Invalid URL: ")) << bad_id.body;
  const Answer bad_query = as(kReadToken, "GET", "/api/v2/owner/devices?offset=-1");
  EXPECT_EQ(bad_query.status, 400u);
  EXPECT_EQ(as("", "DELETE", "/api/v2/owner/trash/documents/7").status, 401u);
  // Any owner passes the owner rule.
  EXPECT_EQ(as(kOtherOwnerToken, "GET", "/api/v2/owner/devices").status, 200u);
}

TEST_F(JoinOwnerRoutes, DeviceRules) {
  const Answer listed = owner("GET", "/api/v2/owner/devices");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(body_of(listed).size(), 5u);
  const Answer paged = owner("GET", "/api/v2/owner/devices?limit=2&offset=1");
  ASSERT_EQ(paged.status, 200u);
  ASSERT_EQ(body_of(paged).size(), 2u);
  EXPECT_EQ(body_of(paged)[0], body_of(listed)[1]);

  struct Patch {
    std::string token;
    std::string device;
    std::string body;
    unsigned status;
    std::string message;  // empty: success
  };
  const std::vector<Patch> patches = {
      {kOwnerToken, "reader", R"({"scope":"owner"})", 403, "所有者只能由主机本机 TAVREN 提升"},
      {kOwnerToken, "host-owner", R"({"scope":"owner"})", 403, "所有者只能由主机本机 TAVREN 提升"},
      {kOwnerToken, "other-owner", R"({"name":"renamed"})", 403, "所有者设备只能在主机本机管理"},
      {kOwnerToken, "host-owner", R"({"name":"renamed"})", 403, "所有者设备只能在主机本机管理"},
      {kOtherOwnerToken, "other-owner", R"({"revoked":true})", 403, "所有者设备只能在主机本机管理"},
      {kOwnerToken, "nobody", R"({"name":"x"})", 404, "设备不存在"},
      {kOwnerToken, "reader", R"({"scope":"manage","name":"Reader 2"})", 200, ""},
      {kOwnerToken, "manager", R"({"revoked":true})", 200, ""},
  };
  for (const Patch& patch : patches) {
    SCOPED_TRACE(patch.device + " " + patch.body);
    const Answer answer =
        as(patch.token, "PATCH", "/api/v2/owner/devices/" + patch.device, patch.body);
    EXPECT_EQ(answer.status, patch.status) << answer.body;
    if (!patch.message.empty()) {
      EXPECT_EQ(message_of(answer), patch.message);
    }
  }
  const Answer reader = as(kReadToken, "GET", "/api/v1/access");
  ASSERT_EQ(reader.status, 200u);
  EXPECT_EQ(body_of(reader)["scope"], "manage");
  EXPECT_EQ(body_of(reader)["name"], "Reader 2");
  EXPECT_EQ(as(kManageToken, "GET", "/api/v1/access").status, 401u);
  // The owner devices are as they were.
  EXPECT_EQ(body_of(as(kOwnerToken, "GET", "/api/v1/access"))["name"], "Host TAVREN");
  EXPECT_EQ(as(kOtherOwnerToken, "GET", "/api/v1/access").status, 200u);
  // An unknown scope is the framework's rejection.
  EXPECT_EQ(owner("PATCH", "/api/v2/owner/devices/reader", R"({"scope":"admin"})").status, 422u);

  struct Removal {
    std::string token;
    std::string device;
    unsigned status;
    std::string message;
  };
  const std::vector<Removal> removals = {
      {kOwnerToken, "host-owner", 403, "不能移除当前所有者设备"},
      {kOtherOwnerToken, "other-owner", 403, "不能移除当前所有者设备"},
      {kOwnerToken, "other-owner", 403, "所有者设备只能在主机本机管理"},
      {kOtherOwnerToken, "host-owner", 403, "所有者设备只能在主机本机管理"},
      {kOwnerToken, "nobody", 404, "设备不存在"},
      {kOwnerToken, "reader", 204, ""},
      {kOwnerToken, "reader", 404, "设备不存在"},
  };
  for (const Removal& removal : removals) {
    SCOPED_TRACE(removal.token + " removes " + removal.device);
    const Answer answer = as(removal.token, "DELETE", "/api/v2/owner/devices/" + removal.device);
    EXPECT_EQ(answer.status, removal.status) << answer.body;
    if (removal.message.empty()) {
      EXPECT_EQ(answer.body, "");
    } else {
      EXPECT_EQ(message_of(answer), removal.message);
    }
  }
  EXPECT_EQ(as(kReadToken, "GET", "/api/v1/access").status, 401u);
  EXPECT_EQ(as(kOwnerToken, "GET", "/api/v1/access").status, 200u);
  EXPECT_EQ(as(kOtherOwnerToken, "GET", "/api/v1/access").status, 200u);
}

TEST_F(JoinOwnerRoutes, ShareCreationRefusals) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"endpoints", json::array()}}, "分享连接需要包含 1 至 8 个服务地址"},
      {json{{"endpoints", {"https://8.8.8.8"}}}, "分享地址必须是局域网或 Tailnet 中可达的私网地址"},
      {json{{"endpoints", {"https://127.0.0.1:3210"}}},
       "分享地址必须是局域网或 Tailnet 中可达的私网地址"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body.dump());
    const Answer answer = owner("POST", "/api/v2/owner/shares", body.dump());
    EXPECT_EQ(answer.status, 400u) << answer.body;
    EXPECT_EQ(message_of(answer), message);
  }
  EXPECT_EQ(owner("GET", "/api/v2/owner/shares").body, "[]");
}

TEST_F(JoinOwnerRoutes, TrashListsAndPurges) {
  KnowledgeService& service = api_.service();
  auto trashed = service.create_collection("old", std::nullopt);
  auto kept = service.create_collection("kept", std::nullopt);
  ASSERT_TRUE(trashed.ok() && kept.ok());
  ASSERT_TRUE(service.trash_collection(trashed->id).ok());

  // A document of the kept collection, trashed on its own, with its managed file.
  const std::filesystem::path file = service.documents_dir / "d1" / "note.txt";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "note";
  auto added = service.store.add_document(kept->id, "note.txt", std::string("txt"), "d1/note.txt",
                                          4, std::string(64, 'a'));
  ASSERT_TRUE(added.ok()) << added.error().message;
  const std::int64_t doc = added->document.id;
  ASSERT_TRUE(service.trash_document(doc).ok());

  const Answer collections = owner("GET", "/api/v2/owner/trash/collections");
  ASSERT_EQ(collections.status, 200u) << collections.body;
  ASSERT_EQ(body_of(collections).size(), 1u);
  EXPECT_EQ(body_of(collections)[0]["id"], trashed->id);
  const Answer documents = owner("GET", "/api/v2/owner/trash/documents?limit=10&offset=0");
  ASSERT_EQ(documents.status, 200u) << documents.body;
  ASSERT_EQ(body_of(documents).size(), 1u);
  EXPECT_EQ(body_of(documents)[0]["id"], doc);
  EXPECT_EQ(body_of(documents)[0]["collectionName"], "kept");
  EXPECT_EQ(owner("GET", "/api/v2/owner/trash/documents?offset=1").body, "[]");

  const std::string doc_path = "/api/v2/owner/trash/documents/" + std::to_string(doc);
  const Answer purged_doc = owner("DELETE", doc_path);
  EXPECT_EQ(purged_doc.status, 204u) << purged_doc.body;
  EXPECT_EQ(purged_doc.body, "");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(owner("GET", "/api/v2/owner/trash/documents").body, "[]");
  EXPECT_EQ(owner("DELETE", doc_path).status, 400u);

  const std::string live_path = "/api/v2/owner/trash/collections/" + std::to_string(kept->id);
  EXPECT_EQ(owner("DELETE", live_path).status, 400u);
  const std::string path = "/api/v2/owner/trash/collections/+" + std::to_string(trashed->id);
  EXPECT_EQ(owner("DELETE", path).status, 204u);
  EXPECT_EQ(owner("GET", "/api/v2/owner/trash/collections").body, "[]");
  const Answer again = owner("DELETE", path);
  EXPECT_EQ(again.status, 400u);
  EXPECT_FALSE(message_of(again).empty());
  // The live collection is still there.
  auto live = service.list_collections(false);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 1u);
}

// Offsets at and beyond 2^63 page past the end like any offset past the last row, on each
// paged list, rather than wrapping round to a negative offset (the first page).
TEST_F(JoinOwnerRoutes, HugeOffsetsPagePastTheEndOfEveryList) {
  KnowledgeService& service = api_.service();
  auto trashed = service.create_collection("old", std::nullopt);
  auto kept = service.create_collection("kept", std::nullopt);
  ASSERT_TRUE(trashed.ok() && kept.ok());
  ASSERT_TRUE(service.trash_collection(trashed->id).ok());
  for (const char* name : {"a.txt", "b.txt"}) {
    auto added = service.store.add_document(kept->id, name, std::string("txt"),
                                            std::string("d/") + name, 1, std::string(64, name[0]));
    ASSERT_TRUE(added.ok()) << added.error().message;
    if (std::string_view(name) == "b.txt") {
      ASSERT_TRUE(service.trash_document(added->document.id).ok());
    }
  }
  pending_request("huge-offset-device");

  const std::string lists[] = {
      "/api/v2/owner/devices",
      "/api/v2/owner/join-requests",
      "/api/v2/owner/trash/collections",
      "/api/v2/owner/trash/documents",
      "/api/v1/collections/" + std::to_string(kept->id) + "/documents",
  };
  for (const std::string& list : lists) {
    SCOPED_TRACE(list);
    const Answer first = owner("GET", list + "?offset=0");
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_FALSE(body_of(first).empty());
    for (const char* offset : {"9223372036854775807", "9223372036854775808",
                               "18446744073709551615"}) {
      SCOPED_TRACE(offset);
      for (const char* limit : {"", "&limit=1"}) {
        const Answer page = owner("GET", list + "?offset=" + offset + limit);
        EXPECT_EQ(page.status, 200u);
        EXPECT_EQ(page.body, "[]");
      }
    }
  }
}

TEST_F(JoinOwnerRoutes, ModelStatusAndHostOnlyDownload) {
  const Answer idle = owner("GET", "/api/v2/owner/model");
  ASSERT_EQ(idle.status, 200u);
  EXPECT_EQ(idle.body, R"({"name":"bge-m3","ready":false,"downloading":false,"error":null})");
  EXPECT_EQ(as(kOtherOwnerToken, "GET", "/api/v2/owner/model").status, 200u);

  const Answer other = as(kOtherOwnerToken, "POST", "/api/v2/owner/model");
  EXPECT_EQ(other.status, 403u);
  EXPECT_EQ(message_of(other), "模型下载只能由宿主本机 TAVREN 启动");
  EXPECT_FALSE(api_.service().downloading.load());

  // While a download runs nothing else starts, and the stored error stays.
  api_.service().model_error.set(std::string("earlier failure"));
  api_.service().downloading.store(true);
  const Answer busy = owner("POST", "/api/v2/owner/model");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(message_of(busy), "模型正在下载，请勿重复启动");
  EXPECT_EQ(api_.service().model_error_text(), std::optional<std::string>("earlier failure"));
  api_.service().downloading.store(false);

  // A mirror on loopback that takes connections and never answers keeps the task busy.
  boost::asio::io_context io;
  auto silent = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::string base =
      "http://127.0.0.1:" + std::to_string(silent->local_endpoint().port()) + "/";
  ASSERT_EQ(setenv(MODEL_BASE_URL_ENV, base.c_str(), 1), 0);

  const Answer started = owner("POST", "/api/v2/owner/model");
  ASSERT_EQ(started.status, 202u) << started.body;
  EXPECT_EQ(started.body, R"({"name":"bge-m3","ready":false,"downloading":true,"error":null})");
  const Answer second = owner("POST", "/api/v2/owner/model");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(message_of(second), "模型正在下载，请勿重复启动");
  EXPECT_TRUE(body_of(owner("GET", "/api/v2/owner/model"))["downloading"].get<bool>());

  // Once the mirror goes away the task ends by itself, keeping its failure.
  silent.reset();
  ASSERT_TRUE(
      eventually([&] { return !api_.service().downloading.load(); }, std::chrono::seconds(60)));
  const json failed = body_of(owner("GET", "/api/v2/owner/model"));
  EXPECT_FALSE(failed["downloading"].get<bool>());
  EXPECT_FALSE(failed["ready"].get<bool>());
  EXPECT_TRUE(failed["error"].is_string()) << failed.dump();

  // A closed port fails the next start too.
  ASSERT_EQ(setenv(MODEL_BASE_URL_ENV,
                   ("http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/").c_str(), 1),
            0);
  const Answer restarted = owner("POST", "/api/v2/owner/model");
  ASSERT_EQ(restarted.status, 202u) << restarted.body;
  ASSERT_TRUE(
      eventually([&] { return !api_.service().downloading.load(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(body_of(owner("GET", "/api/v2/owner/model"))["error"].is_string());
}

TEST_F(JoinOwnerRoutes, ClaimedHostOwnerIsTheOneThatMayDownload) {
  // With no live owner left, serve's claim makes a new host owner.
  execute(api_.service(), "UPDATE devices SET revoked = 1 WHERE scope = ?", "owner");
  auto claimed = ensure_host_owner_claim(api_.service().store, HOST_OWNER_DEVICE_NAME,
                                         api_.data_dir(), api_.service().server_id);
  ASSERT_TRUE(claimed.ok()) << claimed.error().message;
  ASSERT_TRUE(claimed->has_value());
  std::ifstream file(api_.data_dir() / HOST_OWNER_CLAIM_FILE);
  const json claim = json::parse(file);
  const std::string token = claim["token"].get<std::string>();
  const std::string device = claim["deviceId"].get<std::string>();
  EXPECT_EQ(device, (*claimed)->id);

  EXPECT_EQ(as(kOwnerToken, "POST", "/api/v2/owner/model").status, 401u);
  const Answer listed = as(token, "GET", "/api/v2/owner/devices");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  bool found = false;
  for (const json& entry : body_of(listed)) found = found || entry["id"] == device;
  EXPECT_TRUE(found) << listed.body;
  const Answer removed = as(token, "DELETE", "/api/v2/owner/devices/" + device);
  EXPECT_EQ(removed.status, 403u);
  EXPECT_EQ(message_of(removed), "不能移除当前所有者设备");
  const Answer renamed = as(token, "PATCH", "/api/v2/owner/devices/" + device, R"({"name":"n"})");
  EXPECT_EQ(renamed.status, 403u);
  EXPECT_EQ(message_of(renamed), "所有者设备只能在主机本机管理");

  const Answer started = as(token, "POST", "/api/v2/owner/model");
  EXPECT_EQ(started.status, 202u) << started.body;
  ASSERT_TRUE(
      eventually([&] { return !api_.service().downloading.load(); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tavren
