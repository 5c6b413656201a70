#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "extract_test_support.hpp"
#include "service/extract.hpp"
#include "service/spreadsheet.hpp"
#include "service/spreadsheet_internal.hpp"

namespace tavren {
namespace {

using test_support::extract_fixture;
using test_support::TempDir;
using test_support::write_file;

// The workbook the fixture script builds, as every reader that sees its values shows it.
constexpr const char* kSampleText =
    "\n## A\n"
    "名称\t数量\t单价\t日期\t完成\n"
    "苹果\t3\t0.3\t2024-05-01\tTRUE\n"
    "a  b\t\t3.14\t2024-05-01 10:30:00\t#DIV/0!\n"
    "\t\t\t\t\n"
    "结束\t\t\t\t\n"
    "\n## B\n"
    "x y\t1234567.891\tFALSE\n"
    "12:30:00\t-42\t\n";

TEST(ReadSpreadsheet, SampleWorkbookInEachFormat) {
  for (const char* file : {"sample.ods", "sample.xlsx", "sample.xlsb"}) {
    SCOPED_TRACE(file);
    auto text = extract_text(extract_fixture(file));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, kSampleText);
  }
}

TEST(ReadSpreadsheet, XlsShowsWhatFreexlReadsAndFormulaResults) {
  // The formula results (0.1+0.2, TRUE(), 1/0) come from the cached values; FreeXL gives
  // a boolean constant as the integer 0 or 1.
  auto text = extract_text(extract_fixture("sample.xls"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "\n## A\n"
            "名称\t数量\t单价\t日期\t完成\n"
            "苹果\t3\t0.3\t2024-05-01\tTRUE\n"
            "a  b\t\t3.14\t2024-05-01 10:30:00\t#DIV/0!\n"
            "\t\t\t\t\n"
            "结束\t\t\t\t\n"
            "\n## B\n"
            "x y\t1234567.891\t0\n"
            "12:30:00\t-42\t\n");
}

// One sheet of formulas saved as .xlsx and as .xls: number, text (one longer than a
// BIFF record), boolean, error, date, date-time and time results, an empty text result
// and a filled-down column of shared formulas read alike from both.
TEST(ReadSpreadsheet, XlsFormulaResultsReadAsInXlsx) {
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "长";
  // The long result as a short stand-in, so that a failure stays readable.
  const auto shortened = [&](std::string text) {
    if (const std::size_t at = text.find(long_text); at != std::string::npos) {
      text.replace(at, long_text.size(), "<5000 × 长>");
    }
    return text;
  };
  auto xlsx = extract_text(extract_fixture("formulas.xlsx"));
  ASSERT_TRUE(xlsx) << xlsx.error().message;
  auto xls = extract_text(extract_fixture("formulas.xls"));
  ASSERT_TRUE(xls) << xls.error().message;
  EXPECT_EQ(shortened(*xlsx),
            "\n## 公式\n"
            "2\t42\tabcd\tTRUE\t#DIV/0!\n"
            "0.5\t中文公式\tFALSE\t#N/A\t#VALUE!\n"
            "2024-05-01\t2024-05-01 10:30:00\t12:30:00\t\t0.3\n"
            "<5000 × 长>\t\t\t\t\n"
            "5\t\t\t\t\n"
            "6\t\t\t\t\n"
            "7\t\t\t\t\n"
            "8\t\t\t\t\n"
            "9\t\t\t\t\n");
  EXPECT_EQ(shortened(*xls), shortened(*xlsx));
  EXPECT_TRUE(*xls == *xlsx);
}

TEST(ReadSpreadsheet, OdsMarkupRepeatsAndUsedRange) {
  auto text = extract_text(extract_fixture("markup.ods"));
  ASSERT_TRUE(text) << text.error().message;
  // Header rows and row groups count as rows; text:tab, text:s and paragraphs give a
  // tab, spaces and a line break; comments are left out; a repeated row and repeated
  // cells repeat; the trailing repeated empty rows and cells are cut; an empty sheet
  // gives only its heading.
  EXPECT_EQ(*text,
            "\n## 标记\n"
            "head\t\t\t\n"
            "x\ty\ta   b\tp1\np2\t\n"
            "7\t7\t\t\n"
            "7\t7\t\t\n"
            "merged\t\t0.5\t12.5\n"
            "36:00:00\t#N/A\tlead and trail\t0.3\n"
            "\n## 空\n");
}

TEST(ReadSpreadsheet, XlsxMarkupNotWrittenByLibreOffice) {
  auto text = extract_text(extract_fixture("markup.xlsx"));
  ASSERT_TRUE(text) << text.error().message;
  // Inline and rich strings (phonetic runs left out), formula strings, cells without
  // references, the 1904 date system, an elapsed-time format, an escaped carriage
  // return; the chart sheet has no cells and no heading.
  EXPECT_EQ(*text,
            "\n## 手写\n"
            "inline\trich text\tab\t\t\n"
            "\t\t\t\t\n"
            "\t0.3\t1904-01-01\tline\rbreak\t36:00:00\n");
}

TEST(ReadSpreadsheet, ExpandingRowsStopAtTheTextLimit) {
  const auto start = std::chrono::steady_clock::now();
  auto text = extract_text(extract_fixture("expanding.ods"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "解析文本超过 64 MiB 上限");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ReadSpreadsheet, ReaderErrorsAreReported) {
  TempDir dir;
  for (const char* name : {"bad.xlsx", "bad.xlsb", "bad.ods", "bad.xls"}) {
    std::string junk;
    for (int i = 0; i < 40; ++i) junk += "this is not a workbook\n";
    write_file(dir / name, junk);
  }
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"bad.xlsx", "Not a zip archive"},
      {"bad.xlsb", "Not a zip archive"},
      {"bad.ods", "Not a zip archive"},
      {"bad.xls", "not a compound document (invalid signature)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto text = extract_text(dir / c.file);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, c.message);
  }
  // A package that lacks what its format needs.
  std::filesystem::copy_file(extract_fixture("sample.xlsb"), dir / "renamed.ods");
  auto renamed = extract_text(dir / "renamed.ods");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, "missing part content.xml");
}

TEST(ReadSpreadsheet, XlsReaderCrashFailsOnlyThatDocument) {
  // FreeXL frees a block twice while opening this file; read in this process it would
  // take the whole process down.
  auto crashed = extract_text(extract_fixture("crafted.xls"));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message, "corrupted file");
  // The process lives on and reads the next workbook.
  auto sample = extract_text(extract_fixture("sample.xls"));
  ASSERT_TRUE(sample) << sample.error().message;
}

