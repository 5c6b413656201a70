// The public age v1 decryption vectors: every X25519 vector that is not ASCII-armoured
// must end in exactly its expected class and release exactly the expected plaintext;
// the rest (armour, passphrase and post-quantum recipients, none of which this
// decryptor reads) must fail in the way listed below.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "age_test_util.hpp"
#include "lib/hash.hpp"
#include "support/files.hpp"

namespace tavren::age::test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

const fs::path kVectorsDir = TAVREN_AGE_VECTORS_DIR;

// An X25519 identity of the vectors, used where a vector names none of that kind.
constexpr std::string_view kFallbackIdentity =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

struct ManifestRow {
  std::string file;
  std::string expect;
  std::string identity_kind;
  bool armored = false;
  bool compressed = false;
  std::string sha256;
};

struct Vector {
  std::map<std::string, std::vector<std::string>> fields;  // header key -> values
  std::string body;
};

std::vector<ManifestRow> read_manifest() {
  std::vector<ManifestRow> rows;
  std::istringstream lines(read_file(kVectorsDir / "MANIFEST.tsv"));
  std::string line;
  std::getline(lines, line);  // column names
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream split(line);
    std::string cell;
    while (std::getline(split, cell, '\t')) cells.push_back(cell);
    if (cells.size() < 6) {
      ADD_FAILURE() << "short manifest row: " << line;
      continue;
    }
    rows.push_back({cells[0], cells[1], cells[2], cells[3] == "yes", cells[4] == "zlib", cells[5]});
  }
  return rows;
}

std::string inflate_zlib(std::string_view input) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    ADD_FAILURE() << "inflateInit failed";
    return {};
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::string output;
  int status = Z_OK;
  // Every round either fills the buffer or ends the stream; a round without progress
  // is an error, so the loop ends.
  while (status == Z_OK) {
    char buffer[1 << 16];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    output.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) ADD_FAILURE() << "inflate failed: " << status;
  return output;
}

