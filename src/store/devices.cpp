// Devices, share links and join requests. Tokens and secrets reach the store only as
// SHA-256 hex hashes computed by the callers; the store stores and compares those.
#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace tavren {

namespace {

// Device reads never select created_at or last_seen_at: the records carry 0 and
// absent for them.
constexpr std::string_view DEVICE_BY_ID =
    "SELECT id,name,scope,revoked FROM devices WHERE id=?1";
constexpr std::string_view DEVICE_BY_TOKEN_HASH =
    "SELECT id,name,scope,revoked FROM devices WHERE token_hash=?1";
constexpr std::string_view DEVICE_PAGE =
    "SELECT id,name,scope,revoked FROM devices ORDER BY created_at DESC, id DESC "
    "LIMIT ?1 OFFSET ?2";
constexpr std::string_view INSERT_DEVICE =
    "INSERT INTO devices(id,name,scope,token_hash,created_at) VALUES(?1,?2,?3,?4,?5)";
constexpr std::string_view META_VALUE = "SELECT value FROM meta WHERE key=?1";
constexpr std::string_view UPSERT_META =
    "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";

constexpr std::string_view SHARE_LIST =
    "SELECT id,endpoints_json,auto_approve_read,created_at,expires_at,stopped_at FROM shares "
    "ORDER BY created_at DESC, id DESC";
constexpr std::string_view SHARE_BY_ID =
    "SELECT id,endpoints_json,auto_approve_read,created_at,expires_at,stopped_at FROM shares "
    "WHERE id=?1";

// resolved_at is written on every move out of pending but never read back.
constexpr std::string_view JOIN_REQUEST_BY_ID =
    "SELECT id,device_name,status,scope,share_id,device_id,created_at,expires_at "
    "FROM join_requests WHERE id=?1";
constexpr std::string_view JOIN_REQUEST_BY_CLAIM =
    "SELECT id,device_name,status,scope,share_id,device_id,created_at,expires_at "
    "FROM join_requests WHERE id=?1 AND claim_hash=?2";
constexpr std::string_view JOIN_REQUEST_PAGE =
    "SELECT id,device_name,status,scope,share_id,device_id,created_at,expires_at "
    "FROM join_requests ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2";

Device read_device(sqlite::Statement& stmt) {
  Device device;
  device.id = stmt.column_string(0);
  device.name = stmt.column_string(1);
  device.scope = device_scope_from_stored(stmt.column_text(2));
  device.revoked = stmt.column_int64(3) != 0;
  return device;
}

DbResult<std::optional<Device>> query_device(sqlite::Connection& db, std::string_view sql,
                                             std::string_view key) {
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(sql));
  TAVREN_TRY(stmt->bind(1, key));
  TAVREN_TRY_ASSIGN(bool row, stmt->step());
  if (!row) return std::optional<Device>();
  return std::optional<Device>(read_device(*stmt));
}

DbResult<Device> device_by_id(sqlite::Connection& db, std::string_view id) {
  TAVREN_TRY_ASSIGN(auto device, query_device(db, DEVICE_BY_ID, id));
  if (!device) return DbError::no_rows();
  return std::move(*device);
}

std::string endpoints_to_json(const std::vector<std::string>& endpoints) {
  // dump() without indent is the compact form; non-ASCII stays UTF-8.
  return nlohmann::json(endpoints).dump();
}

DbResult<std::vector<std::string>> endpoints_from_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return DbError::conversion("Text", 1, e.what());
  }
}

DbResult<Share> read_share(sqlite::Statement& stmt) {
  Share share;
  share.id = stmt.column_string(0);
  TAVREN_TRY_ASSIGN(share.endpoints, endpoints_from_json(stmt.column_text(1)));
  share.auto_approve_read = stmt.column_int64(2) != 0;
  share.created_at = stmt.column_int64(3);
  share.expires_at = stmt.column_int64(4);
  share.stopped_at = stmt.column_optional_int64(5);
  return share;
}

