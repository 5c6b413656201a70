// One gzip member (RFC 1952) over zlib: a writer at a fixed level with the plain header
// (no name, comment or extra field, modification time 0), and a reader of one member.
#pragma once

#include <memory>
#include <string>

#include "backup/stream.hpp"

namespace tavren {

class GzipWriter {
 public:
  // Fails only when zlib cannot start (its text).
  static Result<GzipWriter> create(ByteSink sink, int level);
  GzipWriter(GzipWriter&&) noexcept;
  GzipWriter& operator=(GzipWriter&&) noexcept;
  ~GzipWriter();

  Result<void> write(std::string_view bytes);
  // Flushes what zlib holds back.
  Result<void> flush();
  // Ends the member: the rest of the deflate stream and the CRC-32 and length trailer.
  Result<void> finish();

 private:
  struct State;
  explicit GzipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Decodes one gzip member pulled from `source`. The end of the member is the end of
// this stream; bytes after it that were already pulled are dropped. Corrupt or
// truncated data and a wrong CRC or length fail with an English text.
class GzipReader final : public ByteSource {
 public:
  explicit GzipReader(ByteSource& source);
  ~GzipReader() override;
  Result<std::size_t> read(char* out, std::size_t size) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavren
