// The durable-write steps of managed files, shared by whole and streamed writes.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/result.hpp"

namespace tavren {

// write(2) of all of `bytes`, restarted after interruptions and short writes.
bool write_all(int fd, std::string_view bytes);

// Flushes a directory's entries, so that a rename into it survives a power loss.
Result<void> sync_directory(const std::filesystem::path& dir);

}  // namespace tavren
