// Shared by the backup and restore tests: a populated data directory, and archives
// taken apart and put together again so that tests can damage exactly one thing.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backup/age.hpp"
#include "backup/gzip.hpp"
#include "backup/tar.hpp"
#include "lib/hash.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"

namespace tavren::backup_test {

namespace fs = std::filesystem;
using test_support::expect_ok;
using test_support::read_file;
using test_support::write_file;

// A scratch directory on tmpfs when the machine has one: tests that make and remove
// tens of thousands of files spend minutes on a disk file system that discards.
class FastTempDir {
 public:
  explicit FastTempDir(const std::string& prefix) {
    std::error_code error;
    const fs::path shm = "/dev/shm";
    const fs::path base = fs::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0
                              ? shm
                              : fs::temp_directory_path();
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~FastTempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  FastTempDir(const FastTempDir&) = delete;
  FastTempDir& operator=(const FastTempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs SQL on a database file outside any store handle.
inline void exec_sql(const fs::path& database, std::string_view sql) {
  auto db = expect_ok(sqlite::Connection::open(database.string(), WRITER_OPEN_FLAGS));
  expect_ok(db.execute_batch(sql));
}

inline std::string query_text(const fs::path& database, std::string_view sql) {
  auto db = expect_ok(sqlite::Connection::open(database.string(), READER_OPEN_FLAGS));
  auto stmt = expect_ok(db.prepare(sql));
  if (!expect_ok(stmt.step())) return "<none>";
  return stmt.column_is_null(0) ? "<null>" : stmt.column_string(0);
}

inline std::int64_t query_int(const fs::path& database, std::string_view sql) {
  auto db = expect_ok(sqlite::Connection::open(database.string(), READER_OPEN_FLAGS));
  auto stmt = expect_ok(db.prepare(sql));
  if (!expect_ok(stmt.step())) return -1;
  return stmt.column_int64(0);
}

// What one host's data directory holds, for comparison after a restore.
struct HostFacts {
  std::string server_id;
  std::string ca_pem;
  std::string ca_key_pem;
  std::string claim;
};

// A data directory with two collections, documents (one trashed, one with a long
// name), chunks with vectors, a host-owner device and a member device, a share with a
// join request, the identity meta keys, a CA, a claim file, a server certificate and
// a model directory. `tag` makes every identity value distinct per host.
inline HostFacts populate_data_dir(const fs::path& dir, std::string_view tag) {
  const std::string t(tag);
  HostFacts facts;
  facts.server_id = "server-" + t;
  {
    auto store = expect_ok(KnowledgeStore::open(dir / "knowledge.db"));
    expect_ok(store.set_meta("server_id", facts.server_id));
    expect_ok(store.set_meta("server_identity", "identity-" + t));
    expect_ok(store.set_meta("server_name", "name-" + t));
    expect_ok(store.set_meta("host_owner_device_id", "owner-" + t));
    expect_ok(store.set_meta("embedding_model", "kept-" + t));
    auto first = expect_ok(store.create_collection("资料-" + t, std::string("说明")));
    auto second = expect_ok(store.create_collection("second-" + t, std::nullopt));
    struct Doc {
      std::int64_t collection;
      std::string storage;
      std::string content;
      bool trash;
    };
    const std::vector<Doc> docs = {
        {first.id, "tok1" + t + "/notes.txt", "第一份文档 " + t, false},
        {first.id, "tok2" + t + "/" + std::string(120, 'n') + ".md", "long name " + t, false},
        {second.id, "tok3" + t + "/trashed.txt", "in the trash " + t, true},
    };
    for (const Doc& doc : docs) {
      write_file(dir / "documents" / doc.storage, doc.content);
      auto added = expect_ok(store.add_document(doc.collection, fs::path(doc.storage).filename().string(),
                                                std::string("txt"), doc.storage,
                                                static_cast<std::int64_t>(doc.content.size()),
                                                sha256_hex(doc.content)));
      IndexedDocument indexed;
      indexed.name = added.document.name;
      indexed.ext = "txt";
      indexed.storage_path = doc.storage;
      indexed.size = static_cast<std::int64_t>(doc.content.size());
      indexed.sha256 = sha256_hex(doc.content);
      indexed.chunks.chunks = {doc.content};
      indexed.chunks.vectors = {{0.25f, 0.5f, 0.75f, 1.0f}};
      expect_ok(store.save_document_index(added.document.id, indexed));
      if (doc.trash) expect_ok(store.trash_document(added.document.id));
    }
    expect_ok(store.create_host_owner_device("owner-" + t, "Host TAVREN", "owner-token-" + t,
                                             "host_owner_device_id"));
    expect_ok(store.with_writer([&](sqlite::Connection& c) {
      return c.execute_batch(
          "INSERT INTO devices(id,name,scope,token_hash,created_at,last_seen_at,revoked) VALUES('member-" +
          t + "','member','read','member-token-" + t + "',100,NULL,0);");
    }));
    expect_ok(store.create_share("share-" + t, "secret-" + t, {"https://10.0.0.2:3210"}, true,
                                 store.now() + 3600));
    expect_ok(store.claim_share("join-" + t, "claim-" + t, "joiner", "joiner-" + t, "joiner-token-" + t,
                                std::string("secret-" + t), store.now() + 600));
  }
  facts.ca_pem = "CA certificate of " + t;
  facts.ca_key_pem = "CA key of " + t;
  facts.claim = "{\"deviceId\":\"owner-" + t + "\",\"serverId\":\"" + facts.server_id + "\",\"token\":\"x\"}\n";
  write_file(dir / "tls" / "ca.pem", facts.ca_pem);
  write_file(dir / "tls" / "ca-key.pem", facts.ca_key_pem);
  ::chmod((dir / "tls" / "ca-key.pem").c_str(), 0600);
  write_file(dir / "tls" / "server.pem", "server certificate");
  write_file(dir / "host-owner.claim", facts.claim);
  ::chmod((dir / "host-owner.claim").c_str(), 0600);
  write_file(dir / "models" / "bge-m3" / "model.onnx", "model");
  return facts;
}

// Reproducible bytes that do not compress.
inline std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  return bytes;
}

// ---- Archives taken apart ----

struct Entry {
  std::string name;
  char type = '0';
  std::uint32_t mode = 0100644;
  std::int64_t mtime = 0;
  std::string data;
  // Declared size when it differs from the data's (headers that lie).
  std::optional<std::uint64_t> declared_size;
};

inline std::string decrypt_bytes(std::string_view file, const age::X25519Identity& identity) {
  age::Decryptor decryptor(identity);
  std::string plain;
  EXPECT_TRUE(decryptor.write(file, plain).ok());
  EXPECT_TRUE(decryptor.finish(plain).ok());
  return plain;
}

inline std::string gunzip(std::string_view bytes) {
  MemorySource source(bytes);
  GzipReader reader(source);
  std::string out;
  char buffer[65536];
  for (;;) {
    auto n = reader.read(buffer, sizeof buffer);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      return out;
    }
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

inline std::string gzip(std::string_view bytes) {
  std::string out;
  auto writer = expect_ok(GzipWriter::create(
      [&out](std::string_view piece) -> Result<void> {
        out.append(piece);
        return {};
      },
      6));
  expect_ok(writer.write(bytes));
  expect_ok(writer.finish());
  return out;
}

inline std::vector<Entry> untar(std::string_view bytes) {
  MemorySource source(bytes);
  TarReader reader(source);
  std::vector<Entry> entries;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      ADD_FAILURE() << next.error().message;
      return entries;
    }
    if (!*next) return entries;
    Entry entry{(*next)->name, (*next)->type, (*next)->mode, (*next)->mtime, {}, {}};
    char buffer[65536];
    for (;;) {
      auto n = reader.read_data(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      entry.data.append(buffer, *n);
    }
    entries.push_back(std::move(entry));
  }
}

inline std::string tar(const std::vector<Entry>& entries, bool end_blocks = true) {
  std::string out;
  TarWriter writer([&out](std::string_view piece) -> Result<void> {
    out.append(piece);
    return {};
  });
  for (const Entry& entry : entries) {
    TarHeader header;
    header.name = entry.name;
    header.type = entry.type;
    header.mode = entry.mode;
    header.mtime = entry.mtime;
    header.owner = TarHeader::Owner{};
    if (entry.declared_size) {
      header.size = *entry.declared_size;
      const auto block = encode_tar_header(header);
      out.append(block.data(), block.size());
      out.append(entry.data);
      continue;
    }
    header.size = entry.data.size();
    expect_ok(writer.append(header, entry.data));
  }
  if (end_blocks) expect_ok(writer.finish());
  return out;
}

inline std::string encrypt_to(const age::X25519Recipient& recipient, std::string_view plaintext) {
  std::string file;
  auto encryptor = expect_ok(age::Encryptor::create(std::span<const age::X25519Recipient>(&recipient, 1),
                                                    [&file](std::string_view bytes) -> Result<void> {
                                                      file.append(bytes);
                                                      return {};
                                                    }));
  expect_ok(encryptor.write(plaintext));
  expect_ok(encryptor.finish());
  return file;
}

inline std::vector<Entry> open_backup(const fs::path& file, const age::X25519Identity& identity) {
  return untar(gunzip(decrypt_bytes(read_file(file), identity)));
}

inline void seal_backup(const fs::path& file, const std::vector<Entry>& entries,
                        const age::X25519Recipient& recipient) {
  fs::remove(file);
  write_file(file, encrypt_to(recipient, gzip(tar(entries))));
}

inline Entry* find_entry(std::vector<Entry>& entries, std::string_view name) {
  for (Entry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace tavren::backup_test
