#include "server/router.hpp"

#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "server/handlers.hpp"

namespace tavren {
namespace {

namespace asio = boost::asio;

// Registration order; paths sharing a pattern are one entry of the matcher.
constexpr std::array kRoutes = {
    Route{"GET", "/api/v1/info", handle_get_info},
    Route{"GET", "/api/v1/access", handle_get_access},
    Route{"POST", "/api/v2/join-requests", handle_create_join_request,
          DEFAULT_BODY_LIMIT},
    Route{"POST", "/api/v2/join-requests/{id}/status", handle_join_request_status,
          DEFAULT_BODY_LIMIT},
    Route{"POST", "/api/v2/join-requests/{id}/cancel", handle_cancel_join_request,
          DEFAULT_BODY_LIMIT},
    Route{"GET", "/api/v2/owner/shares", handle_list_shares},
    Route{"POST", "/api/v2/owner/shares", handle_create_share},
    Route{"DELETE", "/api/v2/owner/shares/{id}", handle_stop_share},
    Route{"GET", "/api/v2/owner/join-requests", handle_list_join_requests},
    Route{"POST", "/api/v2/owner/join-requests/{id}/approve", handle_approve_join_request},
    Route{"POST", "/api/v2/owner/join-requests/{id}/reject", handle_reject_join_request},
    Route{"GET", "/api/v2/owner/devices", handle_list_devices},
    Route{"PATCH", "/api/v2/owner/devices/{id}", handle_update_device},
    Route{"DELETE", "/api/v2/owner/devices/{id}", handle_remove_device},
    Route{"GET", "/api/v2/owner/trash/collections", handle_list_trash_collections},
    Route{"DELETE", "/api/v2/owner/trash/collections/{id}", handle_purge_trash_collection},
    Route{"GET", "/api/v2/owner/trash/documents", handle_list_trash_documents},
    Route{"DELETE", "/api/v2/owner/trash/documents/{id}", handle_purge_trash_document},
    Route{"GET", "/api/v2/owner/model", handle_get_model_status},
    Route{"POST", "/api/v2/owner/model", handle_start_model_download},
    Route{"GET", "/api/v1/collections", handle_list_collections},
    Route{"POST", "/api/v1/collections", handle_create_collection},
    Route{"PUT", "/api/v1/collections/{id}", handle_update_collection},
    Route{"DELETE", "/api/v1/collections/{id}", handle_delete_collection},
    Route{"POST", "/api/v1/collections/{id}/restore", handle_restore_collection},
    Route{"GET", "/api/v1/collections/{id}/documents", handle_list_documents},
    Route{"POST", "/api/v1/collections/{id}/documents", handle_upload_document},
    Route{"POST", "/api/v1/documents/status", handle_document_status},
    Route{"PUT", "/api/v1/documents/{id}", handle_replace_document},
    Route{"DELETE", "/api/v1/documents/{id}", handle_delete_document},
    Route{"POST", "/api/v1/documents/{id}/restore", handle_restore_document},
    Route{"GET", "/api/v1/documents/{id}/download", handle_download_document},
    Route{"POST", "/api/v1/search", handle_search},
    Route{"POST", "/api/v1/source/window", handle_source_window},
};

constexpr std::string_view kParam = "{id}";

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading "/"
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// One path pattern and the routes registered on it.
struct PathEntry {
  std::vector<std::string_view> segments;  // kParam for the parameter
  std::vector<const Route*> routes;
  std::string allow;  // the "allow" header of a 405

  const Route* find(std::string_view method) const {
    for (const Route* route : routes) {
      if (route->method == method) return route;
    }
    return nullptr;
  }
};

struct Match {
  const PathEntry* entry = nullptr;
  std::string_view id;
};

class RouteTable {
 public:
  RouteTable() {
    for (const Route& route : kRoutes) {
      PathEntry* entry = nullptr;
      for (PathEntry& existing : entries_) {
        if (existing.routes.front()->path == route.path) entry = &existing;
      }
      if (entry == nullptr) {
        entry = &entries_.emplace_back();
        entry->segments = split_segments(route.path);
      }
      entry->routes.push_back(&route);
      if (!entry->allow.empty()) entry->allow.push_back(',');
      entry->allow.append(route.method);
      if (route.method == "GET") entry->allow.append(",HEAD");
    }
  }

