// The records the store returns; the service passes them on and the API writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

struct Collection {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::string status;  // as stored; always "ready"
  std::int64_t doc_count = 0;
  std::int64_t chunk_count = 0;
  std::int64_t total_bytes = 0;  // no query sums document sizes
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;

  bool operator==(const Collection&) const = default;
};

struct Document {
  std::int64_t id = 0;
  std::int64_t collection_id = 0;
  std::string name;
  std::optional<std::string> ext;
  std::int64_t size = 0;
  std::string sha256;
  std::string status;  // "pending", "ready" or "failed"
  std::int64_t n_chunks = 0;
  std::int64_t created_at = 0;  // document queries do not select it
  std::int64_t updated_at = 0;  // likewise
  std::optional<std::int64_t> deleted_at;
  std::optional<std::string> error;  // the last indexing failure
  bool already_exists = false;       // set by the upload path only

  bool operator==(const Document&) const = default;
};

// A document with its managed file's path relative to the `documents` directory.
struct StoredDocument {
  Document document;
  std::string storage_path;
};

struct TrashDocument {
  Document document;
  std::string collection_name;
};

struct SourceChunk {
  std::int64_t ord = 0;
  std::string text;

  bool operator==(const SourceChunk&) const = default;
};

// The chunk texts of one document with one vector per chunk, in chunk order.
struct IndexedChunks {
  std::vector<std::string> chunks;
  std::vector<std::vector<float>> vectors;
};

// The document fields saved together with its chunks.
struct IndexedDocument {
  std::string name;
  std::optional<std::string> ext;
  std::string storage_path;
  std::int64_t size = 0;
  std::string sha256;
  IndexedChunks chunks;
};

// The result of registering an upload: the document, and whether it was created
// (false when a live document with the same content already existed).
struct AddedDocument {
  Document document;
  bool created = false;
};

enum class DeviceScope { Read, Manage, Owner };

// "read", "manage", "owner".
std::string_view device_scope_text(DeviceScope scope);
// A stored scope: "manage" and "owner" are themselves, any other text is read.
DeviceScope device_scope_from_stored(std::string_view text);
// A scope given by a caller: only the three texts, nullopt otherwise.
std::optional<DeviceScope> parse_device_scope(std::string_view text);

enum class JoinRequestStatus { Pending, Approved, Rejected, Cancelled, Expired };

// "pending", "approved", "rejected", "cancelled", "expired".
std::string_view join_request_status_text(JoinRequestStatus status);
std::optional<JoinRequestStatus> parse_join_request_status(std::string_view text);

struct Device {
  std::string id;
  std::string name;
  DeviceScope scope = DeviceScope::Read;
  std::int64_t created_at = 0;              // device queries do not select it
  std::optional<std::int64_t> last_seen_at;  // never written
  bool revoked = false;

  bool operator==(const Device&) const = default;
};

struct Share {
  std::string id;
  std::vector<std::string> endpoints;
  bool auto_approve_read = false;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> stopped_at;

  bool operator==(const Share&) const = default;
};

struct JoinRequest {
  std::string id;
  std::string device_name;
  JoinRequestStatus status = JoinRequestStatus::Pending;
  std::optional<DeviceScope> scope;
  std::optional<std::string> share_id;
  std::optional<std::string> device_id;  // only once approved (scope present)
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> resolved_at;  // written, never selected

  bool operator==(const JoinRequest&) const = default;
};

struct SearchHit {
  std::int64_t collection_id = 0;
  std::int64_t document_id = 0;
  std::string document_name;
  std::string text;
  std::int64_t ord = 0;
  double score = 0.0;

  bool operator==(const SearchHit&) const = default;
};

}  // namespace tavren
