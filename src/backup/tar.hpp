// Tar streams of 512-byte blocks, as the backup archive uses them.
//
// Writer: every header is GNU-style (magic "ustar " and version " \0"); numbers are
// octal with leading zeros and a NUL (mode, uid, gid 7 digits; size, mtime 11), with
// the GNU base-256 form for values that do not fit; a name longer than the 100-byte
// field goes first in a "././@LongLink" entry of type 'L'. Data is padded with zeros
// to a block; the stream ends with two zero blocks.
//
// Reader: GNU, ustar (with its name prefix) and old headers with a valid checksum; GNU
// long names ('L') and PAX per-entry headers ('x', keys "path" and "size") are applied
// to the entry that follows and are not entries themselves. The first zero block, or
// the source's end at a block boundary, ends the archive.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "backup/stream.hpp"

namespace tavren {

inline constexpr std::size_t TAR_BLOCK = 512;

struct TarHeader {
  std::string name;
  char type = '0';          // '0', '5', or NUL for the manifest's made-up header
  std::uint32_t mode = 0;   // written whole, file type bits included
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  // Absent for a header made from nothing: uid, gid and the device fields stay zero
  // bytes.
  struct Owner {
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
  };
  std::optional<Owner> owner;
};

// The 512 bytes of one header (the name field holds at most the first 100 bytes).
std::array<char, TAR_BLOCK> encode_tar_header(const TarHeader& header);

class TarWriter {
 public:
  explicit TarWriter(ByteSink sink) : sink_(std::move(sink)) {}

  // The header (after a long-name entry when needed); the entry's `size` data bytes
  // must follow through write_data, then end_entry pads them.
  Result<void> begin_entry(const TarHeader& header);
  Result<void> write_data(std::string_view bytes);
  Result<void> end_entry();
  // A whole entry held in memory.
  Result<void> append(const TarHeader& header, std::string_view data);
  // The two zero blocks.
  Result<void> finish();

 private:
  ByteSink sink_;
  std::uint64_t remaining_ = 0;
  std::uint64_t written_ = 0;
};

// One entry as read: `type` is the header's type byte, `size` the declared size.
struct TarEntry {
  std::string name;
  char type = '0';
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry, skipping what is left of the current one; nullopt at the end.
  // Extension entries larger than `max_extension_bytes` are refused.
  Result<std::optional<TarEntry>> next(std::uint64_t max_extension_bytes = 1 << 20);
  // Data of the current entry; 0 at its end. A source that ends early fails.
  Result<std::size_t> read_data(char* out, std::size_t size);

 private:
  Result<void> skip_rest();
  Result<std::string> read_extension(std::uint64_t size, std::uint64_t max);

  ByteSource& source_;
  std::uint64_t remaining_ = 0;  // data bytes of the current entry not read
  std::uint64_t padding_ = 0;    // zero bytes after them
  bool ended_ = false;
};

}  // namespace tavren
