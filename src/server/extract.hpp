// The readers of a handler's inputs. Each refuses bad input with the framework-style
// plain-text answer (content-type "text/plain; charset=utf-8") before the handler's own
// checks run, so a caller without access receives the same rejection:
//
//   path id not an integer        400 "Invalid URL: ..."
//   query string unreadable       400 "Failed to deserialize query string: ..."
//   body not of a JSON type       415 "Expected request with `Content-Type: application/json`"
//   body over the request limit   413 "Failed to buffer the request body: length limit exceeded"
//   body not well-formed JSON     400 "Failed to parse the request body as JSON: ..."
//   JSON of the wrong shape       422 "Failed to deserialize the JSON body into the target type: ..."
//   not multipart with boundary   400 "Invalid `boundary` for `multipart/form-data` request"
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "server/api_records.hpp"
#include "server/router.hpp"

namespace tavren {

template <class T>
using Extracted = Result<T, HttpResponse>;

// The route's "{id}" as a signed 64-bit integer (percent-decoded, optional sign).
Extracted<std::int64_t> path_integer(const RouteContext& ctx);
// The route's "{id}" percent-decoded; it must be UTF-8.
Extracted<std::string> path_text(const RouteContext& ctx);

// The query record T (see read_query_record).
template <class T>
Extracted<T> read_query(const RouteContext& ctx);

// Whether `content_type` names application/json or an application/...+json type.
bool is_json_content_type(std::string_view content_type);

// The body read whole within ctx.body_limit and parsed as one JSON value, after the
// content-type check.
boost::asio::awaitable<Extracted<JsonValue>> read_json_value(RouteContext& ctx);

// The body record T (see read_json_record).
template <class T>
boost::asio::awaitable<Extracted<T>> read_json_body(RouteContext& ctx);

// The boundary of a "multipart/form-data" body; its parts are left to the handler.
Extracted<std::string> multipart_boundary(const RouteContext& ctx);

// The 422 rejection for a record fault.
HttpResponse json_data_rejection(std::string_view description);
// The 400 query rejection.
HttpResponse query_rejection(std::string_view description);

template <class T>
Extracted<T> read_query(const RouteContext& ctx) {
  T record;
  auto read = read_query_record(ctx.request.query, record);
  if (!read) return query_rejection(read.error());
  return record;
}

template <class T>
boost::asio::awaitable<Extracted<T>> read_json_body(RouteContext& ctx) {
  auto reading = read_json_value(ctx);
  Extracted<JsonValue> value = co_await std::move(reading);
  if (!value) co_return std::move(value).error();
  T record;
  auto read = read_json_record(*value, record);
  if (!read) co_return json_data_rejection(read.error());
  co_return record;
}

}  // namespace tavren
