#include "service/spreadsheet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "service/extract.hpp"
#include "service/extract_internal.hpp"
#include "service/spreadsheet_internal.hpp"
#include "service/tool.hpp"
#include "lib/text.hpp"

namespace tavren {

namespace {

constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxIndex - b ? kMaxIndex : a + b;
}

Error text_limit_reached() {
  return fail("解析文本超过 " + std::to_string(kExtractLimitMiB) + " MiB 上限");
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string two_digits(std::int64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%02lld", static_cast<long long>(value));
  return buffer;
}

std::string date_text(std::int64_t serial_days, bool date1904) {
  std::int64_t days;
  if (date1904) {
    days = days_from_civil(1904, 1, 1) + serial_days;
  } else if (serial_days == 60) {
    // The 1900 system counts a 29 February 1900 that never was.
    return "1900-02-29";
  } else if (serial_days < 60) {
    days = days_from_civil(1899, 12, 31) + serial_days;
  } else {
    days = days_from_civil(1899, 12, 30) + serial_days;
  }
  std::int64_t y;
  unsigned m;
  unsigned d;
  civil_from_days(days, y, m, d);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buffer;
}

std::string clock_text(std::int64_t seconds_of_day) {
  return two_digits(seconds_of_day / 3600) + ":" + two_digits(seconds_of_day / 60 % 60) + ":" +
         two_digits(seconds_of_day % 60);
}

Result<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path) {
  const std::string extension = lower_case_extension(path);
  if (extension == "xls") return open_xls(path);
  if (extension == "xlsx") return open_xlsx(path);
  if (extension == "xlsb") return open_xlsb(path);
  if (extension == "ods") return open_ods(path);
  return fail("unsupported spreadsheet format: ." + extension);
}

}  // namespace

NumberKind builtin_number_kind(std::uint32_t id) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || id == 36 || (id >= 50 && id <= 54) ||
      id == 57 || id == 58) {
    return NumberKind::date;
  }
  if ((id >= 18 && id <= 21) || (id >= 32 && id <= 35) || id == 45 || id == 47 || id == 55 ||
      id == 56) {
    return NumberKind::time;
  }
  if (id == 22) return NumberKind::date_time;
  if (id == 46) return NumberKind::duration;
  return NumberKind::number;
}

NumberKind format_code_kind(std::string_view code) {
  bool date = false;
  bool time = false;
  bool month_or_minute = false;
  bool elapsed = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // only the first section decides
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      ++i;  // an escaped, padding or fill character
      continue;
    }
    if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view inside = code.substr(i + 1, close - i - 1);
      // [h], [mm], [ss]: elapsed time; anything else (colour, locale, condition) is not
      // about dates.
      if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [&](char x) {
            return (x | 0x20) == (inside[0] | 0x20);
          }) && std::string_view("hmsHMS").find(inside[0]) != std::string_view::npos) {
        elapsed = true;
        time = true;
      }
      i = close;
      continue;
    }
    if (ascii_istarts_with(std::string_view(code).substr(i), "am/pm")) {
      time = true;
      i += 4;
      continue;
    }
    if (ascii_istarts_with(std::string_view(code).substr(i), "a/p")) {
      time = true;
      i += 2;
      continue;
    }
    if (ascii_istarts_with(std::string_view(code).substr(i), "general")) {
      i += 6;
      continue;
    }
    switch (c | 0x20) {
      case 'y':
      case 'd':
        date = true;
        break;
      case 'h':
      case 's':
        time = true;
        break;
      case 'm':
        month_or_minute = true;
        break;
      default:
        break;
    }
  }
  if (elapsed) return NumberKind::duration;
  // "m" is a month unless hours or seconds make it minutes.
  if (month_or_minute && !time) date = true;
  if (date && time) return NumberKind::date_time;
  if (date) return NumberKind::date;
  if (time) return NumberKind::time;
  return NumberKind::number;
}

std::string format_number(double value) {
  if (!std::isfinite(value)) return "#NUM!";
  if (value == 0) return "0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 std::chars_format::general, 15);
  if (ec != std::errc()) return "#NUM!";
  std::string text(buffer, end);
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return text;
}

std::string format_serial(double serial, NumberKind kind, bool date1904) {
  // Beyond 9999-12-31, or before the epoch, no date shows.
  if (kind == NumberKind::number || !std::isfinite(serial) || serial < 0 || serial >= 2958466) {
    return format_number(serial);
  }
  const auto total = static_cast<std::int64_t>(std::llround(serial * 86400.0));
  const std::int64_t days = total / 86400;
  const std::int64_t seconds = total % 86400;
  switch (kind) {
    case NumberKind::date:
      return date_text(days, date1904);
    case NumberKind::time:
      return clock_text(seconds);
    case NumberKind::date_time:
      return date_text(days, date1904) + " " + clock_text(seconds);
    case NumberKind::duration:
      return std::to_string(total / 3600) + ":" + two_digits(total / 60 % 60) + ":" +
             two_digits(total % 60);
    case NumberKind::number:
      break;
  }
  return format_number(serial);
}

