#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/expect_ok.hpp"
#include "support/temp_dir.hpp"

namespace tavren {

// Readable failure output for the records compared below.
void PrintTo(const Device& d, std::ostream* os) {
  *os << "Device{" << d.id << ", " << d.name << ", " << device_scope_text(d.scope)
      << ", created_at=" << d.created_at << ", last_seen_at="
      << (d.last_seen_at ? std::to_string(*d.last_seen_at) : "none") << ", revoked=" << d.revoked
      << "}";
}

void PrintTo(const JoinRequest& r, std::ostream* os) {
  *os << "JoinRequest{" << r.id << ", " << r.device_name << ", "
      << join_request_status_text(r.status)
      << ", scope=" << (r.scope ? device_scope_text(*r.scope) : "none")
      << ", share=" << r.share_id.value_or("none") << ", device=" << r.device_id.value_or("none")
      << ", " << r.created_at << ".." << r.expires_at << "}";
}

namespace {

using test_support::expect_ok;
using test_support::TempDir;

template <class T>
void expect_no_rows(const DbResult<T>& result) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DbErrorKind::NoRows);
  EXPECT_EQ(result.error().message, "Query returned no rows");
}

template <class T>
void expect_store_error(const StoreResult<T>& result, StoreError::Kind kind) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), kind) << result.error().message();
}

template <class T>
void expect_unique_failure(const DbResult<T>& result) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DbErrorKind::Sqlite);
  EXPECT_EQ(result.error().message.rfind("UNIQUE constraint failed: ", 0), 0u)
      << result.error().message;
}

// Device reads select neither created_at nor last_seen_at.
void expect_device_shape(const Device& device) {
  EXPECT_EQ(device.created_at, 0) << device.id;
  EXPECT_EQ(device.last_seen_at, std::nullopt) << device.id;
}

// resolved_at is never read back; the device id shows only once approved.
void expect_request_shape(const JoinRequest& request) {
  EXPECT_EQ(request.resolved_at, std::nullopt) << request.id;
  if (request.status == JoinRequestStatus::Approved) {
    EXPECT_TRUE(request.scope.has_value()) << request.id;
    EXPECT_TRUE(request.device_id.has_value()) << request.id;
  } else {
    EXPECT_EQ(request.device_id, std::nullopt) << request.id;
  }
}

class DeviceStoreTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000;
  static constexpr std::string_view kOwnerKey = "host_owner_device_id";

  DeviceStoreTest()
      : path_(dir_.path() / "knowledge.db"),
        store_(expect_ok(KnowledgeStore::open(path_))),
        raw_(expect_ok(sqlite::Connection::open(path_.string(), sqlite::kOpenReadWrite))) {
    store_.set_clock([this] { return clock_; });
    expect_ok(raw_.set_busy_timeout(SQLITE_BUSY_TIMEOUT_MS));
  }

  // Raw access to the file, independent of the handle under test.
  void exec(std::string_view sql) {
    auto result = raw_.execute_batch(sql);
    ASSERT_TRUE(result.ok()) << result.error().message << "\n" << sql;
  }

  std::int64_t query_int(std::string_view sql) {
    auto stmt = expect_ok(raw_.prepare(sql));
    EXPECT_TRUE(expect_ok(stmt.step())) << sql;
    return stmt.column_int64(0);
  }

  std::optional<std::string> query_text(std::string_view sql) {
    auto stmt = expect_ok(raw_.prepare(sql));
    EXPECT_TRUE(expect_ok(stmt.step())) << sql;
    return stmt.column_optional_string(0);
  }

  void insert_device(std::string_view id, std::string_view scope, std::int64_t created_at,
                     int revoked = 0) {
    std::string sql = "INSERT INTO devices(id,name,scope,token_hash,created_at,revoked) VALUES('";
    sql += id;
    sql += "','name-";
    sql += id;
    sql += "','";
    sql += scope;
    sql += "','tok-";
    sql += id;
    sql += "'," + std::to_string(created_at) + "," + std::to_string(revoked) + ")";
    exec(sql);
  }

  // A share whose secret hash is "secret-<id>".
  void add_share(std::string_view id, bool auto_approve, std::int64_t expires_at) {
    expect_ok(store_.create_share(id, "secret-" + std::string(id), {"https://10.0.0.2:8443"},
                                  auto_approve, expires_at));
  }

  // Hashes and device id derived from the request id, so requests never collide.
  DbResult<JoinRequest> claim(std::string_view id,
                              const std::optional<std::string>& share_secret = std::nullopt,
                              std::optional<std::int64_t> expires_at = std::nullopt) {
    std::string s(id);
    return store_.claim_share(id, "claim-" + s, "name-" + s, "dev-" + s, "tok-" + s,
                              share_secret, expires_at.value_or(clock_ + 600));
  }

  DbResult<JoinRequest> poll(std::string_view id) {
    return store_.poll_join_request(id, "claim-" + std::string(id));
  }

  std::string status_of(std::string_view id) {
    return query_text("SELECT status FROM join_requests WHERE id='" + std::string(id) + "'")
        .value_or("<null>");
  }

  std::int64_t count(std::string_view table) {
    return query_int("SELECT count(*) FROM " + std::string(table));
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::int64_t clock_ = kStart;
  KnowledgeStore store_;
  sqlite::Connection raw_;
};

