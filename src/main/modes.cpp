#include "main/modes.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "backup/backup.hpp"
#include "backup/restore_repair.hpp"
#include "client/health_check.hpp"
#include "lib/fs.hpp"
#include "lib/runtime.hpp"
#include "main/args.hpp"
#include "main/lan_discovery.hpp"
#include "server/api_records.hpp"
#include "server/server.hpp"
#include "service/host_owner.hpp"
#include "service/service.hpp"

namespace tavren {
namespace {

// The operations each mode runs, over the modules that provide them.

// Checks a server running on this machine at `target`.
Result<void> run_health_check(const std::string& target) {
  // The library's own check, with its standard time-outs.
  return ::tavren::run_health_check(target, HealthCheckTimeouts{});
}

// The open service and its lock, kept until the claim has been printed, and the claim
// as compact JSON (nullopt when none was recorded). Members are destroyed in reverse
// order: the service first, then the lock.
struct RecoveredClaim {
  DataDirLock lock;
  std::shared_ptr<KnowledgeService> service;
  std::optional<std::string> claim_json;
};

// Opens the service on the data directory (taking its lock), reads the server id and
// recovers the host-owner device, writing its claim to `claim_path`.
Result<RecoveredClaim> recover_host_owner_claim(const std::string& data_dir,
                                                const std::optional<std::string>& model_dir,
                                                const std::string& claim_path) {
  std::optional<std::filesystem::path> model_path;
  if (model_dir) model_path = *model_dir;
  TAVREN_TRY_ASSIGN(auto opened, KnowledgeService::open(data_dir, model_path));
  RecoveredClaim recovered{std::move(opened.second), std::move(opened.first), std::nullopt};
  TAVREN_TRY_ASSIGN(const ServerInfo info, recovered.service->server_info());
  std::optional<HostOwnerClaim> slot;
  TAVREN_TRY(::tavren::recover_host_owner_claim(recovered.service->store, HOST_OWNER_DEVICE_NAME,
                                                info.server_id, claim_path, slot));
  if (slot) recovered.claim_json = host_owner_claim_json(*slot);
  return recovered;
}

// Gives the device `owner` or `manage` scope; the changed device as compact JSON.
Result<std::string> set_member_device_scope(const std::string& data_dir,
                                            const std::string& device_id, bool owner) {
  TAVREN_TRY_ASSIGN(Device device, ::tavren::set_member_device_scope(data_dir, device_id, owner));
  // The same record the owner routes answer with.
  JsonWriter writer;
  write_json(writer, device);
  return std::move(writer).text();
}

// Held while a backup or restore works on the data directory. Taking it also sweeps
// away the snapshot and staging directories of backups and restores that were killed:
// each holds an unencrypted copy of the data, and one of these modes may be all that
// runs on the directory for a long time.
Result<DataDirLock> lock_data_dir(const std::string& data_dir) {
  TAVREN_TRY_ASSIGN(DataDirLock lock, ::tavren::lock_data_dir(data_dir));
  remove_abandoned_work_dirs(data_dir);
  return lock;
}

// The written backup's manifest as compact JSON.
Result<std::string> create_backup(const std::string& data_dir, const std::string& output,
                                  const std::vector<std::string>& recipients) {
  TAVREN_TRY_ASSIGN(auto manifest, ::tavren::create_backup(data_dir, output, recipients));
  return write_manifest_json(manifest);
}

// The restored backup's manifest as compact JSON.
Result<std::string> restore_backup(const std::string& data_dir, const std::string& input,
                                   const std::string& identity, bool content_only) {
  TAVREN_TRY_ASSIGN(auto manifest,
                    ::tavren::restore_backup(data_dir, input, identity, content_only));
  return write_manifest_json(manifest);
}

// Loads the vector mirror on the blocking pool so that no search after start pays for
// it; searches meanwhile take the blob scan. A failure leaves that to the first search.
boost::asio::awaitable<void> vector_mirror_load_task(KnowledgeStore store, Runtime& runtime) {
  auto loaded = runtime.spawn_blocking([store] { return store.load_vector_mirror(); });
  (void)co_await std::move(loaded);
}

// Serves until the process is killed; returns only with an error. Steps 1-3 fail before
// anything is printed; the two lines on standard error come before the bind, so they
// also precede a bind failure.
boost::asio::awaitable<Result<void>> run_server(const Args& args) {
  Runtime& runtime = *Runtime::current();
  std::optional<std::filesystem::path> model_dir;
  if (args.model_dir) model_dir = *args.model_dir;
  auto opened = KnowledgeService::open(args.data_dir, model_dir);
  if (!opened) co_return std::move(opened).error();
  DataDirLock lock = std::move(opened->second);
  std::shared_ptr<KnowledgeService> service = std::move(opened->first);

  auto info = service->server_info();
  if (!info) co_return std::move(info).error();
  // Decided by the claim's own device listing: a read error fails the start instead of
  // creating a second owner.
  auto claimed = ensure_host_owner_claim(service->store, HOST_OWNER_DEVICE_NAME, args.data_dir,
                                         info->server_id);
  if (!claimed) co_return std::move(claimed).error();

  std::ostringstream listen_text;
  listen_text << args.bind;
  std::fputs(std::string("TAVREN Knowledge data: ").append(args.data_dir).append("\n").c_str(),
             stderr);
  std::fputs(std::string("TAVREN Knowledge listening on https://")
                 .append(listen_text.str())
                 .append("\n")
                 .c_str(),
             stderr);

  // Detached: nothing waits for them and their outcome stays with them.
  runtime.spawn(vector_index_migration_task(service, runtime));
  runtime.spawn(model_load_and_index_task(service, runtime));
  runtime.spawn(trash_cleanup_task(service, runtime));
  runtime.spawn(vector_mirror_load_task(service->store, runtime));

  // Only a server on every address is announced; port 0 has nothing to announce.
  std::optional<LanDiscovery> discovery;
  if (args.bind.address().is_unspecified() && args.bind.port() != 0) {
    if (auto current = service->server_info()) {
      auto started = start_lan_discovery(current->name, args.bind.port());
      if (started) {
        discovery.emplace(std::move(*started));
      } else {
        std::fputs(std::string("[tavren-knowledge] LAN discovery unavailable: ")
                       .append(started.error().message)
                       .append("\n")
                       .c_str(),
                   stderr);
      }
    }
  }

  // SIGTERM and SIGINT still end the process as the signal does, but only once the
  // announcement is withdrawn: clients would otherwise list a dead server until its
  // records expire. Nothing else is cleaned up or waited for.
  std::mutex discovery_mutex;
  std::optional<boost::asio::signal_set> stop_signals;
  if (discovery) {
    stop_signals.emplace(runtime.executor(), SIGTERM, SIGINT);
    stop_signals->async_wait([&](const boost::system::error_code& error, int signal) {
      if (error) return;
      {
        std::lock_guard hold(discovery_mutex);
        discovery.reset();
      }
      std::signal(signal, SIG_DFL);
      std::raise(signal);
    });
  }

  auto serving = serve_https(args.bind, build_router(service, runtime), service->tls_identity,
                             runtime);
  Result<void> ended = co_await std::move(serving);
  // Withdraw the announcement, let go of the service, and unlock the directory last.
  stop_signals.reset();
  {
    std::lock_guard hold(discovery_mutex);
    discovery.reset();
  }
  service.reset();
  lock.release();
  co_return ended;
}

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
  TAVREN_TRY_ASSIGN(auto recovered, recover_host_owner_claim(args.data_dir, args.model_dir,
                                                              *args.recover_host_owner_claim));
  if (!recovered.claim_json) return fail("恢复本机所有者失败");
  // The service and then the lock are let go after printing, when `recovered` goes.
  return write_stdout(*recovered.claim_json);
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
  auto serving = run_server(args);
  co_return co_await std::move(serving);
}

}  // namespace tavren
