// The API's strict JSON reader against the JSON parsing suite, and what it keeps.
#include "api/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace tavren {
namespace {

using test_support::read_file;

const std::filesystem::path kSuite =
    std::filesystem::path(TAVREN_SOURCE_DIR) / "tests/fixtures/json-test-suite/test_parsing";

// Implementation-defined cases of the suite that this reader accepts: numbers of any size
// (their lexeme is kept; the record readers decide). Every other "i_" case (lone
// surrogates, invalid UTF-8, UTF-16 files, a byte-order mark, 500 nested arrays) is
// refused.
bool accepted_by_choice(const std::string& name) { return name.starts_with("i_number_"); }

TEST(JsonParser, AgreesWithTheParsingSuite) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kSuite)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string text = read_file(entry.path());
    const bool accepted = parse_json(text).ok();
    if (name.starts_with("y_")) {
      EXPECT_TRUE(accepted);
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted);
    } else {
      EXPECT_EQ(accepted, accepted_by_choice(name));
    }
    ++files;
  }
  EXPECT_EQ(files, 318);
}

TEST(JsonParser, KeepsRepeatedKeysLexemesAndPositions) {
  auto parsed = parse_json("{\"a\":1,\n \"a\":1.50e3}");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->members.size(), 2u);
  EXPECT_EQ(parsed->members[1].value.text, "1.50e3");
  EXPECT_EQ(parsed->members[1].value.line, 2u);
  auto error = parse_json("{\"a\":1} x");
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.error().description.find("line 1"), std::string::npos);
  EXPECT_TRUE(parse_json("\"\\ud83d\\ude00\"").ok());
  EXPECT_EQ(parse_json("\"\\ud83d\\ude00\"")->text, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace tavren
