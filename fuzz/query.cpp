// The query-string readers over arbitrary query parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/text.hpp"
#include "server/api_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : tavren::decode_query_pairs(query)) {
    if (!tavren::is_valid_utf8(key) || !tavren::is_valid_utf8(value)) std::abort();
  }
  (void)tavren::percent_decode(query, false);
  tavren::IncludeDeletedQuery include_deleted;
  (void)tavren::read_query_record(query, include_deleted);
  tavren::PageQuery page;
  (void)tavren::read_query_record(query, page);
  tavren::DocumentListQuery list;
  (void)tavren::read_query_record(query, list);
  return 0;
}
