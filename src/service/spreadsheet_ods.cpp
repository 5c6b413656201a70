// OpenDocument spreadsheets (ods): content.xml holds every sheet as a table:table of
// table:table-row elements (possibly inside header-row, row-group and rows wrappers),
// each of table:table-cell or table:covered-table-cell elements. Rows and cells carry
// repeat counts (a sheet commonly ends in a row repeated a million times), typed values
// in office:* attributes and the shown text in text:p paragraphs, where runs of spaces
// are text:s elements and tabs text:tab.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "service/spreadsheet_internal.hpp"
#include "service/spreadsheet_zip.hpp"

namespace tavren {

namespace {

// Repeat counts beyond this are treated as this; the text limit stops such sheets anyway.
constexpr std::uint64_t kMaxRepeat = std::uint64_t{1} << 32;

std::uint64_t repeat_count(const pugi::xml_node& node, const char* attribute) {
  const std::string_view text = node.attribute(attribute).value();
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return 1;
  return std::min(value, kMaxRepeat);
}

// The shown text of a paragraph: white space in character data collapses to one space
// (none at the paragraph's start); text:s, text:tab and text:line-break stand for
// spaces, a tab and a line break.
class ParagraphText {
 public:
  explicit ParagraphText(std::string& out) : out_(out) {}

  void add(const pugi::xml_node& node) {
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        add_characters(child.value());
        continue;
      }
      if (child.type() != pugi::node_element) continue;
      const std::string_view name = local_name(child);
      if (name == "s") {
        const std::uint64_t count = std::min<std::uint64_t>(repeat_count(child, "text:c"), 65536);
        out_.append(count, ' ');
        after_space_ = false;
      } else if (name == "tab") {
        out_.push_back('\t');
        after_space_ = false;
      } else if (name == "line-break") {
        out_.push_back('\n');
        after_space_ = false;
      } else if (name == "note" || name == "annotation" || name == "bookmark" ||
                 name == "soft-page-break") {
        // Notes and comments are not what the cell shows.
      } else {
        add(child);
      }
    }
  }

 private:
  void add_characters(std::string_view text) {
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!after_space_) out_.push_back(' ');
        after_space_ = true;
      } else {
        out_.push_back(c);
        after_space_ = false;
      }
    }
  }

  std::string& out_;
  bool after_space_ = true;
};

std::string paragraphs_text(const pugi::xml_node& cell) {
  std::string text;
  bool first = true;
  for (pugi::xml_node child : cell.children()) {
    const std::string_view name = local_name(child);
    if (child.type() != pugi::node_element || (name != "p" && name != "h")) continue;
    if (!first) text.push_back('\n');
    first = false;
    ParagraphText(text).add(child);
  }
  return text;
}

// "2024-05-01" or "2024-05-01T10:30:00[.fraction]" as "2024-05-01 10:30:00".
std::string date_value_text(std::string_view value) {
  std::string shown(value.substr(0, std::min<std::size_t>(value.size(), 19)));
  if (shown.size() > 10 && shown[10] == 'T') shown[10] = ' ';
  return shown;
}

// An ISO 8601 duration "PT10H30M00S" (days allowed) as "10:30:00"; nullopt when it is
// not one.
std::optional<std::string> time_value_text(std::string_view value) {
  bool negative = false;
  if (value.starts_with('-')) {
    negative = true;
    value.remove_prefix(1);
  }
  if (!value.starts_with('P')) return std::nullopt;
  value.remove_prefix(1);
  double seconds = 0;
  bool in_time = false;
  while (!value.empty()) {
    if (value.front() == 'T') {
      in_time = true;
      value.remove_prefix(1);
      continue;
    }
    double number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end == value.data() + value.size()) return std::nullopt;
    const char unit = *end;
    value.remove_prefix(static_cast<std::size_t>(end - value.data()) + 1);
    if (unit == 'D' && !in_time) {
      seconds += number * 86400;
    } else if (unit == 'H' && in_time) {
      seconds += number * 3600;
    } else if (unit == 'M' && in_time) {
      seconds += number * 60;
    } else if (unit == 'S' && in_time) {
      seconds += number;
    } else {
      return std::nullopt;
    }
  }
  const auto total = static_cast<long long>(std::llround(seconds));
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%s%02lld:%02lld:%02lld", negative ? "-" : "", total / 3600,
                total / 60 % 60, total % 60);
  return std::string(buffer);
}

