// Backup and restore throughput of a data directory against the age and tar tools on
// the same data: `tar -cz | age -r` and `age -d | tar -xz`. Prints MB/s of each and the
// ratios (reference time / our time; above 1 means ours is faster).
//
//   bench_backup [megabytes=1024] [scratch directory=$TMPDIR or /tmp]
//
// The documents are half incompressible bytes, half text, in files of 1 to 8 MiB. Ours
// does more than the reference: a database snapshot, a checked copy of every document
// and two hashes of each on both sides.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backup/age.hpp"
#include "backup/backup.hpp"
#include "lib/hash.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace tavren;

namespace {

double seconds(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string quoted(const fs::path& path) { return std::string("'").append(path.string()).append("'"); }

// Writes the documents and their rows; returns the bytes of document data.
std::uint64_t populate(const fs::path& data, std::uint64_t target_bytes) {
  auto store = KnowledgeStore::open(data / "knowledge.db");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    std::exit(1);
  }
  (void)store->set_meta("server_id", "bench");
  auto collection = store->create_collection("bench", std::nullopt);
  std::mt19937_64 random(42);
  std::uint64_t total = 0;
  std::string sql = "BEGIN;";
  const std::string words = "知识库 backup restore archive 文档 manifest chunk vector search ";
  for (int i = 0; total < target_bytes; ++i) {
    const std::size_t size = std::min<std::uint64_t>(target_bytes - total, (1u << 20) + random() % (7u << 20));
    std::string bytes(size, '\0');
    if (i % 2 == 0) {
      for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const std::uint64_t v = random();
        std::copy_n(reinterpret_cast<const char*>(&v), 8, bytes.data() + at);
      }
    } else {
      for (std::size_t at = 0; at < size; ++at) bytes[at] = words[(at * 7 + at / 97 + i) % words.size()];
    }
    const std::string storage = "tok" + std::to_string(i) + "/file" + std::to_string(i) + ".bin";
    fs::create_directories(data / "documents" / fs::path(storage).parent_path());
    std::ofstream(data / "documents" / storage, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    sql += "INSERT INTO documents(collection_id,name,storage_path,size,sha256,created_at,updated_at) VALUES(" +
           std::to_string(collection->id) + ",'f','" + storage + "'," + std::to_string(size) + ",'" +
           sha256_hex(bytes) + "',1,1);";
    total += size;
  }
  sql += "COMMIT;";
  auto done = store->with_writer([&](sqlite::Connection& c) { return c.execute_batch(sql); });
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    std::exit(1);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1024;
  const char* tmp = getenv("TMPDIR");
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(tmp ? tmp : "/tmp");
  std::string pattern = (base / "tavren-bench-backup-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path data = root / "data";
  const std::uint64_t bytes = populate(data, megabytes << 20);
  const std::uint64_t db_bytes = fs::file_size(data / "knowledge.db");
  const double mb = static_cast<double>(bytes + db_bytes) / (1 << 20);

  auto identity = age::X25519Identity::generate().value();
  const std::string recipient = age::format_recipient(identity.recipient());
  const std::string key = age::format_identity(identity);
  std::ofstream(root / "key.txt") << key << "\n";
  sh("cat " + quoted(data) + "/documents/*/* > /dev/null");

  double ours_backup = 1e9, ref_backup = 1e9, ours_restore = 1e9, ref_restore = 1e9;
  std::uintmax_t ours_size = 0, ref_size = 0;
  for (int round = 0; round < 2; ++round) {
    const fs::path ours = root / "ours.backup";
    const fs::path theirs = root / "theirs.backup";
    fs::remove(ours);
    fs::remove(theirs);
    ours_backup = std::min(ours_backup, seconds([&] {
                             auto made = create_backup(data, ours, {recipient});
                             if (!made) std::fprintf(stderr, "%s\n", made.error().message.c_str());
                             return made.ok();
                           }));
    ref_backup = std::min(ref_backup, seconds([&] {
                            return sh("tar -czf - -C " + quoted(data) + " knowledge.db documents | age -r " + recipient +
                                      " -o " + quoted(theirs));
                          }));
    ours_size = fs::file_size(ours);
    ref_size = fs::file_size(theirs);
    const fs::path restored = root / "restored" / "data";
    const fs::path extracted = root / "extracted";
    fs::remove_all(restored);
    fs::remove_all(extracted);
    fs::create_directories(extracted);
    ours_restore = std::min(ours_restore, seconds([&] {
                              auto done = restore_backup(restored, ours, key, true);
                              if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
                              return done.ok();
                            }));
    ref_restore = std::min(ref_restore, seconds([&] {
                             return sh("age -d -i " + quoted(root / "key.txt") + " " + quoted(theirs) +
                                       " | tar -xzf - -C " + quoted(extracted));
                           }));
  }
  std::printf("data: %.0f MB (%llu MB documents, %.1f MB database), best of 2 runs\n", mb,
              static_cast<unsigned long long>(bytes >> 20), static_cast<double>(db_bytes) / (1 << 20));
  std::printf("archive sizes: ours %.0f MB, tar|age %.0f MB\n", static_cast<double>(ours_size) / (1 << 20),
              static_cast<double>(ref_size) / (1 << 20));
  std::printf("backup : ours %7.1f MB/s  tar -cz | age -r %7.1f MB/s  ratio %.2f\n", mb / ours_backup,
              mb / ref_backup, ref_backup / ours_backup);
  std::printf("restore: ours %7.1f MB/s  age -d | tar -xz %7.1f MB/s  ratio %.2f\n", mb / ours_restore,
              mb / ref_restore, ref_restore / ours_restore);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
