#include "lib/token.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavren {
namespace {

bool is_url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

TEST(RandomToken, LengthAndAlphabetPerByteCount) {
  struct Case {
    std::size_t bytes;
    std::size_t chars;
  };
  const Case cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {8, 11}, {12, 16}, {18, 24}, {32, 43}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Several draws so that every alphabet position is likely to show up.
    for (int draw = 0; draw < 50; ++draw) {
      std::string token = random_token(c.bytes);
      ASSERT_EQ(token.size(), c.chars);
      for (char ch : token) ASSERT_TRUE(is_url_safe(ch)) << token;
      auto decoded = base64url_decode(token);
      ASSERT_TRUE(decoded.has_value()) << token;
      EXPECT_EQ(decoded->size(), c.bytes);
    }
  }
}

TEST(RandomToken, DrawsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_token(18));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Base64Url, EncodesWithUrlSafeAlphabetAndNoPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},           {"fo", "Zm8"},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg"},    {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // "+/8=" in the standard alphabet
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
  }
}

TEST(Base64Url, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length <= all.size(); ++length) {
    std::string bytes = all.substr(all.size() - length);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << length;
  }
}

TEST(Base64Url, RejectsNonCanonicalText) {
  const char* cases[] = {
      "Zg==",      // padding
      "Zm8=",      // padding
      "+/8",       // standard alphabet
      "Zm9v+A",    // standard alphabet mid-text
      "Zm9v/w",    //
      "Zm 9v",     // white space
      "Zm9v\n",    //
      "Z",         // 4k+1 characters
      "A",         // 4k+1 characters whose stray bits happen to be zero
      "Zm9vA",     //
      "Zh",        // trailing bits set: "Zg" is the canonical text of "f"
      "Zm9",       // trailing bits set: "Zm8" is canonical
      "Zm9v\xc3\xa4",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64url_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace tavren
