// An incremental "multipart/form-data" reader: the body is fed in the pieces in which it
// arrives and each part's content is handed on as it is found, so a large upload is
// never held twice. Pure byte work without I/O, so it can be driven by a fuzzer.
//
// The accepted form: anything up to the first "--<boundary>" is skipped; each boundary
// line is followed by CRLF (a part follows) or "--" (the end; the rest is ignored); a
// part's header block ends with an empty line and holds at most MULTIPART_HEADERS_MAX
// fields; its content runs up to the next CRLF "--<boundary>".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

inline constexpr std::size_t MULTIPART_HEADERS_MAX = 32;

// What a part's content-disposition header says about it.
struct MultipartPart {
  std::optional<std::string> name;
  std::optional<std::string> file_name;

  bool operator==(const MultipartPart&) const = default;
};

// The `name` and `filename` parameters of a content-disposition value. A quoted value
// runs to the next double quote, taken as it stands (clients percent-encode quotes in
// file names); an unquoted one to the next ";", trimmed of spaces and tabs.
MultipartPart parse_content_disposition(std::string_view value);

// Receives the parts in order.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // A part begins; false skips its content.
  virtual bool begin_part(const MultipartPart& part) = 0;
  // The next bytes of a part whose content was wanted.
  virtual void part_data(std::string_view bytes) = 0;
  // The current part has ended; false stops the reading there.
  virtual bool end_part() = 0;
};

enum class MultipartStatus {
  more,     // the body so far is fine; feed on
  stopped,  // the sink asked to stop
  done,     // the closing boundary was read
  failed,   // malformed, or the body ended early (final)
};

class MultipartParser {
 public:
  // `boundary` is the content-type parameter, not empty.
  explicit MultipartParser(std::string boundary);

  // The next bytes of the body.
  MultipartStatus feed(std::string_view bytes, MultipartSink& sink);
  // The body has ended: failed unless the closing boundary was read or the sink stopped.
  MultipartStatus finish();

  MultipartStatus status() const { return status_; }

 private:
  enum class Stage { preamble, after_boundary, headers, content, end };

  // Runs the stages over `input`; answers how many bytes were used up.
  std::size_t run(std::string_view input, MultipartSink& sink);
  std::size_t run_content(std::string_view input, MultipartSink& sink);
  bool read_headers(std::string_view block, MultipartSink& sink);

  std::string dash_boundary_;  // "--" boundary
  std::string delimiter_;      // CRLF "--" boundary
  Stage stage_ = Stage::preamble;
  MultipartStatus status_ = MultipartStatus::more;
  bool wanted_ = false;      // the current part's content goes to the sink
  std::string held_;         // bytes kept from earlier pieces, not yet decided on
  std::size_t scanned_ = 0;  // of held_, already searched for the header end
};

}  // namespace tavren
