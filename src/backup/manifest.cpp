#include "backup/manifest.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/fs.hpp"
#include "lib/text.hpp"

namespace tavren {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Text that is not UTF-8 still gives valid JSON.
  const std::string valid = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
  for (const char c : valid.empty() ? text : std::string_view(valid)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// One writer for both forms: `pretty` adds the line breaks and indentation.
std::string manifest_json(const BackupManifest& m, bool pretty) {
  std::string out;
  out.reserve(256 + m.documents.size() * 160);
  auto line = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  auto key = [&](std::string_view name, int level) {
    line(level);
    append_json_string(out, name);
    out += pretty ? ": " : ":";
  };
  out += '{';
  key("format", 1);
  out += std::to_string(m.format);
  out += ',';
  key("createdAt", 1);
  out += std::to_string(m.created_at);
  out += ',';
  key("serverId", 1);
  append_json_string(out, m.server_id);
  out += ',';
  key("databaseSha256", 1);
  append_json_string(out, m.database_sha256);
  out += ',';
  key("documentCount", 1);
  out += std::to_string(m.document_count);
  out += ',';
  key("documentBytes", 1);
  out += std::to_string(m.document_bytes);
  out += ',';
  key("documents", 1);
  out += '[';
  for (std::size_t i = 0; i < m.documents.size(); ++i) {
    const BackupFile& file = m.documents[i];
    if (i > 0) out += ',';
    line(2);
    out += '{';
    key("path", 3);
    append_json_string(out, file.path);
    out += ',';
    key("size", 3);
    out += std::to_string(file.size);
    out += ',';
    key("sha256", 3);
    append_json_string(out, file.sha256);
    line(2);
    out += '}';
  }
  if (!m.documents.empty()) line(1);
  out += ']';
  line(0);
  out += '}';
  return out;
}

constexpr std::size_t kMaxDepth = 128;

// Strict manifest reading over SAX events. nlohmann's own DOM keeps the last of
// duplicate keys and converts numbers silently, so the checks happen here, as the
// events arrive.
class ManifestReader {
 public:
  using json = nlohmann::json;

  // Event handlers (nlohmann::json_sax interface).
  bool null() { return scalar(Scalar::Other); }
  bool boolean(bool) { return scalar(Scalar::Other); }
  bool number_integer(json::number_integer_t value) {
    // Only negative integers arrive here.
    signed_ = value;
    return scalar(Scalar::Negative);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    unsigned_ = value;
    return scalar(Scalar::Unsigned);
  }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Scalar::Other); }
  bool string(std::string& value) {
    string_ = std::move(value);
    return scalar(Scalar::String);
  }
  bool binary(json::binary_t&) { return scalar(Scalar::Other); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    Frame& top = frames_.back();
    if (top.kind == Kind::Skip) return true;
    top.key = -1;
    const auto& names = top.kind == Kind::Root ? kRootKeys : kEntryKeys;
    const std::size_t count = top.kind == Kind::Root ? kRootKeyCount : kEntryKeyCount;
    for (std::size_t i = 0; i < count; ++i) {
      if (name == names[i]) {
        if (top.seen & (1u << i)) return refuse("duplicate key \"" + name + "\"");
        top.seen |= 1u << i;
        top.key = static_cast<int>(i);
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!error_) error_ = e.what();
    return false;
  }

  Result<BackupManifest> result() && {
    if (error_) return fail(*error_);
    if (!done_) return fail("no manifest object");
    return std::move(manifest_);
  }

 private:
  enum class Kind { Root, Documents, Entry, Skip };
  enum class Scalar { Negative, Unsigned, String, Other };
  struct Frame {
    Kind kind;
    int key = -1;  // index of the known key whose value comes next, -1 for others
    unsigned seen = 0;
  };
  static constexpr std::size_t kRootKeyCount = 7;
  static constexpr std::size_t kEntryKeyCount = 3;
  static constexpr std::array<std::string_view, 7> kRootKeys = {
      "format", "createdAt", "serverId", "databaseSha256", "documentCount", "documentBytes",
      "documents"};
  static constexpr std::array<std::string_view, 7> kEntryKeys = {"path", "size", "sha256"};

  bool refuse(std::string why) {
    if (!error_) error_ = std::move(why);
    return false;
  }

  // The key a value belongs to, or nullopt when it is skipped.
  std::optional<std::string_view> slot() const {
    const Frame& top = frames_.back();
    if (top.key < 0) return std::nullopt;
    return (top.kind == Kind::Root ? kRootKeys : kEntryKeys)[static_cast<std::size_t>(top.key)];
  }

  bool open(bool object) {
    if (frames_.size() >= kMaxDepth) return refuse("nesting deeper than 128");
    if (frames_.empty()) {
      if (!object || done_) return refuse("the manifest is not a JSON object");
      frames_.push_back({Kind::Root});
      return true;
    }
    const Frame& top = frames_.back();
    Kind kind = Kind::Skip;
    if (top.kind == Kind::Documents) {
      if (!object) return refuse("a document entry is not an object");
      manifest_.documents.emplace_back();
      kind = Kind::Entry;
    } else if (top.kind != Kind::Skip && slot()) {
      if (*slot() != "documents" || object) return refuse("\"" + std::string(*slot()) + "\" has the wrong type");
      kind = Kind::Documents;
    }
    frames_.push_back({kind});
    return true;
  }

  bool close() {
    const Frame top = frames_.back();
    frames_.pop_back();
    if (top.kind == Kind::Root && top.seen != (1u << kRootKeyCount) - 1) {
      return refuse("a manifest key is missing");
    }
    if (top.kind == Kind::Entry && top.seen != (1u << kEntryKeyCount) - 1) {
      return refuse("a document entry key is missing");
    }
    if (top.kind == Kind::Root) done_ = true;
    return true;
  }

  bool scalar(Scalar type) {
    if (frames_.empty()) return refuse("the manifest is not a JSON object");
    const Frame& top = frames_.back();
    if (top.kind == Kind::Documents) return refuse("a document entry is not an object");
    if (top.kind == Kind::Skip || !slot()) return true;
    const std::string_view name = *slot();
    auto wrong = [&] { return refuse("\"" + std::string(name) + "\" has the wrong type or range"); };
    const bool is_unsigned = type == Scalar::Unsigned;
    if (top.kind == Kind::Entry) {
      BackupFile& file = manifest_.documents.back();
      if (name == "size") {
        if (!is_unsigned) return wrong();
        file.size = unsigned_;
      } else {
        if (type != Scalar::String) return wrong();
        (name == "path" ? file.path : file.sha256) = std::move(string_);
      }
      return true;
    }
    if (name == "format") {
      if (!is_unsigned || unsigned_ > std::numeric_limits<std::uint32_t>::max()) return wrong();
      manifest_.format = static_cast<std::uint32_t>(unsigned_);
    } else if (name == "createdAt") {
      if (type == Scalar::Negative) {
        manifest_.created_at = signed_;
      } else if (is_unsigned && unsigned_ <= static_cast<std::uint64_t>(
                                                 std::numeric_limits<std::int64_t>::max())) {
        manifest_.created_at = static_cast<std::int64_t>(unsigned_);
      } else {
        return wrong();
      }
    } else if (name == "documentCount" || name == "documentBytes") {
      if (!is_unsigned) return wrong();
      (name == "documentCount" ? manifest_.document_count : manifest_.document_bytes) = unsigned_;
    } else {
      // serverId, databaseSha256; "documents" must be an array.
      if (type != Scalar::String || name == "documents") return wrong();
      (name == "serverId" ? manifest_.server_id : manifest_.database_sha256) = std::move(string_);
    }
    return true;
  }

  std::vector<Frame> frames_;
  BackupManifest manifest_;
  bool done_ = false;
  std::optional<std::string> error_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  std::string string_;
};

}  // namespace

void sort_backup_files(std::vector<BackupFile>& files) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::stable_sort(files.begin(), files.end(),
                   [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; });
}

std::string manifest_pretty_json(const BackupManifest& manifest) { return manifest_json(manifest, true); }

std::string write_manifest_json(const BackupManifest& manifest) { return manifest_json(manifest, false); }

Result<BackupManifest> parse_backup_manifest(std::string_view text) {
  ManifestReader reader;
  // strict: only white space may follow the value.
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  return std::move(reader).result();
}

Result<BackupManifest> read_backup_manifest(int raw_fd) {
  UniqueFd fd(raw_fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_backup_manifest(text);
}

}  // namespace tavren
