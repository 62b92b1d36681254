// File operations of the console's stores: whole-file reads, replacement
// that never leaves a half-written file, and line appends.
//
// Error texts are the system's message followed by its code, in the form
// "{} (os error {})", the form the page shows for I/O failures.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace orv {

// "{message} (os error {code})" for a system error code.
std::string io_error_text(int code);
std::string io_error_text(const std::error_code& ec);

// The whole file, or none when it is missing or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates the parent folder of `path` with all missing parents (nothing to
// do when the path has no parent).
Result<void> create_parent_folders(const std::filesystem::path& path);

// `path` with its extension replaced by "tmp": known_hosts.json gives
// known_hosts.tmp in the same folder.
std::filesystem::path sibling_temp_path(const std::filesystem::path& path);

// Writes `contents` as the whole of `temp`, flushes it to the disk and
// renames it over `path`, so a reader sees either the old file or the new
// one. The parent folder must exist. On a failed rename `temp` stays behind
// and the next replacement overwrites it. Writers of one path must not run
// at the same time (they share `temp`); each store serialises its own.
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                          const std::filesystem::path& temp);
inline Result<void> replace_file(const std::filesystem::path& path, std::string_view contents) {
  return replace_file(path, contents, sibling_temp_path(path));
}

// Appends `bytes` at the end of the file (created when missing, never
// truncated) with one open, one write and one close. The bytes go out in
// a single append write, so another process appending at the same time
// cannot land inside them.
Result<void> append_file(const std::filesystem::path& path, std::string_view bytes);

// Moves `path` to `aside` without replacing anything already at `aside`.
Result<void> move_aside(const std::filesystem::path& path, const std::filesystem::path& aside);

}  // namespace orv
