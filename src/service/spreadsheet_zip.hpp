// Zip packages (xlsx, xlsb, ods) for the workbook readers: bounded reads of their parts,
// XML parsing, and the package relationships of the Office Open XML formats.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "lib/result.hpp"

typedef struct zip zip_t;

namespace tavren {

// Largest uncompressed part that is read: a small archive can expand enormously.
inline constexpr std::size_t kPackagePartLimitBytes = 256u * 1024 * 1024;

class ZipArchive {
 public:
  static Result<ZipArchive> open(const std::filesystem::path& path);
  ZipArchive(ZipArchive&& other) noexcept : zip_(other.zip_) { other.zip_ = nullptr; }
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ~ZipArchive();

  // Part names compare without regard to case, as package part names do.
  bool contains(std::string_view name) const;
  // The whole part; a missing or oversized part or a damaged entry is an error.
  Result<std::string> read(std::string_view name) const;

 private:
  explicit ZipArchive(zip_t* zip) : zip_(zip) {}
  zip_t* zip_;
};

// Parses `text` (kept whole, white-space-only text included).
Result<std::unique_ptr<pugi::xml_document>> parse_xml(const std::string& text,
                                                      std::string_view part);

// The element name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node);
// The first child element with that local name.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name);
// The attribute with that local name (any prefix).
pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view name);

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // resolved to a part name
};

// The relationships of `part` ("" for the package itself); none when it has no
// relationship part.
Result<std::vector<Relationship>> read_relationships(const ZipArchive& zip, std::string_view part);

// True when the relationship type ends with "/" and `kind` ("worksheet", "styles").
bool relationship_is(const Relationship& relationship, std::string_view kind);

// Loads the workbook's shared strings and styles parts, wherever its relationships
// put them.
template <class LoadSharedStrings, class LoadStyles>
Result<void> load_workbook_parts(const std::vector<Relationship>& relationships,
                                 LoadSharedStrings load_shared_strings, LoadStyles load_styles) {
  for (const auto& relationship : relationships) {
    if (relationship_is(relationship, "sharedStrings")) {
      TAVREN_TRY(load_shared_strings(relationship.target));
    } else if (relationship_is(relationship, "styles")) {
      TAVREN_TRY(load_styles(relationship.target));
    }
  }
  return {};
}

// The package's main document part, or `fallback` when the package does not name one.
Result<std::string> main_part(const ZipArchive& zip, std::string_view fallback);

}  // namespace tavren
