// Office Open XML workbooks (xlsx): a zip package whose workbook part lists the sheets
// and names, through its relationships, one worksheet part per sheet, the shared-string
// table and the styles (number formats decide which numbers are dates). Cells hold
// numbers, shared-string indexes, inline strings, formula strings, booleans, errors or
// ISO dates.
#include <charconv>
#include <map>

#include "lib/text.hpp"
#include "service/spreadsheet_internal.hpp"
#include "service/spreadsheet_zip.hpp"

namespace tavren {

namespace {

struct SheetEntry {
  std::string name;
  std::string part;
};

// Strings escape characters XML cannot hold as "_xHHHH_".
std::string unescape_ooxml(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (i + 7 <= text.size() && text[i] == '_' && text[i + 1] == 'x' && text[i + 6] == '_') {
      int value = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int digit = hex(text[i + k]);
        ok = ok && digit >= 0;
        value = value * 16 + digit;
      }
      // Surrogates cannot stand alone in UTF-8; such an escape stays as written.
      if (ok && (value < 0xd800 || value > 0xdfff)) {
        append_utf8(out, static_cast<char32_t>(value));
        i += 7;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// The text of a shared or inline string: plain <t>, or the <t> of each rich-text run;
// phonetic runs (<rPh>) are not part of what shows.
std::string string_item_text(const pugi::xml_node& item) {
  std::string text;
  for (pugi::xml_node child : item.children()) {
    const std::string_view name = local_name(child);
    if (name == "t") {
      text += child.text().get();
    } else if (name == "r") {
      text += child_named(child, "t").text().get();
    }
  }
  return unescape_ooxml(text);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The zero-based column of a cell reference such as "BC12".
std::optional<std::uint64_t> reference_column(std::string_view reference) {
  std::uint64_t column = 0;
  std::size_t letters = 0;
  while (letters < reference.size() && letters < 4) {
    char c = reference[letters];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    ++letters;
  }
  if (letters == 0) return std::nullopt;
  return column - 1;
}

// ISO 8601 dates of t="d" cells, shown like dates of numbers.
std::string iso_date_text(std::string_view text) {
  std::string shown(text.substr(0, std::min<std::size_t>(text.size(), 19)));
  if (shown.size() > 10 && shown[10] == 'T') shown[10] = ' ';
  return shown;
}

class XlsxWorkbook final : public Workbook {
 public:
  explicit XlsxWorkbook(ZipArchive zip) : zip_(std::move(zip)) {}

  Result<void> load() {
    TAVREN_TRY_ASSIGN(const std::string workbook_part, main_part(zip_, "xl/workbook.xml"));
    TAVREN_TRY_ASSIGN(const std::string workbook_text, zip_.read(workbook_part));
    TAVREN_TRY_ASSIGN(auto workbook, parse_xml(workbook_text, workbook_part));
    TAVREN_TRY_ASSIGN(const auto relationships, read_relationships(zip_, workbook_part));

    const pugi::xml_node root = child_named(*workbook, "workbook");
    const std::string_view date1904 =
        child_named(root, "workbookPr").attribute("date1904").value();
    date1904_ = date1904 == "1" || date1904 == "true";

    for (pugi::xml_node sheet : child_named(root, "sheets").children()) {
      if (local_name(sheet) != "sheet") continue;
      const std::string_view id = attribute_named(sheet, "id").value();
      for (const auto& relationship : relationships) {
        // Chart and dialog sheets hold no cells.
        if (relationship.id == id && relationship_is(relationship, "worksheet")) {
          sheets_.push_back(SheetEntry{sheet.attribute("name").value(), relationship.target});
        }
      }
    }
    return load_workbook_parts(
        relationships, [this](const std::string& part) { return load_shared_strings(part); },
        [this](const std::string& part) { return load_styles(part); });
  }

  std::size_t sheet_count() const override { return sheets_.size(); }
  std::string sheet_name(std::size_t index) const override { return sheets_[index].name; }

  Result<SheetCells> read_sheet(std::size_t index) override {
    const std::string& part = sheets_[index].part;
    TAVREN_TRY_ASSIGN(const std::string text, zip_.read(part));
    TAVREN_TRY_ASSIGN(auto document, parse_xml(text, part));
    const pugi::xml_node data = child_named(child_named(*document, "worksheet"), "sheetData");
    SheetCells sheet;
    std::uint64_t next_row = 0;
    for (pugi::xml_node row_node : data.children()) {
      if (local_name(row_node) != "row") continue;
      RowRun row;
      const auto number = parse_unsigned(row_node.attribute("r").value());
      row.row = number && *number > 0 ? *number - 1 : next_row;
      next_row = row.row + 1;
      std::uint64_t next_col = 0;
      for (pugi::xml_node cell : row_node.children()) {
        if (local_name(cell) != "c") continue;
        const auto column = reference_column(cell.attribute("r").value());
        const std::uint64_t col = column ? *column : next_col;
        next_col = col + 1;
        TAVREN_TRY_ASSIGN(std::string value, cell_text(cell));
        if (!value.empty()) row.cells.push_back(CellRun{col, 1, std::move(value)});
      }
      sheet.push_back(std::move(row));
    }
    normalize_sheet(sheet);
    return sheet;
  }

 private:
  Result<void> load_shared_strings(const std::string& part) {
    TAVREN_TRY_ASSIGN(const std::string text, zip_.read(part));
    TAVREN_TRY_ASSIGN(auto document, parse_xml(text, part));
    for (pugi::xml_node item : child_named(*document, "sst").children()) {
      if (local_name(item) == "si") shared_strings_.push_back(string_item_text(item));
    }
    return {};
  }

  Result<void> load_styles(const std::string& part) {
    TAVREN_TRY_ASSIGN(const std::string text, zip_.read(part));
    TAVREN_TRY_ASSIGN(auto document, parse_xml(text, part));
    const pugi::xml_node root = child_named(*document, "styleSheet");
    std::map<std::uint64_t, NumberKind> custom;
    for (pugi::xml_node format : child_named(root, "numFmts").children()) {
      if (local_name(format) != "numFmt") continue;
      if (auto id = parse_unsigned(format.attribute("numFmtId").value())) {
        custom[*id] = format_code_kind(format.attribute("formatCode").value());
      }
    }
    for (pugi::xml_node xf : child_named(root, "cellXfs").children()) {
      if (local_name(xf) != "xf") continue;
      const std::uint64_t id = parse_unsigned(xf.attribute("numFmtId").value()).value_or(0);
      const auto found = custom.find(id);
      style_kinds_.push_back(found != custom.end()
                                 ? found->second
                                 : builtin_number_kind(static_cast<std::uint32_t>(id)));
    }
    return {};
  }

  NumberKind style_kind(const pugi::xml_node& cell) const {
    const auto style = parse_unsigned(cell.attribute("s").value()).value_or(0);
    return style < style_kinds_.size() ? style_kinds_[style] : NumberKind::number;
  }

  Result<std::string> cell_text(const pugi::xml_node& cell) const {
    const std::string_view type = cell.attribute("t").value();
    const std::string_view value = child_named(cell, "v").text().get();
    if (type == "s") {
      const auto index = parse_unsigned(value);
      if (!index) return fail("invalid shared string index \"" + std::string(value) + "\"");
      if (*index >= shared_strings_.size()) {
        return fail("shared string index " + std::to_string(*index) + " out of range");
      }
      return shared_strings_[*index];
    }
    if (type == "inlineStr") return string_item_text(child_named(cell, "is"));
    if (type == "str") return unescape_ooxml(value);
    if (type == "b") {
      if (value == "1") return std::string("TRUE");
      if (value == "0") return std::string("FALSE");
      return std::string(value);
    }
    if (type == "e") return std::string(value);
    if (type == "d") return iso_date_text(value);
    if (value.empty()) return std::string();
    return format_number_text(value, style_kind(cell), date1904_);
  }

  ZipArchive zip_;
  std::vector<SheetEntry> sheets_;
  std::vector<std::string> shared_strings_;
  std::vector<NumberKind> style_kinds_;
  bool date1904_ = false;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xlsx(const std::filesystem::path& path) {
  TAVREN_TRY_ASSIGN(ZipArchive zip, ZipArchive::open(path));
  auto workbook = std::make_unique<XlsxWorkbook>(std::move(zip));
  TAVREN_TRY(workbook->load());
  return std::unique_ptr<Workbook>(std::move(workbook));
}

}  // namespace tavren
