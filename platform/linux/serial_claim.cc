#include "platform/linux/serial_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_roots.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

Result<void> busy() { return Result<void>::fail(std::strerror(EBUSY)); }

// The names the lock of one device goes by. Programs agree on the device's
// own name (LCK..ttyUSB0); for a node in a sub-folder of /dev some use the
// last step only (LCK..5 for /dev/pts/5), others the path with "_" for "/"
// (LCK..pts_5). The first is the one taken.
std::vector<std::string> lock_names(const fs::path& device) {
  std::vector<std::string> names{"LCK.." + device.filename().string()};
  const std::string text = device.string();
  if (text.starts_with("/dev/")) {
    std::string flat = text.substr(5);
    std::replace(flat.begin(), flat.end(), '/', '_');
    if ("LCK.." + flat != names.front()) names.push_back("LCK.." + flat);
  }
  return names;
}

// The lock folders that exist, each once (/var/lock is usually a link to
// /run/lock).
std::vector<fs::path> existing_lock_dirs() {
  std::vector<fs::path> out;
  for (const fs::path& dir : lock_dirs()) {
    std::error_code ec;
    fs::path real = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(real, ec)) continue;
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  return out;
}

enum class LockState { Absent, Live, Stale };

// A lock file holds its process id as ten decimal digits and a line feed;
// some old programs wrote it as a 4-byte binary number.
std::optional<pid_t> lock_pid(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t");
  if (i != std::string::npos && i < text.size() && text[i] >= '0' && text[i] <= '9') {
    long long pid = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      pid = pid * 10 + (text[i] - '0');
      if (pid > 0x7fffffff) return std::nullopt;
    }
    if (pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
  }
  if (text.size() == sizeof(int)) {
    int pid = 0;
    std::memcpy(&pid, text.data(), sizeof pid);
    if (pid > 0) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

LockState inspect(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return LockState::Absent;
    // There, but not ours to read (or not a plain file): someone holds it.
    return LockState::Live;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return LockState::Live;
  if (auto pid = lock_pid(text)) return process_alive(*pid) ? LockState::Live : LockState::Stale;
  // No id yet: a program that makes the file first and writes its id next
  // may be between the two. An old file without one is left over.
  return std::time(nullptr) - st.st_mtime < 2 ? LockState::Live : LockState::Stale;
}

// Makes a file with this process's id beside the lock, so that the lock
// appears complete in one step (a link) and nobody reads it half written.
std::optional<fs::path> write_temporary(const fs::path& dir) {
  std::string name = (dir / "LTMP.XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[16];
  int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(name.c_str());
    return std::nullopt;
  }
  return fs::path(name);
}

bool names_this_process(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  auto pid = n > 0 ? lock_pid(std::string(buf, static_cast<std::size_t>(n))) : std::nullopt;
  return pid && *pid == ::getpid();
}

}  // namespace

UucpLock::~UucpLock() {
  if (names_this_process(file_)) ::unlink(file_.c_str());
}

Result<void> check_uucp_locks(const fs::path& device) {
  for (const fs::path& dir : existing_lock_dirs())
    for (const std::string& name : lock_names(device)) {
      const fs::path file = dir / name;
      switch (inspect(file)) {
        case LockState::Live:
          return busy();
        case LockState::Stale:
          ::unlink(file.c_str());
          break;
        case LockState::Absent:
          break;
      }
    }
  return {};
}

Result<std::shared_ptr<UucpLock>> take_uucp_lock(const fs::path& device) {
  using R = Result<std::shared_ptr<UucpLock>>;
  const std::string name = lock_names(device).front();
  for (const fs::path& dir : existing_lock_dirs()) {
    auto temporary = write_temporary(dir);
    if (!temporary) continue;  // not ours to write: the next folder
    const fs::path file = dir / name;
    bool taken = false;
    // A stale lock found here is removed and the link tried again; a few
    // rounds settle a race with another program doing the same.
    for (int round = 0; round < 3 && !taken; ++round) {
      if (::link(temporary->c_str(), file.c_str()) == 0) {
        taken = true;
        break;
      }
      if (errno != EEXIST) break;
      LockState state = inspect(file);
      if (state == LockState::Live) {
        ::unlink(temporary->c_str());
        return R::fail(std::strerror(EBUSY));
      }
      if (state == LockState::Stale) ::unlink(file.c_str());
    }
    ::unlink(temporary->c_str());
    if (taken) return R(std::make_shared<UucpLock>(file));
  }
  return R(std::shared_ptr<UucpLock>());
}

bool open_in_another_process(const fs::path& device, dev_t rdev) {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  const std::string wanted = device.string();
  while (!found) {
    dirent* entry = ::readdir(proc);
    if (!entry) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    int dir_fd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;  // gone, or not this user's to look at
    DIR* fds = ::fdopendir(dir_fd);
    if (!fds) {
      ::close(dir_fd);
      continue;
    }
    while (dirent* fd_entry = ::readdir(fds)) {
      if (fd_entry->d_name[0] == '.') continue;
      char target[4096];
      ssize_t n = ::readlinkat(dir_fd, fd_entry->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(n));
      if (link == wanted) {
        found = true;
        break;
      }
      // The same device under another name in /dev. Only device nodes are
      // looked at: a file on a stalled network mount must not hold us up.
      if (link.starts_with("/dev/")) {
        struct stat st {};
        if (::fstatat(dir_fd, fd_entry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
          found = true;
          break;
        }
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace orv
