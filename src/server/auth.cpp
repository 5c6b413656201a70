#include "server/auth.hpp"

#include <string_view>

#include "lib/text.hpp"

namespace tavren {
namespace {

constexpr std::string_view kBearer = "Bearer ";

bool is_header_text(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

ApiError missing_token() { return ApiError(401, "缺少访问令牌"); }

}  // namespace

ApiResult<Device> authenticate(const KnowledgeService& service, const HttpHeaders& headers) {
  const auto value = headers.get("authorization");
  if (!value || !is_header_text(*value) || !value->starts_with(kBearer)) return missing_token();
  const std::string_view token = trim_ascii(value->substr(kBearer.size()), " \t");
  if (token.empty()) return missing_token();
  auto device = service.device_by_token(token);
  if (!device) return ApiError(500, device.error().message);
  if (!device->has_value()) return ApiError(401, "访问令牌无效或已撤销");
  return std::move(**device);
}

ApiResult<DeviceScope> require_access(const KnowledgeService& service, const HttpHeaders& headers,
                                      bool write) {
  TAVREN_TRY_ASSIGN(const Device caller, authenticate(service, headers));
  if (write && caller.scope == DeviceScope::Read) {
    return ApiError(403, "该设备只有只读访问权限");
  }
  return caller.scope;
}

ApiResult<Device> require_owner(const KnowledgeService& service, const HttpHeaders& headers) {
  TAVREN_TRY_ASSIGN(Device caller, authenticate(service, headers));
  if (caller.scope != DeviceScope::Owner) return ApiError(403, "该操作仅限共享知识库所有者");
  return caller;
}

ApiResult<void> require_host_owner_device(const KnowledgeService& service, const Device& caller) {
  auto host_owner = service.is_host_owner_device(caller.id);
  if (!host_owner) return ApiError(500, host_owner.error().message);
  if (!*host_owner) return ApiError(403, "模型下载只能由宿主本机 TAVREN 启动");
  return {};
}

}  // namespace tavren
