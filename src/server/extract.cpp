#include "server/extract.hpp"

#include "lib/text.hpp"

namespace tavren {
namespace {

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// A media type split into its lower-cased type and subtype and its raw parameters.
struct MediaType {
  std::string type;
  std::string subtype;
  std::string_view parameters;  // what follows the first ";"
};

std::optional<MediaType> parse_media_type(const HttpHeaders& headers) {
  const auto value = headers.get("content-type");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  const auto semicolon = value->find(';');
  const std::string_view essence = trim_ascii(value->substr(0, semicolon), " \t");
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) {
    return std::nullopt;
  }
  MediaType media;
  for (char c : essence.substr(0, slash)) media.type.push_back(ascii_lower(c));
  for (char c : essence.substr(slash + 1)) media.subtype.push_back(ascii_lower(c));
  if (semicolon != std::string_view::npos) media.parameters = value->substr(semicolon + 1);
  return media;
}

// The value of parameter `name` (case-insensitive) in "a=b; c=\"d\"", unquoted.
std::optional<std::string> media_parameter(std::string_view parameters, std::string_view name) {
  while (!parameters.empty()) {
    std::size_t end = 0;
    bool quoted = false;
    for (; end < parameters.size(); ++end) {
      const char c = parameters[end];
      if (c == '"') quoted = !quoted;
      if (c == '\\' && quoted) ++end;
      if (c == ';' && !quoted) break;
    }
    const std::string_view piece = trim_ascii(parameters.substr(0, end), " \t");
    parameters = end < parameters.size() ? parameters.substr(end + 1) : std::string_view();
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequals(trim_ascii(piece.substr(0, eq), " \t"), name)) continue;
    std::string_view raw = trim_ascii(piece.substr(eq + 1), " \t");
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      std::string out;
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        out.push_back(raw[i]);
      }
      return out;
    }
    return std::string(raw);
  }
  return std::nullopt;
}

HttpResponse invalid_url(std::string_view what) {
  std::string body = "Invalid URL: ";
  body.append(what);
  return plain_text_response(400, std::move(body));
}

HttpResponse rejection(unsigned status, std::string_view prefix, std::string_view description) {
  std::string body(prefix);
  body.append(": ");
  body.append(description);
  return plain_text_response(status, std::move(body));
}

}  // namespace

Extracted<std::int64_t> path_integer(const RouteContext& ctx) {
  const std::string text = percent_decode(ctx.path_id, false);
  if (auto value = parse_integer_text(text)) return *value;
  std::string what = "Cannot parse `";
  what.append(utf8_lossy(text));
  what.append("` to a `i64`");
  return invalid_url(what);
}

Extracted<std::string> path_text(const RouteContext& ctx) {
  std::string text = percent_decode(ctx.path_id, false);
  if (!is_valid_utf8(text)) return invalid_url("the path parameter is not valid UTF-8");
  return text;
}

bool is_json_content_type(std::string_view content_type) {
  HttpHeaders headers;
  headers.add("content-type", content_type);
  const auto media = parse_media_type(headers);
  return media && media->type == "application" &&
         (media->subtype == "json" || ends_with_ignoring_case(media->subtype, "+json"));
}

boost::asio::awaitable<Extracted<JsonValue>> read_json_value(RouteContext& ctx) {
  const auto content_type = ctx.request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    co_return plain_text_response(415, "Expected request with `Content-Type: application/json`");
  }
  auto reading = ctx.request.read_body(ctx.body_limit);
  auto body = co_await std::move(reading);
  if (!body) {
    if (body.error() == BodyError::too_large) {
      co_return rejection(413, "Failed to buffer the request body", "length limit exceeded");
    }
    co_return rejection(400, "Failed to buffer the request body", "the request body was cut off");
  }
  auto parsed = parse_json(*body);
  if (!parsed) {
    co_return rejection(400, "Failed to parse the request body as JSON",
                        parsed.error().description);
  }
  co_return std::move(parsed).value();
}

Extracted<std::string> multipart_boundary(const RouteContext& ctx) {
  const auto media = parse_media_type(ctx.request.headers);
  if (media && media->type == "multipart" && media->subtype == "form-data") {
    if (auto boundary = media_parameter(media->parameters, "boundary"); boundary && !boundary->empty()) {
      return std::move(*boundary);
    }
  }
  return plain_text_response(400, "Invalid `boundary` for `multipart/form-data` request");
}

HttpResponse json_data_rejection(std::string_view description) {
  return rejection(422, "Failed to deserialize the JSON body into the target type", description);
}

HttpResponse query_rejection(std::string_view description) {
  return rejection(400, "Failed to deserialize query string", description);
}

}  // namespace tavren
