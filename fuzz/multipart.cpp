// The multipart/form-data reader over arbitrary bodies fed in pieces, with a sink that
// checks the order of its calls and skips or stops as the input says.
// Input: the boundary up to the first LF, one byte for the piece size (0: all at once)
// and the sink's choices, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pieces.hpp"
#include "server/multipart.hpp"

namespace {

class CheckingSink final : public tavren::MultipartSink {
 public:
  explicit CheckingSink(std::uint8_t choices) : choices_(choices) {}

  bool begin_part(const tavren::MultipartPart&) override {
    if (in_part_) std::abort();
    in_part_ = true;
    ++parts_;
    // Every third part's content is skipped when bit 0 says so.
    wanted_ = !((choices_ & 1) && parts_ % 3 == 0);
    return wanted_;
  }
  void part_data(std::string_view) override {
    if (!in_part_ || !wanted_) std::abort();
  }
  bool end_part() override {
    if (!in_part_) std::abort();
    in_part_ = false;
    // Bit 1 stops after the second part.
    return !((choices_ & 2) && parts_ == 2);
  }

 private:
  std::uint8_t choices_;
  bool in_part_ = false;
  bool wanted_ = false;
  std::size_t parts_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos || lf == 0 || lf + 1 >= input.size()) return 0;
  const std::string boundary(input.substr(0, lf));
  const auto control = static_cast<std::uint8_t>(input[lf + 1]);
  const std::string_view body = input.substr(lf + 2);

  (void)tavren::parse_content_disposition(body.substr(0, body.find('\r')));

  tavren::MultipartParser parser(boundary);
  CheckingSink sink(control);
  auto status = tavren::MultipartStatus::more;
  tavren::fuzz::feed_in_pieces(body, control >> 2, [&](std::string_view piece) {
    status = parser.feed(piece, sink);
    return status == tavren::MultipartStatus::more;
  });
  if (status == tavren::MultipartStatus::more) status = parser.finish();
  if (status != parser.status()) std::abort();
  return 0;
}