// ---- Device reads ----

TEST_F(DeviceStoreTest, StoredScopeAndRevokedTextsAreRead) {
  struct Case {
    const char* id;
    const char* stored_scope;
    int stored_revoked;
    DeviceScope scope;
    bool revoked;
  };
  const Case cases[] = {
      {"a", "read", 0, DeviceScope::Read, false},
      {"b", "manage", 0, DeviceScope::Manage, false},
      {"c", "owner", 1, DeviceScope::Owner, true},
      {"d", "admin", 0, DeviceScope::Read, false},
      {"e", "Manage", 0, DeviceScope::Read, false},
      {"f", "", 2, DeviceScope::Read, true},
      {"g", "manage", -1, DeviceScope::Manage, true},
  };
  for (const auto& c : cases) insert_device(c.id, c.stored_scope, 10, c.stored_revoked);
  // Stored times exist but are not selected into the record.
  exec("UPDATE devices SET last_seen_at=99");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto device = expect_ok(store_.get_device(c.id));
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->name, "name-" + std::string(c.id));
    EXPECT_EQ(device->scope, c.scope);
    EXPECT_EQ(device->revoked, c.revoked);
    expect_device_shape(*device);
  }
  auto all = expect_ok(store_.list_all_devices());
  ASSERT_EQ(all.size(), std::size(cases));
  for (const auto& d : all) expect_device_shape(d);
}

TEST_F(DeviceStoreTest, RevokedDeviceIsAbsentByTokenHashButReturnedById) {
  insert_device("live", "manage", 10);
  insert_device("gone", "manage", 10, 1);

  auto live = expect_ok(store_.device_by_token_hash("tok-live"));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->id, "live");
  expect_device_shape(*live);

  EXPECT_EQ(expect_ok(store_.device_by_token_hash("tok-gone")), std::nullopt);
  EXPECT_EQ(expect_ok(store_.device_by_token_hash("tok-unknown")), std::nullopt);
  auto gone = expect_ok(store_.get_device("gone"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->revoked);
  EXPECT_EQ(expect_ok(store_.get_device("unknown")), std::nullopt);
}

std::vector<std::string> ids_of(const std::vector<Device>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  return ids;
}

TEST_F(DeviceStoreTest, DevicesListNewestFirstThenIdDescendingWithPaging) {
  insert_device("a", "read", 100);
  insert_device("b", "read", 300);
  insert_device("c", "read", 200);
  insert_device("d", "read", 300);

  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {std::nullopt, 0, {"d", "b", "c", "a"}},
      {0, 0, {"d"}},
      {2, 1, {"b", "c"}},
      {std::nullopt, 3, {"a"}},
      {10, 4, {}},
      // Past any real list: at and beyond the largest signed offset.
      {std::nullopt, 9223372036854775807u, {}},
      {std::nullopt, 9223372036854775808u, {}},
      {1, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.limit ? std::to_string(*c.limit) : "absent") + "/" + std::to_string(c.offset));
    EXPECT_EQ(ids_of(expect_ok(store_.list_devices(c.limit, c.offset))), c.ids);
  }
  EXPECT_EQ(ids_of(expect_ok(store_.list_all_devices())),
            (std::vector<std::string>{"d", "b", "c", "a"}));
}

TEST_F(DeviceStoreTest, DeviceListCapsAtFiveHundredOnlyWhenALimitIsGiven) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<501) "
      "INSERT INTO devices(id,name,scope,token_hash,created_at) "
      "SELECT 'd'||i,'n','read','t'||i,i FROM n");
  EXPECT_EQ(expect_ok(store_.list_devices(10000, 0)).size(), 500u);
  EXPECT_EQ(expect_ok(store_.list_devices(std::nullopt, 0)).size(), 501u);
  EXPECT_EQ(expect_ok(store_.list_all_devices()).size(), 501u);
}

// ---- update_device ----

