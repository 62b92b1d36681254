// Writing the console's stored files (known_hosts.json, profiles.json,
// credential-index.json) so that no write destroys what a file held, also
// when another copy of the program writes the same files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/result.h"

namespace orv {

// Changes a store's lane (platform/lane.h) holds at most, waiting or
// running; one beyond that is refused with kStoreBusy rather than queued
// without end.
inline constexpr std::size_t kStoreLaneCapacity = 64;
inline constexpr std::string_view kStoreBusy = "Too many changes are waiting to be saved. Try again in a moment.";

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
  // Whether a file was there when it was read.
  bool exists() const { return identity.has_value(); }
};

// A store file held under the store's advisory lock (StoreLock) from its
// read to its write, so that no other process writes in between. Stale
// temporary files of the store are removed once the lock is held.
//
// Taking it waits for the lock as StoreLock does (up to its limit). A
// caller that guards the store with a mutex of its own takes this first
// and the mutex after it, never the other way round: a holder that is
// stopped would otherwise keep every user of the mutex waiting too.
class LockedStoreFile {
 public:
  // Takes the lock and reads the file. A file that is there but cannot be
  // read (any failure but its absence, and anything but a regular file at
  // the name) fails with the read's error: what it holds is unknown, so
  // nothing may be written over it and nothing is set aside.
  static Result<LockedStoreFile> open(const std::filesystem::path& path, const StoreReadable& readable);

  const StoreFileState& state() const { return state_; }

  // Writes `text` as the whole file through the temporary name `temp`
  // and returns the new file's identity. An existing file that holds more
  // than white space but does not read as the store is first moved aside
  // under a dated name beside it ("profiles.json.20240131T120000Z.bak",
  // with "-2", "-3"… when taken), so that what it holds survives; when it
  // cannot be moved aside, nothing is written and the error is returned.
  Result<FileIdentity> write(std::string_view text, StoreTemp temp);

 private:
  LockedStoreFile(StoreLock lock, std::filesystem::path path) : lock_(std::move(lock)), path_(std::move(path)) {}
  StoreLock lock_;
  std::filesystem::path path_;
  StoreFileState state_;
};

// Returns the new text of the file, none to leave it as it is, or a
// failure, which update_store_file returns without writing.
using StoreChange = std::function<Result<std::optional<std::string>>(const StoreFileState&)>;

// One read, change and write of a store file under its lock
// (LockedStoreFile). Returns the identity of the file written, or none
// when the change wrote nothing; a file that cannot be read fails with
// the read's error before the change is asked.
Result<std::optional<FileIdentity>> update_store_file(const std::filesystem::path& path,
                                                      const StoreReadable& readable, const StoreChange& change,
                                                      StoreTemp temp);

// Writes `text` over whatever the file holds (update_store_file with a
// change that ignores the old text).
Result<void> write_store_file(const std::filesystem::path& path, std::string_view text,
                              const StoreReadable& readable, StoreTemp temp);

}  // namespace orv