DbResult<JoinRequest> read_join_request(sqlite::Statement& stmt) {
  JoinRequest request;
  request.id = stmt.column_string(0);
  request.device_name = stmt.column_string(1);
  auto status = parse_join_request_status(stmt.column_text(2));
  if (!status) return DbError::conversion("Text", 2, "invalid join request status");
  request.status = *status;
  if (!stmt.column_is_null(3)) request.scope = device_scope_from_stored(stmt.column_text(3));
  request.share_id = stmt.column_optional_string(4);
  // The column always holds the id the device will get; it is shown only once the
  // request was approved.
  if (request.scope) request.device_id = stmt.column_optional_string(5);
  request.created_at = stmt.column_int64(6);
  request.expires_at = stmt.column_int64(7);
  return request;
}

template <class... A>
DbResult<JoinRequest> query_join_request(sqlite::Connection& db, std::string_view sql,
                                         const A&... args) {
  TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(sql));
  TAVREN_TRY(stmt->bind_all(args...));
  TAVREN_TRY_ASSIGN(bool row, stmt->step());
  if (!row) return DbError::no_rows();
  return read_join_request(*stmt);
}

DbResult<JoinRequest> join_request_by_id(sqlite::Connection& db, std::string_view id) {
  return query_join_request(db, JOIN_REQUEST_BY_ID, id);
}

DbResult<JoinRequest> join_request_by_claim(sqlite::Connection& db, std::string_view id,
                                            std::string_view claim_hash) {
  return query_join_request(db, JOIN_REQUEST_BY_CLAIM, id, claim_hash);
}

DbResult<void> insert_host_owner_device(sqlite::Connection& db, std::int64_t now,
                                        std::string_view id, std::string_view name,
                                        std::string_view token_hash) {
  TAVREN_TRY(db.execute(INSERT_DEVICE, id, name, device_scope_text(DeviceScope::Owner),
                        token_hash, now));
  return {};
}

}  // namespace

// ---- Devices ----

DbResult<std::vector<Device>> KnowledgeStore::list_devices(std::optional<std::uint64_t> limit,
                                                           std::uint64_t offset) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<Device>> {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(DEVICE_PAGE));
    TAVREN_TRY(stmt->bind_all(page_limit(limit), clamp_page_offset(offset)));
    std::vector<Device> devices;
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) break;
      devices.push_back(read_device(*stmt));
    }
    return devices;
  });
}

DbResult<std::vector<Device>> KnowledgeStore::list_all_devices() const {
  return list_devices(std::nullopt, 0);
}

DbResult<std::optional<Device>> KnowledgeStore::get_device(std::string_view id) const {
  return with_reader(
      [&](sqlite::Connection& db) { return query_device(db, DEVICE_BY_ID, id); });
}

DbResult<std::optional<Device>> KnowledgeStore::device_by_token_hash(
    std::string_view token_hash) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::optional<Device>> {
    TAVREN_TRY_ASSIGN(auto device, query_device(db, DEVICE_BY_TOKEN_HASH, token_hash));
    // A revoked token authenticates like one without a device.
    if (device && device->revoked) return std::optional<Device>();
    return device;
  });
}

StoreResult<Device> KnowledgeStore::update_device(std::string_view id,
                                                  const std::optional<std::string>& name,
                                                  std::optional<DeviceScope> scope,
                                                  std::optional<bool> revoked) const {
  return with_writer([&](sqlite::Connection& db) -> StoreResult<Device> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY_ASSIGN(auto current, query_device(db, DEVICE_BY_ID, id));
    if (!current) return StoreError::device_not_found();
    if (current->scope == DeviceScope::Owner) return StoreError::owner_device_requires_host();

    const std::string& new_name = name ? *name : current->name;
    const DeviceScope new_scope = scope.value_or(current->scope);
    const bool new_revoked = revoked.value_or(current->revoked);
    TAVREN_TRY(db.execute("UPDATE devices SET name=?2,scope=?3,revoked=?4 WHERE id=?1", id,
                          new_name, device_scope_text(new_scope), new_revoked ? 1 : 0));
    TAVREN_TRY_ASSIGN(auto device, device_by_id(db, id));
    TAVREN_TRY(tx.commit());
    return device;
  });
}

