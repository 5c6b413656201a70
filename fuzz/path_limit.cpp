// The path "{id}" reader and the request body-limit choice over arbitrary paths.
// Input: one byte choosing the method, then the path (its last segment is the id).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/runtime.hpp"
#include "server/extract.hpp"
#include "server/router.hpp"

namespace {

tavren::Runtime& runtime() {
  static const std::unique_ptr<tavren::Runtime> rt = [] {
    auto created = tavren::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
    if (!created) std::abort();
    return std::move(*created);
  }();
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"POST", "PUT", "GET", "DELETE", "HEAD", "post"};
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  const std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The upload limit exactly for the two upload requests with an integer id as received.
  const auto id_between = [&](std::string_view prefix, std::string_view suffix) {
    if (path.size() < prefix.size() + suffix.size() || !path.starts_with(prefix) ||
        !path.ends_with(suffix)) {
      return false;
    }
    const std::string_view id =
        path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    return tavren::parse_integer_text(id).has_value();
  };
  const bool upload =
      (method == "POST" && id_between("/api/v1/collections/", "/documents")) ||
      (method == "PUT" && id_between("/api/v1/documents/", ""));
  const std::size_t limit = tavren::request_body_limit(method, path);
  if (limit != (upload ? tavren::UPLOAD_BODY_LIMIT : tavren::DEFAULT_BODY_LIMIT)) std::abort();

  if (tavren::parse_integer_text(path)) {
    // Digits with an optional sign and nothing else.
    std::string_view digits = path;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      std::abort();
    }
  }

  tavren::HttpRequest request;
  request.set_target(std::string(path));
  (void)tavren::request_body_limit(method, request.path);

  const std::string_view id = path.substr(path.rfind('/') + 1);
  tavren::RouteContext ctx{nullptr, runtime(), request, id};
  (void)tavren::path_integer(ctx);
  (void)tavren::path_text(ctx);
  return 0;
}