  // The pattern matching `path` segment for segment; where two match, the one with a
  // literal segment at the first place where they differ wins.
  std::optional<Match> match(std::string_view path) const {
    if (path.empty() || path.front() != '/') return std::nullopt;
    const auto segments = split_segments(path);
    std::optional<Match> best;
    for (const PathEntry& entry : entries_) {
      if (entry.segments.size() != segments.size()) continue;
      Match candidate{&entry, {}};
      bool matches = true;
      for (std::size_t i = 0; i < segments.size() && matches; ++i) {
        if (entry.segments[i] == kParam) {
          matches = !segments[i].empty();
          candidate.id = segments[i];
        } else {
          matches = entry.segments[i] == segments[i];
        }
      }
      if (matches && (!best || more_literal(entry, *best->entry))) best = candidate;
    }
    return best;
  }

 private:
  static bool more_literal(const PathEntry& a, const PathEntry& b) {
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
      const bool a_param = a.segments[i] == kParam;
      const bool b_param = b.segments[i] == kParam;
      if (a_param != b_param) return b_param;
    }
    return false;
  }

  std::vector<PathEntry> entries_;
};

const RouteTable& route_table() {
  static const RouteTable table;
  return table;
}

struct RouterState {
  std::shared_ptr<KnowledgeService> service;
  Runtime& runtime;
  std::shared_ptr<AsyncSemaphore> downloads;
};

bool is_upload_collection_path(std::string_view path) {
  constexpr std::string_view prefix = "/api/v1/collections/";
  constexpr std::string_view suffix = "/documents";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  if (path.size() < prefix.size() + suffix.size()) return false;
  return parse_integer_text(
             path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()))
      .has_value();
}

bool is_document_path(std::string_view path) {
  constexpr std::string_view prefix = "/api/v1/documents/";
  return path.starts_with(prefix) && parse_integer_text(path.substr(prefix.size())).has_value();
}

HttpResponse method_not_allowed(const PathEntry& entry) {
  HttpResponse response;
  response.status = 405;
  response.headers.set("allow", entry.allow);
  return response;
}

asio::awaitable<HttpResponse> route(const RouterState& state, HttpRequest& request) {
  if (auto refused = check_expected_server_id(request.headers, state.service->server_id)) {
    co_return *refused;
  }
  const std::size_t body_limit = request_body_limit(request.method, request.path);

  const auto match = route_table().match(request.path);
  if (!match) co_return empty_response(404);
  const Route* target = match->entry->find(request.method == "HEAD" ? "GET" : request.method);
  if (target == nullptr) co_return method_not_allowed(*match->entry);

  RouteContext ctx{state.service, state.runtime, request, match->id,
                   target->body_limit.value_or(body_limit), state.downloads};
  auto handling = target->handler(ctx);
  co_return co_await std::move(handling);
}

// The failure catcher around everything else: a fault that escapes a layer or handler
// ends only this request.
asio::awaitable<HttpResponse> serve_request(std::shared_ptr<const RouterState> state,
                                            HttpRequest& request) {
  bool panicked = false;
  HttpResponse response;
  try {
    auto routing = route(*state, request);
    response = co_await std::move(routing);
  } catch (...) {
    panicked = true;
  }
  if (panicked) co_return plain_text_response(500, "Service panicked");
  co_return response;
}

}  // namespace

std::span<const Route> api_routes() { return kRoutes; }

HttpHandler build_router(std::shared_ptr<KnowledgeService> service, Runtime& runtime) {
  auto state = std::make_shared<const RouterState>(RouterState{
      std::move(service), runtime, std::make_shared<AsyncSemaphore>(DOWNLOADS_AT_ONCE)});
  route_table();  // built once, before requests arrive
  return [state](HttpRequest& request) { return serve_request(state, request); };
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes "-" only
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::size_t request_body_limit(std::string_view method, std::string_view path) {
  if ((method == "POST" && is_upload_collection_path(path)) ||
      (method == "PUT" && is_document_path(path))) {
    return UPLOAD_BODY_LIMIT;
  }
  return DEFAULT_BODY_LIMIT;
}

std::optional<ApiError> check_expected_server_id(const HttpHeaders& headers,
                                                 std::string_view server_id) {
  const auto expected = headers.get(EXPECTED_SERVER_ID_HEADER);
  if (!expected) return std::nullopt;
  for (char c : *expected) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) {
      return ApiError(400, "共享知识库服务身份无效");
    }
  }
  if (*expected != server_id) return ApiError(409, "共享知识库服务身份与连接记录不一致");
  return std::nullopt;
}

}  // namespace tavren
