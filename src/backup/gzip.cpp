#include "backup/gzip.hpp"

#include <zlib.h>

#include <vector>

namespace tavren {

Result<std::size_t> read_full(ByteSource& source, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    TAVREN_TRY_ASSIGN(const std::size_t n, source.read(out + done, size - done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
// 15 window bits plus 16: the gzip wrapper, nothing else.
constexpr int kGzipWindowBits = 15 + 16;

std::string zlib_error(const z_stream& z, int rc) {
  if (z.msg != nullptr) return z.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

struct GzipWriter::State {
  ByteSink sink;
  z_stream z{};
  std::vector<unsigned char> out = std::vector<unsigned char>(kBufferSize);
  bool finished = false;

  ~State() { deflateEnd(&z); }

  // Runs deflate over the pending input with `flush`, handing every full output
  // buffer on.
  Result<void> pump(int flush) {
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return fail(zlib_error(z, rc));
      const std::size_t produced = out.size() - z.avail_out;
      if (produced > 0) {
        TAVREN_TRY(sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced)));
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
    }
  }
};

GzipWriter::GzipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipWriter::GzipWriter(GzipWriter&&) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&&) noexcept = default;
GzipWriter::~GzipWriter() = default;

Result<GzipWriter> GzipWriter::create(ByteSink sink, int level) {
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);
  // Without deflateSetHeader zlib writes the plain header: no name, comment or extra
  // field, modification time 0.
  const int rc = deflateInit2(&state->z, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return fail(zlib_error(state->z, rc));
  return GzipWriter(std::move(state));
}

Result<void> GzipWriter::write(std::string_view bytes) {
  if (state_->finished) return fail("the gzip stream is already finished");
  z_stream& z = state_->z;
  // avail_in is 32 bits wide.
  while (!bytes.empty()) {
    const std::size_t take = std::min<std::size_t>(bytes.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(take);
    TAVREN_TRY(state_->pump(Z_NO_FLUSH));
    bytes.remove_prefix(take);
  }
  return {};
}

Result<void> GzipWriter::flush() {
  if (state_->finished) return fail("the gzip stream is already finished");
  return state_->pump(Z_SYNC_FLUSH);
}

Result<void> GzipWriter::finish() {
  if (state_->finished) return fail("the gzip stream is already finished");
  state_->z.avail_in = 0;
  TAVREN_TRY(state_->pump(Z_FINISH));
  state_->finished = true;
  return {};
}

struct GzipReader::State {
  explicit State(ByteSource& s) : source(s) {}
  ~State() {
    if (initialised) inflateEnd(&z);
  }

  ByteSource& source;
  z_stream z{};
  bool initialised = false;
  bool ended = false;
  bool source_ended = false;
  std::vector<char> in = std::vector<char>(kBufferSize);
};

GzipReader::GzipReader(ByteSource& source) : state_(std::make_unique<State>(source)) {}
GzipReader::~GzipReader() = default;

Result<std::size_t> GzipReader::read(char* out, std::size_t size) {
  State& s = *state_;
  if (s.ended || size == 0) return std::size_t{0};
  if (!s.initialised) {
    const int rc = inflateInit2(&s.z, kGzipWindowBits);
    if (rc != Z_OK) return fail(zlib_error(s.z, rc));
    s.initialised = true;
  }
  s.z.next_out = reinterpret_cast<Bytef*>(out);
  s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
  const uInt wanted = s.z.avail_out;
  while (s.z.avail_out == wanted) {
    if (s.z.avail_in == 0) {
      if (s.source_ended) return fail("the gzip stream is truncated");
      TAVREN_TRY_ASSIGN(const std::size_t n, s.source.read(s.in.data(), s.in.size()));
      if (n == 0) s.source_ended = true;
      s.z.next_in = reinterpret_cast<Bytef*>(s.in.data());
      s.z.avail_in = static_cast<uInt>(n);
    }
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.ended = true;
      break;
    }
    if (rc == Z_BUF_ERROR && s.source_ended) return fail("the gzip stream is truncated");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      if (rc == Z_NEED_DICT) return fail("the gzip stream needs a preset dictionary");
      return fail("corrupt gzip stream: " + zlib_error(s.z, rc));
    }
  }
  return static_cast<std::size_t>(wanted - s.z.avail_out);
}

}  // namespace tavren
