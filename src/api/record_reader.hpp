// Reading JSON records by a table of their members, and the API's error message body.
//
// The readers are strict where a generic mapping would guess: a number with a fraction or
// exponent where an integer belongs, an integer outside its type's range, null where it
// is not accepted. A refusal is the description the rejection answer carries, with the
// position of the value at fault.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/json.hpp"
#include "lib/result.hpp"

namespace tavren {

// " at line {l} column {c}" for where `value` ended.
std::string json_position(const JsonValue& value);

// "invalid type: {value}, expected {expected} at line {l} column {c}".
Error json_invalid_type(const JsonValue& value, std::string_view expected);

Result<std::string, Error> read_json_string(const JsonValue& value);
Result<bool, Error> read_json_bool(const JsonValue& value);
// Integers of exactly that type, named "i64", "u64" and "u32" in messages; "-0" reads as
// 0 for the unsigned ones too.
Result<std::int64_t, Error> read_json_i64(const JsonValue& value);
Result<std::uint64_t, Error> read_json_u64(const JsonValue& value);
Result<std::uint32_t, Error> read_json_u32(const JsonValue& value);

template <class T>
using JsonReader = Result<T, Error> (*)(const JsonValue&);

// An array whose every item `item_reader` accepts.
template <class T>
Result<std::vector<T>, Error> read_json_array(const JsonValue& value, JsonReader<T> item_reader) {
  if (value.kind != JsonValue::Kind::Array) return json_invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const JsonValue& item : value.items) {
    auto read = item_reader(item);
    if (!read) return std::move(read).error();
    out.push_back(std::move(*read));
  }
  return out;
}

enum class JsonPresence {
  Required,
  Optional,  // absent keeps the default; null is a wrong type
  Nullable,  // absent or null keeps the default
};

using JsonMemberReader = std::function<Result<void, std::string>(const JsonValue&)>;

struct JsonField {
  std::string_view key;
  JsonPresence presence;
  JsonMemberReader read;
};

// Stores what `reader` reads into `target` (an optional target takes the value).
template <class T, class Target>
JsonMemberReader json_into(Target& target, JsonReader<T> reader) {
  return [&target, reader](const JsonValue& value) -> Result<void, std::string> {
    auto read = reader(value);
    if (!read) return std::move(read).error().message;
    target = std::move(*read);
    return {};
  };
}

// Reads the members of the object `value`, the record named `record` in type errors, in
// document order. Any key given twice is refused, whether the table names it or not;
// other keys are skipped (their values are still well-formed JSON); required keys must
// have appeared.
Result<void, std::string> read_json_object(const JsonValue& value, std::string_view record,
                                           std::initializer_list<JsonField> fields);

// The `message` of an ApiMessage body: a JSON object (members in any order, others
// skipped) whose one `message` member is a string, with only white space after it.
// Anything else is an error, described but never meant for users.
Result<std::string> decode_api_message(std::string_view body);

}  // namespace tavren
