// Writing the console's stored files (known_hosts.json, profiles.json,
// credential-index.json) so that no write destroys what a file held, also
// when another copy of the program writes the same files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/result.h"

namespace orv {

// True when the text is empty or JSON white space only: a file that holds
// nothing to lose.
bool holds_only_white_space(std::string_view text);

// True when the text reads as the store it is meant to hold.
using StoreReadable = std::function<bool(std::string_view text)>;

// The temporary name a store is written through: the sibling name
// ("known_hosts.tmp"), where the file's format names it, or this process's
// own ("profiles.{pid}.tmp").
enum class StoreTemp { sibling, process };

// The store file as a change finds it, read under the store's lock.
struct StoreFileState {
  // The file's bytes; empty when it is missing.
  std::string text;
  // What the bytes were read from; none when the file is missing.
  std::optional<FileIdentity> identity;
  // The text is the store, or there is nothing to lose (missing, empty,
  // white space only). When false the file is set aside before a write.
  bool readable = true;
};

// Returns the new text of the file, none to leave it as it is, or a
// failure, which update_store_file returns without writing.
using StoreChange = std::function<Result<std::optional<std::string>>(const StoreFileState&)>;

// One read, change and write of a store file, held under the store's
// advisory lock (StoreLock) from the read to the rename, so no other
// process writes in between; stale temporary files of the store are
// removed first. An unreadable store reads as empty, and writing over it
// would destroy whatever the file held; so an existing file that holds
// more than white space but does not read as the store is first moved
// aside under a dated name beside it ("profiles.json.20240131T120000Z.bak",
// with "-2", "-3"… when taken). When it cannot be moved aside, nothing is
// written and the error is returned. Returns the identity of the file
// written, or none when the change wrote nothing.
Result<std::optional<FileIdentity>> update_store_file(const std::filesystem::path& path,
                                                      const StoreReadable& readable, const StoreChange& change,
                                                      StoreTemp temp);

// Writes `text` over whatever the file holds (update_store_file with a
// change that ignores the old text).
Result<void> write_store_file(const std::filesystem::path& path, std::string_view text,
                              const StoreReadable& readable, StoreTemp temp);

}  // namespace orv
