// Excel binary workbooks (xlsb): the package layout of xlsx with binary parts made of
// BIFF12 records. A record is its type (one or two bytes of 7 bits each, the high bit
// marking that another follows), its body size (one to four such bytes) and the body.
// The workbook part names the sheets (BrtBundleSh, with the relationship id of each
// worksheet part) and the date system (BrtWbProp); the shared strings are BrtSSTItem
// records; the styles give each cell format's number format (BrtXF after BrtBeginCellXFs,
// custom codes in BrtFmt). A worksheet has a BrtRowHdr per row followed by that row's
// cell records, each starting with the column and the style index.
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "service/decode.hpp"
#include "service/spreadsheet_internal.hpp"
#include "service/spreadsheet_zip.hpp"

namespace tavren {

namespace {

enum Record : std::uint32_t {
  kRowHdr = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellSt = 6,
  kCellIsst = 7,
  kFmlaString = 8,
  kFmlaNum = 9,
  kFmlaBool = 10,
  kFmlaError = 11,
  kSstItem = 19,
  kFmt = 44,
  kXf = 47,
  kWbProp = 153,
  kBundleSh = 156,
  kBeginCellXfs = 617,
  kEndCellXfs = 618,
};

// Little-endian fields of one record body; reading past its end sets `ok` false.
class Fields {
 public:
  explicit Fields(std::string_view body) : body_(body) {}
  bool ok() const { return ok_; }

  std::uint32_t u8() { return static_cast<std::uint32_t>(take(1)); }
  std::uint32_t u16() { return static_cast<std::uint32_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  double f64() { return std::bit_cast<double>(take(8)); }

  // XLWideString: a 32-bit count of UTF-16 code units, then the units.
  std::optional<std::string> wide_string() {
    const std::uint32_t units = u32();
    if (!ok_ || body_.size() - at_ < std::uint64_t{units} * 2) {
      ok_ = false;
      return std::nullopt;
    }
    auto text = decode_utf16(body_.substr(at_, std::size_t{units} * 2), false);
    at_ += std::size_t{units} * 2;
    if (!text) ok_ = false;
    return text;
  }

  // XLNullableWideString: a count of 0xFFFFFFFF is the absent string.
  std::optional<std::string> nullable_wide_string() {
    if (body_.size() - at_ >= 4 && std::memcmp(body_.data() + at_, "\xFF\xFF\xFF\xFF", 4) == 0) {
      at_ += 4;
      return std::string();
    }
    return wide_string();
  }

 private:
  std::uint64_t take(std::size_t n) {
    if (!ok_ || body_.size() - at_ < n) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < n; ++k) {
      value |= std::uint64_t{static_cast<std::uint8_t>(body_[at_ + k])} << (8 * k);
    }
    at_ += n;
    return value;
  }

  std::string_view body_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Walks the records of one part.
class RecordReader {
 public:
  RecordReader(std::string_view data, std::string part) : data_(data), part_(std::move(part)) {}

  // False at the end of the part; a truncated record is an error.
  Result<bool> next(std::uint32_t& type, std::string_view& body) {
    if (at_ >= data_.size()) return false;
    std::uint32_t size = 0;
    if (!varint(type, 2) || !varint(size, 4) || data_.size() - at_ < size) {
      return fail(part_ + ": truncated record");
    }
    body = data_.substr(at_, size);
    at_ += size;
    return true;
  }

 private:
  bool varint(std::uint32_t& value, int max_bytes) {
    value = 0;
    for (int k = 0; k < max_bytes; ++k) {
      if (at_ >= data_.size()) return false;
      const auto byte = static_cast<std::uint8_t>(data_[at_++]);
      value |= std::uint32_t{byte & 0x7fu} << (7 * k);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  std::string_view data_;
  std::string part_;
  std::size_t at_ = 0;
};

// RkNumber: 30 bits of an integer or of a double's high bits, optionally / 100.
double rk_value(std::uint32_t rk) {
  double value;
  if ((rk & 2) != 0) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    value = std::bit_cast<double>(std::uint64_t{rk & 0xfffffffcu} << 32);
  }
  return (rk & 1) != 0 ? value / 100 : value;
}

std::string error_text(std::uint32_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0f: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1d: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2a: return "#N/A";
    case 0x2b: return "#GETTING_DATA";
    default: return "#ERROR!";
  }
}

class XlsbWorkbook final : public Workbook {
 public:
  explicit XlsbWorkbook(ZipArchive zip) : zip_(std::move(zip)) {}

  Result<void> load() {
    TAVREN_TRY_ASSIGN(const std::string workbook_part, main_part(zip_, "xl/workbook.bin"));
    TAVREN_TRY_ASSIGN(const std::string data, zip_.read(workbook_part));
    TAVREN_TRY_ASSIGN(const auto relationships, read_relationships(zip_, workbook_part));
    RecordReader records(data, workbook_part);
    std::uint32_t type = 0;
    std::string_view body;
    for (;;) {
      TAVREN_TRY_ASSIGN(const bool more, records.next(type, body));
      if (!more) break;
      Fields fields(body);
      if (type == kWbProp) {
        date1904_ = (fields.u32() & 1) != 0;
      } else if (type == kBundleSh) {
        fields.u32();  // visibility
        fields.u32();  // tab id
        const auto id = fields.nullable_wide_string();
        const auto name = fields.wide_string();
        if (!fields.ok()) return fail(workbook_part + ": invalid sheet record");
        for (const auto& relationship : relationships) {
          if (relationship.id == *id && relationship_is(relationship, "worksheet")) {
            sheets_.push_back({*name, relationship.target});
          }
        }
      }
    }
    return load_workbook_parts(
        relationships, [this](const std::string& part) { return load_shared_strings(part); },
        [this](const std::string& part) { return load_styles(part); });
  }

