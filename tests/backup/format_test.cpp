// The archive's layers on their own: tar header bytes, the tar reader's extensions,
// the gzip header, and the manifest's two JSON forms and strict reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup/gzip.hpp"
#include "backup/manifest.hpp"
#include "backup/tar.hpp"
#include "backup_test_util.hpp"

namespace tavren {
namespace {

using backup_test::Entry;

std::string field(const std::array<char, TAR_BLOCK>& block, std::size_t at, std::size_t width) {
  return std::string(block.data() + at, width);
}

unsigned checksum(const std::array<char, TAR_BLOCK>& block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

TEST(TarHeader, MadeUpManifestHeaderLeavesOwnerFieldsZero) {
  TarHeader header;
  header.name = "manifest.json";
  header.type = '\0';
  header.mode = 0600;
  header.size = 1234;
  const auto block = encode_tar_header(header);
  EXPECT_EQ(field(block, 0, 14), std::string("manifest.json\0", 14));
  EXPECT_EQ(field(block, 100, 8), std::string("0000600\0", 8));
  EXPECT_EQ(field(block, 108, 16), std::string(16, '\0'));  // uid, gid
  EXPECT_EQ(field(block, 124, 12), std::string("00000002322\0", 12));
  EXPECT_EQ(field(block, 136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(block[156], '\0');
  EXPECT_EQ(field(block, 257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(field(block, 265, 64), std::string(64, '\0'));  // user and group names
  EXPECT_EQ(field(block, 329, 16), std::string(16, '\0'));  // device numbers
  EXPECT_EQ(std::stoul(field(block, 148, 7), nullptr, 8), checksum(block));
}

TEST(TarHeader, FileHeaderCarriesWholeModeOwnerAndDeviceZeros) {
  TarHeader header;
  header.name = "knowledge.db";
  header.type = '0';
  header.mode = 0100640;
  header.size = 8192;
  header.mtime = 1700000000;
  header.owner = TarHeader::Owner{1000, 100};
  const auto block = encode_tar_header(header);
  EXPECT_EQ(field(block, 100, 8), std::string("0100640\0", 8));
  EXPECT_EQ(field(block, 108, 8), std::string("0001750\0", 8));
  EXPECT_EQ(field(block, 116, 8), std::string("0000144\0", 8));
  EXPECT_EQ(field(block, 136, 12), std::string("14524770400\0", 12));
  EXPECT_EQ(block[156], '0');
  EXPECT_EQ(field(block, 329, 16), std::string("0000000\0" "0000000\0", 16));
}

TEST(TarHeader, SizesFromEightGibUseBase256AndReadBack) {
  struct Case {
    std::uint64_t size;
    bool base256;
  };
  for (const Case c : {Case{(8ull << 30) - 1, false}, Case{8ull << 30, true}, Case{32ull << 30, true},
                       Case{(1ull << 40) + 5, true}}) {
    SCOPED_TRACE(c.size);
    TarHeader header;
    header.name = "knowledge.db";
    header.size = c.size;
    header.owner = TarHeader::Owner{};
    const auto block = encode_tar_header(header);
    EXPECT_EQ(static_cast<unsigned char>(block[124]) == 0x80, c.base256);
    std::string stream(block.data(), block.size());
    MemorySource source(stream);
    TarReader reader(source);
    auto entry = test_support::expect_ok(reader.next());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, c.size);
  }
}

TEST(TarStream, LongNamesGoThroughGnuLongLinkAndReadBackIntact) {
  const std::string long_name = "documents/token/" + std::string(150, 'x') + ".txt";
  const std::string bytes = backup_test::tar({Entry{long_name, '0', 0100600, 5, "hello", {}},
                                              Entry{"documents/short", '0', 0100600, 5, "", {}}});
  // The extra entry of type 'L' comes first, named ././@LongLink, holding the name.
  EXPECT_EQ(std::string(bytes.data(), 13), "././@LongLink");
  EXPECT_EQ(bytes[156], 'L');
  EXPECT_EQ(std::string(bytes.data() + 512, long_name.size()), long_name);
  const auto entries = backup_test::untar(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, long_name);
  EXPECT_EQ(entries[0].data, "hello");
  EXPECT_EQ(entries[1].name, "documents/short");
  // Data padded to whole blocks, two zero blocks at the end.
  EXPECT_EQ(bytes.size() % 512, 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
}

TEST(TarStream, PaxPathAndSizeApplyToTheNextEntryOnly) {
  const std::string record_path = "path=documents/a/ünïcode.txt\n";
  std::string record = std::to_string(record_path.size() + 3) + " " + record_path;
  ASSERT_EQ(record.size(), record_path.size() + 3);
  const std::string bytes = backup_test::tar({Entry{"PaxHeader", 'x', 0644, 0, record, {}},
                                              Entry{"short-name", '0', 0100644, 0, "abc", {}},
                                              Entry{"documents/b", '0', 0100644, 0, "de", {}}});
  const auto entries = backup_test::untar(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "documents/a/ünïcode.txt");
  EXPECT_EQ(entries[0].data, "abc");
  EXPECT_EQ(entries[1].name, "documents/b");
}

TEST(TarStream, DamagedHeaderAndTruncationFail) {
  std::string bytes = backup_test::tar({Entry{"knowledge.db", '0', 0100644, 0, std::string(700, 'd'), {}}});
  {
    std::string damaged = bytes;
    damaged[3] ^= 1;
    MemorySource source(damaged);
    TarReader reader(source);
    EXPECT_FALSE(reader.next().ok());
  }
  {
    MemorySource source(std::string_view(bytes).substr(0, 600));
    TarReader reader(source);
    ASSERT_TRUE(test_support::expect_ok(reader.next()));
    char buffer[1024];
    auto first = reader.read_data(buffer, sizeof buffer);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 88u);
    EXPECT_FALSE(reader.read_data(buffer, sizeof buffer).ok());
  }
}

TEST(Gzip, OneMemberWithPlainHeaderRoundTrips) {
  std::string data = backup_test::noise(100'000);
  for (int i = 0; i < 5000; ++i) data += "line " + std::to_string(i) + " of some text\n";
  const std::string packed = backup_test::gzip(data);
  ASSERT_GE(packed.size(), 18u);
  // ID1 ID2 CM FLG, MTIME 0, XFL (0 at level 6), OS.
  EXPECT_EQ(packed.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(packed[8], '\0');
  EXPECT_EQ(backup_test::gunzip(packed), data);

  std::string damaged = packed;
  damaged[damaged.size() - 6] ^= 0x40;  // inside the CRC-32
  MemorySource source(damaged);
  GzipReader reader(source);
  std::string out;
  char buffer[65536];
  Result<std::size_t> n = std::size_t{1};
  while (n && *n > 0) n = reader.read(buffer, sizeof buffer);
  EXPECT_FALSE(n.ok());
}

BackupManifest sample_manifest() {
  BackupManifest m;
  m.created_at = 1700000000;
  m.server_id = "srv \"1\"/\\";
  m.database_sha256 = std::string(64, 'a');
  m.documents = {{"t1/a.txt", 3, std::string(64, 'b')}, {"t2/说明.md", 10, std::string(64, 'c')}};
  m.document_count = 2;
  m.document_bytes = 13;
  return m;
}

TEST(Manifest, PrettyAndCompactForms) {
  const BackupManifest m = sample_manifest();
  const std::string b(64, 'b'), c(64, 'c'), a(64, 'a');
  EXPECT_EQ(manifest_pretty_json(m),
            "{\n  \"format\": 1,\n  \"createdAt\": 1700000000,\n  \"serverId\": \"srv \\\"1\\\"/\\\\\",\n"
            "  \"databaseSha256\": \"" + a + "\",\n  \"documentCount\": 2,\n  \"documentBytes\": 13,\n"
            "  \"documents\": [\n    {\n      \"path\": \"t1/a.txt\",\n      \"size\": 3,\n      \"sha256\": \"" +
                b + "\"\n    },\n    {\n      \"path\": \"t2/说明.md\",\n      \"size\": 10,\n"
                "      \"sha256\": \"" + c + "\"\n    }\n  ]\n}");
  EXPECT_EQ(write_manifest_json(m),
            "{\"format\":1,\"createdAt\":1700000000,\"serverId\":\"srv \\\"1\\\"/\\\\\",\"databaseSha256\":\"" + a +
                "\",\"documentCount\":2,\"documentBytes\":13,\"documents\":[{\"path\":\"t1/a.txt\",\"size\":3,"
                "\"sha256\":\"" + b + "\"},{\"path\":\"t2/说明.md\",\"size\":10,\"sha256\":\"" + c + "\"}]}");
  BackupManifest empty;
  empty.server_id = "s";
  EXPECT_NE(manifest_pretty_json(empty).find("\"documents\": []\n}"), std::string::npos);
  // Both forms read back to the same record.
  EXPECT_EQ(test_support::expect_ok(parse_backup_manifest(manifest_pretty_json(m))), m);
  EXPECT_EQ(test_support::expect_ok(parse_backup_manifest(write_manifest_json(m))), m);
}

TEST(Manifest, ReaderIsStrict) {
  const std::string base = write_manifest_json(sample_manifest());
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::vector<Case> cases = {
      {base, true},
      {base + "\n  \t\r\n", true},
      {with("{\"format\":1,", "{\"comment\":{\"x\":[1,2.5,null]},\"format\":1,"), true},
      {with("\"size\":3,", "\"size\":3,\"note\":\"x\","), true},
      {with("\"createdAt\":1700000000", "\"createdAt\":-5"), true},
      {base + " {}", false},
      {base + "x", false},
      {with("{\"format\":1,", "{\"format\":1,\"format\":1,"), false},
      {with("\"documentCount\":2", "\"documentCount\":-2"), false},
      {with("\"createdAt\":1700000000", "\"createdAt\":1700000000.5"), false},
      {with("\"createdAt\":1700000000", "\"createdAt\":17e8"), false},
      {with("\"createdAt\":1700000000", "\"createdAt\":9223372036854775808"), false},
      {with("\"format\":1", "\"format\":4294967296"), false},
      {with("\"format\":1", "\"format\":\"1\""), false},
      {with("\"size\":3", "\"size\":\"3\""), false},
      {with("\"serverId\":\"srv \\\"1\\\"/\\\\\",", ""), false},
      {with(",\"sha256\":\"" + std::string(64, 'b') + "\"", ""), false},
      {with("\"documents\":[", "\"documents\":[1,"), false},
      {with("{\"format\":1,", "{\"x\":" + deep + ",\"format\":1,"), false},
      {"[1]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 300 ? c.text.substr(c.text.size() - 300) : c.text);
    EXPECT_EQ(parse_backup_manifest(c.text).ok(), c.ok);
  }
}

TEST(Manifest, FilesSortByPathBytesOnly) {
  std::vector<BackupFile> files = {{"a/b2", 1, "x"}, {"a", 9, "y"}, {"a/b", 2, "z"}, {"Zeta", 3, "w"},
                                   {"é", 0, ""}, {"a/b", 1, "second"}};
  sort_backup_files(files);
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.path + ":" + f.sha256);
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta:w", "a:y", "a/b:z", "a/b:second", "a/b2:x", "é:"}));
}

}  // namespace
}  // namespace tavren
