#include "server/api_records.hpp"

#include <charconv>
#include <functional>
#include <initializer_list>
#include <unordered_set>

#include "api/record_reader.hpp"
#include "lib/text.hpp"
#include "server/api_error.hpp"

namespace tavren {
namespace {

using Kind = JsonValue::Kind;
using Fault = Result<void, std::string>;
using Presence = JsonPresence;

Result<DeviceScope, Error> read_scope(const JsonValue& value) {
  if (value.kind != Kind::String) return json_invalid_type(value, "a device scope");
  if (auto scope = parse_device_scope(value.text)) return *scope;
  std::string out = "unknown variant ";
  append_json_string(out, value.text);
  out.append(", expected one of `read`, `manage`, `owner`");
  out.append(json_position(value));
  return Error(std::move(out));
}

Result<std::vector<std::int64_t>, Error> read_i64_array(const JsonValue& value) {
  return read_json_array<std::int64_t>(value, read_json_i64);
}
Result<std::vector<std::string>, Error> read_string_array(const JsonValue& value) {
  return read_json_array<std::string>(value, read_json_string);
}

// ---- Query strings ----

using QueryReader = std::function<Fault(std::string_view)>;
struct QueryField {
  std::string_view key;
  QueryReader read;
};

std::string query_fault(std::string_view key, std::string_view what) {
  std::string out = "`";
  out.append(key);
  out.append("`: ");
  out.append(what);
  return out;
}

QueryReader query_bool(std::string_view key, bool& target) {
  return [key, &target](std::string_view text) -> Fault {
    if (text == "true") {
      target = true;
    } else if (text == "false") {
      target = false;
    } else {
      return query_fault(key, "provided string was not `true` or `false`");
    }
    return {};
  };
}

template <class Target>
QueryReader query_u64(std::string_view key, Target& target) {
  return [key, &target](std::string_view text) -> Fault {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return query_fault(key, "cannot parse integer from empty string");
    for (char c : digits) {
      if (c < '0' || c > '9') return query_fault(key, "invalid digit found in string");
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return query_fault(key, "number too large to fit in target type");
    }
    target = value;
    return {};
  };
}

Fault read_query(std::string_view query, std::initializer_list<QueryField> fields) {
  const auto pairs = decode_query_pairs(query);
  std::unordered_set<std::string_view> keys;
  keys.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    if (!keys.insert(key).second) {
      std::string out = "duplicate field `";
      out.append(key);
      out.push_back('`');
      return out;
    }
    for (const QueryField& field : fields) {
      if (field.key == key) {
        TAVREN_TRY(field.read(value));
        break;
      }
    }
  }
  return {};
}

void write_document_fields(JsonWriter& w, const Document& d) {
  w.key("id");
  w.integer(d.id);
  w.key("collectionId");
  w.integer(d.collection_id);
  w.key("name");
  w.string(d.name);
  w.key("ext");
  w.optional_string(d.ext);
  w.key("size");
  w.integer(d.size);
  w.key("sha256");
  w.string(d.sha256);
  w.key("status");
  w.string(d.status);
  w.key("nChunks");
  w.integer(d.n_chunks);
  w.key("createdAt");
  w.integer(d.created_at);
  w.key("updatedAt");
  w.integer(d.updated_at);
  w.key("deletedAt");
  w.optional_integer(d.deleted_at);
  w.key("error");
  w.optional_string(d.error);
  if (d.already_exists) {
    w.key("alreadyExists");
    w.boolean(true);
  }
}

}  // namespace

// ---- Request bodies ----

Result<void, std::string> read_json_record(const JsonValue& value, SearchRequest& out) {
  return read_json_object(
      value, "SearchRequest",
      {{"collectionIds", Presence::Optional,
        json_into<std::vector<std::int64_t>>(out.collection_ids, read_i64_array)},
       {"query", Presence::Required, json_into<std::string>(out.query, read_json_string)},
       {"limit", Presence::Optional, json_into<std::uint64_t>(out.limit, read_json_u64)}});
}

Result<void, std::string> read_json_record(const JsonValue& value, JoinRequestCreate& out) {
  return read_json_object(value, "JoinRequestCreate",
                          {{"deviceName", Presence::Required,
                            json_into<std::string>(out.device_name, read_json_string)},
                           {"deviceTokenHash", Presence::Required,
                            json_into<std::string>(out.device_token_hash, read_json_string)},
                           {"claimSecret", Presence::Required,
                            json_into<std::string>(out.claim_secret, read_json_string)},
                           {"shareSecret", Presence::Nullable,
                            json_into<std::string>(out.share_secret, read_json_string)}});
}