std::string cell_text(const pugi::xml_node& cell) {
  if (std::string_view(cell.attribute("calcext:value-type").value()) == "error") {
    return paragraphs_text(cell);
  }
  const std::string_view type = cell.attribute("office:value-type").value();
  if (type == "float" || type == "percentage" || type == "currency") {
    return format_number_text(cell.attribute("office:value").value(), NumberKind::number, false);
  }
  if (type == "date") return date_value_text(cell.attribute("office:date-value").value());
  if (type == "time") {
    if (auto shown = time_value_text(cell.attribute("office:time-value").value())) return *shown;
    return paragraphs_text(cell);
  }
  if (type == "boolean") {
    const std::string_view value = cell.attribute("office:boolean-value").value();
    if (value == "true") return "TRUE";
    if (value == "false") return "FALSE";
    return std::string(value);
  }
  if (type == "string") {
    if (pugi::xml_attribute value = cell.attribute("office:string-value")) return value.value();
  }
  return paragraphs_text(cell);
}

std::vector<CellRun> row_cells(const pugi::xml_node& row) {
  std::vector<CellRun> cells;
  std::uint64_t col = 0;
  for (pugi::xml_node cell : row.children()) {
    const std::string_view name = local_name(cell);
    if (cell.type() != pugi::node_element ||
        (name != "table-cell" && name != "covered-table-cell")) {
      continue;
    }
    const std::uint64_t repeat = repeat_count(cell, "table:number-columns-repeated");
    std::string text = cell_text(cell);
    if (!text.empty()) cells.push_back(CellRun{col, repeat, std::move(text)});
    col += repeat;
  }
  return cells;
}

void collect_rows(const pugi::xml_node& container, std::uint64_t& next_row, SheetCells& sheet) {
  for (pugi::xml_node child : container.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = local_name(child);
    if (name == "table-row") {
      const std::uint64_t repeat = repeat_count(child, "table:number-rows-repeated");
      std::vector<CellRun> cells = row_cells(child);
      // Empty rows (the long repeated tail included) only move the row counter.
      if (!cells.empty()) sheet.push_back(RowRun{next_row, repeat, std::move(cells)});
      next_row += repeat;
    } else if (name == "table-header-rows" || name == "table-rows" ||
               name == "table-row-group") {
      collect_rows(child, next_row, sheet);
    }
  }
}

class OdsWorkbook final : public Workbook {
 public:
  Result<void> load(const ZipArchive& zip) {
    TAVREN_TRY_ASSIGN(const std::string text, zip.read("content.xml"));
    TAVREN_TRY_ASSIGN(document_, parse_xml(text, "content.xml"));
    const pugi::xml_node body = child_named(child_named(*document_, "document-content"), "body");
    const pugi::xml_node spreadsheet = child_named(body, "spreadsheet");
    if (!spreadsheet) return fail("content.xml holds no spreadsheet");
    for (pugi::xml_node table : spreadsheet.children()) {
      if (table.type() == pugi::node_element && local_name(table) == "table") {
        tables_.push_back(table);
      }
    }
    return {};
  }

  std::size_t sheet_count() const override { return tables_.size(); }
  std::string sheet_name(std::size_t index) const override {
    return tables_[index].attribute("table:name").value();
  }

  Result<SheetCells> read_sheet(std::size_t index) override {
    SheetCells sheet;
    std::uint64_t next_row = 0;
    collect_rows(tables_[index], next_row, sheet);
    return sheet;
  }

 private:
  std::unique_ptr<pugi::xml_document> document_;
  std::vector<pugi::xml_node> tables_;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_ods(const std::filesystem::path& path) {
  TAVREN_TRY_ASSIGN(ZipArchive zip, ZipArchive::open(path));
  auto workbook = std::make_unique<OdsWorkbook>();
  TAVREN_TRY(workbook->load(zip));
  return std::unique_ptr<Workbook>(std::move(workbook));
}

}  // namespace tavren