StoreResult<Device> KnowledgeStore::set_device_scope(std::string_view id, bool owner,
                                                     std::string_view host_owner_meta_key) const {
  return with_writer([&](sqlite::Connection& db) -> StoreResult<Device> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    {
      TAVREN_TRY_ASSIGN(auto meta, db.prepare_cached(META_VALUE));
      TAVREN_TRY(meta->bind(1, host_owner_meta_key));
      TAVREN_TRY_ASSIGN(bool row, meta->step());
      // Checked before the device lookup: the host owner is refused whether or not its
      // row still exists.
      if (row && meta->column_text(0) == id) return StoreError::host_owner_device_immutable();
    }
    TAVREN_TRY_ASSIGN(auto current, query_device(db, DEVICE_BY_ID, id));
    if (!current) return StoreError::device_not_found();
    if (current->revoked) return StoreError::device_revoked();

    const DeviceScope scope = owner ? DeviceScope::Owner : DeviceScope::Manage;
    TAVREN_TRY(db.execute("UPDATE devices SET scope=?2 WHERE id=?1", id, device_scope_text(scope)));
    TAVREN_TRY_ASSIGN(auto device, device_by_id(db, id));
    TAVREN_TRY(tx.commit());
    return device;
  });
}

StoreResult<void> KnowledgeStore::remove_device(std::string_view id) const {
  return with_writer([&](sqlite::Connection& db) -> StoreResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    {
      TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached("SELECT scope FROM devices WHERE id=?1"));
      TAVREN_TRY(stmt->bind(1, id));
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) return StoreError::device_not_found();
      if (stmt->column_text(0) == "owner") return StoreError::owner_device_requires_host();
    }
    const std::int64_t now = this->now();
    // A removal invalidates every request still waiting, whoever it names.
    TAVREN_TRY(db.execute(
        "UPDATE join_requests SET status='rejected',resolved_at=?1 WHERE status='pending'", now));
    TAVREN_TRY_ASSIGN(auto deleted, db.execute("DELETE FROM devices WHERE id=?1", id));
    if (deleted != 1) return StoreError::device_not_found();
    TAVREN_TRY(tx.commit());
    return {};
  });
}

DbResult<void> KnowledgeStore::create_host_owner_device(
    std::string_view id, std::string_view name, std::string_view token_hash,
    std::string_view host_owner_meta_key) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY(insert_host_owner_device(db, now(), id, name, token_hash));
    TAVREN_TRY(db.execute(UPSERT_META, host_owner_meta_key, id));
    return tx.commit();
  });
}

DbResult<void> KnowledgeStore::reset_host_owner_device(
    std::string_view id, std::string_view name, std::string_view token_hash,
    std::string_view host_owner_meta_key) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<void> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    TAVREN_TRY_ASSIGN(
        auto updated,
        db.execute("UPDATE devices SET name=?2,scope='owner',token_hash=?3,revoked=0 WHERE id=?1",
                   id, name, token_hash));
    if (updated == 0) TAVREN_TRY(insert_host_owner_device(db, now(), id, name, token_hash));
    TAVREN_TRY(db.execute(UPSERT_META, host_owner_meta_key, id));
    return tx.commit();
  });
}

// ---- Shares ----

DbResult<std::vector<Share>> KnowledgeStore::list_shares() const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<Share>> {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(SHARE_LIST));
    std::vector<Share> shares;
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) break;
      TAVREN_TRY_ASSIGN(auto share, read_share(*stmt));
      shares.push_back(std::move(share));
    }
    return shares;
  });
}

