#include "backup/bech32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavren::bech32 {
namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Valid strings published with BIP-173; each carries whole bytes with zero padding.
const std::vector<std::string> kValid = {
    "A12UEL5L",
    "a12uel5l",
    "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
    "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
    "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
    "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
    "?1ezyfcl",
};

TEST(Bech32, PublishedStringsDecodeAndEncodeBack) {
  for (const std::string& text : kValid) {
    SCOPED_TRACE(text);
    auto decoded = decode(text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->upper_case, text != lower(text));
    EXPECT_EQ(encode(decoded->hrp, decoded->data), lower(text));
  }
}

TEST(Bech32, EncodesBytesAcrossGroupBoundaries) {
  // 0..40 bytes cover every remainder of 8-bit bytes over 5-bit groups.
  for (std::size_t size = 0; size <= 40; ++size) {
    std::string data;
    for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(0xff - 37 * i));
    const std::string text = encode("hrp", data);
    auto decoded = decode(text);
    ASSERT_TRUE(decoded) << size << ": " << decoded.error().message;
    EXPECT_EQ(decoded->hrp, "hrp");
    EXPECT_EQ(decoded->data, data) << size;
  }
}

TEST(Bech32, RefusesMalformedText) {
  const std::string valid = "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no separator", "pzry9x0s0muk"},
      {"empty human-readable part", "1pzry9x0s0muk"},
      {"checksum shorter than six", "li1dgmt3"},
      {"character outside the alphabet", "x1b4n0q5v"},
      {"space in the human-readable part", std::string(" 1nwldj5")},
      {"DEL character", std::string("\x7f") + "1axkwrx"},
      {"byte above ASCII", valid + "\xff"},
      {"mixed case", "abcdef1Qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"},
      {"checksum of the upper-case form", "A1G7SGD8"},
      {"trailing space", valid + " "},
      {"one character changed", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxq"},
      {"human-readable part changed", "abcdeg1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode(c.text));
  }
}

// BIP-173's checksum, to build strings over group sequences that no byte string
// encodes to.
std::string with_checksum(const std::string& hrp, const std::vector<int>& groups) {
  const char* alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::vector<int> values;
  for (char c : hrp) values.push_back(static_cast<unsigned char>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<unsigned char>(c) & 31);
  values.insert(values.end(), groups.begin(), groups.end());
  values.insert(values.end(), 6, 0);
  std::uint32_t check = 1;
  for (int v : values) {
    const std::uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ static_cast<std::uint32_t>(v);
    const std::uint32_t generator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) check ^= generator[i];
    }
  }
  check ^= 1;
  std::string text = hrp + "1";
  for (int g : groups) text.push_back(alphabet[g]);
  for (int i = 0; i < 6; ++i) text.push_back(alphabet[(check >> (5 * (5 - i))) & 31]);
  return text;
}

TEST(Bech32, RefusesPaddingThatIsLongOrNonZero) {
  // Two groups hold one byte and two bits of padding.
  auto control = decode(with_checksum("a", {0, 0}));
  ASSERT_TRUE(control) << control.error().message;
  EXPECT_EQ(control->data, std::string(1, '\0'));

  const std::vector<std::vector<int>> refused = {
      {0, 1},     // a padding bit set
      {31, 3},    // the same with both padding bits set
      {0},        // five bits: no byte, all padding
      {0, 0, 0},  // one byte and seven bits of padding
  };
  for (const auto& groups : refused) {
    const std::string text = with_checksum("a", groups);
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode(text));
  }
}

TEST(Bech32, DetectsEverySingleCharacterChangeAndSwap) {
  const std::string base = encode("age", std::string(32, '\x5a'));
  ASSERT_TRUE(decode(base));
  const std::string alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  for (std::size_t i = 4; i < base.size(); ++i) {
    for (char c : alphabet) {
      if (c == base[i]) continue;
      std::string changed = base;
      changed[i] = c;
      EXPECT_FALSE(decode(changed)) << changed;
    }
    if (i + 1 < base.size() && base[i] != base[i + 1]) {
      std::string swapped = base;
      std::swap(swapped[i], swapped[i + 1]);
      EXPECT_FALSE(decode(swapped)) << swapped;
    }
  }
}

}  // namespace
}  // namespace tavren::bech32
