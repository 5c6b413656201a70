// The workbook readers behind read_spreadsheet and what they share: the sparse cell
// model, its rendering as text and the display form of cell values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace tavren {

// `repeat` equal cells from column `col` on (ODS repeats cells; other formats use 1).
struct CellRun {
  std::uint64_t col = 0;
  std::uint64_t repeat = 1;
  std::string text;
};

// `repeat` equal rows from row `row` on; only non-empty cells are kept.
struct RowRun {
  std::uint64_t row = 0;
  std::uint64_t repeat = 1;
  std::vector<CellRun> cells;
};

// Rows in ascending order, neither rows nor cells overlapping (see normalize_sheet).
using SheetCells = std::vector<RowRun>;

// Sorts rows and cells and drops empty or overlapping ones (the first of two cells at
// one place wins), for readers that take cells in file order.
void normalize_sheet(SheetCells& sheet);

// Appends the rows of the sheet's used range (the bounding box of its non-empty cells),
// each a line of tab-joined cell texts. Fails with the limit message once `out` holds
// `limit` bytes or more.
Result<void> append_sheet_rows(const SheetCells& sheet, std::string& out, std::size_t limit);

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual std::size_t sheet_count() const = 0;
  virtual std::string sheet_name(std::size_t index) const = 0;
  // Failures are the reader's own (English) text.
  virtual Result<SheetCells> read_sheet(std::size_t index) = 0;
};

Result<std::unique_ptr<Workbook>> open_xls(const std::filesystem::path& path);
Result<std::unique_ptr<Workbook>> open_xlsx(const std::filesystem::path& path);
Result<std::unique_ptr<Workbook>> open_xlsb(const std::filesystem::path& path);
Result<std::unique_ptr<Workbook>> open_ods(const std::filesystem::path& path);

// The cached results of the formula cells of a BIFF8 workbook's worksheets (FreeXL
// reads none), by sheet name, in their display form: numbers and dates as the cell's
// format shows them, "TRUE"/"FALSE", error values such as "#DIV/0!", and text from the
// STRING record. Best effort: a workbook this cannot follow gives none.
std::map<std::string, SheetCells> read_xls_formula_results(const std::filesystem::path& path);

// What the xls reader gives for a workbook it cannot read at all; also the message when
// reading one in its child process crashes.
std::string xls_unreadable_text();

// read_spreadsheet within the calling process, for every format (read_spreadsheet
// itself reads xls in a child process).
Result<std::string> read_spreadsheet_in_process(const std::filesystem::path& path);

// How a number format shows its value.
enum class NumberKind { number, date, time, date_time, duration };

// Built-in format ids of the xlsx and xlsb formats (including the East Asian date ids).
NumberKind builtin_number_kind(std::uint32_t id);
// A format code such as "yyyy-mm-dd", "h:mm AM/PM", "[h]:mm:ss" or "0.00".
NumberKind format_code_kind(std::string_view code);

// A number as the General format shows it: up to 15 significant digits, no spurious
// trailing digits ("0.3" for 0.1 + 0.2), an exponent only for very large or small
// magnitudes ("1E+20").
std::string format_number(double value);

// A date serial number ("YYYY-MM-DD", "HH:MM:SS", "YYYY-MM-DD HH:MM:SS", or elapsed
// "H:MM:SS"); out-of-range serials are shown as numbers.
std::string format_serial(double serial, NumberKind kind, bool date1904);

// The display form of a number read from text ("3.3000000000000003" gives "3.3");
// text that is not a number is returned as it is.
std::string format_number_text(std::string_view text, NumberKind kind, bool date1904);

}  // namespace tavren