DbResult<Share> KnowledgeStore::create_share(std::string_view id, std::string_view secret_hash,
                                             const std::vector<std::string>& endpoints,
                                             bool auto_approve_read,
                                             std::int64_t expires_at) const {
  const std::int64_t now = this->now();
  std::string endpoints_json;
  try {
    endpoints_json = endpoints_to_json(endpoints);
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 cannot be written as JSON; refuse it rather than throw.
    return DbError::conversion("Text", 2, e.what());
  }
  TAVREN_TRY(with_writer([&](sqlite::Connection& db) {
    return db.execute(
        "INSERT INTO shares(id,secret_hash,endpoints_json,auto_approve_read,created_at,"
        "expires_at) VALUES(?1,?2,?3,?4,?5,?6)",
        id, secret_hash, endpoints_json, auto_approve_read ? 1 : 0, now, expires_at);
  }));
  Share share;
  share.id = std::string(id);
  share.endpoints = endpoints;
  share.auto_approve_read = auto_approve_read;
  share.created_at = now;
  share.expires_at = expires_at;
  return share;
}

DbResult<Share> KnowledgeStore::stop_share(std::string_view id) const {
  const std::int64_t now = this->now();
  TAVREN_TRY_ASSIGN(auto stopped, with_writer([&](sqlite::Connection& db) {
    return db.execute("UPDATE shares SET stopped_at=?2 WHERE id=?1 AND stopped_at IS NULL", id,
                      now);
  }));
  if (stopped != 1) return DbError::no_rows();
  return with_reader([&](sqlite::Connection& db) -> DbResult<Share> {
    TAVREN_TRY_ASSIGN(auto stmt, db.prepare_cached(SHARE_BY_ID));
    TAVREN_TRY(stmt->bind(1, id));
    TAVREN_TRY_ASSIGN(bool row, stmt->step());
    if (!row) return DbError::no_rows();
    return read_share(*stmt);
  });
}

// ---- Join requests ----

DbResult<JoinRequest> KnowledgeStore::claim_share(
    std::string_view id, std::string_view claim_hash, std::string_view device_name,
    std::string_view device_id, std::string_view token_hash,
    const std::optional<std::string>& share_secret_hash, std::int64_t expires_at) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<JoinRequest> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    const std::int64_t now = this->now();

    std::optional<std::string> share_id;
    bool approved = false;
    if (share_secret_hash) {
      TAVREN_TRY_ASSIGN(auto stmt,
                        db.prepare_cached("SELECT id,auto_approve_read FROM shares WHERE "
                                          "secret_hash=?1 AND stopped_at IS NULL AND "
                                          "expires_at>=?2"));
      TAVREN_TRY(stmt->bind_all(*share_secret_hash, now));
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) return DbError::no_rows();
      share_id = stmt->column_string(0);
      approved = stmt->column_int64(1) != 0;
    }
    const JoinRequestStatus status =
        approved ? JoinRequestStatus::Approved : JoinRequestStatus::Pending;
    std::optional<DeviceScope> scope;
    std::optional<std::int64_t> resolved_at;
    if (approved) {
      scope = DeviceScope::Read;
      resolved_at = now;
    }
    std::optional<std::string_view> scope_text;
    if (scope) scope_text = device_scope_text(*scope);

    TAVREN_TRY(db.execute(
        "INSERT INTO join_requests(id,claim_hash,device_name,device_id,token_hash,share_id,"
        "status,scope,created_at,expires_at,resolved_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
        id, claim_hash, device_name, device_id, token_hash, share_id,
        join_request_status_text(status), scope_text, now, expires_at, resolved_at));
    if (approved) {
      TAVREN_TRY(db.execute(INSERT_DEVICE, device_id, device_name, *scope_text, token_hash, now));
    }
    TAVREN_TRY(tx.commit());

    JoinRequest request;
    request.id = std::string(id);
    request.device_name = std::string(device_name);
    request.status = status;
    request.scope = scope;
    request.share_id = std::move(share_id);
    if (approved) request.device_id = std::string(device_id);
    request.created_at = now;
    request.expires_at = expires_at;
    return request;
  });
}

DbResult<JoinRequest> KnowledgeStore::poll_join_request(std::string_view id,
                                                        std::string_view claim_hash) const {
  const std::int64_t now = this->now();
  return with_writer([&](sqlite::Connection& db) -> DbResult<JoinRequest> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    // Expiry is applied lazily, by the claimant's own poll.
    TAVREN_TRY(db.execute(
        "UPDATE join_requests SET status='expired',resolved_at=?3 WHERE id=?1 AND "
        "claim_hash=?2 AND status='pending' AND expires_at<?3",
        id, claim_hash, now));
    TAVREN_TRY_ASSIGN(auto request, join_request_by_claim(db, id, claim_hash));
    TAVREN_TRY(tx.commit());
    return request;
  });
}

