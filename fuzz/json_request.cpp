// The API's JSON reader and the request record readers over arbitrary bodies.
// Input: one byte choosing the record, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/json.hpp"
#include "server/api_records.hpp"

namespace {

template <class T>
void read_as(const tavren::JsonValue& value) {
  T record;
  (void)tavren::read_json_record(value, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)tavren::decode_api_message(body);
  auto value = tavren::parse_json(body);
  if (!value) return 0;
  (void)tavren::describe_json_value(*value);
  switch (data[0] % 9) {
    case 0: read_as<tavren::SearchRequest>(*value); break;
    case 1: read_as<tavren::JoinRequestCreate>(*value); break;
    case 2: read_as<tavren::JoinRequestClaim>(*value); break;
    case 3: read_as<tavren::ResolveJoinRequest>(*value); break;
    case 4: read_as<tavren::ShareCreateRequest>(*value); break;
    case 5: read_as<tavren::SourceWindowRequest>(*value); break;
    case 6: read_as<tavren::UpdateDeviceRequest>(*value); break;
    case 7: read_as<tavren::DocumentStatusRequest>(*value); break;
    default: read_as<tavren::CreateCollectionRequest>(*value); break;
  }
  // A string read back from JSON writes out as JSON that reads back to it.
  if (value->kind == tavren::JsonValue::Kind::String) {
    std::string text;
    tavren::append_json_string(text, value->text);
    auto again = tavren::parse_json(text);
    if (!again || again->kind != tavren::JsonValue::Kind::String || again->text != value->text) {
      std::abort();
    }
  }
  return 0;
}
