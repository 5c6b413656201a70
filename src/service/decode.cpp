// GB18030 goes through glibc's iconv, which agrees with the WHATWG gb18030 decoder on
// every sequence except the few overridden below; the segmentation into one-, two- and
// four-byte sequences is ours, so the overrides apply at sequence boundaries only.
#include "service/decode.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "lib/fs.hpp"
#include "lib/text.hpp"

namespace tavren {

namespace {

constexpr const char* kPrivateKeyRefused = "检测到私钥内容，已拒绝读取和索引";
constexpr const char* kBadUtf16 = "UTF-16 文本编码无效";
constexpr const char* kNotUtf8NorGb18030 = "文件既不是 UTF-8，也无法按 GB18030 解码";

constexpr std::string_view kPrivateKeyMarkers[] = {
    "-----BEGIN PRIVATE KEY-----",
    "-----BEGIN RSA PRIVATE KEY-----",
    "-----BEGIN DSA PRIVATE KEY-----",
    "-----BEGIN EC PRIVATE KEY-----",
    "-----BEGIN OPENSSH PRIVATE KEY-----",
    "-----BEGIN ENCRYPTED PRIVATE KEY-----",
    "-----BEGIN PGP PRIVATE KEY BLOCK-----",
    "openssh-key-v1",
};

}  // namespace

namespace {

// Where glibc's GB18030 (GB18030-2005 with later additions) and the WHATWG mapping
// (GB18030-2022) part: glibc rejects 0x80 and the 18 four-byte sequences, and maps the
// two-byte ones elsewhere (A3A0 to U+E5E5, the FE.. ones to supplementary-plane CJK).
struct Gb18030Override {
  std::array<std::uint8_t, 4> bytes;
  std::size_t length;
  char32_t code_point;
};

constexpr Gb18030Override kGb18030Overrides[] = {
    {{0x80}, 1, 0x20ac},
    {{0xa3, 0xa0}, 2, 0x3000},
    {{0xfe, 0x51}, 2, 0xe816},
    {{0xfe, 0x52}, 2, 0xe817},
    {{0xfe, 0x53}, 2, 0xe818},
    {{0xfe, 0x6c}, 2, 0xe831},
    {{0xfe, 0x76}, 2, 0xe83b},
    {{0xfe, 0x91}, 2, 0xe855},
    {{0x82, 0x35, 0x90, 0x37}, 4, 0x9fb4},
    {{0x82, 0x35, 0x90, 0x38}, 4, 0x9fb5},
    {{0x82, 0x35, 0x90, 0x39}, 4, 0x9fb6},
    {{0x82, 0x35, 0x91, 0x30}, 4, 0x9fb7},
    {{0x82, 0x35, 0x91, 0x31}, 4, 0x9fb8},
    {{0x82, 0x35, 0x91, 0x32}, 4, 0x9fb9},
    {{0x82, 0x35, 0x91, 0x33}, 4, 0x9fba},
    {{0x82, 0x35, 0x91, 0x34}, 4, 0x9fbb},
    {{0x84, 0x31, 0x82, 0x36}, 4, 0xfe10},
    {{0x84, 0x31, 0x82, 0x37}, 4, 0xfe11},
    {{0x84, 0x31, 0x82, 0x38}, 4, 0xfe12},
    {{0x84, 0x31, 0x82, 0x39}, 4, 0xfe13},
    {{0x84, 0x31, 0x83, 0x30}, 4, 0xfe14},
    {{0x84, 0x31, 0x83, 0x31}, 4, 0xfe15},
    {{0x84, 0x31, 0x83, 0x32}, 4, 0xfe16},
    {{0x84, 0x31, 0x83, 0x33}, 4, 0xfe17},
    {{0x84, 0x31, 0x83, 0x34}, 4, 0xfe18},
    {{0x84, 0x31, 0x83, 0x35}, 4, 0xfe19},
};

const Gb18030Override* find_override(const std::uint8_t* sequence, std::size_t length) {
  for (const auto& entry : kGb18030Overrides) {
    if (entry.length == length &&
        std::equal(sequence, sequence + length, entry.bytes.begin())) {
      return &entry;
    }
  }
  return nullptr;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (valid()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Appends the conversion of all of `input` to `out`; false on any malformed or
  // incomplete sequence.
  bool convert(std::string_view input, std::string& out) {
    char* in = const_cast<char*>(input.data());
    std::size_t in_left = input.size();
    while (in_left > 0) {
      const std::size_t start = out.size();
      const std::size_t room = in_left * 4 + 16;
      out.resize(start + room);
      char* dest = out.data() + start;
      std::size_t dest_left = room;
      const std::size_t r = ::iconv(cd_, &in, &in_left, &dest, &dest_left);
      out.resize(start + (room - dest_left));
      if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
  }

 private:
  iconv_t cd_;
};

std::optional<std::string> decode_utf8_strict(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

enum class Encoding { utf8, utf16le, utf16be, gb18030 };

std::optional<std::string> decode_as(std::string_view bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::utf8:
      return decode_utf8_strict(bytes);
    case Encoding::utf16le:
      return decode_utf16(bytes, false);
    case Encoding::utf16be:
      return decode_utf16(bytes, true);
    case Encoding::gb18030:
      return decode_gb18030(bytes);
  }
  return std::nullopt;
}

// A leading UTF-8, UTF-16LE or UTF-16BE byte-order mark is removed and chooses the
// encoding; otherwise `fallback` decodes the whole input.
std::optional<std::string> decode_sniffing(std::string_view bytes, Encoding fallback) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_as(bytes.substr(3), Encoding::utf8);
  if (bytes.starts_with("\xFF\xFE")) return decode_as(bytes.substr(2), Encoding::utf16le);
  if (bytes.starts_with("\xFE\xFF")) return decode_as(bytes.substr(2), Encoding::utf16be);
  return decode_as(bytes, fallback);
}

// UTF-16 without a mark, guessed from where the zero bytes fall: ASCII-heavy text has
// a zero in nearly every high byte and almost none in the low ones.
std::optional<Encoding> guess_utf16(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.size() % 2 != 0) return std::nullopt;
  const std::size_t units = bytes.size() / 2;
  std::size_t even_zeros = 0;
  std::size_t odd_zeros = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    if (bytes[i] == 0) ++even_zeros;
    if (bytes[i + 1] == 0) ++odd_zeros;
  }
  if (16 * even_zeros <= units && 4 * odd_zeros >= units) return Encoding::utf16le;
  if (4 * even_zeros >= units && 16 * odd_zeros <= units) return Encoding::utf16be;
  return std::nullopt;
}

}  // namespace