std::string format_number_text(std::string_view text, NumberKind kind, bool date1904) {
  double value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || stop != end) return std::string(text);
  return format_serial(value, kind, date1904);
}

void normalize_sheet(SheetCells& sheet) {
  std::stable_sort(sheet.begin(), sheet.end(),
                   [](const RowRun& a, const RowRun& b) { return a.row < b.row; });
  SheetCells rows;
  for (RowRun& row : sheet) {
    if (row.repeat == 0) continue;
    // Two elements for one row (possible in xlsx and xlsb) give one row.
    if (!rows.empty() && rows.back().row == row.row && rows.back().repeat == 1 && row.repeat == 1) {
      for (CellRun& cell : row.cells) rows.back().cells.push_back(std::move(cell));
      continue;
    }
    if (!rows.empty() && row.row < saturating_add(rows.back().row, rows.back().repeat)) continue;
    rows.push_back(std::move(row));
  }
  for (RowRun& row : rows) {
    std::stable_sort(row.cells.begin(), row.cells.end(),
                     [](const CellRun& a, const CellRun& b) { return a.col < b.col; });
    std::vector<CellRun> kept;
    for (CellRun& cell : row.cells) {
      if (cell.text.empty() || cell.repeat == 0) continue;
      if (!kept.empty() && cell.col < saturating_add(kept.back().col, kept.back().repeat)) continue;
      kept.push_back(std::move(cell));
    }
    row.cells = std::move(kept);
  }
  std::erase_if(rows, [](const RowRun& row) { return row.cells.empty(); });
  sheet = std::move(rows);
}

Result<void> append_sheet_rows(const SheetCells& sheet, std::string& out, std::size_t limit) {
  std::uint64_t min_col = kMaxIndex;
  std::uint64_t end_col = 0;
  for (const RowRun& row : sheet) {
    for (const CellRun& cell : row.cells) {
      min_col = std::min(min_col, cell.col);
      end_col = std::max(end_col, saturating_add(cell.col, cell.repeat));
    }
  }
  if (end_col == 0) return {};
  const std::uint64_t width = end_col - min_col;

  // A row's line is built apart and the limit checked against what `out` would hold,
  // so a wide or often repeated row fails as soon as the text would reach the limit.
  const auto too_long = [&](std::uint64_t line_size) {
    return line_size >= limit || out.size() >= limit - line_size;
  };
  const auto append_line = [&](const std::string& line, std::uint64_t times) -> Result<void> {
    for (std::uint64_t k = 0; k < times; ++k) {
      if (too_long(line.size())) return text_limit_reached();
      out += line;
    }
    return {};
  };

  std::string empty_line;
  if (too_long(width)) return text_limit_reached();
  empty_line.assign(width - 1, '\t');
  empty_line.push_back('\n');

  std::uint64_t next_row = sheet.front().row;
  for (const RowRun& row : sheet) {
    if (row.cells.empty()) continue;
    TAVREN_TRY(append_line(empty_line, row.row - next_row));
    std::string line;
    bool first = true;
    std::uint64_t col = min_col;
    const auto add_empty = [&](std::uint64_t count) -> Result<void> {
      if (count == 0) return {};
      const std::uint64_t tabs = first ? count - 1 : count;
      if (too_long(line.size() + tabs)) return text_limit_reached();
      line.append(tabs, '\t');
      first = false;
      return {};
    };
    for (const CellRun& cell : row.cells) {
      TAVREN_TRY(add_empty(cell.col - col));
      for (std::uint64_t k = 0; k < cell.repeat; ++k) {
        if (!first) line.push_back('\t');
        first = false;
        line += cell.text;
        if (too_long(line.size())) return text_limit_reached();
      }
      col = saturating_add(cell.col, cell.repeat);
    }
    TAVREN_TRY(add_empty(end_col - col));
    line.push_back('\n');
    TAVREN_TRY(append_line(line, row.repeat));
    next_row = saturating_add(row.row, row.repeat);
  }
  return {};
}

Result<std::string> read_spreadsheet_in_process(const std::filesystem::path& path) {
  TAVREN_TRY_ASSIGN(std::unique_ptr<Workbook> workbook, open_workbook(path));
  std::string text;
  for (std::size_t i = 0; i < workbook->sheet_count(); ++i) {
    const std::string name = workbook->sheet_name(i);
    Result<SheetCells> cells = workbook->read_sheet(i);
    if (!cells) return fail("工作表 " + name + ": " + cells.error().message);
    text += "\n## ";
    text += name;
    text += '\n';
    TAVREN_TRY(append_sheet_rows(cells.value(), text, kExtractLimitBytes));
  }
  return text;
}

Result<std::string> read_spreadsheet(const std::filesystem::path& path) {
  if (lower_case_extension(path) != "xls") return read_spreadsheet_in_process(path);
  // FreeXL crashes on some crafted files; in a child process that costs only this
  // document instead of the server.
  IsolatedOptions options;
  options.output_limit = kExtractLimitBytes;
  options.overflow_message = text_limit_reached().message;
  options.failure_message = xls_unreadable_text();
  return run_isolated([&path] { return read_spreadsheet_in_process(path); }, options);
}

}  // namespace tavren
