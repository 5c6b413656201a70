// The cached results of formula cells in BIFF8 workbooks, which FreeXL leaves out: the
// workbook stream is taken from the compound document and its FORMULA records (with
// the STRING record that follows one whose result is text) are read here.
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text.hpp"
#include "service/decode.hpp"
#include "service/extract.hpp"
#include "service/spreadsheet_internal.hpp"

namespace tavren {

namespace {

std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(bytes, at)) |
         static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16;
}

// ---- Compound document ----

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kLastRegularSector = 0xFFFFFFFA;

class CompoundFile {
 public:
  explicit CompoundFile(std::string_view file) : file_(file) {}

  // The bytes of the stream named `name` (ASCII, case-insensitive) below the root.
  std::optional<std::string> stream(std::string_view name) {
    if (!read_header() || !read_fat()) return std::nullopt;
    const std::optional<std::string> directory = chain(first_directory_sector_, fat_);
    if (!directory) return std::nullopt;
    std::optional<std::string> mini_stream;
    for (std::size_t at = 0; at + 128 <= directory->size(); at += 128) {
      const std::string_view entry = std::string_view(*directory).substr(at, 128);
      const unsigned type = static_cast<unsigned char>(entry[0x42]);
      const std::uint32_t start = u32_at(entry, 0x74);
      const std::uint32_t size = u32_at(entry, 0x78);
      if (type == 5) {  // the root holds the mini stream
        mini_stream = chain(start, fat_);
        continue;
      }
      if (type != 2 || !named(entry, name)) continue;
      std::optional<std::string> bytes;
      if (size < mini_cutoff_) {
        if (!mini_stream || !read_mini_fat()) return std::nullopt;
        bytes = mini_chain(*mini_stream, start);
      } else {
        bytes = chain(start, fat_);
      }
      if (!bytes || bytes->size() < size) return std::nullopt;
      bytes->resize(size);
      return bytes;
    }
    return std::nullopt;
  }

 private:
  bool read_header() {
    if (file_.size() < 512 || file_.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) {
      return false;
    }
    const unsigned shift = u16_at(file_, 0x1E);
    const unsigned mini_shift = u16_at(file_, 0x20);
    if (shift < 7 || shift > 16 || mini_shift > shift) return false;
    sector_size_ = std::size_t{1} << shift;
    mini_sector_size_ = std::size_t{1} << mini_shift;
    first_directory_sector_ = u32_at(file_, 0x30);
    mini_cutoff_ = u32_at(file_, 0x38);
    first_mini_fat_sector_ = u32_at(file_, 0x3C);
    return true;
  }

  std::optional<std::string_view> sector(std::uint32_t id) const {
    const std::uint64_t at = (static_cast<std::uint64_t>(id) + 1) * sector_size_;
    if (id > kLastRegularSector || at + sector_size_ > file_.size()) return std::nullopt;
    return file_.substr(at, sector_size_);
  }

  bool read_fat() {
    std::vector<std::uint32_t> fat_sectors;
    for (std::size_t i = 0; i < 109; ++i) fat_sectors.push_back(u32_at(file_, 0x4C + 4 * i));
    std::uint32_t next = u32_at(file_, 0x44);
    const std::size_t per_sector = sector_size_ / 4;
    for (std::size_t guard = 0; next <= kLastRegularSector; ++guard) {
      const auto difat = sector(next);
      if (!difat || guard > file_.size() / sector_size_) return false;
      if (fat_sectors.size() > file_.size() / sector_size_ + 109) break;
      for (std::size_t i = 0; i + 1 < per_sector; ++i) fat_sectors.push_back(u32_at(*difat, 4 * i));
      next = u32_at(*difat, 4 * (per_sector - 1));
    }
    // Entries past the sectors the file holds describe nothing; a crafted header that
    // lists one FAT sector over and over must not make the table grow past that.
    const std::size_t sectors = file_.size() / sector_size_;
    for (const std::uint32_t id : fat_sectors) {
      if (fat_.size() >= sectors) break;
      if (id > kLastRegularSector) continue;
      const auto bytes = sector(id);
      if (!bytes) return false;
      for (std::size_t i = 0; i < per_sector; ++i) fat_.push_back(u32_at(*bytes, 4 * i));
    }
    return true;
  }

  bool read_mini_fat() {
    if (!mini_fat_.empty()) return true;
    const std::optional<std::string> bytes = chain(first_mini_fat_sector_, fat_);
    if (!bytes) return false;
    for (std::size_t i = 0; i + 4 <= bytes->size(); i += 4) mini_fat_.push_back(u32_at(*bytes, i));
    return true;
  }

  // The sectors of a chain, end to end; a loop or a sector outside the file fails.
  std::optional<std::string> chain(std::uint32_t id, const std::vector<std::uint32_t>& table) const {
    std::string bytes;
    for (std::size_t steps = 0; id != kEndOfChain; ++steps) {
      const auto data = sector(id);
      if (!data || id >= table.size() || steps > table.size()) return std::nullopt;
      bytes.append(*data);
      id = table[id];
    }
    return bytes;
  }