TEST_F(DeviceStoreTest, UpdateDeviceKeepsEveryFieldNotGiven) {
  struct Case {
    const char* label;
    int base_revoked;
    std::optional<std::string> name;
    std::optional<DeviceScope> scope;
    std::optional<bool> revoked;
    Device expected;
  };
  const Case cases[] = {
      {"nothing", 0, {}, {}, {}, {"m", "name-m", DeviceScope::Manage, 0, {}, false}},
      {"name only", 0, "新名字", {}, {}, {"m", "新名字", DeviceScope::Manage, 0, {}, false}},
      {"name only, revoked", 1, "x", {}, {}, {"m", "x", DeviceScope::Manage, 0, {}, true}},
      {"scope only", 1, {}, DeviceScope::Read, {}, {"m", "name-m", DeviceScope::Read, 0, {}, true}},
      {"revoke", 0, {}, {}, true, {"m", "name-m", DeviceScope::Manage, 0, {}, true}},
      {"un-revoke", 1, {}, {}, false, {"m", "name-m", DeviceScope::Manage, 0, {}, false}},
      {"to owner", 0, {}, DeviceScope::Owner, {}, {"m", "name-m", DeviceScope::Owner, 0, {}, false}},
      {"all", 0, "x", DeviceScope::Read, true, {"m", "x", DeviceScope::Read, 0, {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM devices");
    insert_device("m", "manage", 42, c.base_revoked);
    auto updated = expect_ok(store_.update_device("m", c.name, c.scope, c.revoked));
    EXPECT_EQ(updated, c.expected);
    EXPECT_EQ(expect_ok(store_.get_device("m")), std::optional<Device>(c.expected));
    EXPECT_EQ(query_int("SELECT created_at FROM devices WHERE id='m'"), 42);
  }
}

TEST_F(DeviceStoreTest, UpdateDeviceRefusesOwnerAndMissingDevices) {
  insert_device("own", "owner", 10);
  auto refused = store_.update_device("own", std::string("renamed"), DeviceScope::Read, true);
  expect_store_error(refused, StoreError::Kind::OwnerDeviceRequiresHost);
  EXPECT_EQ(refused.error().message(), "owner devices require local host management");
  EXPECT_EQ(query_text("SELECT name||'/'||scope||'/'||revoked FROM devices WHERE id='own'"),
            "name-own/owner/0");

  auto missing = store_.update_device("nobody", std::string("x"), {}, {});
  expect_store_error(missing, StoreError::Kind::DeviceNotFound);
  EXPECT_EQ(missing.error().message(), "device not found");
  EXPECT_EQ(count("devices"), 1);
}

TEST_F(DeviceStoreTest, UpdateDeviceFailureIsADatabaseErrorAndRollsBack) {
  insert_device("m", "manage", 10);
  exec(
      "CREATE TRIGGER fail_update AFTER UPDATE ON devices BEGIN "
      "SELECT RAISE(ABORT,'update refused'); END");
  auto result = store_.update_device("m", std::string("x"), {}, {});
  expect_store_error(result, StoreError::Kind::Database);
  EXPECT_EQ(result.error().message(), "update refused");
  EXPECT_EQ(query_text("SELECT name FROM devices WHERE id='m'"), "name-m");
}

// ---- set_device_scope ----

TEST_F(DeviceStoreTest, SetDeviceScopeGuardsTheHostOwnerAndRevokedDevices) {
  struct Case {
    const char* label;
    const char* id;
    bool owner;
    std::optional<StoreError::Kind> error;
    DeviceScope scope;  // stored afterwards (when the device exists)
  };
  const Case cases[] = {
      {"host owner", "host", false, StoreError::Kind::HostOwnerDeviceImmutable, DeviceScope::Owner},
      // The meta check comes first, so a revoked host owner is still "immutable".
      {"host owner revoked", "host", true, StoreError::Kind::HostOwnerDeviceImmutable,
       DeviceScope::Owner},
      {"revoked member", "rev", true, StoreError::Kind::DeviceRevoked, DeviceScope::Read},
      {"missing", "nobody", true, StoreError::Kind::DeviceNotFound, DeviceScope::Read},
      {"to owner", "mem", true, std::nullopt, DeviceScope::Owner},
      {"to manage", "mem", false, std::nullopt, DeviceScope::Manage},
      {"demote another owner", "own2", false, std::nullopt, DeviceScope::Manage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM devices");
    insert_device("host", "owner", 1, std::string_view(c.label) == "host owner revoked" ? 1 : 0);
    insert_device("rev", "read", 1, 1);
    insert_device("mem", "read", 1);
    insert_device("own2", "owner", 1);
    expect_ok(store_.set_meta(kOwnerKey, "host"));

    auto result = store_.set_device_scope(c.id, c.owner, kOwnerKey);
    if (c.error) {
      expect_store_error(result, *c.error);
    } else {
      auto device = expect_ok(std::move(result));
      EXPECT_EQ(device.id, c.id);
      EXPECT_EQ(device.scope, c.scope);
      expect_device_shape(device);
    }
    auto stored = expect_ok(store_.get_device(c.id));
    if (stored) {
      EXPECT_EQ(stored->scope, c.scope);
    }
  }
}

TEST_F(DeviceStoreTest, SetDeviceScopeRefusesTheMetaIdEvenWithoutItsDevice) {
  expect_ok(store_.set_meta(kOwnerKey, "vanished"));
  auto result = store_.set_device_scope("vanished", true, kOwnerKey);
  expect_store_error(result, StoreError::Kind::HostOwnerDeviceImmutable);
  EXPECT_EQ(result.error().message(), "the host owner device cannot be changed");

  // Without the meta key nothing is protected.
  insert_device("m", "read", 1);
  expect_ok(store_.delete_meta(kOwnerKey));
  EXPECT_EQ(expect_ok(store_.set_device_scope("m", true, kOwnerKey)).scope, DeviceScope::Owner);

  insert_device("r", "read", 1, 1);
  auto revoked = store_.set_device_scope("r", false, kOwnerKey);
  expect_store_error(revoked, StoreError::Kind::DeviceRevoked);
  EXPECT_EQ(revoked.error().message(), "the device is revoked");
}

// ---- remove_device ----

TEST_F(DeviceStoreTest, RemovingAMemberRejectsEveryPendingRequest) {
  insert_device("m", "manage", 1);
  add_share("s", false, kStart + 1000);
  add_share("auto", true, kStart + 1000);
  expect_ok(claim("p1"));
  expect_ok(claim("p2", "secret-s"));
  expect_ok(claim("ok", "secret-auto"));
  expect_ok(claim("c"));
  expect_ok(store_.cancel_join_request("c", "claim-c"));

  clock_ += 5;
  expect_ok(store_.remove_device("m"));
  EXPECT_EQ(expect_ok(store_.get_device("m")), std::nullopt);
  for (const char* id : {"p1", "p2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status_of(id), "rejected");
    EXPECT_EQ(query_int("SELECT resolved_at FROM join_requests WHERE id='" + std::string(id) + "'"),
              clock_);
  }
  EXPECT_EQ(status_of("ok"), "approved");
  EXPECT_EQ(status_of("c"), "cancelled");
  // The auto-approved device is not touched by the removal of another.
  EXPECT_TRUE(expect_ok(store_.get_device("dev-ok")).has_value());
}

TEST_F(DeviceStoreTest, RemoveDeviceRefusalsChangeNothing) {
  insert_device("own", "owner", 1);
  expect_ok(claim("p"));

  auto owner = store_.remove_device("own");
  expect_store_error(owner, StoreError::Kind::OwnerDeviceRequiresHost);
  auto missing = store_.remove_device("nobody");
  expect_store_error(missing, StoreError::Kind::DeviceNotFound);

  EXPECT_TRUE(expect_ok(store_.get_device("own")).has_value());
  EXPECT_EQ(status_of("p"), "pending");
  EXPECT_EQ(query_int("SELECT resolved_at IS NULL FROM join_requests WHERE id='p'"), 1);
}

TEST_F(DeviceStoreTest, OnlyTheExactOwnerTextBlocksRemoval) {
  for (const char* scope : {"read", "manage", "Owner", "garbage"}) {
    SCOPED_TRACE(scope);
    insert_device("x", scope, 1);
    expect_ok(store_.remove_device("x"));
    EXPECT_EQ(count("devices"), 0);
  }
}

TEST_F(DeviceStoreTest, FailedDeleteLeavesPendingRequestsPending) {
  insert_device("m", "manage", 1);
  expect_ok(claim("p"));
  exec(
      "CREATE TRIGGER fail_delete BEFORE DELETE ON devices BEGIN "
      "SELECT RAISE(ABORT,'delete refused'); END");
  auto result = store_.remove_device("m");
  expect_store_error(result, StoreError::Kind::Database);
  EXPECT_EQ(result.error().message(), "delete refused");
  EXPECT_EQ(status_of("p"), "pending");
  EXPECT_EQ(count("devices"), 1);
}

// ---- Host owner device ----

TEST_F(DeviceStoreTest, CreateHostOwnerDeviceStoresOwnerAndMetaTogether) {
  expect_ok(store_.create_host_owner_device("h", "主机", "tok-h", kOwnerKey));
  auto device = expect_ok(store_.device_by_token_hash("tok-h"));
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(*device, (Device{"h", "主机", DeviceScope::Owner, 0, {}, false}));
  EXPECT_EQ(query_int("SELECT created_at FROM devices WHERE id='h'"), kStart);
  EXPECT_EQ(expect_ok(store_.get_meta(kOwnerKey)), std::optional<std::string>("h"));

  // A duplicate id fails whole: the second meta key is not written.
  auto duplicate = store_.create_host_owner_device("h", "again", "tok-other", "other_key");
  expect_unique_failure(duplicate);
  EXPECT_EQ(expect_ok(store_.get_meta("other_key")), std::nullopt);
  auto dup_token = store_.create_host_owner_device("h2", "again", "tok-h", "other_key");
  expect_unique_failure(dup_token);
  EXPECT_EQ(expect_ok(store_.get_meta("other_key")), std::nullopt);
  EXPECT_EQ(count("devices"), 1);
}

TEST_F(DeviceStoreTest, ResetHostOwnerDeviceCreatesOrRestoresInPlace) {
  // Unknown id: created now.
  expect_ok(store_.reset_host_owner_device("new", "n", "tok-new", kOwnerKey));
  EXPECT_EQ(query_int("SELECT created_at FROM devices WHERE id='new'"), kStart);
  EXPECT_EQ(query_text("SELECT scope FROM devices WHERE id='new'"), "owner");
  EXPECT_EQ(expect_ok(store_.get_meta(kOwnerKey)), std::optional<std::string>("new"));

  // Known, demoted and revoked: renamed, re-keyed, owner again, un-revoked, same age.
  insert_device("old", "read", 123, 1);
  clock_ += 50;
  expect_ok(store_.reset_host_owner_device("old", "renamed", "tok-fresh", kOwnerKey));
  EXPECT_EQ(query_int("SELECT created_at FROM devices WHERE id='old'"), 123);
  EXPECT_EQ(expect_ok(store_.device_by_token_hash("tok-old")), std::nullopt);
  auto device = expect_ok(store_.device_by_token_hash("tok-fresh"));
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(*device, (Device{"old", "renamed", DeviceScope::Owner, 0, {}, false}));
  EXPECT_EQ(expect_ok(store_.get_meta(kOwnerKey)), std::optional<std::string>("old"));
  EXPECT_EQ(count("devices"), 2);

  // Taking another device's token fails without moving the meta key.
  auto clash = store_.reset_host_owner_device("new", "n", "tok-fresh", kOwnerKey);
  expect_unique_failure(clash);
  EXPECT_EQ(expect_ok(store_.get_meta(kOwnerKey)), std::optional<std::string>("old"));
}

// ---- Shares ----

TEST_F(DeviceStoreTest, EndpointsAreStoredAsCompactUtf8Json) {
  struct Case {
    const char* id;
    std::vector<std::string> endpoints;
    const char* json;
  };
  const Case cases[] = {
      {"one", {"a"}, R"(["a"])"},
      {"two", {"a", "b"}, R"(["a","b"])"},
      {"order", {"https://b:1", "https://a:2"}, R"(["https://b:1","https://a:2"])"},
      {"utf8", {"https://知识库.local:8443"}, R"(["https://知识库.local:8443"])"},
      {"quote", {"a\"b\\c"}, R"(["a\"b\\c"])"},
      {"none", {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto share = expect_ok(store_.create_share(c.id, std::string("secret-") + c.id, c.endpoints,
                                               false, kStart + 10));
    EXPECT_EQ(share.endpoints, c.endpoints);
    EXPECT_EQ(query_text("SELECT endpoints_json FROM shares WHERE id='" + std::string(c.id) + "'"),
              c.json);
  }
  auto listed = expect_ok(store_.list_shares());
  ASSERT_EQ(listed.size(), std::size(cases));
  for (const auto& share : listed) {
    for (const auto& c : cases) {
      if (share.id == c.id) {
        EXPECT_EQ(share.endpoints, c.endpoints) << c.id;
      }
    }
  }
}

TEST_F(DeviceStoreTest, CreateShareReturnsWhatListAndStopRead) {
  auto created = expect_ok(
      store_.create_share("s", "secret-s", {"https://10.0.0.2:8443"}, true, kStart + 3600));
  EXPECT_EQ(created, (Share{"s", {"https://10.0.0.2:8443"}, true, kStart, kStart + 3600, {}}));
  EXPECT_EQ(expect_ok(store_.list_shares()), std::vector<Share>{created});
  EXPECT_EQ(query_text("SELECT secret_hash FROM shares WHERE id='s'"), "secret-s");
  EXPECT_EQ(query_int("SELECT stopped_at IS NULL FROM shares WHERE id='s'"), 1);

  clock_ += 7;
  auto stopped = expect_ok(store_.stop_share("s"));
  Share expected = created;
  expected.stopped_at = kStart + 7;
  EXPECT_EQ(stopped, expected);

  // A second stop is "no rows" and keeps the first stamp.
  clock_ += 7;
  expect_no_rows(store_.stop_share("s"));
  expect_no_rows(store_.stop_share("missing"));
  EXPECT_EQ(query_int("SELECT stopped_at FROM shares WHERE id='s'"), kStart + 7);
}

TEST_F(DeviceStoreTest, SharesListNewestFirstIncludingStoppedAndExpired) {
  exec(
      "INSERT INTO shares(id,secret_hash,endpoints_json,auto_approve_read,created_at,expires_at,"
      "stopped_at) VALUES"
      "('a','ha','[]',0,100,50,NULL),"   // expired
      "('b','hb','[]',7,300,9999999999,NULL),"
      "('c','hc','[]',0,200,9999999999,250),"  // stopped
      "('d','hd','[]',0,300,9999999999,NULL)");
  auto shares = expect_ok(store_.list_shares());
  std::vector<std::string> ids;
  for (const auto& s : shares) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", "c", "a"}));
  EXPECT_TRUE(shares[1].auto_approve_read);  // any non-zero value
  EXPECT_EQ(shares[2].stopped_at, std::optional<std::int64_t>(250));
}

TEST_F(DeviceStoreTest, UnreadableEndpointsFailTheShareReadAtIndexOne) {
  const char* stored[] = {"not json", "{}", "\"https://a\"", "[1]", "[\"a\",null]", "[\"a\"] x", ""};
  for (const char* text : stored) {
    SCOPED_TRACE(text);
    exec("DELETE FROM shares");
    auto stmt = expect_ok(raw_.prepare(
        "INSERT INTO shares(id,secret_hash,endpoints_json,created_at,expires_at) "
        "VALUES('s','h',?1,1,2)"));
    expect_ok(stmt.bind(1, text));
    expect_ok(stmt.run());

    auto result = store_.list_shares();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, DbErrorKind::Conversion);
    const std::string prefix = "Conversion error from type Text at index: 1, ";
    EXPECT_EQ(result.error().message.rfind(prefix, 0), 0u) << result.error().message;
    EXPECT_GT(result.error().message.size(), prefix.size());
  }
}

TEST_F(DeviceStoreTest, EndpointThatIsNotUtf8IsRefusedNotThrown) {
  auto result = store_.create_share("s", "secret-s", {"https://a", "\xff\xfe"}, false, kStart);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, DbErrorKind::Conversion);
  EXPECT_EQ(count("shares"), 0);
}

// ---- claim_share ----

TEST_F(DeviceStoreTest, ClaimWithoutShareIsPendingAndCreatesNoDevice) {
  auto request = expect_ok(claim("r", std::nullopt, kStart + 600));
  EXPECT_EQ(request, (JoinRequest{"r", "name-r", JoinRequestStatus::Pending, {}, {}, {}, kStart,
                                  kStart + 600, {}}));
  EXPECT_EQ(query_text("SELECT claim_hash||'/'||device_id||'/'||token_hash FROM join_requests"),
            "claim-r/dev-r/tok-r");
  EXPECT_EQ(query_int("SELECT resolved_at IS NULL AND scope IS NULL AND share_id IS NULL "
                      "FROM join_requests"),
            1);
  EXPECT_EQ(count("devices"), 0);
  EXPECT_EQ(expect_ok(poll("r")), request);
}

TEST_F(DeviceStoreTest, ClaimThroughManualShareIsPendingWithTheShare) {
  add_share("s", false, kStart + 100);
  auto request = expect_ok(claim("r", "secret-s"));
  EXPECT_EQ(request.status, JoinRequestStatus::Pending);
  EXPECT_EQ(request.share_id, std::optional<std::string>("s"));
  EXPECT_EQ(request.scope, std::nullopt);
  expect_request_shape(request);
  EXPECT_EQ(count("devices"), 0);
}

TEST_F(DeviceStoreTest, AutoApprovingShareCreatesAReadDeviceAtOnce) {
  add_share("s", true, kStart + 100);
  clock_ += 3;
  auto request = expect_ok(claim("r", "secret-s"));
  EXPECT_EQ(request, (JoinRequest{"r", "name-r", JoinRequestStatus::Approved, DeviceScope::Read,
                                  "s", "dev-r", kStart + 3, kStart + 603, {}}));
  EXPECT_EQ(query_int("SELECT resolved_at FROM join_requests WHERE id='r'"), kStart + 3);
  EXPECT_EQ(query_text("SELECT scope FROM join_requests WHERE id='r'"), "read");

  auto device = expect_ok(store_.device_by_token_hash("tok-r"));
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(*device, (Device{"dev-r", "name-r", DeviceScope::Read, 0, {}, false}));
  EXPECT_EQ(query_int("SELECT created_at FROM devices WHERE id='dev-r'"), kStart + 3);
  EXPECT_EQ(expect_ok(poll("r")), request);
}

TEST_F(DeviceStoreTest, ClaimNeedsARunningUnexpiredShare) {
  struct Case {
    const char* label;
    const char* secret;
    std::int64_t expires_at;
    bool stop;
    bool ok;
  };
  const Case cases[] = {
      {"expires now", "secret-s", kStart, false, true},
      {"expired a second ago", "secret-s", kStart - 1, false, false},
      {"stopped", "secret-s", kStart + 100, true, false},
      {"unknown secret", "secret-other", kStart + 100, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM join_requests; DELETE FROM devices; DELETE FROM shares;");
    add_share("s", true, c.expires_at);
    if (c.stop) expect_ok(store_.stop_share("s"));
    auto result = claim("r", std::string(c.secret));
    if (c.ok) {
      EXPECT_EQ(expect_ok(std::move(result)).status, JoinRequestStatus::Approved);
      EXPECT_EQ(count("devices"), 1);
    } else {
      expect_no_rows(result);
      EXPECT_EQ(count("join_requests"), 0);
      EXPECT_EQ(count("devices"), 0);
    }
  }
}

TEST_F(DeviceStoreTest, UniqueConflictRollsBackTheWholeClaim) {
  struct Case {
    const char* label;
    const char* claim_hash;
    const char* device_id;
    const char* token_hash;
  };
  // An existing request "r0" (claim-r0, dev-r0, tok-r0) and device "taken" (tok-taken).
  const Case cases[] = {
      {"claim hash of a request", "claim-r0", "dev-new", "tok-new"},
      {"device id of a request", "claim-new", "dev-r0", "tok-new"},
      {"token hash of a request", "claim-new", "dev-new", "tok-r0"},
      // These pass the request insert and fail on the device insert.
      {"device id of a device", "claim-new", "taken", "tok-new"},
      {"token hash of a device", "claim-new", "dev-new", "tok-taken"},
  };
  add_share("s", true, kStart + 100);
  insert_device("taken", "read", 1);
  expect_ok(claim("r0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = store_.claim_share("new", c.claim_hash, "n", c.device_id, c.token_hash,
                                     std::string("secret-s"), kStart + 100);
    expect_unique_failure(result);
    EXPECT_EQ(count("join_requests"), 1);
    EXPECT_EQ(count("devices"), 1);
  }
}

// ---- poll and cancel ----

TEST_F(DeviceStoreTest, PollExpiresOnlyAfterTheLastValidSecond) {
  expect_ok(claim("r", std::nullopt, kStart + 10));
  clock_ = kStart + 10;
  auto at_expiry = expect_ok(poll("r"));
  EXPECT_EQ(at_expiry.status, JoinRequestStatus::Pending);
  EXPECT_EQ(query_int("SELECT resolved_at IS NULL FROM join_requests WHERE id='r'"), 1);

  clock_ = kStart + 11;
  auto after = expect_ok(poll("r"));
  EXPECT_EQ(after.status, JoinRequestStatus::Expired);
  expect_request_shape(after);
  EXPECT_EQ(query_int("SELECT resolved_at FROM join_requests WHERE id='r'"), kStart + 11);

  // Final: a later poll keeps the first resolution.
  clock_ = kStart + 20;
  EXPECT_EQ(expect_ok(poll("r")).status, JoinRequestStatus::Expired);
  EXPECT_EQ(query_int("SELECT resolved_at FROM join_requests WHERE id='r'"), kStart + 11);
}

TEST_F(DeviceStoreTest, PollWithWrongClaimIsNoRowsAndExpiresNothing) {
  expect_ok(claim("r", std::nullopt, kStart + 10));
  clock_ = kStart + 100;
  expect_no_rows(store_.poll_join_request("r", "claim-wrong"));
  expect_no_rows(store_.poll_join_request("missing", "claim-r"));
  EXPECT_EQ(status_of("r"), "pending");
}

TEST_F(DeviceStoreTest, CancelWorksPastExpiryButOnlyOnce) {
  expect_ok(claim("r", std::nullopt, kStart + 10));
  clock_ = kStart + 100;
  expect_no_rows(store_.cancel_join_request("r", "claim-wrong"));
  EXPECT_EQ(status_of("r"), "pending");

  auto cancelled = expect_ok(store_.cancel_join_request("r", "claim-r"));
  EXPECT_EQ(cancelled.status, JoinRequestStatus::Cancelled);
  expect_request_shape(cancelled);
  EXPECT_EQ(query_int("SELECT resolved_at FROM join_requests WHERE id='r'"), kStart + 100);

  expect_no_rows(store_.cancel_join_request("r", "claim-r"));
  expect_no_rows(store_.cancel_join_request("missing", "claim-missing"));
}

// ---- reject and approve ----

TEST_F(DeviceStoreTest, RejectClearsScopeIgnoresExpiryAndIsFinal) {
  expect_ok(claim("r", std::nullopt, kStart + 10));
  // A scope on a pending row must not survive the rejection.
  exec("UPDATE join_requests SET scope='manage' WHERE id='r'");
  clock_ = kStart + 100;
  auto rejected = expect_ok(store_.reject_join_request("r"));
  EXPECT_EQ(rejected.status, JoinRequestStatus::Rejected);
  EXPECT_EQ(rejected.scope, std::nullopt);
  expect_request_shape(rejected);
  EXPECT_EQ(query_int("SELECT scope IS NULL FROM join_requests WHERE id='r'"), 1);
  EXPECT_EQ(query_int("SELECT resolved_at FROM join_requests WHERE id='r'"), kStart + 100);

  expect_no_rows(store_.reject_join_request("r"));
  expect_no_rows(store_.reject_join_request("missing"));
  expect_no_rows(store_.approve_join_request("r", DeviceScope::Read));
  EXPECT_EQ(count("devices"), 0);
}

TEST_F(DeviceStoreTest, ApproveCreatesTheDeviceWithTheChosenScope) {
  const DeviceScope scopes[] = {DeviceScope::Read, DeviceScope::Manage, DeviceScope::Owner};
  for (auto scope : scopes) {
    const std::string id(device_scope_text(scope));
    SCOPED_TRACE(id);
    expect_ok(claim(id, std::nullopt, kStart + 10));
    clock_ = kStart + 10;  // the last valid second
    auto approved = expect_ok(store_.approve_join_request(id, scope));
    EXPECT_EQ(approved, (JoinRequest{id, "name-" + id, JoinRequestStatus::Approved, scope, {},
                                     "dev-" + id, kStart, kStart + 10, {}}));
    EXPECT_EQ(query_int("SELECT resolved_at FROM join_requests WHERE id='" + id + "'"), clock_);
    auto device = expect_ok(store_.device_by_token_hash("tok-" + id));
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(*device, (Device{"dev-" + id, "name-" + id, scope, 0, {}, false}));
    EXPECT_EQ(query_int("SELECT created_at FROM devices WHERE id='dev-" + id + "'"), clock_);
    expect_no_rows(store_.approve_join_request(id, scope));
    clock_ = kStart;
  }
}

TEST_F(DeviceStoreTest, ApprovingAnExpiredRequestCommitsTheExpiry) {
  expect_ok(claim("r", std::nullopt, kStart + 10));
  clock_ = kStart + 11;
  expect_no_rows(store_.approve_join_request("r", DeviceScope::Manage));
  EXPECT_EQ(status_of("r"), "expired");
  EXPECT_EQ(query_int("SELECT resolved_at FROM join_requests WHERE id='r'"), kStart + 11);
  EXPECT_EQ(count("devices"), 0);

  auto polled = expect_ok(poll("r"));
  EXPECT_EQ(polled.status, JoinRequestStatus::Expired);
  expect_request_shape(polled);
}

TEST_F(DeviceStoreTest, ApproveConflictLeavesTheRequestPending) {
  insert_device("dev-r", "read", 1);
  expect_ok(claim("r"));
  expect_unique_failure(store_.approve_join_request("r", DeviceScope::Read));
  EXPECT_EQ(status_of("r"), "pending");
  EXPECT_EQ(query_int("SELECT scope IS NULL AND resolved_at IS NULL FROM join_requests"), 1);
  EXPECT_EQ(count("devices"), 1);
}

// ---- Stored status texts and the request list ----

TEST_F(DeviceStoreTest, UnknownStatusTextFailsEveryReadThatMeetsIt) {
  expect_ok(claim("good"));
  expect_ok(claim("bad"));
  exec("UPDATE join_requests SET status='Pending' WHERE id='bad'");

  const std::string expected =
      "Conversion error from type Text at index: 2, invalid join request status";
  auto list = store_.list_join_requests(std::nullopt, 0);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind, DbErrorKind::Conversion);
  EXPECT_EQ(list.error().message, expected);

  auto polled = poll("bad");
  ASSERT_FALSE(polled.ok());
  EXPECT_EQ(polled.error().kind, DbErrorKind::Conversion);
  EXPECT_EQ(polled.error().message, expected);

  // Rows that do not meet it still read.
  EXPECT_EQ(expect_ok(poll("good")).status, JoinRequestStatus::Pending);
}

TEST_F(DeviceStoreTest, RequestListNewestFirstWithPagingAndNoExpiry) {
  expect_ok(claim("a", std::nullopt, kStart + 1));
  clock_ += 10;
  expect_ok(claim("b"));
  expect_ok(claim("c"));
  clock_ += 10;
  add_share("auto", true, kStart + 1000);
  expect_ok(claim("d", "secret-auto"));
  clock_ += 1000;

  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {std::nullopt, 0, {"d", "c", "b", "a"}},
      {0, 0, {"d"}},
      {2, 1, {"c", "b"}},
      {std::nullopt, 3, {"a"}},
      {5, 4, {}},
      // Past any real list: at and beyond the largest signed offset.
      {std::nullopt, 9223372036854775807u, {}},
      {std::nullopt, 9223372036854775808u, {}},
      {1, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.limit ? std::to_string(*c.limit) : "absent") + "/" + std::to_string(c.offset));
    auto requests = expect_ok(store_.list_join_requests(c.limit, c.offset));
    std::vector<std::string> ids;
    for (const auto& r : requests) {
      ids.push_back(r.id);
      expect_request_shape(r);
    }
    EXPECT_EQ(ids, c.ids);
  }
  // "a" is long past its expiry, but only a poll or an approval marks it.
  auto all = expect_ok(store_.list_join_requests(std::nullopt, 0));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].status, JoinRequestStatus::Pending);
  EXPECT_EQ(all[0].device_id, std::optional<std::string>("dev-d"));
  EXPECT_EQ(status_of("a"), "pending");
}

}  // namespace
}  // namespace tavren
