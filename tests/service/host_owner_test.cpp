#include "service/host_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/hash.hpp"
#include "store/store.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::expect_ok;
using test_support::read_file;
using test_support::TempDir;

constexpr const char* kServerId = "server-id-0123456789abcd";
constexpr const char* kMetaKey = "host_owner_device_id";

class HostOwnerClaimTest : public ::testing::Test {
 protected:
  // Declared before the store, which is opened inside it.
  TempDir dir_{"tavren-host-owner"};
  KnowledgeStore store_ = expect_ok(KnowledgeStore::open(dir_ / "knowledge.db"));

  fs::path claim_path() const { return dir_.path() / "host-owner.claim"; }

  Result<std::optional<Device>> ensure() {
    return ensure_host_owner_claim(store_, HOST_OWNER_DEVICE_NAME, dir_.path(), kServerId);
  }

  void sql(const std::string& statement) {
    auto done = store_.with_writer([&](sqlite::Connection& db) { return db.execute_batch(statement); });
    ASSERT_TRUE(done) << done.error().message;
  }

  // The claim file's object, after checking its form: one compact line with the keys in
  // sorted order and a final newline.
  HostOwnerClaim read_claim(const fs::path& path) {
    const std::string text = read_file(path);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json.size(), 3u);
    HostOwnerClaim claim{json.at("deviceId").get<std::string>(),
                         json.at("serverId").get<std::string>(),
                         json.at("token").get<std::string>()};
    EXPECT_EQ(text, host_owner_claim_json(claim) + "\n");
    const std::string sorted = R"({"deviceId":")" + claim.device_id + R"(","serverId":")" +
                               claim.server_id + R"(","token":")" + claim.token + "\"}\n";
    EXPECT_EQ(text, sorted);
    return claim;
  }
};

TEST_F(HostOwnerClaimTest, AFreshStoreGetsAnOwnerDeviceAndAPrivateClaim) {
  auto created = expect_ok(ensure());
  ASSERT_TRUE(created.has_value());

  struct stat info{};
  ASSERT_EQ(::stat(claim_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "host-owner.tmp"));

  const HostOwnerClaim claim = read_claim(claim_path());
  EXPECT_EQ(claim.device_id.size(), 24u);
  EXPECT_EQ(claim.token.size(), 43u);
  EXPECT_EQ(claim.server_id, kServerId);

  EXPECT_EQ(created->id, claim.device_id);
  EXPECT_EQ(created->name, "Host TAVREN");
  EXPECT_EQ(created->scope, DeviceScope::Owner);
  EXPECT_FALSE(created->revoked);
  // Only the token's hash is stored, and it authenticates as this device.
  auto by_token = expect_ok(store_.device_by_token_hash(sha256_hex(claim.token)));
  ASSERT_TRUE(by_token.has_value());
  EXPECT_EQ(by_token->id, claim.device_id);
  EXPECT_EQ(expect_ok(store_.get_meta(kMetaKey)), std::optional<std::string>(claim.device_id));
}

TEST_F(HostOwnerClaimTest, ALiveOwnerLeavesEverythingAlone) {
  ASSERT_TRUE(expect_ok(ensure()).has_value());
  const std::string first = read_file(claim_path());

  EXPECT_EQ(expect_ok(ensure()), std::nullopt);
  EXPECT_EQ(read_file(claim_path()), first);

  // A deleted claim is not written again while the owner lives.
  fs::remove(claim_path());
  EXPECT_EQ(expect_ok(ensure()), std::nullopt);
  EXPECT_FALSE(fs::exists(claim_path()));
  EXPECT_EQ(expect_ok(store_.list_all_devices()).size(), 1u);
}

TEST_F(HostOwnerClaimTest, OnlyAnUnrevokedOwnerCounts) {
  struct Case {
    const char* label;
    const char* setup;
  };
  const Case cases[] = {
      {"a revoked owner",
       "INSERT INTO devices(id,name,scope,token_hash,created_at,revoked) "
       "VALUES('old-owner','Old','owner','h1',1,1)"},
      {"a live manage device",
       "INSERT INTO devices(id,name,scope,token_hash,created_at) "
       "VALUES('member','Member','manage','h2',1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("tavren-host-owner-case");
    store_ = expect_ok(KnowledgeStore::open(dir / "knowledge.db"));
    sql(c.setup);
    auto created = expect_ok(
        ensure_host_owner_claim(store_, HOST_OWNER_DEVICE_NAME, dir.path(), kServerId));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->scope, DeviceScope::Owner);
    EXPECT_EQ(read_claim(dir / "host-owner.claim").device_id, created->id);
    EXPECT_EQ(expect_ok(store_.list_all_devices()).size(), 2u);
  }
}

TEST_F(HostOwnerClaimTest, RevokingTheHostOwnerMakesTheNextStartCreateANewOne) {
  const auto first = expect_ok(ensure());
  ASSERT_TRUE(first.has_value());
  const HostOwnerClaim old_claim = read_claim(claim_path());
  sql("UPDATE devices SET revoked=1");

  const auto second = expect_ok(ensure());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->id, first->id);
  const HostOwnerClaim new_claim = read_claim(claim_path());
  EXPECT_EQ(new_claim.device_id, second->id);
  EXPECT_NE(new_claim.token, old_claim.token);
  // The revoked device stays in the table.
  auto old_device = expect_ok(store_.get_device(first->id));
  ASSERT_TRUE(old_device.has_value());
  EXPECT_TRUE(old_device->revoked);
  EXPECT_EQ(expect_ok(store_.get_meta(kMetaKey)), std::optional<std::string>(second->id));
}

