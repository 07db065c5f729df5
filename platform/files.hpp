#pragma once
// Whole files: read at once, and replaced: a reader, or a process that dies
// half-way, sees either the old content or the new one, never a mix or an
// empty file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Writes `text` into "<path>.tmp" beside the file (created with `mode`),
// flushes it to disk, then renames it over `path`. Throws std::system_error
// naming the failing step; on failure the file at `path` is left as it was
// and the temporary file is removed.
void write_file_atomic(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

// The whole file; nothing when it does not exist. Any other failure (no
// right to read it, a folder at the path) throws std::system_error with the
// path as its text.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// The whole file; a missing one throws too.
std::string read_file(const std::filesystem::path& path);

}  // namespace orvane
