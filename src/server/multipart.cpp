#include "server/multipart.hpp"
#include "lib/text.hpp"

#include <algorithm>
#include <utility>

namespace tavren {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) { return trim_ascii(text, " \t"); }

// RFC 9110 token characters.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Field values: visible bytes, spaces, tabs and non-ASCII bytes; no other controls.
bool is_field_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

MultipartPart parse_content_disposition(std::string_view value) {
  MultipartPart part;
  const std::size_t first = value.find(';');
  if (first == std::string_view::npos) return part;
  std::string_view rest = value.substr(first + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (is_space(rest.front()) || rest.front() == ';')) rest.remove_prefix(1);
    const std::size_t stop = rest.find_first_of("=;");
    if (stop == std::string_view::npos) break;
    const std::string_view key = trim(rest.substr(0, stop));
    if (rest[stop] == ';') {  // a parameter without a value
      rest.remove_prefix(stop + 1);
      continue;
    }
    rest.remove_prefix(stop + 1);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::string_view text;
    if (!rest.empty() && rest.front() == '"') {
      const std::size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) break;  // unterminated: nothing more to trust
      text = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      const std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      const std::size_t next = rest.find(';');
      text = trim(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (ascii_iequals(key, "name")) {
      if (!part.name) part.name = std::string(text);
    } else if (ascii_iequals(key, "filename")) {
      if (!part.file_name) part.file_name = std::string(text);
    }
  }
  return part;
}

MultipartParser::MultipartParser(std::string boundary) {
  dash_boundary_ = "--";
  dash_boundary_.append(boundary);
  delimiter_ = kCrlf;
  delimiter_.append(dash_boundary_);
}

MultipartStatus MultipartParser::feed(std::string_view bytes, MultipartSink& sink) {
  if (status_ != MultipartStatus::more || bytes.empty()) return status_;

  // Inside a part's content only the few bytes that might begin a delimiter are held
  // back: they are settled against the start of this piece, and the piece itself is
  // then read where it lies, never copied.
  if (stage_ == Stage::content && !held_.empty() && bytes.size() >= delimiter_.size()) {
    std::string window = held_;
    window.append(bytes.substr(0, delimiter_.size()));
    const std::size_t found = window.find(delimiter_);
    if (found == std::string::npos) {
      if (wanted_) sink.part_data(held_);
    } else {
      // The delimiter starts within the held bytes or the window's part of the piece.
      if (wanted_ && found > 0) sink.part_data(std::string_view(window).substr(0, found));
      const std::size_t from_piece = found + delimiter_.size() - held_.size();
      bytes.remove_prefix(from_piece);
      if (sink.end_part()) {
        stage_ = Stage::after_boundary;
      } else {
        stage_ = Stage::end;
        status_ = MultipartStatus::stopped;
      }
    }
    held_.clear();
    if (status_ != MultipartStatus::more) return status_;
  }

  if (held_.empty()) {
    const std::size_t used = run(bytes, sink);
    if (status_ == MultipartStatus::more) held_.assign(bytes.substr(used));
  } else {
    held_.append(bytes);
    const std::size_t used = run(held_, sink);
    held_.erase(0, used);
  }
  if (status_ != MultipartStatus::more) held_.clear();
  return status_;
}

MultipartStatus MultipartParser::finish() {
  if (status_ == MultipartStatus::more) status_ = MultipartStatus::failed;
  held_.clear();
  return status_;
}

std::size_t MultipartParser::run(std::string_view input, MultipartSink& sink) {
  std::size_t pos = 0;
  for (;;) {
    switch (stage_) {
      case Stage::preamble: {
        const std::size_t found = input.find(dash_boundary_, pos);
        if (found == std::string_view::npos) {
          // Keep only what could still begin the first boundary.
          const std::size_t keep = std::min(input.size() - pos, dash_boundary_.size() - 1);
          return input.size() - keep;
        }
        pos = found + dash_boundary_.size();
        stage_ = Stage::after_boundary;
        break;
      }
      case Stage::after_boundary: {
        if (input.size() - pos < 2) return pos;
        const std::string_view next = input.substr(pos, 2);
        if (next == "--") {
          stage_ = Stage::end;
          status_ = MultipartStatus::done;
          return input.size();
        }
        if (next != kCrlf) {
          status_ = MultipartStatus::failed;
          return input.size();
        }
        pos += 2;
        stage_ = Stage::headers;
        scanned_ = 0;
        break;
      }
      case Stage::headers: {
        const std::string_view rest = input.substr(pos);
        if (rest.size() < 2) return pos;
        std::string_view block;
        if (rest.starts_with(kCrlf)) {  // a part without header fields
          pos += 2;
        } else {
          const std::size_t end = rest.find("\r\n\r\n", scanned_);
          if (end == std::string_view::npos) {
            // The end may straddle this piece and the next.
            scanned_ = rest.size() >= 3 ? rest.size() - 3 : 0;
            return pos;
          }
          block = rest.substr(0, end + 2);
          pos += end + 4;
        }
        if (!read_headers(block, sink)) {
          status_ = MultipartStatus::failed;
          return input.size();
        }
        stage_ = Stage::content;
        break;
      }
      case Stage::content: {
        pos += run_content(input.substr(pos), sink);
        if (stage_ == Stage::content) return pos;
        if (stage_ == Stage::end) return input.size();
        break;
      }
      case Stage::end:
        return input.size();
    }
  }
}

std::size_t MultipartParser::run_content(std::string_view input, MultipartSink& sink) {
  const std::size_t found = input.find(delimiter_);
  if (found == std::string_view::npos) {
    const std::size_t keep = std::min(input.size(), delimiter_.size() - 1);
    const std::size_t settled = input.size() - keep;
    if (wanted_ && settled > 0) sink.part_data(input.substr(0, settled));
    return settled;
  }
  if (wanted_ && found > 0) sink.part_data(input.substr(0, found));
  if (sink.end_part()) {
    stage_ = Stage::after_boundary;
  } else {
    stage_ = Stage::end;
    status_ = MultipartStatus::stopped;
  }
  return found + delimiter_.size();
}

bool MultipartParser::read_headers(std::string_view block, MultipartSink& sink) {
  std::optional<std::string_view> disposition;
  std::size_t fields = 0;
  while (!block.empty()) {
    const std::size_t end = block.find(kCrlf);  // every line of the block ends so
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end + 2);
    if (++fields > MULTIPART_HEADERS_MAX) return false;
    if (line.empty() || is_space(line.front())) return false;  // folded lines are refused
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return false;
    const std::string_view value = trim(line.substr(colon + 1));
    if (!is_field_value(value)) return false;
    if (!disposition && ascii_iequals(name, "content-disposition")) disposition = value;
  }
  const MultipartPart part =
      disposition ? parse_content_disposition(*disposition) : MultipartPart{};
  wanted_ = sink.begin_part(part);
  return true;
}

}  // namespace tavren
