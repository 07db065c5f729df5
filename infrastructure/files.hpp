#pragma once
// Whole-file replacement for state files: a reader, or a process that dies
// half-way, sees either the old content or the new one, never a mix or an
// empty file.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace orvane {

// Writes `text` into "<path>.tmp" beside the file (created with `mode`),
// flushes it to disk, then renames it over `path`. Throws std::system_error
// naming the failing step; on failure the file at `path` is left as it was
// and the temporary file is removed.
void write_file_atomic(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

}  // namespace orvane
