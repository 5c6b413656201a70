#include "api/json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <system_error>

#include "lib/text.hpp"

namespace tavren {

// ---- Writer ----

namespace {

// Whether any of the eight bytes in `word` is a control character, '"' or '\\'. May
// answer yes for a word that needs no escape (a borrow past a byte that does), never no
// for one that does.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
  return (control | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Most text needs no escape: skip it a word at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word_needs_escape(word)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain_from, i - plain_from);
    plain_from = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, plain_from, text.size() - plain_from);
  out.push_back('"');
}

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
  }
}

void JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  filled_.push_back(false);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  filled_.pop_back();
}

void JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  filled_.push_back(false);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  filled_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  separate();
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
  separate();
  out_.append("null");
}

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  separate();
  // Shortest round trip; the exponent loses to_chars' "+" and leading zeros ("1e-7",
  // not "1e-07"), which reads back the same and is what JSON writers usually emit.
  char buffer[40];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    out_.append(text);
    return;
  }
  out_.append(text.substr(0, e + 1));
  std::size_t digits = e + 1;
  if (text[digits] == '-') {
    out_.push_back('-');
    ++digits;
  } else if (text[digits] == '+') {
    ++digits;
  }
  while (digits + 1 < text.size() && text[digits] == '0') ++digits;
  out_.append(text.substr(digits));
}

void JsonWriter::optional_integer(const std::optional<std::int64_t>& value) {
  if (value) {
    integer(*value);
  } else {
    null();
  }
}

// ---- Reader ----

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<JsonValue, JsonSyntaxError> parse_document() {
    skip_space();
    JsonValue value;
    if (!parse_value(value, 0)) return std::move(error_);
    skip_space();
    if (pos_ < text_.size()) return fail_at("trailing characters");
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  void skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      advance();
    }
  }

  JsonSyntaxError fail_at(std::string_view what) {
    error_.description = std::string(what);
    error_.description.append(" at line ");
    error_.description.append(std::to_string(line_));
    error_.description.append(" column ");
    error_.description.append(std::to_string(column_));
    return error_;
  }
  bool fail(std::string_view what) {
    fail_at(what);
    return false;
  }
  bool eof_error() { return fail("EOF while parsing a value"); }

  void finish(JsonValue& value) const {
    value.line = line_;
    value.column = column_;
  }

  bool parse_value(JsonValue& value, std::size_t depth) {
    if (at_end()) return eof_error();
    switch (peek()) {
      case '{':
        return parse_object(value, depth + 1);
      case '[':
        return parse_array(value, depth + 1);
      case '"':
        value.kind = JsonValue::Kind::String;
        if (!parse_string(value.text)) return false;
        finish(value);
        return true;
      case 't':
        value.kind = JsonValue::Kind::Boolean;
        value.boolean = true;
        return parse_literal("true", value);
      case 'f':
        value.kind = JsonValue::Kind::Boolean;
        return parse_literal("false", value);
      case 'n':
        value.kind = JsonValue::Kind::Null;
        return parse_literal("null", value);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(value);
        advance();
        return fail("expected value");
    }
  }

  bool parse_literal(std::string_view word, JsonValue& value) {
    for (char expected : word) {
      if (at_end()) return eof_error();
      if (peek() != expected) {
        advance();
        return fail("expected ident");
      }
      advance();
    }
    finish(value);
    return true;
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  bool parse_number(JsonValue& value) {
    const std::size_t start = pos_;
    value.kind = JsonValue::Kind::Number;
    if (peek() == '-') advance();
    if (!digit()) return at_end() ? eof_error() : (advance(), fail("invalid number"));
    if (peek() == '0') {
      advance();
      if (digit()) return (advance(), fail("invalid number"));
    } else {
      while (digit()) advance();
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (!digit()) return at_end() ? eof_error() : (advance(), fail("invalid number"));
      while (digit()) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return at_end() ? eof_error() : (advance(), fail("invalid number"));
      while (digit()) advance();
    }
    value.text.assign(text_.substr(start, pos_ - start));
    finish(value);
    return true;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return eof_error();
      const char c = peek();
      std::uint32_t nibble;
      if (c >= '0' && c <= '9') {
        nibble = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        nibble = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        nibble = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        advance();
        return fail("invalid escape");
      }
      out = out * 16 + nibble;
      advance();
    }
    return true;
  }

  // One UTF-8 sequence starting at pos_, copied to `out`; false on invalid bytes.
  bool copy_utf8_sequence(std::string& out) {
    const auto lead = static_cast<unsigned char>(peek());
    std::size_t length;
    std::uint32_t cp;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (pos_ + length > text_.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto c = static_cast<unsigned char>(text_[pos_ + i]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    out.append(text_.substr(pos_, length));
    pos_ += length;
    ++column_;
    return true;
  }

  bool parse_string(std::string& out) {
    advance();  // the opening quote
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        advance();
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        if (!copy_utf8_sequence(out)) {
          advance();
          return fail("invalid unicode code point");
        }
        continue;
      }
      advance();
      if (at_end()) return fail("EOF while parsing a string");
      const char e = peek();
      advance();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t unit;
          if (!hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at_end()) return fail("EOF while parsing a string");
            if (peek() != '\\') return fail("unexpected end of hex escape");
            advance();
            if (at_end()) return fail("EOF while parsing a string");
            if (peek() != 'u') return fail("unexpected end of hex escape");
            advance();
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  bool parse_array(JsonValue& value, std::size_t depth) {
    if (depth > JSON_DEPTH_MAX) return fail("recursion limit exceeded");
    value.kind = JsonValue::Kind::Array;
    advance();
    skip_space();
    if (at_end()) return eof_error();
    if (peek() == ']') {
      advance();
      finish(value);
      return true;
    }
    for (;;) {
      JsonValue& item = value.items.emplace_back();
      if (!parse_value(item, depth)) return false;
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') {
        advance();
        finish(value);
        return true;
      }
      if (peek() != ',') {
        advance();
        return fail("expected `,` or `]`");
      }
      advance();
      skip_space();
      if (!at_end() && peek() == ']') return fail("trailing comma");
    }
  }

  bool parse_object(JsonValue& value, std::size_t depth) {
    if (depth > JSON_DEPTH_MAX) return fail("recursion limit exceeded");
    value.kind = JsonValue::Kind::Object;
    advance();
    skip_space();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      finish(value);
      return true;
    }
    for (;;) {
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        if (peek() == '}') return fail("trailing comma");
        advance();
        return fail("key must be a string");
      }
      JsonMember& member = value.members.emplace_back();
      if (!parse_string(member.key)) return false;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      skip_space();
      if (!parse_value(member.value, depth)) return false;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') {
        advance();
        finish(value);
        return true;
      }
      if (peek() != ',') {
        advance();
        return fail("expected `,` or `}`");
      }
      advance();
      skip_space();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  JsonSyntaxError error_;
};

}  // namespace

Result<JsonValue, JsonSyntaxError> parse_json(std::string_view text) {
  Parser parser(text);
  return parser.parse_document();
}

std::string describe_json_value(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Number: {
      const bool integral = value.text.find_first_of(".eE") == std::string::npos;
      std::string out = integral ? "integer `" : "floating point `";
      out.append(value.text);
      out.push_back('`');
      return out;
    }
    case JsonValue::Kind::String: {
      std::string out = "string ";
      append_json_string(out, value.text);
      return out;
    }
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace tavren
