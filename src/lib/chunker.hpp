#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

// Splits valid UTF-8 `text` into chunks of at most `size` characters (Unicode scalar
// values) that repeat `overlap` characters of the previous chunk, preferring to cut
// right after a sentence end in the last two fifths of the window. Chunks are exact,
// untrimmed slices; blank ones are dropped. Pure; never fails.
std::vector<std::string> chunk_text(std::string_view text, std::size_t size, std::size_t overlap);

}  // namespace tavren