  std::size_t sheet_count() const override { return sheets_.size(); }
  std::string sheet_name(std::size_t index) const override { return sheets_[index].first; }

  Result<SheetCells> read_sheet(std::size_t index) override {
    const std::string& part = sheets_[index].second;
    TAVREN_TRY_ASSIGN(const std::string data, zip_.read(part));
    RecordReader records(data, part);
    SheetCells sheet;
    std::uint32_t type = 0;
    std::string_view body;
    for (;;) {
      TAVREN_TRY_ASSIGN(const bool more, records.next(type, body));
      if (!more) break;
      Fields fields(body);
      if (type == kRowHdr) {
        sheet.push_back(RowRun{fields.u32(), 1, {}});
        if (!fields.ok()) return fail(part + ": invalid row record");
        continue;
      }
      if (type > kFmlaError || type == kCellBlank) continue;
      const std::uint32_t col = fields.u32();
      const std::uint32_t style = fields.u32() & 0xffffffu;
      TAVREN_TRY_ASSIGN(std::string text, cell_text(type, style, fields));
      if (!fields.ok()) return fail(part + ": invalid cell record");
      // A cell before any row header belongs to the first row.
      if (sheet.empty()) sheet.push_back(RowRun{0, 1, {}});
      if (!text.empty()) sheet.back().cells.push_back(CellRun{col, 1, std::move(text)});
    }
    normalize_sheet(sheet);
    return sheet;
  }

 private:
  Result<std::string> cell_text(std::uint32_t type, std::uint32_t style, Fields& fields) const {
    switch (type) {
      case kCellRk:
        return number_text(rk_value(fields.u32()), style);
      case kCellReal:
      case kFmlaNum:
        return number_text(fields.f64(), style);
      case kCellError:
      case kFmlaError:
        return error_text(fields.u8());
      case kCellBool:
      case kFmlaBool:
        return std::string(fields.u8() != 0 ? "TRUE" : "FALSE");
      case kCellSt:
      case kFmlaString:
        return fields.wide_string().value_or(std::string());
      case kCellIsst: {
        const std::uint32_t index = fields.u32();
        if (!fields.ok()) return std::string();
        if (index >= shared_strings_.size()) {
          return fail("shared string index " + std::to_string(index) + " out of range");
        }
        return shared_strings_[index];
      }
      default:
        return std::string();
    }
  }

  std::string number_text(double value, std::uint32_t style) const {
    const NumberKind kind = style < style_kinds_.size() ? style_kinds_[style] : NumberKind::number;
    return format_serial(value, kind, date1904_);
  }

  Result<void> load_shared_strings(const std::string& part) {
    TAVREN_TRY_ASSIGN(const std::string data, zip_.read(part));
    RecordReader records(data, part);
    std::uint32_t type = 0;
    std::string_view body;
    for (;;) {
      TAVREN_TRY_ASSIGN(const bool more, records.next(type, body));
      if (!more) break;
      if (type != kSstItem) continue;
      Fields fields(body);
      fields.u8();  // rich-text and phonetic flags; the runs after the text are not needed
      auto text = fields.wide_string();
      if (!fields.ok()) return fail(part + ": invalid shared string");
      shared_strings_.push_back(std::move(*text));
    }
    return {};
  }

  Result<void> load_styles(const std::string& part) {
    TAVREN_TRY_ASSIGN(const std::string data, zip_.read(part));
    RecordReader records(data, part);
    std::map<std::uint32_t, NumberKind> custom;
    std::vector<std::uint32_t> format_ids;
    bool in_cell_xfs = false;
    std::uint32_t type = 0;
    std::string_view body;
    for (;;) {
      TAVREN_TRY_ASSIGN(const bool more, records.next(type, body));
      if (!more) break;
      Fields fields(body);
      if (type == kFmt) {
        const std::uint32_t id = fields.u16();
        const auto code = fields.wide_string();
        if (!fields.ok()) return fail(part + ": invalid number format");
        custom[id] = format_code_kind(*code);
      } else if (type == kBeginCellXfs) {
        in_cell_xfs = true;
      } else if (type == kEndCellXfs) {
        in_cell_xfs = false;
      } else if (type == kXf && in_cell_xfs) {
        fields.u16();  // parent style
        const std::uint32_t id = fields.u16();
        if (!fields.ok()) return fail(part + ": invalid cell format");
        format_ids.push_back(id);
      }
    }
    for (std::uint32_t id : format_ids) {
      const auto found = custom.find(id);
      style_kinds_.push_back(found != custom.end() ? found->second : builtin_number_kind(id));
    }
    return {};
  }

  ZipArchive zip_;
  std::vector<std::pair<std::string, std::string>> sheets_;  // name, part
  std::vector<std::string> shared_strings_;
  std::vector<NumberKind> style_kinds_;
  bool date1904_ = false;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xlsb(const std::filesystem::path& path) {
  TAVREN_TRY_ASSIGN(ZipArchive zip, ZipArchive::open(path));
  auto workbook = std::make_unique<XlsbWorkbook>(std::move(zip));
  TAVREN_TRY(workbook->load());
  return std::unique_ptr<Workbook>(std::move(workbook));
}

}  // namespace tavren