Result<void, std::string> read_json_record(const JsonValue& value, JoinRequestClaim& out) {
  return read_json_object(value, "JoinRequestClaim",
                          {{"claimSecret", Presence::Required,
                            json_into<std::string>(out.claim_secret, read_json_string)}});
}

Result<void, std::string> read_json_record(const JsonValue& value, ResolveJoinRequest& out) {
  return read_json_object(
      value, "ResolveJoinRequest",
      {{"scope", Presence::Required, json_into<DeviceScope>(out.scope, read_scope)}});
}

Result<void, std::string> read_json_record(const JsonValue& value, ShareCreateRequest& out) {
  return read_json_object(value, "ShareCreateRequest",
                          {{"endpoints", Presence::Required,
                            json_into<std::vector<std::string>>(out.endpoints, read_string_array)},
                           {"autoApproveRead", Presence::Optional,
                            json_into<bool>(out.auto_approve_read, read_json_bool)},
                           {"expiresInHours", Presence::Nullable,
                            json_into<std::uint64_t>(out.expires_in_hours, read_json_u64)}});
}

Result<void, std::string> read_json_record(const JsonValue& value, SourceWindowRequest& out) {
  return read_json_object(
      value, "SourceWindowRequest",
      {{"collectionId", Presence::Required,
        json_into<std::int64_t>(out.collection_id, read_json_i64)},
       {"documentId", Presence::Required, json_into<std::int64_t>(out.document_id, read_json_i64)},
       {"startOrd", Presence::Required, json_into<std::int64_t>(out.start_ord, read_json_i64)},
       {"limit", Presence::Required, json_into<std::uint64_t>(out.limit, read_json_u64)}});
}

Result<void, std::string> read_json_record(const JsonValue& value, UpdateDeviceRequest& out) {
  return read_json_object(
      value, "UpdateDeviceRequest",
      {{"name", Presence::Nullable, json_into<std::string>(out.name, read_json_string)},
       {"scope", Presence::Nullable, json_into<DeviceScope>(out.scope, read_scope)},
       {"revoked", Presence::Nullable, json_into<bool>(out.revoked, read_json_bool)}});
}

Result<void, std::string> read_json_record(const JsonValue& value, DocumentStatusRequest& out) {
  return read_json_object(
      value, "DocumentStatusRequest",
      {{"documentIds", Presence::Required,
        json_into<std::vector<std::int64_t>>(out.document_ids, read_i64_array)}});
}

Result<void, std::string> read_json_record(const JsonValue& value, CreateCollectionRequest& out) {
  return read_json_object(
      value, "CreateCollectionRequest",
      {{"name", Presence::Required, json_into<std::string>(out.name, read_json_string)},
       {"description", Presence::Nullable,
        json_into<std::string>(out.description, read_json_string)}});
}

// ---- Query strings ----

std::string percent_decode(std::string_view text, bool plus_as_space) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(utf8_lossy(percent_decode(piece, true)), std::string());
    } else {
      pairs.emplace_back(utf8_lossy(percent_decode(piece.substr(0, eq), true)),
                         utf8_lossy(percent_decode(piece.substr(eq + 1), true)));
    }
  }
  return pairs;
}

Result<void, std::string> read_query_record(std::string_view query, IncludeDeletedQuery& out) {
  return read_query(query, {{"includeDeleted", query_bool("includeDeleted", out.include_deleted)}});
}

Result<void, std::string> read_query_record(std::string_view query, PageQuery& out) {
  return read_query(query, {{"limit", query_u64("limit", out.limit)},
                            {"offset", query_u64("offset", out.offset)}});
}

Result<void, std::string> read_query_record(std::string_view query, DocumentListQuery& out) {
  return read_query(query, {{"includeDeleted", query_bool("includeDeleted", out.include_deleted)},
                            {"limit", query_u64("limit", out.limit)},
                            {"offset", query_u64("offset", out.offset)}});
}

// ---- Answer records ----

void write_json(JsonWriter& w, const ServerInfo& info) {
  w.begin_object();
  w.key("serverId");
  w.string(info.server_id);
  w.key("identity");
  w.string(info.identity);
  w.key("name");
  w.string(info.name);
  w.key("version");
  w.string(info.version);
  w.key("protocolVersion");
  w.unsigned_integer(info.protocol_version);
  w.key("tlsCa");
  w.string(info.tls_ca);
  w.key("initialized");
  w.boolean(info.initialized);
  w.key("ready");
  w.boolean(info.ready);
  w.key("modelPresent");
  w.boolean(info.model_present);
  w.key("model");
  w.string(info.model);
  w.end_object();
}

