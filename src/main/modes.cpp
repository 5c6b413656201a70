#include "main/modes.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs.hpp"
#include "main/args.hpp"

namespace tavren {
namespace {

// ---------------------------------------------------------------------------------
// Operations of other modules. Until each lands it fails with "<operation>尚不可用";
// the modes below already call them in their final order and with their final inputs.
// ---------------------------------------------------------------------------------

Error not_yet_available(std::string_view operation) {
  return Error(std::string(operation) + "尚不可用");
}

// Checks a server running on this machine at `target`.
Result<void> run_health_check(const std::string& /*target*/) {
  return not_yet_available("健康检查");
}

// Opens the service on the data directory (taking its lock), reads the server id and
// recovers the host-owner device, writing its claim to `claim_path`. The recorded claim
// as compact JSON, or nullopt when none was recorded.
Result<std::optional<std::string>> recover_host_owner_claim(
    const std::string& /*data_dir*/, const std::optional<std::string>& /*model_dir*/,
    const std::string& /*claim_path*/) {
  return not_yet_available("恢复本机所有者");
}

// Gives the device `owner` or `manage` scope; the changed device as compact JSON.
Result<std::string> set_member_device_scope(const std::string& /*data_dir*/,
                                            const std::string& /*device_id*/,
                                            bool /*owner*/) {
  return not_yet_available("设备权限修改");
}

// Held while a backup or restore works on the data directory.
struct DataDirLock {};

Result<DataDirLock> lock_data_dir(const std::string& /*data_dir*/) {
  return not_yet_available("数据目录锁");
}

// The written backup's manifest as compact JSON.
Result<std::string> create_backup(const std::string& /*data_dir*/,
                                  const std::string& /*output*/,
                                  const std::vector<std::string>& /*recipients*/) {
  return not_yet_available("备份");
}

// The restored backup's manifest as compact JSON.
Result<std::string> restore_backup(const std::string& /*data_dir*/,
                                   const std::string& /*input*/,
                                   const std::string& /*identity*/, bool /*content_only*/) {
  return not_yet_available("恢复");
}

// Serves until the process is killed; returns only with an error.
Result<void> run_server(const Args& /*args*/) { return not_yet_available("服务"); }

// ---------------------------------------------------------------------------------

// A mode's result: exactly the bytes, no newline.
Result<void> write_stdout(std::string_view json) {
  if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() ||
      std::fflush(stdout) != 0) {
    return Error(errno_text());
  }
  return {};
}

Result<void> run_claim_recovery(const Args& args) {
  TAVREN_TRY_ASSIGN(auto claim, recover_host_owner_claim(args.data_dir, args.model_dir,
                                                          *args.recover_host_owner_claim));
  if (!claim) return fail("恢复本机所有者失败");
  return write_stdout(*claim);
}

Result<void> run_scope_change(const Args& args) {
  const bool owner = *args.host_owner_scope == "owner";
  TAVREN_TRY_ASSIGN(auto device,
                    set_member_device_scope(args.data_dir, *args.host_owner_device, owner));
  return write_stdout(device);
}

Result<void> run_backup(const Args& args) {
  if (args.restore_input || args.backup_recipient.empty()) return fail("备份参数无效");
  TAVREN_TRY_ASSIGN([[maybe_unused]] auto lock, lock_data_dir(args.data_dir));
  TAVREN_TRY_ASSIGN(auto manifest,
                    create_backup(args.data_dir, *args.backup_output, args.backup_recipient));
  // The lock is released after printing, when `lock` goes.
  return write_stdout(manifest);
}

Result<void> run_restore(const Args& args) {
  if (!args.restore_identity_file) return fail("恢复缺少解密密钥");
  // Passed on exactly as read: an identity file may end in a newline.
  TAVREN_TRY_ASSIGN(auto identity, read_utf8_file(*args.restore_identity_file));
  if (args.restore_mode != "same-host" && args.restore_mode != "content-only") {
    return fail("恢复模式无效");
  }
  const bool content_only = args.restore_mode != "same-host";
  TAVREN_TRY_ASSIGN([[maybe_unused]] auto lock, lock_data_dir(args.data_dir));
  TAVREN_TRY_ASSIGN(auto manifest, restore_backup(args.data_dir, *args.restore_input,
                                                   identity, content_only));
  return write_stdout(manifest);
}

}  // namespace

boost::asio::awaitable<Result<void>> run(int argc, const char* const* argv) {
  const Args args = parse_args(argc, argv);
  if (args.health_check) co_return run_health_check(*args.health_check);
  if (args.recover_host_owner_claim) co_return run_claim_recovery(args);
  if (args.host_owner_device && args.host_owner_scope) co_return run_scope_change(args);
  if (args.backup_output) co_return run_backup(args);
  if (args.restore_input) co_return run_restore(args);
  co_return run_server(args);
}

}  // namespace tavren
