// The API's own JSON: a compact writer with exactly the escaping the answers use, and a
// strict reader that keeps what generic JSON libraries throw away (repeated keys,
// number lexemes, where each value ended), so that record readers can refuse what they
// must instead of silently converting it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace tavren {

// Appends compact JSON to a string. The caller writes a well-formed sequence: a key
// before each object member, matching begin/end calls.
//
//   JsonWriter w;
//   w.begin_object(); w.key("a"); w.integer(1); w.end_object();   // {"a":1}
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value);
  void null();
  // Shortest text that reads back to `value`; null when it is not finite.
  void number(double value);

  template <class T>
  void optional_string(const std::optional<T>& text) {
    if (text) {
      string(*text);
    } else {
      null();
    }
  }
  void optional_integer(const std::optional<std::int64_t>& value);

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  // Whether the container being written already holds an element; one entry per level.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

// `text` as a JSON string literal, quotes included: '"' and '\' escaped, \b \t \n \f \r
// for those controls, \u00xx for the other controls below U+0020, everything else (DEL,
// '/', non-ASCII) as its own bytes.
void append_json_string(std::string& out, std::string_view text);

// One parsed JSON value. Objects keep their members in order, repeated keys included;
// numbers keep their lexeme.
struct JsonMember;
struct JsonValue {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's decoded UTF-8, or a number's lexeme as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
  // Where the value's text ended (1-based), for error descriptions.
  std::size_t line = 0;
  std::size_t column = 0;
};
struct JsonMember {
  std::string key;
  JsonValue value;
};

// A syntax error, described as "{what} at line {l} column {c}".
struct JsonSyntaxError {
  std::string description;
};

// Nesting deeper than this is refused as a syntax error.
inline constexpr std::size_t JSON_DEPTH_MAX = 128;

// Parses exactly one JSON value (RFC 8259) with optional white space around it; strings
// must be valid UTF-8 and escapes must not leave lone surrogates.
Result<JsonValue, JsonSyntaxError> parse_json(std::string_view text);

// "null", "a boolean `true`", "a string \"x\"", "integer `5`", "floating point `1.5`",
// "a sequence", "a map": how a value is named in type errors.
std::string describe_json_value(const JsonValue& value);

}  // namespace tavren
