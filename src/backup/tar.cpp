#include "backup/tar.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavren {
namespace {

// Field offsets and widths of the header block.
constexpr std::size_t kName = 0, kNameSize = 100;
constexpr std::size_t kMode = 100, kUid = 108, kGid = 116, kSize = 124, kMtime = 136;
constexpr std::size_t kChecksum = 148, kType = 156, kMagic = 257, kVersion = 263;
constexpr std::size_t kDevMajor = 329, kDevMinor = 337, kPrefix = 345, kPrefixSize = 155;

constexpr std::string_view kLongLinkName = "././@LongLink";
const std::array<char, 2 * TAR_BLOCK> kZeros{};

using Block = std::array<char, TAR_BLOCK>;

// Octal with leading zeros and a NUL when it fits `width - 1` digits, else the GNU
// base-256 form (two's complement, first byte 0x80 or 0xff).
void put_number(Block& block, std::size_t at, std::size_t width, std::int64_t value,
                bool is_unsigned_big = false, std::uint64_t big = 0) {
  const std::uint64_t magnitude = is_unsigned_big ? big : static_cast<std::uint64_t>(value);
  const std::size_t digits = width - 1;
  const bool fits = (is_unsigned_big || value >= 0) && magnitude < (std::uint64_t{1} << (3 * digits));
  if (fits) {
    std::uint64_t v = magnitude;
    for (std::size_t i = digits; i-- > 0;) {
      block[at + i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    block[at + digits] = '\0';
    return;
  }
  const bool negative = !is_unsigned_big && value < 0;
  std::uint64_t v = magnitude;
  for (std::size_t i = width; i-- > 1;) {
    block[at + i] = static_cast<char>(v & 0xff);
    v = negative ? (v >> 8) | (std::uint64_t{0xff} << 56) : v >> 8;
  }
  block[at] = static_cast<char>(negative ? 0xff : 0x80);
}

void put_unsigned(Block& block, std::size_t at, std::size_t width, std::uint64_t value) {
  put_number(block, at, width, 0, true, value);
}

unsigned checksum_of(const Block& block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
    sum += (i >= kChecksum && i < kChecksum + 8) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

int signed_checksum_of(const Block& block) {
  int sum = 0;
  for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
    sum += (i >= kChecksum && i < kChecksum + 8) ? ' ' : static_cast<signed char>(block[i]);
  }
  return sum;
}

std::string_view field_text(const Block& block, std::size_t at, std::size_t width) {
  const char* start = block.data() + at;
  return std::string_view(start, strnlen(start, width));
}

// Octal (leading spaces, ending at NUL or space) or base-256.
Result<std::uint64_t> get_unsigned(const Block& block, std::size_t at, std::size_t width,
                                   std::string_view what) {
  const auto* f = reinterpret_cast<const unsigned char*>(block.data() + at);
  if (f[0] & 0x80) {
    if (f[0] != 0x80) return fail("negative " + std::string(what) + " in tar header");
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < width; ++i) {
      if (v >> 56) return fail(std::string(what) + " in tar header is too large");
      v = (v << 8) | f[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < width && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  for (; i < width && f[i] != '\0' && f[i] != ' '; ++i) {
    if (f[i] < '0' || f[i] > '7') return fail(std::string(what) + " in tar header is not a number");
    if (v >> 61) return fail(std::string(what) + " in tar header is too large");
    v = (v << 3) | (f[i] - '0');
  }
  return v;
}

Result<std::int64_t> get_signed(const Block& block, std::size_t at, std::size_t width,
                                std::string_view what) {
  const auto* f = reinterpret_cast<const unsigned char*>(block.data() + at);
  if (f[0] == 0xff) {
    std::uint64_t v = ~std::uint64_t{0};
    for (std::size_t i = 1; i < width; ++i) v = (v << 8) | f[i];
    return static_cast<std::int64_t>(v);
  }
  TAVREN_TRY_ASSIGN(const std::uint64_t v, get_unsigned(block, at, width, what));
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(std::string(what) + " in tar header is too large");
  }
  return static_cast<std::int64_t>(v);
}

std::uint64_t padding_for(std::uint64_t size) { return (TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK; }

// Applies the "path" and "size" records of a PAX extended header.
Result<void> apply_pax(std::string_view data, std::optional<std::string>& path,
                       std::optional<std::uint64_t>& size) {
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return fail("malformed PAX header");
    std::uint64_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9' || length > (1u << 30)) return fail("malformed PAX header");
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      return fail("malformed PAX header");
    }
    const std::string_view record = data.substr(space + 1, length - space - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return fail("malformed PAX header");
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      std::uint64_t v = 0;
      if (value.empty()) return fail("malformed PAX size");
      for (char c : value) {
        if (c < '0' || c > '9' || v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          return fail("malformed PAX size");
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = v;
    }
    data.remove_prefix(length);
  }
  return {};
}

}  // namespace

Block encode_tar_header(const TarHeader& header) {
  Block block{};
  std::memcpy(block.data() + kName, header.name.data(), std::min(header.name.size(), kNameSize));
  put_unsigned(block, kMode, 8, header.mode);
  if (header.owner) {
    put_unsigned(block, kUid, 8, header.owner->uid);
    put_unsigned(block, kGid, 8, header.owner->gid);
    put_unsigned(block, kDevMajor, 8, 0);
    put_unsigned(block, kDevMinor, 8, 0);
  }
  put_unsigned(block, kSize, 12, header.size);
  put_number(block, kMtime, 12, header.mtime);
  block[kType] = header.type;
  std::memcpy(block.data() + kMagic, "ustar ", 6);
  std::memcpy(block.data() + kVersion, " ", 2);  // a space and a NUL
  put_unsigned(block, kChecksum, 8, checksum_of(block));
  return block;
}

Result<void> TarWriter::begin_entry(const TarHeader& header) {
  if (remaining_ != 0) return fail("the previous tar entry is incomplete");
  if (header.name.size() > kNameSize) {
    TarHeader link;
    link.name = kLongLinkName;
    link.type = 'L';
    link.mode = 0644;
    link.owner = TarHeader::Owner{};
    link.size = header.name.size() + 1;
    std::string name = header.name;
    name.push_back('\0');
    TAVREN_TRY(append(link, name));
  }
  const Block block = encode_tar_header(header);
  TAVREN_TRY(sink_(std::string_view(block.data(), block.size())));
  remaining_ = header.size;
  written_ = header.size;
  return {};
}

Result<void> TarWriter::write_data(std::string_view bytes) {
  if (bytes.size() > remaining_) return fail("more data than the tar header declares");
  remaining_ -= bytes.size();
  return sink_(bytes);
}

Result<void> TarWriter::end_entry() {
  if (remaining_ != 0) return fail("less data than the tar header declares");
  const std::uint64_t padding = padding_for(written_);
  written_ = 0;
  if (padding == 0) return {};
  return sink_(std::string_view(kZeros.data(), padding));
}

Result<void> TarWriter::append(const TarHeader& header, std::string_view data) {
  TAVREN_TRY(begin_entry(header));
  TAVREN_TRY(write_data(data));
  return end_entry();
}

Result<void> TarWriter::finish() { return sink_(std::string_view(kZeros.data(), kZeros.size())); }

Result<void> TarReader::skip_rest() {
  char buffer[65536];
  std::uint64_t left = remaining_ + padding_;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
    TAVREN_TRY_ASSIGN(const std::size_t n, read_full(source_, buffer, want));
    if (n < want) return fail("the tar stream ends inside an entry");
    left -= n;
  }
  remaining_ = padding_ = 0;
  return {};
}

Result<std::string> TarReader::read_extension(std::uint64_t size, std::uint64_t max) {
  if (size > max) return fail("a tar extension header is too large");
  std::string data(static_cast<std::size_t>(size), '\0');
  TAVREN_TRY_ASSIGN(const std::size_t n, read_full(source_, data.data(), data.size()));
  if (n < data.size()) return fail("the tar stream ends inside an entry");
  remaining_ = 0;
  padding_ = padding_for(size);
  TAVREN_TRY(skip_rest());
  return data;
}

Result<std::optional<TarEntry>> TarReader::next(std::uint64_t max_extension_bytes) {
  TAVREN_TRY(skip_rest());
  std::optional<std::string> long_name;
  std::optional<std::string> pax_path;
  std::optional<std::uint64_t> pax_size;
  for (;;) {
    if (ended_) return std::optional<TarEntry>();
    Block block;
    TAVREN_TRY_ASSIGN(const std::size_t n, read_full(source_, block.data(), block.size()));
    if (n == 0 && !long_name && !pax_path && !pax_size) {
      ended_ = true;
      continue;
    }
    if (n < block.size()) return fail("the tar stream ends inside a header");
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) {
      ended_ = true;
      continue;
    }
    TAVREN_TRY_ASSIGN(const std::uint64_t stored, get_unsigned(block, kChecksum, 8, "checksum"));
    if (stored != checksum_of(block) && static_cast<std::int64_t>(stored) != signed_checksum_of(block)) {
      return fail("tar header checksum mismatch");
    }
    TAVREN_TRY_ASSIGN(std::uint64_t size, get_unsigned(block, kSize, 12, "size"));
    const char type = block[kType];
    if (type == 'L' || type == 'K') {
      TAVREN_TRY_ASSIGN(std::string data, read_extension(size, max_extension_bytes));
      // Link names ('K') only matter to link entries, which the caller refuses.
      if (type == 'L') long_name = std::string(data.c_str());
      continue;
    }
    if (type == 'x') {
      TAVREN_TRY_ASSIGN(std::string data, read_extension(size, max_extension_bytes));
      TAVREN_TRY(apply_pax(data, pax_path, pax_size));
      continue;
    }
    TarEntry entry;
    entry.type = type;
    if (pax_size) size = *pax_size;
    entry.size = size;
    TAVREN_TRY_ASSIGN(const std::uint64_t mode, get_unsigned(block, kMode, 8, "mode"));
    entry.mode = static_cast<std::uint32_t>(mode);
    TAVREN_TRY_ASSIGN(entry.mtime, get_signed(block, kMtime, 12, "mtime"));
    if (pax_path) {
      entry.name = *pax_path;
    } else if (long_name) {
      entry.name = *long_name;
    } else {
      entry.name = field_text(block, kName, kNameSize);
      const std::string_view prefix = field_text(block, kPrefix, kPrefixSize);
      // Only POSIX ustar headers have a prefix; GNU ones keep other fields there.
      if (std::memcmp(block.data() + kMagic, "ustar\0", 6) == 0 && !prefix.empty()) {
        entry.name = std::string(prefix) + "/" + entry.name;
      }
    }
    remaining_ = size;
    padding_ = padding_for(size);
    return std::optional<TarEntry>(std::move(entry));
  }
}

Result<std::size_t> TarReader::read_data(char* out, std::size_t size) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  if (want == 0) return std::size_t{0};
  TAVREN_TRY_ASSIGN(const std::size_t n, source_.read(out, want));
  if (n == 0) return fail("the tar stream ends inside an entry");
  remaining_ -= n;
  return n;
}

}  // namespace tavren
