// Every route against every kind of caller, through the real HTTPS server on loopback with
// curl, over HTTP/2 and HTTP/1.1. Each caller gets a server of its own, prepared the same
// way, so a row that succeeds (a purge, a removal) never takes away another row's target.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/hash.hpp"
#include "server/api_records.hpp"
#include "server/router.hpp"
#include "server/api_fixture.hpp"
#include "server/test_server.hpp"

namespace tavren {
namespace {

using nlohmann::json;
using test_support::Answer;
using test_support::ApiOptions;
using test_support::ApiServer;

enum Caller : std::size_t {
  NoToken,
  BadToken,
  Revoked,
  Reader,
  Manager,
  OwnerMember,  // an owner device that is not the host's own
  HostOwner,
  kCallers
};

constexpr std::array<const char*, kCallers> kCallerNames = {
    "no token", "bad token", "revoked", "read", "manage", "owner member", "host owner"};

const char* token_of(Caller caller) {
  switch (caller) {
    case NoToken: return "";
    case BadToken: return "no-device-has-this-token";
    case Revoked: return test_support::kRevokedToken;
    case Reader: return test_support::kReadToken;
    case Manager: return test_support::kManageToken;
    case OwnerMember: return test_support::kOtherOwnerToken;
    case HostOwner: return test_support::kOwnerToken;
    case kCallers: break;
  }
  return "";
}

enum class Body { None, Json, File };

struct Row {
  const char* method;
  const char* target;  // "{name}" stands for an id of the prepared server
  Body kind;
  const char* body;
  std::array<unsigned, kCallers> expect;  // in the order of Caller
};

using S = std::array<unsigned, kCallers>;
constexpr S kAnyone(unsigned ok) { return {ok, ok, ok, ok, ok, ok, ok}; }
constexpr S kDevice(unsigned ok) { return {401, 401, 401, ok, ok, ok, ok}; }
constexpr S kWrite(unsigned ok) { return {401, 401, 401, 403, ok, ok, ok}; }
constexpr S kOwner(unsigned ok) { return {401, 401, 401, 403, 403, ok, ok}; }

// The whole matrix. The model download row comes last: it starts a background download
// (to a closed loopback port) that nothing else should overlap.
const std::vector<Row> kMatrix = {
    {"GET", "/api/v1/info", Body::None, "", kAnyone(200)},
    {"GET", "/api/v1/access", Body::None, "", kDevice(200)},
    {"POST", "/api/v2/join-requests", Body::Json, "{join_create}", kAnyone(201)},
    {"POST", "/api/v2/join-requests/{join_status}/status", Body::Json,
     R"({"claimSecret":"{claim_status}"})", kAnyone(200)},
    {"POST", "/api/v2/join-requests/{join_cancel}/cancel", Body::Json,
     R"({"claimSecret":"{claim_cancel}"})", kAnyone(200)},
    {"GET", "/api/v2/owner/shares", Body::None, "", kOwner(200)},
    {"POST", "/api/v2/owner/shares", Body::Json, R"({"endpoints":["https://192.168.1.10:3210"]})",
     kOwner(200)},
    {"DELETE", "/api/v2/owner/shares/{share}", Body::None, "", kOwner(200)},
    {"GET", "/api/v2/owner/join-requests", Body::None, "", kOwner(200)},
    {"POST", "/api/v2/owner/join-requests/{join_approve}/approve", Body::Json,
     R"({"scope":"read"})", kOwner(200)},
    {"POST", "/api/v2/owner/join-requests/{join_reject}/reject", Body::None, "", kOwner(200)},
    {"GET", "/api/v2/owner/devices", Body::None, "", kOwner(200)},
    {"PATCH", "/api/v2/owner/devices/member-patch", Body::Json, R"({"name":"renamed member"})",
     kOwner(200)},
    {"DELETE", "/api/v2/owner/devices/member-remove", Body::None, "", kOwner(204)},
    {"GET", "/api/v2/owner/trash/collections", Body::None, "", kOwner(200)},
    {"DELETE", "/api/v2/owner/trash/collections/{col_purge}", Body::None, "", kOwner(204)},
    {"GET", "/api/v2/owner/trash/documents", Body::None, "", kOwner(200)},
    {"DELETE", "/api/v2/owner/trash/documents/{doc_purge}", Body::None, "", kOwner(204)},
    {"GET", "/api/v2/owner/model", Body::None, "", kOwner(200)},
    {"GET", "/api/v1/collections", Body::None, "", kDevice(200)},
    {"GET", "/api/v1/collections?includeDeleted=true", Body::None, "", kWrite(200)},
    {"POST", "/api/v1/collections", Body::Json, R"({"name":"Created here"})", kWrite(200)},
    {"PUT", "/api/v1/collections/{col_rename}", Body::Json, R"({"name":"Renamed"})", kWrite(200)},
    {"DELETE", "/api/v1/collections/{col_delete}", Body::None, "", kWrite(204)},
    {"POST", "/api/v1/collections/{col_restore}/restore", Body::None, "", kWrite(204)},
    {"GET", "/api/v1/collections/{col}/documents", Body::None, "", kDevice(200)},
    {"GET", "/api/v1/collections/{col}/documents?includeDeleted=true", Body::None, "",
     kWrite(200)},
    {"POST", "/api/v1/collections/{col}/documents", Body::File, "Tides turn twice a day.",
     kWrite(200)},
    {"POST", "/api/v1/documents/status", Body::Json, R"({"documentIds":[{doc}]})", kDevice(200)},
    {"PUT", "/api/v1/documents/{doc_replace}", Body::File, "Harbour cranes rest at night.",
     kWrite(200)},
    {"DELETE", "/api/v1/documents/{doc_delete}", Body::None, "", kWrite(204)},
    {"POST", "/api/v1/documents/{doc_restore}/restore", Body::None, "", kWrite(204)},
    {"GET", "/api/v1/documents/{doc}/download", Body::None, "", kDevice(200)},
    {"POST", "/api/v1/search", Body::Json, R"({"query":"lighthouse","collectionIds":[{col}]})",
     kDevice(200)},
    {"POST", "/api/v1/source/window", Body::Json,
     R"({"collectionId":{col},"documentId":{doc},"startOrd":0,"limit":4})", kDevice(200)},
    {"POST", "/api/v2/owner/model", Body::None, "", {401, 401, 401, 403, 403, 403, 202}},
};

constexpr const char* kNoToken = "缺少访问令牌";
constexpr const char* kBadToken = "访问令牌无效或已撤销";
constexpr const char* kReadOnly = "该设备只有只读访问权限";
constexpr const char* kOwnerOnly = "该操作仅限共享知识库所有者";
constexpr const char* kHostOnly = "模型下载只能由宿主本机 TAVREN 启动";

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The refusal text a denied caller reads.
std::string denial_text(const Row& row, Caller caller, unsigned status) {
  if (status == 401) return caller == NoToken ? kNoToken : kBadToken;
  if (caller == OwnerMember) return kHostOnly;
  return std::string(row.target).starts_with("/api/v2/owner/") ? kOwnerOnly : kReadOnly;
}

std::string fill(std::string text, const std::map<std::string, std::string>& ids) {
  for (const auto& [name, value] : ids) {
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      at += value.size();
    }
  }
  return text;
}

// The routes' own pattern for a filled-in target: each id-like segment back to "{id}".
std::string pattern_of(const std::string& target) {
  static const std::set<std::string> literal = {"api",    "v1",     "v2",      "info",
                                                "access", "owner",  "shares",  "devices",
                                                "trash",  "model",  "search",  "source",
                                                "window", "status", "cancel",  "approve",
                                                "reject", "restore", "download", "collections",
                                                "documents", "join-requests"};
  std::string out;
  std::string path = path_of(target);
  std::size_t at = 1;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const std::string segment = path.substr(at, slash == std::string::npos ? slash : slash - at);
    out += "/" + (literal.contains(segment) ? segment : std::string("{id}"));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

class AccessMatrix : public ::testing::TestWithParam<const char*> {};

// One server prepared for one caller: everything the rows name exists, and the documents
// are indexed.
class Prepared {
 public:
  Prepared() {
    api_.start();
    add_member("member-patch");
    add_member("member-remove");
    const std::string col = collection("Main");
    ids_["col"] = col;
    ids_["col_rename"] = collection("To rename");
    ids_["col_delete"] = collection("To delete");
    ids_["col_restore"] = collection("To restore");
    ids_["col_purge"] = collection("To purge");
    ids_["doc"] = upload(col, "keeper.txt", "The lighthouse keeper counts seabirds.");
    ids_["doc_replace"] = upload(col, "replace.txt", "Old text waiting to be replaced.");
    ids_["doc_delete"] = upload(col, "delete.txt", "A note that goes to the trash.");
    ids_["doc_restore"] = upload(col, "restore.txt", "A note that comes back.");
    ids_["doc_purge"] = upload(col, "purge.txt", "A note that is purged for good.");
    for (const char* doc : {"doc", "doc_replace", "doc_delete", "doc_restore", "doc_purge"}) {
      const std::int64_t id = std::stoll(ids_[doc]);
      EXPECT_TRUE(test_support::eventually(
          [&] {
            auto found = api_.service().store.get_document(id, false);
            return found.ok() && found->has_value() && (*found)->document.status == "ready";
          },
          std::chrono::seconds(60)))
          << doc;
    }
    expect_owner("DELETE", "/api/v1/documents/" + ids_["doc_restore"], 204);
    expect_owner("DELETE", "/api/v1/documents/" + ids_["doc_purge"], 204);
    expect_owner("DELETE", "/api/v1/collections/" + ids_["col_restore"], 204);
    expect_owner("DELETE", "/api/v1/collections/" + ids_["col_purge"], 204);

    const json share = json::parse(
        expect_owner("POST", "/api/v2/owner/shares", R"({"endpoints":["https://192.168.1.10"]})",
                     200)
            .body);
    ids_["share"] = share["shareId"].get<std::string>();
    for (const char* name : {"join_status", "join_cancel", "join_approve", "join_reject"}) {
      const std::string claim = std::string("claim-secret-for-") + name + "-0123456789abcdef";
      ids_[name] = join_request(name, claim);
      ids_[std::string("claim_") + (name + 5)] = claim;
    }
    ids_["join_create"] = json{{"deviceName", "newcomer"},
                               {"deviceTokenHash", sha256_hex("newcomer-token")},
                               {"claimSecret", "claim-secret-of-the-newcomer-0123456789"}}
                              .dump();
  }

  ApiServer& api() { return api_; }
  const std::map<std::string, std::string>& ids() const { return ids_; }

  // What a caller could have changed, read by the host owner; join requests are left
  // out, since anyone may file and cancel them.
  std::string state() {
    std::string all;
    for (const std::string target :
         {"/api/v1/collections?includeDeleted=true", "/api/v2/owner/trash/collections",
          "/api/v2/owner/trash/documents", "/api/v2/owner/devices", "/api/v2/owner/shares",
          "/api/v2/owner/model"}) {
      all += expect_owner("GET", target, 200).body + "\n";
    }
    all += expect_owner("GET", "/api/v1/collections/" + ids_["col"] + "/documents?includeDeleted=true",
                        200)
               .body;
    return all;
  }

 private:
  Answer expect_owner(const std::string& method, const std::string& target,
                      const std::string& body, unsigned status) {
    Answer answer = api_.call_json(method, target, body, test_support::kOwnerToken);
    EXPECT_EQ(answer.status, status) << method << " " << target << ": " << answer.body;
    return answer;
  }
  Answer expect_owner(const std::string& method, const std::string& target, unsigned status) {
    return expect_owner(method, target, "", status);
  }

  void add_member(const std::string& id) {
    auto added = api_.service().store.with_writer([&](sqlite::Connection& db) -> DbResult<void> {
      TAVREN_TRY(db.execute(
          "INSERT INTO devices (id, name, scope, token_hash, created_at, revoked) "
          "VALUES (?, ?, 'read', ?, 1700000000, 0)",
          id, "device " + id, sha256_hex(id + "-token")));
      return {};
    });
    ASSERT_TRUE(added.ok()) << added.error().message;
  }

  std::string collection(const std::string& name) {
    const Answer created =
        expect_owner("POST", "/api/v1/collections", json{{"name", name}}.dump(), 200);
    return std::to_string(json::parse(created.body)["id"].get<std::int64_t>());
  }

  std::string upload(const std::string& col, const std::string& name, const std::string& text) {
    const std::string body = "--matrix\r\ncontent-disposition: form-data; name=\"file\"; filename=\"" +
                             name + "\"\r\ncontent-type: text/plain\r\n\r\n" + text +
                             "\r\n--matrix--\r\n";
    const Answer uploaded = api_.call(
        "POST", "/api/v1/collections/" + col + "/documents",
        {{"content-type", "multipart/form-data; boundary=matrix"},
         {"authorization", std::string("Bearer ") + test_support::kOwnerToken}},
        body);
    EXPECT_EQ(uploaded.status, 200u) << uploaded.body;
    return std::to_string(json::parse(uploaded.body)["id"].get<std::int64_t>());
  }

  std::string join_request(const std::string& name, const std::string& claim) {
    const json body = {{"deviceName", name},
                       {"deviceTokenHash", sha256_hex(name + "-joiner")},
                       {"claimSecret", claim}};
    const Answer created = api_.call("POST", "/api/v2/join-requests",
                                     {{"content-type", "application/json"}, {"host", "127.0.0.1"}},
                                     body.dump());
    EXPECT_EQ(created.status, 201u) << created.body;
    return json::parse(created.body)["request"]["id"].get<std::string>();
  }

  ApiServer api_{ApiOptions{.with_model = true}};
  std::map<std::string, std::string> ids_;
};

TEST(AccessMatrixTable, CoversEveryRouteOnce) {
  std::set<std::string> routes;
  for (const Route& route : api_routes()) {
    routes.insert(std::string(route.method) + " " + std::string(route.path));
  }
  ASSERT_EQ(routes.size(), 34u);
  std::set<std::string> covered;
  for (const Row& row : kMatrix) {
    const std::string key = std::string(row.method) + " " + pattern_of(row.target);
    EXPECT_TRUE(routes.contains(key)) << key;
    covered.insert(key);
  }
  for (const std::string& route : routes) EXPECT_TRUE(covered.contains(route)) << route;
}

TEST_P(AccessMatrix, EveryRouteForEveryCaller) {
  const std::string protocol = GetParam();
  for (std::size_t c = 0; c < kCallers; ++c) {
    const auto caller = static_cast<Caller>(c);
    SCOPED_TRACE(kCallerNames[c]);
    Prepared prepared;
    ApiServer& api = prepared.api();
    const std::string before = prepared.state();
    bool wrote = false;
    for (const Row& row : kMatrix) {
      const std::string target = fill(row.target, prepared.ids());
      SCOPED_TRACE(std::string(row.method) + " " + target);
      std::vector<std::string> args = {protocol, "-X", row.method};
      if (caller != NoToken) {
        args.insert(args.end(), {"-H", std::string("authorization: Bearer ") + token_of(caller)});
      }
      if (row.kind == Body::Json) {
        const std::string file = api.write_temp("body.json", fill(row.body, prepared.ids()));
        args.insert(args.end(),
                    {"-H", "content-type: application/json", "--data-binary", "@" + file});
      } else if (row.kind == Body::File) {
        const std::string file = api.write_temp("upload.txt", row.body);
        args.insert(args.end(), {"-F", "file=@" + file});
      }
      args.push_back(api.url(target));
      const Answer answer = api.curl(args, std::chrono::seconds(60));
      EXPECT_EQ(answer.version, protocol == "--http2" ? "HTTP/2" : "HTTP/1.1");
      const unsigned expected = row.expect[c];
      EXPECT_EQ(answer.status, expected) << answer.body;
      if (expected == 401 || expected == 403) {
        const auto message = decode_api_message(answer.body);
        EXPECT_TRUE(message.ok()) << answer.body;
        if (message.ok()) {
          EXPECT_EQ(*message, denial_text(row, caller, expected));
        }
      } else if (!std::string(row.target).starts_with("/api/v2/join-requests") &&
                 std::string(row.method) != "GET" && path_of(row.target) != "/api/v1/search" &&
                 path_of(row.target) != "/api/v1/source/window" &&
                 path_of(row.target) != "/api/v1/documents/status") {
        wrote = true;
      }
    }
    // A caller refused every write left everything as it was; authentication stores
    // nothing either (no last-seen time).
    if (!wrote) {
      EXPECT_EQ(prepared.state(), before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Curl, AccessMatrix, ::testing::Values("--http2", "--http1.1"),
                         [](const auto& info) {
                           return std::string(info.param) == "--http2" ? "Http2" : "Http11";
                         });

}  // namespace
}  // namespace tavren
