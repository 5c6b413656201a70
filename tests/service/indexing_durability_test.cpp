// The old file of a replaced document may go only once the row naming the new file is
// on disk. A VFS that forwards to the default one records every write and sync of the
// database's files, and whether the old file still existed at that moment.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "indexing_test_support.hpp"

namespace tavren {
namespace {

struct Event {
  bool sync = false;  // else a write
  bool wal = false;   // the WAL file, else another file of the database
  bool old_file_present = false;
};

namespace fs = std::filesystem;

struct Trace {
  std::mutex mutex;
  std::vector<Event> events;
  std::string watched;  // the old file's path; empty: nothing recorded

  void watch(const fs::path& file) {
    std::lock_guard lock(mutex);
    events.clear();
    watched = file.string();
  }
  void stop() {
    std::lock_guard lock(mutex);
    watched.clear();
  }

  void record(bool sync, const char* name) {
    std::lock_guard lock(mutex);
    if (watched.empty()) return;
    const std::string_view file = name == nullptr ? "" : name;
    events.push_back({sync, file.ends_with("-wal"), ::access(watched.c_str(), F_OK) == 0});
  }
};

Trace trace;
sqlite3_vfs* real_vfs = nullptr;

// Our part of an open file; the real file's structure follows it in the same allocation.
struct TracedFile {
  sqlite3_file base;
  const char* name;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

TracedFile* traced(sqlite3_file* file) { return reinterpret_cast<TracedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return traced(file)->real(); }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), out, n, at);
}
int x_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  trace.record(false, traced(f)->name);
  return real(f)->pMethods->xWrite(real(f), in, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  trace.record(true, traced(f)->name);
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) {
  return real(f)->pMethods->xShmUnmap(real(f), remove);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), at, p);
}

const sqlite3_io_methods traced_methods = {
    3,           x_close,     x_read,        x_write,     x_truncate,
    x_sync,      x_file_size, x_lock,        x_unlock,    x_check_reserved_lock,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap, x_fetch,     x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  TracedFile* ours = traced(file);
  ours->name = name;
  const int rc = real_vfs->xOpen(real_vfs, name, ours->real(), flags, out_flags);
  ours->base.pMethods = ours->real()->pMethods != nullptr ? &traced_methods : nullptr;
  return rc;
}

sqlite3_vfs traced_vfs;

// Every connection opened from here on goes through the tracing VFS.
void install_traced_vfs() {
  if (real_vfs != nullptr) return;
  real_vfs = sqlite3_vfs_find(nullptr);
  traced_vfs = *real_vfs;
  traced_vfs.zName = "traced";
  traced_vfs.pNext = nullptr;
  traced_vfs.szOsFile = static_cast<int>(sizeof(TracedFile)) + real_vfs->szOsFile;
  traced_vfs.xOpen = x_open;
  ASSERT_EQ(sqlite3_vfs_register(&traced_vfs, 1), SQLITE_OK);
}

class ReplacementDurability : public test_support::IndexingFixture {
 protected:
  void SetUp() override {
    install_traced_vfs();
    IndexingFixture::SetUp();
  }
};

TEST_F(ReplacementDurability, TheNewRowIsSyncedBeforeTheOldFileGoes) {
  use_fake_runner();
  const std::int64_t id = add_document("old.txt", "the old content");
  ASSERT_TRUE(service_->index_document(id).ok());
  const fs::path old_file = service_->documents_dir / stored(id).storage_path;
  trace.watch(old_file);
  auto replaced = service_->replace_document_file(id, "new.txt", "the new content");
  trace.stop();
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  ASSERT_FALSE(fs::exists(old_file));

  std::lock_guard lock(trace.mutex);
  std::ptrdiff_t last_wal_write = -1;
  for (std::size_t i = 0; i < trace.events.size(); ++i) {
    const Event& event = trace.events[i];
    if (!event.sync && event.wal) {
      // The commit is complete before the removal.
      EXPECT_TRUE(event.old_file_present) << "WAL write " << i << " after the removal";
      last_wal_write = static_cast<std::ptrdiff_t>(i);
    }
  }
  ASSERT_GE(last_wal_write, 0) << "the save wrote nothing to the WAL";
  bool synced = false;
  for (std::size_t i = static_cast<std::size_t>(last_wal_write) + 1; i < trace.events.size(); ++i) {
    const Event& event = trace.events[i];
    if (event.sync && event.wal && event.old_file_present) synced = true;
  }
  EXPECT_TRUE(synced) << "the WAL was not synced between the commit and the removal";
}

// After a replacement the writer is back in its ordinary mode: later commits are not
// synced.
TEST_F(ReplacementDurability, LaterSavesKeepTheOrdinaryMode) {
  use_fake_runner();
  const std::int64_t replaced = add_document("old.txt", "the old content");
  ASSERT_TRUE(service_->index_document(replaced).ok());
  ASSERT_TRUE(service_->replace_document_file(replaced, "new.txt", "the new content").ok());

  const std::int64_t id = add_document("doc.txt", "some content");
  trace.watch(service_->documents_dir / stored(id).storage_path);
  ASSERT_TRUE(service_->index_document(id).ok());
  trace.stop();

  std::lock_guard lock(trace.mutex);
  std::ptrdiff_t last_wal_write = -1;
  for (std::size_t i = 0; i < trace.events.size(); ++i) {
    if (!trace.events[i].sync && trace.events[i].wal) last_wal_write = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(last_wal_write, 0);
  for (std::size_t i = static_cast<std::size_t>(last_wal_write) + 1; i < trace.events.size(); ++i) {
    EXPECT_FALSE(trace.events[i].sync && trace.events[i].wal) << i;
  }
}

}  // namespace
}  // namespace tavren
