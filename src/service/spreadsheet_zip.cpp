#include "service/spreadsheet_zip.hpp"

#include <zip.h>

namespace tavren {

namespace {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The directory of a part name, with its trailing "/" ("xl/" for "xl/workbook.xml").
std::string_view part_directory(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// `target` relative to the directory of `source`, or from the package root when it
// starts with "/"; "." and ".." pieces are resolved.
std::string resolve_target(std::string_view source, std::string_view target) {
  std::string joined =
      target.starts_with('/') ? std::string(target.substr(1))
                              : std::string(part_directory(source)) + std::string(target);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string piece = joined.substr(start, slash - start);
    if (piece == "..") {
      if (!pieces.empty()) pieces.pop_back();
    } else if (!piece.empty() && piece != ".") {
      pieces.push_back(piece);
    }
    start = slash + 1;
  }
  std::string resolved;
  for (const auto& piece : pieces) {
    if (!resolved.empty()) resolved.push_back('/');
    resolved += piece;
  }
  return resolved;
}

}  // namespace

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) return fail(zip_error_text(code));
  return ZipArchive(zip);
}

ZipArchive::~ZipArchive() {
  if (zip_ != nullptr) zip_discard(zip_);
}

bool ZipArchive::contains(std::string_view name) const {
  return zip_name_locate(zip_, std::string(name).c_str(), ZIP_FL_NOCASE) >= 0;
}

Result<std::string> ZipArchive::read(std::string_view name) const {
  const std::string part(name);
  const zip_int64_t index = zip_name_locate(zip_, part.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return fail("missing part " + part);
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &info) != 0) {
    return fail(std::string(zip_strerror(zip_)));
  }
  if ((info.valid & ZIP_STAT_SIZE) != 0 && info.size > kPackagePartLimitBytes) {
    return fail("part " + part + " is larger than " + std::to_string(kPackagePartLimitBytes) +
                " bytes");
  }
  zip_file_t* file = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return fail(std::string(zip_strerror(zip_)));
  std::string content;
  if ((info.valid & ZIP_STAT_SIZE) != 0) content.reserve(static_cast<std::size_t>(info.size));
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return fail(part + ": " + text);
    }
    if (n == 0) break;
    // The recorded size may lie; the limit holds for what is actually inflated.
    if (content.size() + static_cast<std::size_t>(n) > kPackagePartLimitBytes) {
      zip_fclose(file);
      return fail("part " + part + " is larger than " + std::to_string(kPackagePartLimitBytes) +
                  " bytes");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  return content;
}

Result<std::unique_ptr<pugi::xml_document>> parse_xml(const std::string& text,
                                                      std::string_view part) {
  auto document = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result parsed = document->load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return fail(std::string(part) + ": " + parsed.description() + " at offset " +
                std::to_string(parsed.offset));
  }
  return document;
}

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute attribute : node.attributes()) {
    std::string_view full = attribute.name();
    const std::size_t colon = full.find(':');
    if ((colon == std::string_view::npos ? full : full.substr(colon + 1)) == name) {
      return attribute;
    }
  }
  return {};
}

Result<std::vector<Relationship>> read_relationships(const ZipArchive& zip, std::string_view part) {
  const std::string directory(part_directory(part));
  const std::string file(part.substr(directory.size()));
  const std::string rels_part = directory + "_rels/" + file + ".rels";
  std::vector<Relationship> relationships;
  if (!zip.contains(rels_part)) return relationships;
  TAVREN_TRY_ASSIGN(const std::string text, zip.read(rels_part));
  TAVREN_TRY_ASSIGN(auto document, parse_xml(text, rels_part));
  for (pugi::xml_node node : child_named(*document, "Relationships").children()) {
    if (local_name(node) != "Relationship") continue;
    // External targets (hyperlinks and the like) are no parts of the package.
    if (std::string_view(node.attribute("TargetMode").value()) == "External") continue;
    relationships.push_back(Relationship{node.attribute("Id").value(),
                                         node.attribute("Type").value(),
                                         resolve_target(part, node.attribute("Target").value())});
  }
  return relationships;
}

bool relationship_is(const Relationship& relationship, std::string_view kind) {
  const std::string_view type = relationship.type;
  return type.size() > kind.size() && type.ends_with(kind) &&
         type[type.size() - kind.size() - 1] == '/';
}

Result<std::string> main_part(const ZipArchive& zip, std::string_view fallback) {
  TAVREN_TRY_ASSIGN(const auto relationships, read_relationships(zip, ""));
  for (const auto& relationship : relationships) {
    if (relationship_is(relationship, "officeDocument")) return relationship.target;
  }
  return std::string(fallback);
}

}  // namespace tavren