TEST_F(HostOwnerClaimTest, AListingErrorFailsWithoutWritingAClaim) {
  sql("ALTER TABLE devices RENAME TO devices_away");
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no such table: devices");
  EXPECT_FALSE(fs::exists(claim_path()));
}

TEST_F(HostOwnerClaimTest, TheClaimIsWrittenBeforeTheStoreChanges) {
  // Listing works; the transaction that points the meta key at the device does not.
  sql("ALTER TABLE meta RENAME TO meta_away");
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no such table: meta");
  EXPECT_TRUE(fs::exists(claim_path()));
  EXPECT_TRUE(expect_ok(store_.list_all_devices()).empty());
}

TEST_F(HostOwnerClaimTest, AFailedClaimWriteLeavesTheStoreAlone) {
  auto missing = ensure_host_owner_claim(store_, HOST_OWNER_DEVICE_NAME, dir_ / "missing",
                                         kServerId);
  ASSERT_FALSE(missing);
  const std::string target = (dir_ / "missing" / "host-owner.claim").string();
  EXPECT_EQ(missing.error().message,
            "无法写入私有文件(" + target + "): No such file or directory (os error 2)");
  EXPECT_TRUE(expect_ok(store_.list_all_devices()).empty());

  auto blank = ensure_host_owner_claim(store_, "   ", dir_.path(), kServerId);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "请输入姓名或设备名称");
  EXPECT_FALSE(fs::exists(claim_path()));
}

TEST_F(HostOwnerClaimTest, RecoveryKeepsTheRecordedIdAndReplacesTheToken) {
  const auto first = expect_ok(ensure());
  ASSERT_TRUE(first.has_value());
  const HostOwnerClaim old_claim = read_claim(claim_path());
  sql("UPDATE devices SET revoked=1, name='renamed'");

  std::optional<HostOwnerClaim> slot;
  const fs::path elsewhere = dir_ / "recovered.claim";
  const Device device = expect_ok(
      recover_host_owner_claim(store_, HOST_OWNER_DEVICE_NAME, kServerId, elsewhere, slot));
  EXPECT_EQ(device.id, first->id);
  EXPECT_EQ(device.name, "Host TAVREN");
  EXPECT_EQ(device.scope, DeviceScope::Owner);
  EXPECT_FALSE(device.revoked);

  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(read_claim(elsewhere), *slot);
  EXPECT_EQ(slot->device_id, first->id);
  EXPECT_EQ(slot->server_id, kServerId);
  EXPECT_NE(slot->token, old_claim.token);
  struct stat info{};
  ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(expect_ok(store_.device_by_token_hash(sha256_hex(old_claim.token))), std::nullopt);
  auto by_new = expect_ok(store_.device_by_token_hash(sha256_hex(slot->token)));
  ASSERT_TRUE(by_new.has_value());
  EXPECT_EQ(by_new->id, first->id);
}

TEST_F(HostOwnerClaimTest, RecoveryWithoutARecordedDeviceInsertsANewOne) {
  struct Case {
    const char* label;
    const char* setup;
  };
  const Case cases[] = {
      {"no meta key", "SELECT 1"},
      {"a meta key naming a removed device",
       "INSERT INTO meta(key,value) VALUES('host_owner_device_id','gone-device')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("tavren-host-owner-case");
    store_ = expect_ok(KnowledgeStore::open(dir / "knowledge.db"));
    sql(c.setup);
    std::optional<HostOwnerClaim> slot;
    const Device device = expect_ok(recover_host_owner_claim(
        store_, HOST_OWNER_DEVICE_NAME, kServerId, dir / "claim", slot));
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(device.id, slot->device_id);
    EXPECT_EQ(device.id.size(), 24u);
    EXPECT_NE(device.id, "gone-device");
    EXPECT_EQ(device.scope, DeviceScope::Owner);
    EXPECT_EQ(expect_ok(store_.get_meta(kMetaKey)), std::optional<std::string>(device.id));
    EXPECT_EQ(expect_ok(store_.list_all_devices()).size(), 1u);
  }
}

TEST_F(HostOwnerClaimTest, RecoveryToAMissingDirectoryChangesNothing) {
  const auto first = expect_ok(ensure());
  ASSERT_TRUE(first.has_value());
  const HostOwnerClaim claim = read_claim(claim_path());

  std::optional<HostOwnerClaim> slot;
  const fs::path target = dir_ / "missing" / "claim";
  auto result = recover_host_owner_claim(store_, HOST_OWNER_DEVICE_NAME, kServerId, target, slot);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "无法写入私有文件(" + target.string() + "): No such file or directory (os error 2)");
  EXPECT_EQ(slot, std::nullopt);
  // The old token still works.
  auto by_token = expect_ok(store_.device_by_token_hash(sha256_hex(claim.token)));
  ASSERT_TRUE(by_token.has_value());
  EXPECT_EQ(by_token->id, first->id);
}

TEST_F(HostOwnerClaimTest, AStoreFailureAfterTheRecoveryWriteStillFillsTheSlot) {
  sql("ALTER TABLE devices RENAME TO devices_away");
  std::optional<HostOwnerClaim> slot;
  auto result =
      recover_host_owner_claim(store_, HOST_OWNER_DEVICE_NAME, kServerId, dir_ / "claim", slot);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no such table: devices");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(read_claim(dir_ / "claim"), *slot);
}

}  // namespace
}  // namespace tavren
