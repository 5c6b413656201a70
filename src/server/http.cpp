#include "server/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lib/runtime.hpp"
#include "lib/text.hpp"

namespace tavren {
namespace {

class FixedBody final : public HttpBodySource {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}

  boost::asio::awaitable<Result<std::string, BodyError>> read_some(std::size_t limit) override {
    if (bytes_.size() > limit) co_return BodyError::too_large;
    co_return std::exchange(bytes_, std::string());
  }

 private:
  std::string bytes_;
};

struct FileStreamState {
  Runtime* runtime;
  UniqueFd file;
};

constexpr std::size_t kFilePiece = 64 * 1024;

boost::asio::awaitable<Result<std::string>> read_file_piece(
    std::shared_ptr<FileStreamState> state) {
  co_return co_await state->runtime->spawn_blocking([raw = state.get()]() -> Result<std::string> {
    std::string piece(kFilePiece, '\0');
    for (;;) {
      const ssize_t n = ::read(raw->file.get(), piece.data(), piece.size());
      if (n >= 0) {
        piece.resize(static_cast<std::size_t>(n));
        return piece;
      }
      if (errno != EINTR) return fail(errno_text());
    }
  });
}

}  // namespace

std::string_view http_version_text(HttpVersion version) {
  switch (version) {
    case HttpVersion::http1_0:
      return "HTTP/1.0";
    case HttpVersion::http1_1:
      return "HTTP/1.1";
    case HttpVersion::http2:
      return "HTTP/2";
  }
  return "HTTP/1.1";
}

bool HttpHeaders::NameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  entries_.emplace(ascii_lowercase(name), std::string(value));
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HttpHeaders::remove(std::string_view name) {
  auto [first, last] = entries_.equal_range(name);
  entries_.erase(first, last);
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  auto [first, last] = entries_.equal_range(name);
  for (auto it = first; it != last; ++it) values.emplace_back(it->second);
  return values;
}

std::shared_ptr<HttpBodySource> fixed_body_source(std::string bytes) {
  return std::make_shared<FixedBody>(std::move(bytes));
}

void HttpRequest::set_target(std::string raw_target) {
  target = std::move(raw_target);
  std::string_view rest = target;
  // Absolute form: keep what follows the authority.
  if (!rest.empty() && rest.front() != '/') {
    const auto scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
      rest.remove_prefix(scheme_end + 3);
      const auto path_start = rest.find_first_of("/?");
      rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    }
  }
  const auto mark = rest.find('?');
  if (mark == std::string_view::npos) {
    path.assign(rest);
    query.clear();
  } else {
    path.assign(rest.substr(0, mark));
    query.assign(rest.substr(mark + 1));
  }
}

boost::asio::awaitable<Result<std::string, BodyError>> HttpRequest::read_body(std::size_t limit) {
  std::string body;
  if (!body_) co_return body;
  for (;;) {
    auto piece = co_await body_->read_some(limit);
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return body;
    // A body that arrives in one piece is taken as it is, not copied.
    if (body.empty()) {
      body = std::move(*piece);
    } else {
      body += *piece;
    }
  }
}

boost::asio::awaitable<Result<std::string, BodyError>> HttpRequest::read_body_some(
    std::size_t limit) {
  if (!body_) co_return std::string();
  co_return co_await body_->read_some_partial(limit);
}

HttpBodyStream file_body_stream(Runtime& runtime, UniqueFd file) {
  auto state = std::make_shared<FileStreamState>(FileStreamState{&runtime, std::move(file)});
  return [state]() { return read_file_piece(state); };
}

}  // namespace tavren
