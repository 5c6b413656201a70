#include "api/record_reader.hpp"

#include <charconv>
#include <optional>
#include <unordered_set>

namespace tavren {
namespace {

using Kind = JsonValue::Kind;

bool is_integral_lexeme(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

Error out_of_range(const JsonValue& value, std::string_view type) {
  std::string out = "invalid value: integer `";
  out.append(value.text);
  out.append("`, expected ");
  out.append(type);
  out.append(json_position(value));
  return Error(std::move(out));
}

template <class T>
Result<T, Error> read_integer(const JsonValue& value, std::string_view type) {
  if (value.kind != Kind::Number || !is_integral_lexeme(value.text)) {
    return json_invalid_type(value, type);
  }
  if (std::is_unsigned_v<T> && value.text == "-0") return T{0};
  T out = 0;
  const char* end = value.text.data() + value.text.size();
  const auto [ptr, ec] = std::from_chars(value.text.data(), end, out);
  if (ec != std::errc() || ptr != end) return out_of_range(value, type);
  return out;
}

std::string duplicate_field(std::string_view key, const JsonValue& at) {
  std::string out = "duplicate field `";
  out.append(key);
  out.push_back('`');
  out.append(json_position(at));
  return out;
}

}  // namespace

std::string json_position(const JsonValue& value) {
  std::string out = " at line ";
  out.append(std::to_string(value.line));
  out.append(" column ");
  out.append(std::to_string(value.column));
  return out;
}

Error json_invalid_type(const JsonValue& value, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(describe_json_value(value));
  out.append(", expected ");
  out.append(expected);
  out.append(json_position(value));
  return Error(std::move(out));
}

Result<std::string, Error> read_json_string(const JsonValue& value) {
  if (value.kind != Kind::String) return json_invalid_type(value, "a string");
  return value.text;
}

Result<bool, Error> read_json_bool(const JsonValue& value) {
  if (value.kind != Kind::Boolean) return json_invalid_type(value, "a boolean");
  return value.boolean;
}

Result<std::int64_t, Error> read_json_i64(const JsonValue& value) {
  return read_integer<std::int64_t>(value, "i64");
}

Result<std::uint64_t, Error> read_json_u64(const JsonValue& value) {
  return read_integer<std::uint64_t>(value, "u64");
}

Result<std::uint32_t, Error> read_json_u32(const JsonValue& value) {
  return read_integer<std::uint32_t>(value, "u32");
}

Result<void, std::string> read_json_object(const JsonValue& value, std::string_view record,
                                           std::initializer_list<JsonField> fields) {
  if (value.kind != Kind::Object) {
    std::string expected = "struct ";
    expected.append(record);
    return json_invalid_type(value, expected).message;
  }
  std::vector<bool> seen(fields.size(), false);
  std::unordered_set<std::string_view> keys;
  keys.reserve(value.members.size());
  for (const JsonMember& member : value.members) {
    if (!keys.insert(member.key).second) return duplicate_field(member.key, member.value);
    std::size_t index = 0;
    for (const JsonField& field : fields) {
      if (field.key == member.key) {
        seen[index] = true;
        if (field.presence == JsonPresence::Nullable && member.value.kind == Kind::Null) break;
        TAVREN_TRY(field.read(member.value));
        break;
      }
      ++index;
    }
  }
  std::size_t index = 0;
  for (const JsonField& field : fields) {
    if (field.presence == JsonPresence::Required && !seen[index]) {
      std::string out = "missing field `";
      out.append(field.key);
      out.push_back('`');
      out.append(json_position(value));
      return out;
    }
    ++index;
  }
  return {};
}

Result<std::string> decode_api_message(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return Error(std::move(parsed).error().description);
  std::optional<std::string> message;
  auto read = read_json_object(
      *parsed, "ApiMessage",
      {{"message", JsonPresence::Required, json_into<std::string>(message, read_json_string)}});
  if (!read) return Error(std::move(read).error());
  return std::move(*message);
}

}  // namespace tavren
