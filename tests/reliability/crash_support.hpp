// Kills a forked child at a chosen point of an operation and checks what the next open
// of the data directory finds. The points are reached without timing: a SQLite VFS that
// raises SIGKILL at the first write to a chosen file, a file-size limit whose signal is
// turned into SIGKILL, or the operation's own injected file-system calls.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tavren::crash {

// The child's body returned without being killed, or threw.
inline constexpr int kNotKilled = 3;
inline constexpr int kThrew = 4;

// Runs `body` in a forked child and answers whether SIGKILL ended it. The parent must
// hold no open service (and run no threads) when it forks.
inline bool killed_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(kThrew);
    }
    ::_exit(kNotKilled);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ADD_FAILURE() << "the child exited with " << WEXITSTATUS(status);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// ---- A VFS that kills the process at the first write to a matching file ----

namespace vfs {

inline sqlite3_vfs* real_vfs = nullptr;
inline sqlite3_vfs killing_vfs;
// A write to a file whose name holds this text kills the process; empty: none does.
inline std::string armed;

struct KillingFile {
  sqlite3_file base;
  const char* name;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<KillingFile*>(f)->real(); }

inline int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), out, n, at);
}
inline int x_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  const char* name = reinterpret_cast<KillingFile*>(f)->name;
  if (!armed.empty() && name != nullptr && std::string_view(name).find(armed) != std::string_view::npos) {
    ::raise(SIGKILL);
  }
  return real(f)->pMethods->xWrite(real(f), in, n, at);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
inline int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
inline int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
inline int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
inline int x_unlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}
inline int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
inline int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
inline int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int x_device_characteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
inline int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
inline int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int x_shm_unmap(sqlite3_file* f, int remove) {
  return real(f)->pMethods->xShmUnmap(real(f), remove);
}
inline int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), at, n, out);
}
inline int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), at, p);
}

inline const sqlite3_io_methods killing_methods = {
    3,           x_close,     x_read,        x_write,     x_truncate,
    x_sync,      x_file_size, x_lock,        x_unlock,    x_check_reserved_lock,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap, x_fetch,     x_unfetch,
};

inline int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
  auto* ours = reinterpret_cast<KillingFile*>(file);
  ours->name = name;  // SQLite keeps it valid while the file is open
  const int rc = real_vfs->xOpen(real_vfs, name, ours->real(), flags, out_flags);
  ours->base.pMethods = ours->real()->pMethods != nullptr ? &killing_methods : nullptr;
  return rc;
}

}  // namespace vfs

// Makes every connection opened from now on go through the killing VFS (idempotent).
inline void install_killing_vfs() {
  if (vfs::real_vfs != nullptr) return;
  vfs::real_vfs = sqlite3_vfs_find(nullptr);
  vfs::killing_vfs = *vfs::real_vfs;
  vfs::killing_vfs.zName = "killing";
  vfs::killing_vfs.pNext = nullptr;
  vfs::killing_vfs.szOsFile =
      static_cast<int>(sizeof(vfs::KillingFile)) + vfs::real_vfs->szOsFile;
  vfs::killing_vfs.xOpen = vfs::x_open;
  ASSERT_EQ(sqlite3_vfs_register(&vfs::killing_vfs, 1), SQLITE_OK);
}

// From now on, a write to a database file whose path holds `fragment` kills this process.
inline void kill_at_first_write_to(std::string fragment) { vfs::armed = std::move(fragment); }

// From now on, a write that grows any file of this process past `bytes` kills it.
inline void kill_when_a_file_grows_past(rlim_t bytes) {
  struct sigaction action {};
  action.sa_handler = [](int) { ::raise(SIGKILL); };
  ::sigaction(SIGXFSZ, &action, nullptr);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace tavren::crash