TEST(ReadSpreadsheet, XlsInAChildGivesWhatTheReaderGivesInProcess) {
  TempDir dir;
  const std::string sample = test_support::read_file(extract_fixture("sample.xls"));
  write_file(dir / "sample.xls", sample);
  write_file(dir / "header-only.xls", sample.substr(0, 512));
  write_file(dir / "empty.xls", "");
  for (const char* name : {"sample.xls", "header-only.xls", "empty.xls"}) {
    SCOPED_TRACE(name);
    auto in_child = read_spreadsheet(dir / name);
    auto in_process = read_spreadsheet_in_process(dir / name);
    ASSERT_EQ(bool(in_child), bool(in_process));
    if (in_child) {
      EXPECT_EQ(*in_child, *in_process);
    } else {
      EXPECT_EQ(in_child.error().message, in_process.error().message);
    }
  }
  EXPECT_TRUE(read_spreadsheet(dir / "sample.xls"));
  EXPECT_FALSE(read_spreadsheet(dir / "header-only.xls"));
}

TEST(AppendSheetRows, TheLimitHoldsAfterEachRow) {
  // Each row is "x\n": rows up to one short of the limit pass, the row that reaches it
  // fails.
  const std::uint64_t rows = kExtractLimitBytes / 2;
  std::string out;
  SheetCells below{RowRun{0, rows - 1, {CellRun{0, 1, "x"}}}};
  ASSERT_TRUE(append_sheet_rows(below, out, kExtractLimitBytes));
  EXPECT_EQ(out.size(), kExtractLimitBytes - 2);

  out.clear();
  SheetCells reaching{RowRun{0, rows, {CellRun{0, 1, "x"}}}};
  auto failed = append_sheet_rows(reaching, out, kExtractLimitBytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "解析文本超过 64 MiB 上限");
}

TEST(AppendSheetRows, WideOrSparseSheetsFailWithoutBuildingTheirText) {
  const SheetCells sheets[] = {
      {RowRun{0, 1, {CellRun{0, std::uint64_t{1} << 40, "cell"}}}},
      {RowRun{0, 1, {CellRun{0, 1, "a"}, CellRun{std::uint64_t{1} << 40, 1, "b"}}}},
      {RowRun{0, 1, {CellRun{0, 1, "a"}}}, RowRun{std::uint64_t{1} << 40, 1, {CellRun{0, 1, "b"}}}},
  };
  for (const auto& sheet : sheets) {
    std::string out;
    auto failed = append_sheet_rows(sheet, out, kExtractLimitBytes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "解析文本超过 64 MiB 上限");
    EXPECT_LT(out.size(), kExtractLimitBytes);
  }
}

