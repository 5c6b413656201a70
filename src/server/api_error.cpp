#include "server/api_error.hpp"

#include "api/json.hpp"

namespace tavren {

ApiError::operator HttpResponse() const { return api_error_response(status, message); }

HttpResponse text_response(unsigned status, std::string_view content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.set("content-type", content_type);
  response.body = std::move(body);
  return response;
}

HttpResponse api_error_response(std::uint16_t status, std::string_view message) {
  JsonWriter writer;
  writer.begin_object();
  writer.key("message");
  writer.string(message);
  writer.end_object();
  return text_response(status, JSON_CONTENT_TYPE, std::move(writer).text());
}

HttpResponse plain_text_response(unsigned status, std::string body) {
  return text_response(status, PLAIN_TEXT_CONTENT_TYPE, std::move(body));
}

HttpResponse empty_response(unsigned status) {
  HttpResponse response;
  response.status = status;
  return response;
}

ApiError join_error_response(std::string message) {
  const bool throttled = message.find("过多") != std::string::npos ||
                         message.find("频繁") != std::string::npos;
  return ApiError(throttled ? 429 : 400, std::move(message));
}

ApiError device_error_response(const StoreError& error) {
  switch (error.kind()) {
    case StoreError::Kind::DeviceNotFound:
      return ApiError(404, "设备不存在");
    case StoreError::Kind::OwnerDeviceRequiresHost:
      return ApiError(403, "所有者设备只能在主机本机管理");
    case StoreError::Kind::HostOwnerDeviceImmutable:
      return ApiError(403, "不能修改主机所有者设备");
    case StoreError::Kind::DeviceRevoked:
      return ApiError(409, "请先恢复该成员设备");
    case StoreError::Kind::Database:
      break;
  }
  return ApiError(500, error.message());
}

ApiError task_join_error_response(std::exception_ptr failure) {
  std::string text = "task panicked";
  if (!failure) return ApiError(500, "task was cancelled");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text.append(" with message \"");
    text.append(e.what());
    text.push_back('"');
  } catch (...) {
  }
  return ApiError(500, std::move(text));
}

}  // namespace tavren
