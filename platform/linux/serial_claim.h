// What other programs leave on a serial device that they hold: the UUCP
// lock file that terminal programs (minicom, cu, picocom and the like) take
// in the system's lock folder, and descriptors open on the device. Neither
// TIOCEXCL nor flock sees a program that opened the port before us and
// takes no lock, so both are looked at before a port is used.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "platform/result.h"

namespace orv {

// A lock file this process holds. Removed when the last holder lets go, if
// it still names this process.
class UucpLock {
 public:
  explicit UucpLock(std::filesystem::path file) : file_(std::move(file)) {}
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

// Whether a process other than this one has the character device `rdev`
// (at `device`) open, as far as the /proc/<pid>/fd links this user may
// read show.
bool open_in_another_process(const std::filesystem::path& device, dev_t rdev);

}  // namespace orv
