// Legacy Excel workbooks (xls, BIFF5 and BIFF8 in a compound document), read through
// FreeXL, which already shows date-formatted numbers as dates and times; the cached
// results of formula cells, which it skips, come from read_xls_formula_results.
#include <freexl.h>

#include "service/spreadsheet_internal.hpp"

namespace tavren {

namespace {

std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "file not found";
    case FREEXL_INSUFFICIENT_MEMORY: return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER: return "not a compound document (invalid header)";
    case FREEXL_CFBF_READ_ERROR: return "read error";
    case FREEXL_CFBF_SEEK_ERROR: return "seek error";
    case FREEXL_CFBF_INVALID_SIGNATURE: return "not a compound document (invalid signature)";
    case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "invalid sector size";
    case FREEXL_CFBF_EMPTY_FAT_CHAIN: return "empty FAT chain";
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY: return "invalid FAT entry";
    case FREEXL_BIFF_INVALID_BOF: return "invalid BOF record";
    case FREEXL_BIFF_INVALID_SST: return "invalid shared string table";
    case FREEXL_BIFF_ILLEGAL_SST_INDEX: return "shared string index out of range";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "no workbook stream";
    case FREEXL_BIFF_ILLEGAL_SHEET_INDEX: return "sheet index out of range";
    case FREEXL_INVALID_CHARACTER: return "invalid character in text";
    case FREEXL_UNSUPPORTED_CHARSET: return "unsupported character set";
    case FREEXL_ILLEGAL_CELL_ROW_COL: return "cell outside the sheet";
    case FREEXL_ILLEGAL_RK_VALUE: return "invalid RK value";
    case FREEXL_INVALID_MINI_STREAM: return "invalid mini stream";
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY: return "invalid mini FAT entry";
    case FREEXL_CRAFTED_FILE: return "corrupted file";
    default: return "xls reader error " + std::to_string(code);
  }
}

class XlsWorkbook final : public Workbook {
 public:
  XlsWorkbook(const void* handle, std::map<std::string, SheetCells> formula_results)
      : handle_(handle), formula_results_(std::move(formula_results)) {}
  ~XlsWorkbook() override { freexl_close(handle_); }
  XlsWorkbook(const XlsWorkbook&) = delete;
  XlsWorkbook& operator=(const XlsWorkbook&) = delete;

  Result<void> load() {
    unsigned int info = 0;
    if (freexl_get_info(handle_, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK &&
        info == FREEXL_BIFF_OBFUSCATED) {
      return fail("the workbook is password-protected");
    }
    unsigned int count = 0;
    if (int rc = freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
      return fail(freexl_error_text(rc));
    }
    for (unsigned int i = 0; i < count && i <= 0xffff; ++i) {
      const char* name = nullptr;
      if (int rc = freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name);
          rc != FREEXL_OK) {
        return fail(freexl_error_text(rc));
      }
      names_.push_back(name != nullptr ? name : "");
    }
    return {};
  }

  std::size_t sheet_count() const override { return names_.size(); }
  std::string sheet_name(std::size_t index) const override { return names_[index]; }

  Result<SheetCells> read_sheet(std::size_t index) override {
    if (int rc = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index));
        rc != FREEXL_OK) {
      return fail(freexl_error_text(rc));
    }
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (int rc = freexl_worksheet_dimensions(handle_, &rows, &columns); rc != FREEXL_OK) {
      return fail(freexl_error_text(rc));
    }
    SheetCells sheet;
    for (unsigned int r = 0; r < rows; ++r) {
      RowRun row{r, 1, {}};
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue value;
        if (int rc = freexl_get_cell_value(handle_, r, c, &value); rc != FREEXL_OK) {
          return fail(freexl_error_text(rc));
        }
        std::string text;
        switch (value.type) {
          case FREEXL_CELL_INT:
            text = std::to_string(value.value.int_value);
            break;
          case FREEXL_CELL_DOUBLE:
            text = format_number(value.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (value.value.text_value != nullptr) text = value.value.text_value;
            break;
          default:
            break;
        }
        if (!text.empty()) row.cells.push_back(CellRun{c, 1, std::move(text)});
      }
      if (!row.cells.empty()) sheet.push_back(std::move(row));
    }
    if (auto formulas = formula_results_.find(names_[index]); formulas != formula_results_.end()) {
      for (RowRun& row : formulas->second) {
        if (row.row < rows) sheet.push_back(std::move(row));
      }
      normalize_sheet(sheet);
    }
    return sheet;
  }

 private:
  const void* handle_;
  std::map<std::string, SheetCells> formula_results_;
  std::vector<std::string> names_;
};

}  // namespace

std::string xls_unreadable_text() { return freexl_error_text(FREEXL_CRAFTED_FILE); }

Result<std::unique_ptr<Workbook>> open_xls(const std::filesystem::path& path) {
  const void* handle = nullptr;
  if (int rc = freexl_open(path.c_str(), &handle); rc != FREEXL_OK) {
    if (handle != nullptr) freexl_close(handle);
    return fail(freexl_error_text(rc));
  }
  auto workbook = std::make_unique<XlsWorkbook>(handle, read_xls_formula_results(path));
  TAVREN_TRY(workbook->load());
  return std::unique_ptr<Workbook>(std::move(workbook));
}

}  // namespace tavren
