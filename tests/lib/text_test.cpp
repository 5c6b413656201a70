#include "lib/text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <string>

namespace tavren {
namespace {

constexpr const char* kInvalid = "名称无效或过长";

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"知识集", true},
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xed\x9f\xbf", true},       // U+D7FF, last before the surrogates
      {"\xee\x80\x80", true},       // U+E000, first after them
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
      {"\xed\xa0\x80", false},      // U+D800
      {"\xed\xbf\xbf", false},      // U+DFFF
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},              // stray continuation byte
      {"\xe4\xb8", false},          // truncated
      {"\xe4\xb8" "a", false},
      {"a\xf0\x9f\x98", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
  EXPECT_EQ(utf8_length("知识集"), 3u);
  EXPECT_EQ(utf8_length("a\xf0\x9f\x98\x80" "b"), 3u);
}

TEST(TrimAscii, RemovesOnlyTheGivenBytesAtEitherEnd) {
  struct Case {
    std::string_view text;
    std::string_view chars;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \ta b\t ", " \t", "a b"},
      {"\t \t", " \t", ""},
      {"", " \t", ""},
      {"\r\nx\r\n", " \t", "\r\nx\r\n"},  // CR and LF are not HTTP blanks
      {" x\r\n", " \t\r\n", "x"},
      {"\v\fx", " \t", "\v\fx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_ascii(c.text, c.chars), c.trimmed);
  }
}

TEST(TrimUnicodeWhitespace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const char* white[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0",
                         "\u1680", "\u2000", "\u2005", "\u200a", "\u2028", "\u2029",
                         "\u202f", "\u205f", "\u3000"};
  for (const char* w : white) {
    SCOPED_TRACE(testing::PrintToString(std::string(w)));
    std::string text = std::string(w) + w + "a" + w + "b" + w;
    EXPECT_EQ(trim_unicode_whitespace(text), std::string("a") + w + "b");
    EXPECT_EQ(trim_unicode_whitespace(std::string(w) + w), "");
  }
  // Look-alikes outside White_Space stay.
  const char* kept[] = {"\u200b", "\u180e", "\ufeff", "\u2060"};
  for (const char* k : kept) {
    SCOPED_TRACE(testing::PrintToString(std::string(k)));
    std::string text = std::string(" ") + k + "a" + k + " ";
    EXPECT_EQ(trim_unicode_whitespace(text), std::string(k) + "a" + k);
  }
}

// Invalid input must not make trimming read past the text: a lead byte cut off at the
// end (or start) used to be decoded with its missing continuation bytes.
TEST(TrimUnicodeWhitespace, CutOffSequencesStayInsideTheText) {
  const std::string cases[] = {"\xe3", " \xe3\x80", "\xf0\x9f\x98", "a \xc3", "\x80 ", " \xe3\x80\x80\xe3"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    // Held in an exactly sized buffer so a sanitizer build sees any overrun.
    auto bytes = std::make_unique<char[]>(text.size());
    std::memcpy(bytes.get(), text.data(), text.size());
    const std::string_view view(bytes.get(), text.size());
    const std::string_view trimmed = trim_unicode_whitespace(view);
    EXPECT_GE(trimmed.data(), view.data());
    EXPECT_LE(trimmed.data() + trimmed.size(), view.data() + view.size());
  }
}

TEST(ValidateName, Table) {
  struct Case {
    std::string name;
    std::string fallback;
    std::string expected;  // empty: fails with the invalid-name message
  };
  const std::string han120 = repeat("知", 120);
  const Case cases[] = {
      {"   ", "知识集", "知识集"},
      {"", "知识集", "知识集"},
      {"\u3000\t\n", "知识集", "知识集"},
      {"  我的 文档  ", "知识集", "我的 文档"},
      {"\u3000名称\u3000", "知识集", "名称"},
      {han120, "知识集", han120},
      {"  " + han120 + "  ", "知识集", han120},
      {repeat("知", 121), "知识集", ""},
      {repeat("a", 120), "d", repeat("a", 120)},
      {repeat("a", 121), "d", ""},
      {"a\tb", "d", ""},
      {"a\x01" "b", "d", ""},
      {"a\x1f" "b", "d", ""},
      {"a\x7f" "b", "d", ""},
      {"a\u0080b", "d", ""},
      {"a\u0085b", "d", ""},
      {"a\u009fb", "d", ""},
      {"a\u00a0b", "d", "a\u00a0b"},
      {"~ \U0001F600", "d", "~ \U0001F600"},
      {"a\xff", "d", ""},
      {"\xc0\x80", "d", ""},
      // The default is taken as given and checked like a name.
      {" ", "\t", ""},
      {" ", repeat("知", 121), ""},
      {" ", " 默认 ", " 默认 "},
      {"ok", "\xff", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name) + " / " + testing::PrintToString(c.fallback));
    auto result = validate_name(c.name, c.fallback);
    if (c.expected.empty()) {
      ASSERT_FALSE(result.ok()) << *result;
      EXPECT_EQ(result.error().message, kInvalid);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, c.expected);
    }
  }
}

TEST(NormalizeDeviceName, Table) {
  struct Case {
    std::string name;
    bool ok;
    std::string expected;  // the name, or the message
  };
  const Case cases[] = {
      {"", false, "请输入姓名或设备名称"},
      {"    ", false, "请输入姓名或设备名称"},
      {"\u3000\t\u00a0", false, "请输入姓名或设备名称"},
      {"  小明的电脑 ", true, "小明的电脑"},
      {repeat("机", 120), true, repeat("机", 120)},
      {repeat("机", 121), false, kInvalid},
      {"pc\x7f", false, kInvalid},
      {"pc\xfe", false, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    auto result = normalize_device_name(c.name);
    ASSERT_EQ(result.ok(), c.ok);
    EXPECT_EQ(c.ok ? *result : result.error().message, c.expected);
  }
}

}  // namespace
}  // namespace tavren
