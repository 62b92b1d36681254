// Writing the console's stored files (known_hosts.json, profiles.json,
// credential-index.json) so that no write destroys what a file held.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.h"

namespace orv {

// True when the text is empty or JSON white space only: a file that holds
// nothing to lose.
bool holds_only_white_space(std::string_view text);

// True when the text reads as the store it is meant to hold.
using StoreReadable = std::function<bool(std::string_view text)>;

// Creates the folder, then replaces `path` with `text` atomically through
// `temp`. A store that could not be read reads as empty, and writing its
// in-memory state over the file would destroy whatever the file held; so
// an existing file that holds more than white space but does not read as
// the store is first moved aside under a dated name beside it
// ("profiles.json.20240131T120000Z.bak", with "-2", "-3"… when taken).
// When it cannot be moved aside, nothing is written and the error is
// returned.
Result<void> write_store_file(const std::filesystem::path& path, std::string_view text,
                              const StoreReadable& readable, const std::filesystem::path& temp);
Result<void> write_store_file(const std::filesystem::path& path, std::string_view text,
                              const StoreReadable& readable);

}  // namespace orv
