// Media types by file extension, for the content type of a downloaded file.
#pragma once

#include <optional>
#include <string_view>

namespace tavren {

inline constexpr std::string_view OCTET_STREAM_TYPE = "application/octet-stream";

// The media type of files with extension `ext` (without the dot), looked up without
// regard to ASCII case; nothing for an extension the table does not hold.
std::optional<std::string_view> mime_type_for_extension(std::string_view ext);

// The content type of a download named `name`: the type of the text after its last dot
// (no extension when there is no dot or the only dot comes first), or
// OCTET_STREAM_TYPE.
std::string_view download_content_type(std::string_view name);

}  // namespace tavren