  std::optional<std::string> mini_chain(std::string_view mini_stream, std::uint32_t id) const {
    std::string bytes;
    for (std::size_t steps = 0; id != kEndOfChain; ++steps) {
      const std::uint64_t at = static_cast<std::uint64_t>(id) * mini_sector_size_;
      if (id >= mini_fat_.size() || steps > mini_fat_.size() ||
          at + mini_sector_size_ > mini_stream.size()) {
        return std::nullopt;
      }
      bytes.append(mini_stream.substr(at, mini_sector_size_));
      id = mini_fat_[id];
    }
    return bytes;
  }

  static bool named(std::string_view entry, std::string_view name) {
    const std::size_t length = u16_at(entry, 0x40);  // bytes, with the terminating NUL
    if (length != 2 * (name.size() + 1)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const std::uint16_t unit = u16_at(entry, 2 * i);
      if (unit > 0x7F || ascii_lower(static_cast<char>(unit)) != ascii_lower(name[i])) return false;
    }
    return true;
  }

  static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

  std::string_view file_;
  std::size_t sector_size_ = 512;
  std::size_t mini_sector_size_ = 64;
  std::uint32_t first_directory_sector_ = kEndOfChain;
  std::uint32_t first_mini_fat_sector_ = kEndOfChain;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
};

// ---- BIFF8 records ----

constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kDateMode = 0x0022;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kXf = 0x00E0;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kArray = 0x0221;
constexpr std::uint16_t kTable = 0x0236;
constexpr std::uint16_t kSharedFormula = 0x04BC;
constexpr std::uint16_t kFormat = 0x041E;
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kBiff8 = 0x0600;

struct Record {
  std::uint16_t type = 0;
  std::string_view data;
};

class RecordReader {
 public:
  RecordReader(std::string_view stream, std::size_t at) : stream_(stream), at_(at) {}

  std::optional<Record> next() {
    if (at_ + 4 > stream_.size()) return std::nullopt;
    Record record{u16_at(stream_, at_), {}};
    const std::size_t size = u16_at(stream_, at_ + 2);
    if (at_ + 4 + size > stream_.size()) return std::nullopt;
    record.data = stream_.substr(at_ + 4, size);
    at_ += 4 + size;
    return record;
  }

  // The type of the next record, without reading it; none unless next() can read it
  // whole, so that a loop on peek() always moves on.
  std::optional<std::uint16_t> peek() const {
    if (at_ + 4 > stream_.size() || at_ + 4 + u16_at(stream_, at_ + 2) > stream_.size()) {
      return std::nullopt;
    }
    return u16_at(stream_, at_);
  }

 private:
  std::string_view stream_;
  std::size_t at_;
};

