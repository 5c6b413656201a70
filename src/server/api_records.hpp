// The JSON forms of the API: the request records read from bodies and query strings,
// and the answer records written by the handlers.
//
// Request readers are strict where a generic mapping would guess: a repeated key, a
// number with a fraction or exponent where an integer belongs, an integer outside its
// type's range, null where it is not accepted, and a scope that is not one of the three
// names are all refused, as is any key given twice, named by the record or not. Keys the
// record does not name are skipped (their values must still be well-formed JSON). A refusal is the description the rejection answer carries.
//
// Answer writers put every key in the record's order, null for an absent value, and
// `alreadyExists` only when it is true.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "api/record_reader.hpp"
#include "lib/result.hpp"
#include "server/http.hpp"
#include "service/service.hpp"
#include "store/records.hpp"

namespace tavren {

// ---- Request bodies (SearchRequest is the service's) ----

struct JoinRequestCreate {
  std::string device_name;
  std::string device_token_hash;
  std::string claim_secret;
  std::optional<std::string> share_secret;
};

struct JoinRequestClaim {
  std::string claim_secret;
};

struct ResolveJoinRequest {
  DeviceScope scope = DeviceScope::Read;
};

struct ShareCreateRequest {
  std::vector<std::string> endpoints;
  bool auto_approve_read = false;
  std::optional<std::uint64_t> expires_in_hours;
};

struct SourceWindowRequest {
  std::int64_t collection_id = 0;
  std::int64_t document_id = 0;
  std::int64_t start_ord = 0;
  std::uint64_t limit = 0;
};

struct UpdateDeviceRequest {
  std::optional<std::string> name;
  std::optional<DeviceScope> scope;
  std::optional<bool> revoked;
};

struct DocumentStatusRequest {
  std::vector<std::int64_t> document_ids;
};

struct CreateCollectionRequest {
  std::string name;
  std::optional<std::string> description;
};

// Each reads the JSON value of a whole body; the error is the fault's description.
Result<void, std::string> read_json_record(const JsonValue& value, SearchRequest& out);
Result<void, std::string> read_json_record(const JsonValue& value, JoinRequestCreate& out);
Result<void, std::string> read_json_record(const JsonValue& value, JoinRequestClaim& out);
Result<void, std::string> read_json_record(const JsonValue& value, ResolveJoinRequest& out);
Result<void, std::string> read_json_record(const JsonValue& value, ShareCreateRequest& out);
Result<void, std::string> read_json_record(const JsonValue& value, SourceWindowRequest& out);
Result<void, std::string> read_json_record(const JsonValue& value, UpdateDeviceRequest& out);
Result<void, std::string> read_json_record(const JsonValue& value, DocumentStatusRequest& out);
Result<void, std::string> read_json_record(const JsonValue& value, CreateCollectionRequest& out);

// ---- Query strings ----

struct IncludeDeletedQuery {
  bool include_deleted = false;
};

struct PageQuery {
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
};

struct DocumentListQuery {
  bool include_deleted = false;
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
};

// `text` with its percent escapes decoded (a malformed one stays as written), and "+"
// as a space when `plus_as_space`. The bytes need not be UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space);

// The pairs of a form-urlencoded query, in order: split at "&" (empty pieces skipped),
// then at the first "="; "+" reads as a space and percent escapes are decoded (a
// malformed escape stays as written); invalid UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query);

// Each reads the raw query part of a request URI (empty without one).
Result<void, std::string> read_query_record(std::string_view query, IncludeDeletedQuery& out);
Result<void, std::string> read_query_record(std::string_view query, PageQuery& out);
Result<void, std::string> read_query_record(std::string_view query, DocumentListQuery& out);

// ---- Answer records ----

void write_json(JsonWriter& w, const ServerInfo& info);
void write_json(JsonWriter& w, const ModelStatus& status);
void write_json(JsonWriter& w, const Collection& collection);
void write_json(JsonWriter& w, const Document& document);
void write_json(JsonWriter& w, const TrashDocument& document);
void write_json(JsonWriter& w, const SourceChunk& chunk);
void write_json(JsonWriter& w, const SearchHit& hit);
void write_json(JsonWriter& w, const Device& device);
void write_json(JsonWriter& w, const Share& share);
void write_json(JsonWriter& w, const JoinRequest& request);
void write_json(JsonWriter& w, const SourceWindow& window);
void write_json(JsonWriter& w, const ShareCreated& created);
void write_json(JsonWriter& w, const JoinRequestResult& result);

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) write_json(w, item);
  w.end_array();
}

template <class T>
std::string to_json(const T& value) {
  JsonWriter w;
  write_json(w, value);
  return std::move(w).text();
}

// The answer `value` with `status` and content-type "application/json".
HttpResponse json_text_response(unsigned status, std::string body);
template <class T>
HttpResponse json_response(unsigned status, const T& value) {
  return json_text_response(status, to_json(value));
}

}  // namespace tavren
