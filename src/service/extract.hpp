// Text extraction for indexing: one stored source file, chosen by its extension,
// becomes plain text, decoded in process or converted by pandoc, LibreOffice,
// pdftotext or tesseract.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "lib/result.hpp"

namespace tavren {

// Files above this size are refused before any work; extracted text is held to it too.
inline constexpr std::size_t kExtractLimitBytes = 64u * 1024 * 1024;
inline constexpr int kExtractLimitMiB = 64;

// The plain text of the file at `path`, or a finished message. Blocks for as long as an
// external program runs (at most its time limit); call it off the request threads.
Result<std::string> extract_text(const std::filesystem::path& path);

}  // namespace tavren
