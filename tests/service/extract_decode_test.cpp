#include <cstdint>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "extract_test_support.hpp"
#include "lib/text.hpp"
#include "service/decode.hpp"
#include "service/extract.hpp"

namespace tavren {
namespace {

using test_support::extract_fixture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kText = "Tavren 知识库 test: hello, world.\n第二行 line two, 中文 and English.\n";
constexpr const char* kBom = "\xEF\xBB\xBF";  // U+FEFF in UTF-8

std::string hex_bytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ReadTextFile, DecodesEachFixtureEncoding) {
  const std::string text = kText;
  const std::string gb18030_tail = "€ " + utf8(0x3000) + " " + utf8(0xe816) + " " + utf8(0x9fb4) +
                                   " " + utf8(0x20000) + "\n";
  struct Case {
    const char* file;
    std::string expected;
  } cases[] = {
      {"utf8.txt", text},
      // A UTF-8 mark stays in the text; UTF-16 marks are removed.
      {"utf8-bom.txt", kBom + text},
      {"utf16le-bom.txt", text},
      {"utf16be-bom.txt", text},
      {"utf16le.txt", text},
      {"utf16be.txt", text},
      {"gb18030.txt", text + gb18030_tail},
      // GB18030's own mark (84 31 95 33) is U+FEFF like any other character.
      {"gb18030-bom.txt", kBom + text},
      {"sample.csv", "名称,数量\n苹果,3\n\"a, b\",4\n"},
      {"sample.md", "# 标题 Title\n\nSome *markdown* 文本.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto decoded = extract_text(extract_fixture(c.file));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(DecodeTextBytes, ByteOrderMarksGuessesAndFailures) {
  const std::string ascii20(40, '\0');
  std::string le20;  // twenty ASCII code units in UTF-16LE
  for (int i = 0; i < 20; ++i) le20 += std::string("A") + '\0';
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;  // nullopt: the UTF-16 failure
  } cases[] = {
      {"LE mark", hex_bytes("fffe4100"), "A"},
      {"BE mark", hex_bytes("feff0041"), "A"},
      {"mark only", hex_bytes("fffe"), ""},
      {"LE mark twice", hex_bytes("fffefffe4100"), "A"},
      {"BE mark after LE mark switches", hex_bytes("fffefeff0041"), "A"},
      {"UTF-8 mark after LE mark switches", hex_bytes("fffeefbbbf41"), "A"},
      {"surrogate pair", hex_bytes("fffe3dd800de"), utf8(0x1f600)},
      {"odd length", hex_bytes("fffe41"), std::nullopt},
      {"lone high surrogate", hex_bytes("fffe00d8"), std::nullopt},
      {"lone low surrogate", hex_bytes("fffe00dc4100"), std::nullopt},
      {"high surrogate then letter", hex_bytes("feffd8000041"), std::nullopt},
      {"guessed LE", hex_bytes("41004200"), "AB"},
      {"guessed BE", hex_bytes("00410042"), "AB"},
      {"guessed LE with bad tail", le20 + hex_bytes("00d8"), std::nullopt},
      {"too short to guess", std::string("\0A", 2), std::string("\0A", 2)},
      {"odd length is not guessed", std::string("A\0B", 3), std::string("A\0B", 3)},
      {"all zeros are not UTF-16", ascii20, ascii20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_text_bytes(c.bytes);
    if (c.text) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(*decoded, *c.text);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, "UTF-16 文本编码无效");
    }
  }
}

TEST(DecodeTextBytes, FallsBackToGb18030AndReportsWhatNeitherDecodes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"GB18030 Chinese", hex_bytes("d6d0cec4"), "中文"},
      {"ASCII around the euro byte", "a\x80" "b", "a€b"},
      {"lead byte at the end", hex_bytes("d6d0ce"), std::nullopt},
      {"random bytes", hex_bytes("ff00fe8120"), std::nullopt},
      // The UTF-8 mark selects UTF-8, which the rest is not.
      {"UTF-8 mark before GB18030", hex_bytes("efbbbfd6d0"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_text_bytes(c.bytes);
    if (c.text) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(*decoded, *c.text);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, "文件既不是 UTF-8，也无法按 GB18030 解码");
    }
  }
}