DbResult<JoinRequest> KnowledgeStore::cancel_join_request(std::string_view id,
                                                          std::string_view claim_hash) const {
  const std::int64_t now = this->now();
  // Past expiry a pending request can still be withdrawn.
  TAVREN_TRY_ASSIGN(auto cancelled, with_writer([&](sqlite::Connection& db) {
    return db.execute(
        "UPDATE join_requests SET status='cancelled',resolved_at=?3 WHERE id=?1 AND "
        "claim_hash=?2 AND status='pending'",
        id, claim_hash, now);
  }));
  if (cancelled != 1) return DbError::no_rows();
  return poll_join_request(id, claim_hash);
}

DbResult<JoinRequest> KnowledgeStore::reject_join_request(std::string_view id) const {
  const std::int64_t now = this->now();
  TAVREN_TRY_ASSIGN(auto rejected, with_writer([&](sqlite::Connection& db) {
    return db.execute(
        "UPDATE join_requests SET status='rejected',scope=NULL,resolved_at=?2 WHERE id=?1 AND "
        "status='pending'",
        id, now);
  }));
  if (rejected != 1) return DbError::no_rows();
  return with_reader([&](sqlite::Connection& db) { return join_request_by_id(db, id); });
}

DbResult<JoinRequest> KnowledgeStore::approve_join_request(std::string_view id,
                                                           DeviceScope scope) const {
  return with_writer([&](sqlite::Connection& db) -> DbResult<JoinRequest> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));
    const std::int64_t now = this->now();

    std::string device_name;
    std::string device_id;
    std::string token_hash;
    std::int64_t expires_at = 0;
    {
      TAVREN_TRY_ASSIGN(auto stmt,
                        db.prepare_cached("SELECT device_name,device_id,token_hash,expires_at FROM "
                                          "join_requests WHERE id=?1 AND status='pending'"));
      TAVREN_TRY(stmt->bind(1, id));
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) return DbError::no_rows();
      device_name = stmt->column_string(0);
      device_id = stmt->column_string(1);
      token_hash = stmt->column_string(2);
      expires_at = stmt->column_int64(3);
    }
    if (expires_at < now) {
      // The expiry is kept even though the approval fails.
      TAVREN_TRY(db.execute(
          "UPDATE join_requests SET status='expired',resolved_at=?2 WHERE id=?1", id, now));
      TAVREN_TRY(tx.commit());
      return DbError::no_rows();
    }
    const std::string_view scope_text = device_scope_text(scope);
    TAVREN_TRY(db.execute(INSERT_DEVICE, device_id, device_name, scope_text, token_hash, now));
    TAVREN_TRY(db.execute(
        "UPDATE join_requests SET status='approved',scope=?2,resolved_at=?3 WHERE id=?1", id,
        scope_text, now));
    TAVREN_TRY_ASSIGN(auto request, join_request_by_id(db, id));
    TAVREN_TRY(tx.commit());
    return request;
  });
}

DbResult<std::vector<JoinRequest>> KnowledgeStore::list_join_requests(
    std::optional<std::uint64_t> limit, std::uint64_t offset) const {
  return with_reader([&](sqlite::Connection& db) -> DbResult<std::vector<JoinRequest>> {
    TAVREN_TRY_ASSIGN(auto stmt,
                      db.prepare_cached(JOIN_REQUEST_PAGE));
    TAVREN_TRY(stmt->bind_all(page_limit(limit), clamp_page_offset(offset)));
    std::vector<JoinRequest> requests;
    for (;;) {
      TAVREN_TRY_ASSIGN(bool row, stmt->step());
      if (!row) break;
      TAVREN_TRY_ASSIGN(auto request, read_join_request(*stmt));
      requests.push_back(std::move(request));
    }
    return requests;
  });
}

}  // namespace tavren
