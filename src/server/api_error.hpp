// The API's error answer and the fixed mappings from lower-level failures to statuses.
// Every other status is chosen by the handler of its route.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "store/store.hpp"

namespace tavren {

// The content types of the API's answers.
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
inline constexpr std::string_view PLAIN_TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// An HTTP status and a finished message text, answered as an `ApiMessage` body.
struct ApiError {
  std::uint16_t status = 500;
  std::string message;

  ApiError(std::uint16_t code, std::string text) : status(code), message(std::move(text)) {}

  // Lets handlers return an ApiError where an answer is expected.
  operator HttpResponse() const;

  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = Result<T, ApiError>;

// {"message":...} with content-type "application/json" and the given status.
HttpResponse api_error_response(std::uint16_t status, std::string_view message);
inline HttpResponse api_error_response(const ApiError& error) {
  return api_error_response(error.status, error.message);
}

// A body of `content_type` with `status`.
HttpResponse text_response(unsigned status, std::string_view content_type, std::string body);
// Plain text ("text/plain; charset=utf-8"): the framework-style rejections.
HttpResponse plain_text_response(unsigned status, std::string body);
// A status with no body and no content type.
HttpResponse empty_response(unsigned status);

// 429 when the service's text holds "过多" or "频繁", else 400; the text unchanged.
ApiError join_error_response(std::string message);

// The device-management store errors: 404, 403, 403, 409 with the API's own texts,
// 500 with the database's text.
ApiError device_error_response(const StoreError& error);

// A blocking job that ended by an exception (or was dropped): 500 with a description
// of the failure.
ApiError task_join_error_response(std::exception_ptr failure);

}  // namespace tavren
