// Who is calling: the bearer token of the "authorization" header turned into the
// calling device, and the access rules built on it. A failed check changes nothing;
// the token lookup is a short store read made on the calling thread.
#pragma once

#include "server/api_error.hpp"
#include "server/http.hpp"
#include "service/service.hpp"

namespace tavren {

// The device of the first "authorization" value "Bearer <token>" (scheme word exactly
// so, one space, the token trimmed of spaces and tabs). 401 "缺少访问令牌" for a missing,
// non-visible-ASCII, other-scheme or blank value; 401 "访问令牌无效或已撤销" when no live
// device has the token; 500 with the database text when the lookup fails. The device
// carries only id, name, scope and revoked (created_at 0, no last-seen time).
ApiResult<Device> authenticate(const KnowledgeService& service, const HttpHeaders& headers);

// authenticate, then 403 "该设备只有只读访问权限" for a read device when `write` is
// needed. The caller's scope.
ApiResult<DeviceScope> require_access(const KnowledgeService& service, const HttpHeaders& headers,
                                      bool write);

// authenticate, then 403 "该操作仅限共享知识库所有者" for any scope but owner.
ApiResult<Device> require_owner(const KnowledgeService& service, const HttpHeaders& headers);

// For an owner already checked: passes only the host's own owner device; 403
// "模型下载只能由宿主本机 TAVREN 启动" for another, 500 with the database text.
ApiResult<void> require_host_owner_device(const KnowledgeService& service, const Device& caller);

}  // namespace tavren
