// The route handlers, each named as its route in the table of router.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/router.hpp"
#include "service/new_managed_file.hpp"

namespace tavren {

// Longest wait of a search for a permit of the service's search gate.
inline constexpr std::chrono::seconds SEARCH_PERMIT_WAIT{10};

// GET /api/v1/info: the server information, no credential.
boost::asio::awaitable<HttpResponse> handle_get_info(RouteContext& ctx);
// GET /api/v1/access: the calling device as authentication found it.
boost::asio::awaitable<HttpResponse> handle_get_access(RouteContext& ctx);

// POST /api/v1/search: the hybrid search of a SearchRequest, any device.
boost::asio::awaitable<HttpResponse> handle_search(RouteContext& ctx);
// POST /api/v1/source/window: consecutive chunks of one document, any device.
boost::asio::awaitable<HttpResponse> handle_source_window(RouteContext& ctx);

// ---- Collections and documents ----

// GET /api/v1/collections: the collections, the trashed ones too with includeDeleted
// (which needs write access).
boost::asio::awaitable<HttpResponse> handle_list_collections(RouteContext& ctx);
// POST /api/v1/collections.
boost::asio::awaitable<HttpResponse> handle_create_collection(RouteContext& ctx);
// PUT /api/v1/collections/{id}: new name and description.
boost::asio::awaitable<HttpResponse> handle_update_collection(RouteContext& ctx);
// DELETE /api/v1/collections/{id}: into the trash, 204.
boost::asio::awaitable<HttpResponse> handle_delete_collection(RouteContext& ctx);
// POST /api/v1/collections/{id}/restore: out of the trash, 204.
boost::asio::awaitable<HttpResponse> handle_restore_collection(RouteContext& ctx);
// GET /api/v1/collections/{id}/documents: a page of the collection's documents.
boost::asio::awaitable<HttpResponse> handle_list_documents(RouteContext& ctx);
// POST /api/v1/documents/status: the live documents among the ids, any device.
boost::asio::awaitable<HttpResponse> handle_document_status(RouteContext& ctx);
// DELETE /api/v1/documents/{id}: into the trash, 204.
boost::asio::awaitable<HttpResponse> handle_delete_document(RouteContext& ctx);
// POST /api/v1/documents/{id}/restore: out of the trash, 204.
boost::asio::awaitable<HttpResponse> handle_restore_document(RouteContext& ctx);

// ---- Document files ----

// Largest uploaded file (64 MiB); the smallest is one byte.
inline constexpr std::size_t UPLOAD_FILE_MAX = 67108864;
// The file name of an upload whose "file" part names none.
inline constexpr std::string_view DEFAULT_UPLOAD_FILE_NAME = "document";
// The download header carrying the document's name as unpadded URL-safe Base64.
inline constexpr std::string_view FILENAME_B64_HEADER = "x-tavren-filename-b64";

// The file of an upload request, written to a new managed file as it arrived.
struct UploadedFile {
  std::string file_name;
  // The content's length, also when it is over UPLOAD_FILE_MAX (then not kept).
  std::uint64_t size = 0;
  // The written content, or the error that stopped the writing (or "" when there was
  // nothing to keep). Dropping it removes the file: on the blocking pool only.
  Result<NewManagedFile> staged;
};

// The first part named exactly "file" of the multipart body with `boundary`, read as
// it arrives within ctx.body_limit and written to its file piece by piece on the
// blocking pool; the parts after it are never read. 400 "Error
// parsing `multipart/form-data` request" for a broken, malformed or oversized body,
// 400 "请求中没有 file 字段" when no part is named "file".
boost::asio::awaitable<ApiResult<UploadedFile>> read_upload_file(RouteContext& ctx,
                                                                 const std::string& boundary);

// POST /api/v1/collections/{id}/documents: stores and registers the file (or answers
// the live document with the same content) and starts its indexing without waiting.
boost::asio::awaitable<HttpResponse> handle_upload_document(RouteContext& ctx);
// PUT /api/v1/documents/{id}: gives the document a new file; answers once it is indexed.
boost::asio::awaitable<HttpResponse> handle_replace_document(RouteContext& ctx);
// GET /api/v1/documents/{id}/download: the stored file, any device.
boost::asio::awaitable<HttpResponse> handle_download_document(RouteContext& ctx);

// ---- Join routes (no credential; origin check and rate limits) ----

// POST /api/v2/join-requests: files a join request, 201.
boost::asio::awaitable<HttpResponse> handle_create_join_request(RouteContext& ctx);
// POST /api/v2/join-requests/{id}/status: the request and the server, for its claimant.
boost::asio::awaitable<HttpResponse> handle_join_request_status(RouteContext& ctx);
// POST /api/v2/join-requests/{id}/cancel: withdraws a pending request.
boost::asio::awaitable<HttpResponse> handle_cancel_join_request(RouteContext& ctx);

// ---- Owner routes ----

boost::asio::awaitable<HttpResponse> handle_list_shares(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_create_share(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_stop_share(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_list_join_requests(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_approve_join_request(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_reject_join_request(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_list_devices(RouteContext& ctx);
// PATCH /api/v2/owner/devices/{id}: a member device's name, scope (never owner) or
// revoked flag.
boost::asio::awaitable<HttpResponse> handle_update_device(RouteContext& ctx);
// DELETE /api/v2/owner/devices/{id}: a member device, never the caller's own.
boost::asio::awaitable<HttpResponse> handle_remove_device(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_list_trash_collections(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_purge_trash_collection(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_list_trash_documents(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_purge_trash_document(RouteContext& ctx);
boost::asio::awaitable<HttpResponse> handle_get_model_status(RouteContext& ctx);
// POST /api/v2/owner/model: starts the model download in the background, 202; the
// host-owner device only.
boost::asio::awaitable<HttpResponse> handle_start_model_download(RouteContext& ctx);

}  // namespace tavren
