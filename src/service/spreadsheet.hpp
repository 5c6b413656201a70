// Spreadsheets as text: every sheet in workbook order, a "## <name>" heading and the
// rows of its used range with the cells joined by tabs.
#pragma once

#include <filesystem>
#include <string>

#include "lib/result.hpp"

namespace tavren {

// The workbook at `path` (xls, xlsx, xlsb or ods, by its extension) as text beginning
// with a line break; text reaching the extraction limit is refused. xls is read in a
// child process, whose crash gives the reader's message for an unreadable workbook.
Result<std::string> read_spreadsheet(const std::filesystem::path& path);

}  // namespace tavren
