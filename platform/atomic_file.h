// File operations of the console's stores: whole-file reads, replacement
// that never leaves a half-written file, line appends, and the lock that
// makes a store's read, change and write one step for every process.
//
// Every file written here is private to the user: folders the program
// creates are 0700 and files 0600, set when they are created; an existing
// folder or file with wider modes is tightened when the program writes
// there (a folder only when it is the user's own, never through a link).
// No writer follows a symbolic link: temporary files are created
// afresh (O_EXCL), and files appended to are opened with O_NOFOLLOW, so a
// link planted in the folder makes the write fail instead of reaching the
// file it points to. Only the rename of a temporary file over its target
// replaces whatever has the target's name, a link included.
//
// Error texts are the system's message followed by its code, in the form
// "{} (os error {})", the form the page shows for I/O failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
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

// The whole file; none when nothing is at `path`; or, when something is
// there but cannot be read, the error's text. The open never waits (a
// FIFO at the name has no writer to wait for), and anything but a regular
// file is unreadable: a folder fails with EISDIR's text, anything else (a
// FIFO, a socket, a device) with EINVAL's. A link is followed.
// With `identity`, also the identity of the file that was read.
Result<std::optional<std::string>> read_existing_file(const std::filesystem::path& path,
                                                      FileIdentity* identity = nullptr);

// The whole file, or none when it is missing or cannot be read
// (read_existing_file).
std::optional<std::string> read_file(const std::filesystem::path& path, FileIdentity* identity = nullptr);

// What create_private_folders does with what is already at the folder's
// name. Only that last name is judged, never followed when it is a link,
// and only a folder of this user's is ever changed; parents are only ever
// made.
enum class ExistingFolder {
  // Used as it is, whatever it allows: a folder among the user's
  // documents, made or shared on purpose.
  kept,
  // A folder of this user's that others may enter is narrowed to its
  // owner. A link at the name (to a folder the user keeps elsewhere) or
  // another account's folder is used as it is, unchanged; so is a folder
  // that cannot be narrowed (a file system without modes).
  tightened,
  // Must be a folder of this user's, not a link, and is narrowed to its
  // owner; anything else is refused.
  owned,
};

// Creates the folder with all missing parents, each one 0700; what is
// there already is taken as `existing` says. Anything but a folder at the
// name fails with ENOTDIR's text (for `owned`, any refusal fails with
// "not a folder of this user's").
Result<void> create_private_folders(const std::filesystem::path& dir, ExistingFolder existing);

// Creates the parent folder of `path` as create_private_folders does, the
// parent tightened (nothing to do when the path has no parent).
Result<void> create_parent_folders(const std::filesystem::path& path);

// `path` with its extension replaced by "tmp": known_hosts.json gives
// known_hosts.tmp in the same folder.
std::filesystem::path sibling_temp_path(const std::filesystem::path& path);

// Writes `contents` as the whole of `temp`, flushes it to the disk and
// renames it over `path`, so a reader sees either the old file or the new
// one. The parent folder must exist. A leftover at `temp` (a file, or a
// link, which is removed and never followed) is removed first and `temp`
// is created afresh, 0600, locked (flock) until it has taken the name, so
// that remove_stale_temp_files sees it is in use. A failed write or rename
// removes `temp` again, so no failure leaves it behind. Writers of one
// `temp` must not run at the same time; a store takes its StoreLock.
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

// Appends `bytes` at the end of the file (created 0600 when missing, never
// truncated, never through a link) with one open, one write and one close. The bytes go out in
// a single append write, so another process appending at the same time
// cannot land inside them.
// With `after`, also the identity of the file once the bytes are in it.
Result<void> append_file(const std::filesystem::path& path, std::string_view bytes, FileIdentity* after = nullptr);

// `path` with its extension replaced by "{process id}.tmp": a temporary
// name that no other process of the program writes at the same time.
std::filesystem::path process_temp_path(const std::filesystem::path& path);

// A session log opened for appending: created afresh (O_EXCL, 0600) when
// missing; an existing regular file of this user's is appended to, never
// truncated, and tightened to 0600. None when the name is taken by
// anything else (another user's file, which that user could read; a link;
// a FIFO; a folder): nothing is opened, and the caller takes another name.
// A failure that no other name would escape (a folder the user may not
// write in, a full disk) is the error.
// Unbuffered, so every write is one write to the file.
Result<std::optional<std::FILE*>> open_append_stream(const std::filesystem::path& path);

// "{path}.lock": the file whose advisory lock stands for the store at
// `path`. It stays once made: a removed lock file would let two writers
// lock two different files.
std::filesystem::path store_lock_path(const std::filesystem::path& path);

// The advisory lock (flock) of one store, held until the object goes.
// Every process that writes the store takes it first and keeps it across
// its read, change and write, so another copy of the program never writes
// in between, never shares a temporary file with it and never replaces
// the file with one made from an older read.
class StoreLock {
 public:
  // Creates the store's folder (create_parent_folders), then waits for
  // the lock; after 10 s (a holder that is stopped or stuck, since a
  // write takes milliseconds) fails with EWOULDBLOCK's text rather than
  // hang the caller. LockedFile waits the same way.
  static Result<StoreLock> take(const std::filesystem::path& path);
  StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};

// Removes the temporary files of the store at `path` that a writer left
// behind when it died between creating and renaming them: the sibling
// name (sibling_temp_path) and the names of process_temp_path with any
// process id, each when no process holds it locked and, for a process's
// own name, when that process is no longer running (this process's own
// name counts as not running: its writes have all ended). Call it holding
// the store's lock, so no writer of the store is in the middle of a write.
// Failures are not reported: a leftover only takes room.
void remove_stale_temp_files(const std::filesystem::path& path);

// A file opened for appending and held under an exclusive advisory lock
// (flock) until the object goes. Every process that appends through this
// class waits for the others, so a read, an append and a replacement of
// the file made while holding it are one step for all of them. A writer
// that replaces the file renames a new one over it while holding the lock
// of the old one; opening therefore checks, once locked, that the path
// still names the locked file, and opens again when it does not.
class LockedFile {
 public:
  // Creates the file (0600) when missing; never truncates it; fails on a
  // link or on anything but a regular file; tightens a wider mode. Waits
  // for the lock as StoreLock does, or until `deadline` when given, then
  // fails with EWOULDBLOCK's text.
  static Result<LockedFile> open_for_append(const std::filesystem::path& path);
  static Result<LockedFile> open_for_append(const std::filesystem::path& path,
                                            std::chrono::steady_clock::time_point deadline);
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
