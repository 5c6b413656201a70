// The byte streams the archive layers are stacked on: a sink pushed into by writers,
// a source pulled from by readers. Layers do no I/O of their own, so tests feed them
// bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace tavren {

// Receives bytes in order; its error ends the stream and is passed on unchanged.
using ByteSink = std::function<Result<void>(std::string_view bytes)>;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `out`; 0 only at the end of the stream.
  virtual Result<std::size_t> read(char* out, std::size_t size) = 0;
};

// A source over bytes held by the caller.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size());
    bytes_.copy(out, n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// Reads until `size` bytes are in `out` or the source ends; the count read.
Result<std::size_t> read_full(ByteSource& source, char* out, std::size_t size);

}  // namespace tavren