void append_utf16le(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit = u16_at(bytes, i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = u16_at(bytes, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
}

// Characters of an unformatted BIFF8 string: one byte each (the low byte of the code
// point) or UTF-16LE, as `high_byte` says.
void append_characters(std::string& out, std::string_view bytes, bool high_byte) {
  if (high_byte) {
    append_utf16le(out, bytes);
    return;
  }
  for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
}

// An XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count) at the start
// of `data`; the characters may run on into `continues`, each of which starts with a
// fresh option byte. Rich-text runs and phonetic data after the characters are skipped.
std::optional<std::string> unicode_string(std::string_view data, bool short_count,
                                          const std::vector<std::string_view>& continues = {}) {
  const std::size_t head = short_count ? 1 : 2;
  if (data.size() < head + 1) return std::nullopt;
  std::size_t left = short_count ? static_cast<unsigned char>(data[0]) : u16_at(data, 0);
  const unsigned options = static_cast<unsigned char>(data[head]);
  std::size_t at = head + 1;
  if (options & 0x08) at += 2;  // count of rich-text runs
  if (options & 0x04) at += 4;  // size of phonetic data
  bool high_byte = (options & 0x01) != 0;
  std::string text;
  std::string_view piece = data;
  std::size_t next_continue = 0;
  while (left > 0) {
    if (at >= piece.size()) {
      if (next_continue >= continues.size()) return std::nullopt;
      piece = continues[next_continue++];
      if (piece.empty()) return std::nullopt;
      high_byte = (static_cast<unsigned char>(piece[0]) & 0x01) != 0;
      at = 1;
      continue;
    }
    const std::size_t width = high_byte ? 2 : 1;
    const std::size_t count = std::min(left, (piece.size() - at) / width);
    if (count == 0) return std::nullopt;
    append_characters(text, piece.substr(at, count * width), high_byte);
    at += count * width;
    left -= count;
  }
  return text;
}

std::string error_text(unsigned code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#ERR" + std::to_string(code) + "!";
  }
}

struct Globals {
  bool date1904 = false;
  std::map<std::uint16_t, NumberKind> custom_formats;
  std::vector<std::uint16_t> xf_formats;
  std::vector<std::pair<std::string, std::uint32_t>> worksheets;  // name, BOF offset

  NumberKind kind_of_xf(std::uint16_t xf) const {
    if (xf >= xf_formats.size()) return NumberKind::number;
    const std::uint16_t format = xf_formats[xf];
    const auto custom = custom_formats.find(format);
    return custom != custom_formats.end() ? custom->second : builtin_number_kind(format);
  }
};

std::optional<Globals> read_globals(std::string_view stream) {
  RecordReader records(stream, 0);
  const std::optional<Record> bof = records.next();
  if (!bof || bof->type != kBof || bof->data.size() < 2 || u16_at(bof->data, 0) != kBiff8) {
    return std::nullopt;
  }
  Globals globals;
  while (const std::optional<Record> record = records.next()) {
    const std::string_view data = record->data;
    switch (record->type) {
      case kEof:
        return globals;
      case kFilePass:
        return std::nullopt;  // encrypted: nothing of it can be read
      case kDateMode:
        if (data.size() >= 2) globals.date1904 = u16_at(data, 0) == 1;
        break;
      case kFormat:
        if (data.size() >= 2) {
          if (auto code = unicode_string(data.substr(2), false)) {
            globals.custom_formats[u16_at(data, 0)] = format_code_kind(*code);
          }
        }
        break;
      case kXf:
        if (data.size() >= 4) globals.xf_formats.push_back(u16_at(data, 2));
        break;
      case kBoundSheet:
        // Worksheets only; chart, macro and dialog sheets have no cells to show.
        if (data.size() >= 8 && static_cast<unsigned char>(data[5]) == 0) {
          if (auto name = unicode_string(data.substr(6), true)) {
            globals.worksheets.emplace_back(std::move(*name), u32_at(data, 0));
          }
        }
        break;
      default:
        break;
    }
  }
  return globals;
}

// The text a FORMULA record's cached result shows, or nullopt for a text result, which
// the following STRING record holds.
std::optional<std::string> cached_result(std::string_view data, const Globals& globals) {
  const std::string_view value = data.substr(6, 8);
  if (u16_at(value, 6) == 0xFFFF) {
    switch (static_cast<unsigned char>(value[0])) {
      case 0: return std::nullopt;
      case 1: return std::string(value[2] != 0 ? "TRUE" : "FALSE");
      case 2: return error_text(static_cast<unsigned char>(value[2]));
      default: return std::string();  // the empty text
    }
  }
  double number = 0;
  std::memcpy(&number, value.data(), sizeof number);
  return format_serial(number, globals.kind_of_xf(u16_at(data, 4)), globals.date1904);
}

SheetCells read_formula_cells(std::string_view stream, std::uint32_t offset, const Globals& globals) {
  SheetCells cells;
  RecordReader records(stream, offset);
  const std::optional<Record> bof = records.next();
  if (!bof || bof->type != kBof) return cells;
  // Charts embedded in the sheet are substreams of their own, BOF to EOF.
  int depth = 1;
  while (const std::optional<Record> record = records.next()) {
    if (record->type == kBof) ++depth;
    if (record->type == kEof && --depth == 0) break;
    if (depth != 1 || record->type != kFormula || record->data.size() < 20) continue;
    const std::string_view data = record->data;
    std::optional<std::string> text = cached_result(data, globals);
    if (!text) {
      // SHRFMLA, ARRAY or TABLE may come between the formula and its STRING record.
      while (records.peek() == kSharedFormula || records.peek() == kArray ||
             records.peek() == kTable) {
        records.next();
      }
      if (records.peek() != kString) continue;
      const std::string_view string = records.next()->data;
      std::vector<std::string_view> continues;
      while (records.peek() == kContinue) continues.push_back(records.next()->data);
      text = unicode_string(string, false, continues);
      if (!text) continue;
    }
    if (text->empty()) continue;
    cells.push_back(RowRun{u16_at(data, 0), 1, {CellRun{u16_at(data, 2), 1, std::move(*text)}}});
  }
  return cells;
}

}  // namespace

std::map<std::string, SheetCells> read_xls_formula_results(const std::filesystem::path& path) {
  std::map<std::string, SheetCells> sheets;
  const Result<std::string> file = read_file_bytes(path, kExtractLimitBytes);
  if (!file) return sheets;
  CompoundFile compound(*file);
  const std::optional<std::string> stream = compound.stream("Workbook");
  if (!stream) return sheets;
  const std::optional<Globals> globals = read_globals(*stream);
  if (!globals) return sheets;
  for (const auto& [name, offset] : globals->worksheets) {
    SheetCells cells = read_formula_cells(*stream, offset, *globals);
    if (!cells.empty()) sheets.emplace(name, std::move(cells));
  }
  return sheets;
}

}  // namespace tavren
