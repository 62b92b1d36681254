// What other programs leave on a serial device that they hold: the UUCP
// lock file that terminal programs (minicom, cu, picocom and the like) take
// in the system's lock folder, and descriptors open on the device. Neither
// TIOCEXCL nor flock sees a program that opened the port before us and
// takes no lock, so both are looked at before a port is used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/result.h"

namespace orv {

// A lock file this process holds. Removed when the last holder lets go, if
// it still names this process. While it lives, a lock file of that name
// that names this process is live; any other that names this process was
// left by an earlier process with the same id, and is stale.
class UucpLock {
 public:
  // Made by take_uucp_lock, which registers the file as this process's.
  explicit UucpLock(std::filesystem::path file);
  ~UucpLock();
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// `device` is the device node's resolved path (/dev/ttyUSB0). Fails with
// the system's busy text when a lock file of the device names a live
// process; lock files of processes that are gone are removed.
Result<void> check_uucp_locks(const std::filesystem::path& device);

// Takes the device's lock file ("LCK..ttyUSB0" holding this process's id)
// in the first lock folder this process may write. Fails with the busy text
// when a live process holds it. Null when no lock folder can be written:
// then no other unprivileged program can take one either.
Result<std::shared_ptr<UucpLock>> take_uucp_lock(const std::filesystem::path& device);

// The index N of a pseudo-terminal line (/dev/pts/N) from its device
// number; none for any other device.
std::optional<unsigned> pty_line_index(dev_t rdev);

// What a search for other holders of a device found.
struct HolderSearch {
  bool found = false;           // another process has the device open
  std::size_t processes = 0;    // processes whose descriptors were looked at
  std::size_t descriptors = 0;  // descriptors looked at
  std::size_t hidden = 0;       // processes whose descriptors the kernel does not show this user
};

// Whether a process other than this one has the character device `device`
// (the fstat of a descriptor open on it) open. Every process whose
// descriptors this user may list is looked at in full before the answer is
// no, however many there are: a process not looked at may be the holder.
// (The kernel shows a process's descriptors only to a user who may trace
// it, an unprivileged user's own processes; the others are beyond this
// search as they are beyond fuser's. A process whose descriptors could not
// all be read for any other reason counts as a holder.)
//
// A pseudo-terminal line's device is a program, not a user of the line:
// the process that holds the line's master (socat, which holds the line
// too), and the processes that hold the very descriptor it holds on the
// line (the program socat's `exec:` starts inherits socat's). Any other
// process with the line open is a holder, a child of the master's holder
// that opened the line itself included (a terminal's shell).
HolderSearch search_other_holders(const struct stat& device);

}  // namespace orv
