// File operations of the console's stores: whole-file reads, replacement
// that never leaves a half-written file, and line appends.
//
// Error texts are the system's message followed by its code, in the form
// "{} (os error {})", the form the page shows for I/O failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/result.h"

namespace orv {

// What tells one state of a file from another without reading it: the file
// (device and inode), its size and its change times. Any write or rename
// changes at least one of them.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, or none when there is no such file.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// "{message} (os error {code})" for a system error code.
std::string io_error_text(int code);
std::string io_error_text(const std::error_code& ec);

// The whole file, or none when it is missing or cannot be read.
// With `identity`, also the identity of the file that was read.
std::optional<std::string> read_file(const std::filesystem::path& path, FileIdentity* identity = nullptr);

// Creates the parent folder of `path` with all missing parents (nothing to
// do when the path has no parent).
Result<void> create_parent_folders(const std::filesystem::path& path);

// `path` with its extension replaced by "tmp": known_hosts.json gives
// known_hosts.tmp in the same folder.
std::filesystem::path sibling_temp_path(const std::filesystem::path& path);

// Writes `contents` as the whole of `temp`, flushes it to the disk and
// renames it over `path`, so a reader sees either the old file or the new
// one. The parent folder must exist. A failed write or rename removes
// `temp` again, so no failure leaves it behind. Writers of one path must not run
// at the same time (they share `temp`); each store serialises its own.
// With `after`, also the identity of the new file.
//
// `flush` false skips the two flushes to the disk (file and folder), which
// cost milliseconds each. The replacement stays atomic for every reader and
// survives the program dying at any point; after a power failure the file
// may be the old one, and on a file system that does not write a file's
// data before a rename over another file (ext4 does, by default) it may
// even be empty. Only for files rewritten very often whose loss is minor.
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                          const std::filesystem::path& temp, FileIdentity* after = nullptr, bool flush = true);
inline Result<void> replace_file(const std::filesystem::path& path, std::string_view contents) {
  return replace_file(path, contents, sibling_temp_path(path));
}

// Appends `bytes` at the end of the file (created when missing, never
// truncated) with one open, one write and one close. The bytes go out in
// a single append write, so another process appending at the same time
// cannot land inside them.
// With `after`, also the identity of the file once the bytes are in it.
Result<void> append_file(const std::filesystem::path& path, std::string_view bytes, FileIdentity* after = nullptr);

// `path` with its extension replaced by "{process id}.tmp": a temporary
// name that no other process of the program writes at the same time.
std::filesystem::path process_temp_path(const std::filesystem::path& path);

// A file opened for appending and held under an exclusive advisory lock
// (flock) until the object goes. Every process that appends through this
// class waits for the others, so a read, an append and a replacement of
// the file made while holding it are one step for all of them. A writer
// that replaces the file renames a new one over it while holding the lock
// of the old one; opening therefore checks, once locked, that the path
// still names the locked file, and opens again when it does not.
class LockedFile {
 public:
  // Creates the file when missing; never truncates it.
  static Result<LockedFile> open_for_append(const std::filesystem::path& path);
  LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  LockedFile& operator=(LockedFile&&) = delete;
  ~LockedFile();

  Result<FileIdentity> identity() const;
  // The whole file as it is now.
  Result<std::string> read_all() const;
  // The file's last byte; none when it is empty.
  Result<std::optional<char>> last_byte() const;
  // One write at the end of the file.
  Result<void> append(std::string_view bytes) const;
  // Replaces the file with `contents` through `temp` (see replace_file,
  // without the flushes to the disk); the new file is locked before it
  // takes the name and is the one held from then on. Its identity.
  Result<FileIdentity> replace(std::string_view contents, const std::filesystem::path& temp);

 private:
  explicit LockedFile(int fd) : fd_(fd) {}
  int fd_;
  std::filesystem::path path_;
};

// Moves `path` to `aside` without replacing anything already at `aside`.
Result<void> move_aside(const std::filesystem::path& path, const std::filesystem::path& aside);

}  // namespace orv