bool contains_private_key(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), kPrivateKeyScanBytes));
  for (std::string_view marker : kPrivateKeyMarkers) {
    if (window.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  auto unit = [&](std::size_t k) -> char32_t {
    const auto a = static_cast<std::uint8_t>(bytes[k]);
    const auto b = static_cast<std::uint8_t>(bytes[k + 1]);
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xdc00 && u <= 0xdfff) return std::nullopt;
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
      append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
      i += 2;
      continue;
    }
    append_utf8(out, u);
  }
  return out;
}

std::optional<std::string> decode_gb18030(std::string_view bytes) {
  Iconv converter("UTF-8", "GB18030");
  if (!converter.valid()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  auto in = [](std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; };
  std::size_t span_start = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b0 = data[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    if (b0 == 0x80) {
      length = 1;
    } else if (b0 == 0xff || i + 1 >= n) {
      return std::nullopt;
    } else if (in(data[i + 1], 0x30, 0x39)) {
      if (i + 3 >= n || !in(data[i + 2], 0x81, 0xfe) || !in(data[i + 3], 0x30, 0x39)) {
        return std::nullopt;
      }
      length = 4;
    } else if (in(data[i + 1], 0x40, 0x7e) || in(data[i + 1], 0x80, 0xfe)) {
      length = 2;
    } else {
      return std::nullopt;
    }
    if (const Gb18030Override* entry = find_override(data + i, length)) {
      if (!converter.convert(bytes.substr(span_start, i - span_start), out)) return std::nullopt;
      append_utf8(out, entry->code_point);
      span_start = i + length;
    }
    i += length;
  }
  if (!converter.convert(bytes.substr(span_start), out)) return std::nullopt;
  return out;
}

Result<std::string> decode_text_bytes(std::string_view bytes) {
  if (contains_private_key(bytes)) return fail(kPrivateKeyRefused);
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    const Encoding encoding = bytes[0] == '\xFF' ? Encoding::utf16le : Encoding::utf16be;
    auto text = decode_sniffing(bytes.substr(2), encoding);
    if (!text) return fail(kBadUtf16);
    return std::move(*text);
  }
  if (const auto guessed = guess_utf16(bytes)) {
    auto text = decode_sniffing(bytes, *guessed);
    if (!text) return fail(kBadUtf16);
    return std::move(*text);
  }
  if (is_valid_utf8(bytes)) return std::string(bytes);
  auto text = decode_sniffing(bytes, Encoding::gb18030);
  if (!text) return fail(kNotUtf8NorGb18030);
  return std::move(*text);
}

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd.valid()) return fail(errno_text());
  std::string content;
  struct stat info;
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    content.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), max_bytes));
  }
  char buffer[65536];
  while (content.size() < max_bytes) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, max_bytes - content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  TAVREN_TRY_ASSIGN(const std::string bytes, read_file_bytes(path, SIZE_MAX));
  return decode_text_bytes(bytes);
}

}  // namespace tavren