TEST(ContainsPrivateKey, OnlyMarkersWhollyWithinTheFirst8192Bytes) {
  const std::string markers[] = {
      "-----BEGIN PRIVATE KEY-----",         "-----BEGIN RSA PRIVATE KEY-----",
      "-----BEGIN DSA PRIVATE KEY-----",     "-----BEGIN EC PRIVATE KEY-----",
      "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----",
      "-----BEGIN PGP PRIVATE KEY BLOCK-----", "openssh-key-v1",
  };
  for (const auto& marker : markers) {
    SCOPED_TRACE(marker);
    // `end` is the 1-based position of the marker's last byte.
    for (std::size_t end : {marker.size(), std::size_t{8192}, std::size_t{8193}}) {
      SCOPED_TRACE(end);
      const std::string bytes = std::string(end - marker.size(), 'x') + marker + "\nmore text\n";
      EXPECT_EQ(contains_private_key(bytes), end <= 8192);
    }
  }
  EXPECT_FALSE(contains_private_key("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_FALSE(contains_private_key("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_FALSE(contains_private_key("-----begin private key-----\n"));
  EXPECT_FALSE(contains_private_key("-----BEGIN PRIVATE KEY----"));
}

TEST(ReadTextFile, RefusesPrivateKeysAndReportsIoErrors) {
  TempDir dir;
  const std::string marker = "-----BEGIN OPENSSH PRIVATE KEY-----";
  write_file(dir / "key.txt", "notes\n" + marker + "\nb3BlbnNzaC1rZXktdjEAAAAA\n");
  // The same marker starting at byte 8180 ends past the window.
  write_file(dir / "late.txt", std::string(8180, 'a') + marker + "\n");
  auto refused = extract_text(dir / "key.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "检测到私钥内容，已拒绝读取和索引");
  auto late = extract_text(dir / "late.txt");
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->size(), 8180 + marker.size() + 1);

  auto missing = read_text_file(dir / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  auto directory = read_text_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain 中文", "plain 中文"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // truncated three-byte sequence: one
      {"\xF0\x9F\x98" "A", r + "A"},          // truncated four-byte sequence: one
      {"\xED\xA0\x80", r + r + r},            // surrogate: every byte
      {"\xC0\xAF", r + r},                    // overlong: every byte
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"\xE2\x28\xA1", r + "(" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

// The complete two-byte table of the WHATWG gb18030 decoder.
TEST(DecodeGb18030, MatchesTheWhatwgTwoByteTable) {
  const std::string input = read_file(extract_fixture("gb18030/gb18030_in.txt"));
  const std::string reference = read_file(extract_fixture("gb18030/gb18030_in_ref.txt"));
  ASSERT_EQ(input.size(), 71982u);
  auto whole = decode_gb18030(input);
  ASSERT_TRUE(whole);
  const auto got = split_lines(*whole);
  const auto want = split_lines(reference);
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.size(), 4u + 23940u);
  int differences = 0;
  for (std::size_t i = 4; i < got.size(); ++i) {
    if (got[i] != want[i] && ++differences <= 10) {
      ADD_FAILURE() << "line " << i + 1 << ": got " << got[i] << " want " << want[i];
    }
  }
  EXPECT_EQ(differences, 0);
}

// Four-byte sequences: every pointer of the Basic Multilingual Plane part by the range
// table, the supplementary planes by their linear rule, and the gaps as errors.
TEST(DecodeGb18030, MatchesTheWhatwgFourByteRanges) {
  std::vector<std::pair<std::uint32_t, char32_t>> ranges;
  std::istringstream table(read_file(extract_fixture("gb18030/index-gb18030-ranges.txt")));
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::uint32_t pointer = 0;
    std::string code;
    fields >> pointer >> code;
    ranges.emplace_back(pointer, static_cast<char32_t>(std::stoul(code, nullptr, 16)));
  }
  ASSERT_EQ(ranges.size(), 207u);
  const auto expected = [&](std::uint32_t pointer) -> char32_t {
    if (pointer >= 189000) return 0x10000 + (pointer - 189000);
    if (pointer == 7457) return 0xe7c7;
    std::pair<std::uint32_t, char32_t> last = ranges.front();
    for (const auto& entry : ranges) {
      if (entry.first > pointer) break;
      last = entry;
    }
    return last.second + (pointer - last.first);
  };
  const auto sequence = [](std::uint32_t pointer) {
    std::string bytes(4, '\0');
    bytes[3] = static_cast<char>(0x30 + pointer % 10);
    pointer /= 10;
    bytes[2] = static_cast<char>(0x81 + pointer % 126);
    pointer /= 126;
    bytes[1] = static_cast<char>(0x30 + pointer % 10);
    bytes[0] = static_cast<char>(0x81 + pointer / 10);
    return bytes;
  };

  struct Span {
    std::uint32_t first;
    std::uint32_t last;
  } valid[] = {{0, 39419}, {189000, 1237575}};
  for (const auto& span : valid) {
    SCOPED_TRACE(span.first);
    std::string input;
    std::string want;
    for (std::uint32_t p = span.first; p <= span.last; ++p) {
      input += sequence(p);
      append_utf8(want, expected(p));
    }
    auto got = decode_gb18030(input);
    ASSERT_TRUE(got);
    if (*got != want) {
      for (std::uint32_t p = span.first; p <= span.last; ++p) {
        auto one = decode_gb18030(sequence(p));
        std::string wanted;
        append_utf8(wanted, expected(p));
        ASSERT_TRUE(one && *one == wanted) << "pointer " << p;
      }
    }
  }
  for (std::uint32_t p : {39420u, 39421u, 100000u, 188999u, 1237576u, 1237577u, 1587599u}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(decode_gb18030(sequence(p)));
  }
}

// Further cases, four-byte and malformed, decoded by Node's TextDecoder (fatal).
TEST(DecodeGb18030, AgreesWithTheTextDecoderOracle) {
  std::istringstream table(read_file(extract_fixture("gb18030/oracle.tsv")));
  int checked = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    const std::string hex = line.substr(0, tab);
    const std::string result = line.substr(tab + 1);
    SCOPED_TRACE(hex);
    auto got = decode_gb18030(hex_bytes(hex));
    if (result == "error") {
      EXPECT_FALSE(got) << *got;
    } else {
      std::string want;
      std::istringstream codes(result);
      for (std::string code; codes >> code;) {
        append_utf8(want, static_cast<char32_t>(std::stoul(code, nullptr, 16)));
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
    }
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

}  // namespace
}  // namespace tavren