void write_json(JsonWriter& w, const ModelStatus& status) {
  w.begin_object();
  w.key("name");
  w.string(status.name);
  w.key("ready");
  w.boolean(status.ready);
  w.key("downloading");
  w.boolean(status.downloading);
  w.key("error");
  w.optional_string(status.error);
  w.end_object();
}

void write_json(JsonWriter& w, const Collection& c) {
  w.begin_object();
  w.key("id");
  w.integer(c.id);
  w.key("name");
  w.string(c.name);
  w.key("description");
  w.optional_string(c.description);
  w.key("status");
  w.string(c.status);
  w.key("docCount");
  w.integer(c.doc_count);
  w.key("chunkCount");
  w.integer(c.chunk_count);
  w.key("totalBytes");
  w.integer(c.total_bytes);
  w.key("createdAt");
  w.integer(c.created_at);
  w.key("updatedAt");
  w.integer(c.updated_at);
  w.key("deletedAt");
  w.optional_integer(c.deleted_at);
  w.end_object();
}

void write_json(JsonWriter& w, const Document& document) {
  w.begin_object();
  write_document_fields(w, document);
  w.end_object();
}

void write_json(JsonWriter& w, const TrashDocument& document) {
  w.begin_object();
  write_document_fields(w, document.document);
  w.key("collectionName");
  w.string(document.collection_name);
  w.end_object();
}

void write_json(JsonWriter& w, const SourceChunk& chunk) {
  w.begin_object();
  w.key("ord");
  w.integer(chunk.ord);
  w.key("text");
  w.string(chunk.text);
  w.end_object();
}

void write_json(JsonWriter& w, const SearchHit& hit) {
  w.begin_object();
  w.key("collectionId");
  w.integer(hit.collection_id);
  w.key("documentId");
  w.integer(hit.document_id);
  w.key("documentName");
  w.string(hit.document_name);
  w.key("text");
  w.string(hit.text);
  w.key("ord");
  w.integer(hit.ord);
  w.key("score");
  w.number(hit.score);
  w.end_object();
}

void write_json(JsonWriter& w, const Device& device) {
  w.begin_object();
  w.key("id");
  w.string(device.id);
  w.key("name");
  w.string(device.name);
  w.key("scope");
  w.string(device_scope_text(device.scope));
  w.key("createdAt");
  w.integer(device.created_at);
  w.key("lastSeenAt");
  w.optional_integer(device.last_seen_at);
  w.key("revoked");
  w.boolean(device.revoked);
  w.end_object();
}

void write_json(JsonWriter& w, const Share& share) {
  w.begin_object();
  w.key("id");
  w.string(share.id);
  w.key("endpoints");
  w.begin_array();
  for (const std::string& endpoint : share.endpoints) w.string(endpoint);
  w.end_array();
  w.key("autoApproveRead");
  w.boolean(share.auto_approve_read);
  w.key("createdAt");
  w.integer(share.created_at);
  w.key("expiresAt");
  w.integer(share.expires_at);
  w.key("stoppedAt");
  w.optional_integer(share.stopped_at);
  w.end_object();
}

void write_json(JsonWriter& w, const JoinRequest& request) {
  w.begin_object();
  w.key("id");
  w.string(request.id);
  w.key("deviceName");
  w.string(request.device_name);
  w.key("status");
  w.string(join_request_status_text(request.status));
  w.key("scope");
  if (request.scope) {
    w.string(device_scope_text(*request.scope));
  } else {
    w.null();
  }
  w.key("shareId");
  w.optional_string(request.share_id);
  w.key("deviceId");
  w.optional_string(request.device_id);
  w.key("createdAt");
  w.integer(request.created_at);
  w.key("expiresAt");
  w.integer(request.expires_at);
  w.key("resolvedAt");
  w.optional_integer(request.resolved_at);
  w.end_object();
}

void write_json(JsonWriter& w, const SourceWindow& window) {
  w.begin_object();
  w.key("document");
  write_json(w, window.document);
  w.key("chunks");
  write_json(w, window.chunks);
  w.end_object();
}

void write_json(JsonWriter& w, const ShareCreated& created) {
  w.begin_object();
  w.key("shareId");
  w.string(created.share_id);
  w.key("share");
  w.string(created.share);
  w.key("expiresAt");
  w.integer(created.expires_at);
  w.key("autoApproveRead");
  w.boolean(created.auto_approve_read);
  w.end_object();
}

void write_json(JsonWriter& w, const JoinRequestResult& result) {
  w.begin_object();
  w.key("request");
  write_json(w, result.request);
  w.key("server");
  write_json(w, result.server);
  w.end_object();
}

HttpResponse json_text_response(unsigned status, std::string body) {
  return text_response(status, JSON_CONTENT_TYPE, std::move(body));
}

}  // namespace tavren