Vector load_vector(const ManifestRow& row) {
  const std::string raw = read_file(kVectorsDir / "testdata" / row.file);
  EXPECT_EQ(sha256_hex(raw), row.sha256) << "vector file damaged";
  Vector vector;
  const std::size_t split = raw.find("\n\n");
  if (split == std::string::npos) {
    ADD_FAILURE() << "vector without an empty line";
    return vector;
  }
  std::istringstream lines(raw.substr(0, split));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    vector.fields[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  vector.body = raw.substr(split + 2);
  if (row.compressed) vector.body = inflate_zlib(vector.body);
  return vector;
}

std::optional<DecryptErrorKind> expected_class(const std::string& expect) {
  static const std::map<std::string, std::optional<DecryptErrorKind>> kClasses = {
      {"success", std::nullopt},
      {"header failure", DecryptErrorKind::Header},
      {"no match", DecryptErrorKind::NoMatch},
      {"HMAC failure", DecryptErrorKind::HeaderMac},
      {"payload failure", DecryptErrorKind::Payload},
  };
  auto found = kClasses.find(expect);
  if (found == kClasses.end()) {
    ADD_FAILURE() << "unexpected class " << expect;
    return DecryptErrorKind::Header;
  }
  return found->second;
}

// The first identity of the vector that parses as X25519, else the fallback.
X25519Identity vector_identity(const Vector& vector) {
  auto identities = vector.fields.find("identity");
  if (identities != vector.fields.end()) {
    for (const std::string& text : identities->second) {
      if (auto identity = parse_identity(text)) return *identity;
    }
  }
  return parse_identity(kFallbackIdentity).value();
}

// Decrypts whole, in the 8 KiB reads a file reader would make, and for small files
// one byte at a time; the three must agree.
Outcome decrypt_every_way(const X25519Identity& identity, const std::string& body) {
  const Outcome whole = decrypt(identity, body);
  std::vector<std::size_t> pieces = {8192};
  if (body.size() < 4096) pieces.push_back(1);
  for (std::size_t piece : pieces) {
    const Outcome split = decrypt(identity, body, piece);
    EXPECT_EQ(class_name(split.failure), class_name(whole.failure)) << "pieces of " << piece;
    EXPECT_EQ(split.message, whole.message) << "pieces of " << piece;
    EXPECT_TRUE(split.plaintext == whole.plaintext) << "pieces of " << piece;
  }
  return whole;
}

// Outcomes of the vectors outside what this decryptor reads. Armoured files are not
// age binary files, so their first line is wrong. Passphrase and post-quantum stanzas
// are of unknown types and skipped: with nothing left to open the result is no match,
// unless the stanza breaks the generic grammar or an X25519 stanza is malformed.
const std::map<std::string, std::optional<DecryptErrorKind>> kOutsideScope = {
    {"armor_crlf", DecryptErrorKind::Header},
    {"armor_empty", DecryptErrorKind::Header},
    {"armor_empty_last_line", DecryptErrorKind::Header},
    {"armor_empty_line_begin", DecryptErrorKind::Header},
    {"armor_empty_line_end", DecryptErrorKind::Header},
    {"armor_eol_between_padding", DecryptErrorKind::Header},
    {"armor_full_last_line", DecryptErrorKind::Header},
    {"armor_garbage_encoded", DecryptErrorKind::Header},
    {"armor_garbage_leading", DecryptErrorKind::Header},
    {"armor_garbage_trailing", DecryptErrorKind::Header},
    {"armor_header_crlf", DecryptErrorKind::Header},
    {"armor_headers", DecryptErrorKind::Header},
    {"armor_hybrid", DecryptErrorKind::Header},
    {"armor_invalid_character_header", DecryptErrorKind::Header},
    {"armor_invalid_character_payload", DecryptErrorKind::Header},
    {"armor_long_line", DecryptErrorKind::Header},
    {"armor_lowercase", DecryptErrorKind::Header},
    {"armor_no_end_line", DecryptErrorKind::Header},
    {"armor_no_eol", DecryptErrorKind::Header},
    {"armor_no_match", DecryptErrorKind::Header},
    {"armor_no_padding", DecryptErrorKind::Header},
    {"armor_not_canonical", DecryptErrorKind::Header},
    {"armor_pgp_checksum", DecryptErrorKind::Header},
    {"armor_scrypt", DecryptErrorKind::Header},
    {"armor_short_line", DecryptErrorKind::Header},
    {"armor_whitespace_begin", DecryptErrorKind::Header},
    {"armor_whitespace_end", DecryptErrorKind::Header},
    {"armor_whitespace_eol", DecryptErrorKind::Header},
    {"armor_whitespace_last_line", DecryptErrorKind::Header},
    {"armor_whitespace_line_start", DecryptErrorKind::Header},
    {"armor_whitespace_outside", DecryptErrorKind::Header},
    {"armor_wrong_type", DecryptErrorKind::Header},
    {"armor_x25519", DecryptErrorKind::Header},
    {"hybrid", DecryptErrorKind::NoMatch},
    {"hybrid_and_x25519", DecryptErrorKind::NoMatch},
    {"hybrid_bad_tag", DecryptErrorKind::NoMatch},
    {"hybrid_currupted_enc_mlkem", DecryptErrorKind::NoMatch},
    {"hybrid_currupted_enc_x25519", DecryptErrorKind::NoMatch},
    {"hybrid_extra_argument", DecryptErrorKind::NoMatch},
    {"hybrid_grease", DecryptErrorKind::NoMatch},
    {"hybrid_identity", DecryptErrorKind::NoMatch},
    {"hybrid_long_file_key", DecryptErrorKind::NoMatch},
    {"hybrid_long_share", DecryptErrorKind::NoMatch},
    {"hybrid_low_order", DecryptErrorKind::NoMatch},
    {"hybrid_multiple_recipients", DecryptErrorKind::NoMatch},
    {"hybrid_no_match", DecryptErrorKind::NoMatch},
    {"hybrid_not_canonical_body", DecryptErrorKind::Header},
    {"hybrid_not_canonical_enc", DecryptErrorKind::NoMatch},
    {"hybrid_short_share", DecryptErrorKind::NoMatch},
    {"hybrid_uppercase", DecryptErrorKind::NoMatch},
    {"hybrid_x25519_arg", DecryptErrorKind::Header},
    {"scrypt", DecryptErrorKind::NoMatch},
    {"scrypt_and_x25519", DecryptErrorKind::NoMatch},
    {"scrypt_bad_tag", DecryptErrorKind::NoMatch},
    {"scrypt_double", DecryptErrorKind::NoMatch},
    {"scrypt_extra_argument", DecryptErrorKind::NoMatch},
    {"scrypt_long_file_key", DecryptErrorKind::NoMatch},
    {"scrypt_no_match", DecryptErrorKind::NoMatch},
    {"scrypt_not_canonical_body", DecryptErrorKind::Header},
    {"scrypt_not_canonical_salt", DecryptErrorKind::NoMatch},
    {"scrypt_salt_long", DecryptErrorKind::NoMatch},
    {"scrypt_salt_missing", DecryptErrorKind::NoMatch},
    {"scrypt_salt_short", DecryptErrorKind::NoMatch},
    {"scrypt_uppercase", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_23", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_hex", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_leading_garbage", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_leading_plus", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_leading_zero_decimal", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_leading_zero_octal", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_missing", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_negative", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_overflow", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_trailing_garbage", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_wrong", DecryptErrorKind::NoMatch},
    {"scrypt_work_factor_zero", DecryptErrorKind::NoMatch},
};

TEST(AgeVectors, EveryVectorEndsInItsClass) {
  const auto rows = read_manifest();
  ASSERT_EQ(rows.size(), 143u) << "vector set incomplete in " << kVectorsDir;
  std::set<std::string> outside_seen;
  for (const ManifestRow& row : rows) {
    SCOPED_TRACE(row.file);
    const Vector vector = load_vector(row);
    const bool in_scope =
        !row.armored && (row.identity_kind == "x25519" || row.identity_kind == "none");
    const Outcome outcome = decrypt_every_way(vector_identity(vector), vector.body);
    if (in_scope) {
      EXPECT_EQ(class_name(outcome.failure), class_name(expected_class(row.expect)))
          << outcome.message;
      auto payload = vector.fields.find("payload");
      if (payload != vector.fields.end()) {
        EXPECT_EQ(sha256_hex(outcome.plaintext), payload->second.front());
      } else {
        EXPECT_EQ(outcome.plaintext, "");
      }
      continue;
    }
    outside_seen.insert(row.file);
    auto listed = kOutsideScope.find(row.file);
    if (listed == kOutsideScope.end()) {
      ADD_FAILURE() << "vector outside scope not listed: " << class_name(outcome.failure) << " / "
                    << outcome.message;
      continue;
    }
    EXPECT_EQ(class_name(outcome.failure), class_name(listed->second)) << outcome.message;
  }
  for (const auto& [file, kind] : kOutsideScope) {
    EXPECT_TRUE(outside_seen.count(file)) << file << " is listed but in scope or missing";
  }
}

}  // namespace
}  // namespace tavren::age::test