TEST(NormalizeSheet, OrdersRowsAndCellsAndDropsDuplicates) {
  SheetCells sheet{
      RowRun{2, 1, {CellRun{1, 1, "c"}}},
      RowRun{0, 1, {CellRun{3, 1, "b"}, CellRun{2, 1, "a"}, CellRun{2, 1, "dup"}}},
      RowRun{0, 1, {CellRun{4, 1, ""}, CellRun{5, 1, "d"}}},
      RowRun{1, 1, {}},
  };
  normalize_sheet(sheet);
  std::string out;
  ASSERT_TRUE(append_sheet_rows(sheet, out, kExtractLimitBytes));
  EXPECT_EQ(out, "\ta\tb\t\td\n\t\t\t\t\nc\t\t\t\t\n");
}

TEST(CellDisplay, NumbersAsTheGeneralFormatShowsThem) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1 + 0.2, "0.3"},   {3.14, "3.14"},       {100, "100"},
      {-42, "-42"},         {-0.0, "0"},          {2.0 / 3, "0.666666666666667"},
      {1e20, "1E+20"},      {1.5e-7, "1.5E-07"},  {1234567.891, "1234567.891"},
      {123456789012345678.0, "1.23456789012346E+17"},
      {NAN, "#NUM!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_number(c.value), c.text);
  }
  EXPECT_EQ(format_number_text("3.3000000000000003", NumberKind::number, false), "3.3");
  EXPECT_EQ(format_number_text("not a number", NumberKind::date, false), "not a number");
}

TEST(CellDisplay, FormatCodesThatMakeDates) {
  struct Case {
    const char* code;
    NumberKind kind;
  } cases[] = {
      {"General", NumberKind::number},
      {"0.00", NumberKind::number},
      {"0.00E+00", NumberKind::number},
      {"#,##0 \"元\";[Red]-#,##0", NumberKind::number},
      {"[Red]0.00", NumberKind::number},
      {"\"d\"0", NumberKind::number},
      {"yyyy-mm-dd", NumberKind::date},
      {"yyyy\\-mm\\-dd\\ hh:mm:ss", NumberKind::date_time},
      {"[$-804]yyyy\"年\"m\"月\"d\"日\"", NumberKind::date},
      {"mmm-yy", NumberKind::date},
      {"d/m/yy;@", NumberKind::date},
      {"h:mm AM/PM", NumberKind::time},
      {"mm:ss", NumberKind::time},
      {"[h]:mm:ss", NumberKind::duration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(format_code_kind(c.code), c.kind);
  }
  EXPECT_EQ(builtin_number_kind(0), NumberKind::number);
  EXPECT_EQ(builtin_number_kind(14), NumberKind::date);
  EXPECT_EQ(builtin_number_kind(22), NumberKind::date_time);
  EXPECT_EQ(builtin_number_kind(21), NumberKind::time);
  EXPECT_EQ(builtin_number_kind(31), NumberKind::date);  // yyyy"年"m"月"d"日"
}

TEST(CellDisplay, SerialNumbersAsDates) {
  struct Case {
    double serial;
    NumberKind kind;
    bool date1904;
    const char* text;
  } cases[] = {
      {45413, NumberKind::date, false, "2024-05-01"},
      {1, NumberKind::date, false, "1900-01-01"},
      {59, NumberKind::date, false, "1900-02-28"},
      {60, NumberKind::date, false, "1900-02-29"},  // the 1900 system's phantom leap day
      {61, NumberKind::date, false, "1900-03-01"},
      {0, NumberKind::date, true, "1904-01-01"},
      {45413.4375, NumberKind::date_time, false, "2024-05-01 10:30:00"},
      {0.5208333333333334, NumberKind::time, false, "12:30:00"},
      {0.9999999999, NumberKind::time, false, "00:00:00"},
      {1.5, NumberKind::duration, false, "36:00:00"},
      {-1, NumberKind::date, false, "-1"},
      {3e6, NumberKind::date, false, "3000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_serial(c.serial, c.kind, c.date1904), c.text);
  }
}

}  // namespace
}  // namespace tavren
