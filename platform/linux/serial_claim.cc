#include "platform/linux/serial_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/major.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/device_roots.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

Result<void> busy() { return Result<void>::fail(std::strerror(EBUSY)); }

// The lock files this process holds or is taking, process-wide: it reaches
// every session of this process and nothing outside it. A lock file that
// names this process but is not here is another process's, one that had
// this id before. The mutex is held across each check and take, so that a
// file one session is making is never taken for stale by another.
struct OwnLockFiles {
  std::mutex mutex;
  std::set<fs::path> files;
};
OwnLockFiles& own_lock_files() {
  static OwnLockFiles* own = new OwnLockFiles;  // never destroyed: sessions may outlive static destruction
  return *own;
}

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

// Called with own_lock_files().mutex held.
bool held_here(pid_t pid, const fs::path& file) {
  if (pid != ::getpid()) return process_alive(pid);
  return own_lock_files().files.count(file) != 0;
}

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
  if (auto pid = lock_pid(text)) return held_here(*pid, file) ? LockState::Live : LockState::Stale;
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

// Made by take_uucp_lock, which has registered the file.
UucpLock::UucpLock(fs::path file) : file_(std::move(file)) {}

UucpLock::~UucpLock() {
  std::lock_guard guard(own_lock_files().mutex);
  if (names_this_process(file_)) ::unlink(file_.c_str());
  own_lock_files().files.erase(file_);
}

Result<void> check_uucp_locks(const fs::path& device) {
  std::lock_guard guard(own_lock_files().mutex);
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
  std::lock_guard guard(own_lock_files().mutex);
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
    if (taken) {
      own_lock_files().files.insert(file);
      return R(std::make_shared<UucpLock>(file));
    }
  }
  return R(std::shared_ptr<UucpLock>());
}

namespace {

// The multiplexer pty masters are opened through (/dev/ptmx): a master's
// descriptor names its line only in its fdinfo ("tty-index").
const dev_t kPtyMultiplexer = makedev(TTYAUX_MAJOR, 2);

// The tty-index of the pty master open as `fd` in the process whose /proc
// folder is `pid` (a name in `proc`).
std::optional<unsigned> master_index(int proc, const char* pid, int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/fdinfo/%d", pid, fd);
  const int info = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return std::nullopt;
  char text[512];
  const ssize_t n = ::read(info, text, sizeof text - 1);
  ::close(info);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* field = std::strstr(text, "tty-index:");
  if (!field) return std::nullopt;
  char* end = nullptr;
  const unsigned long index = std::strtoul(field + std::strlen("tty-index:"), &end, 10);
  if (end == field + std::strlen("tty-index:")) return std::nullopt;
  return static_cast<unsigned>(index);
}

// Whether descriptor `fd_a` of process `a` and `fd_b` of `b` are one open
// file (one was inherited or passed from the other). Unknown counts as no.
bool same_open_file(pid_t a, int fd_a, pid_t b, int fd_b) {
  return ::syscall(SYS_kcmp, a, b, KCMP_FILE, fd_a, fd_b) == 0;
}

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

enum class Node { Other, Candidate, Multiplexer, Hidden };

// The kernel shows a process's descriptors only to who may trace it.
bool hidden_from_us(int error) { return error == EACCES || error == EPERM; }

// What the descriptors of a search lead to, told apart by their links: only
// a path in /dev can be a device (sockets, pipes, anonymous inodes and
// files elsewhere are not), and only one whose node is a character device
// of the line's major can be the line. Each such path is looked up once
// per thread of a search; the few descriptors it leaves are then compared
// by their own device numbers.
class NodeKinds {
 public:
  NodeKinds(const struct stat& device, bool pty_line) : major_(major(device.st_rdev)), pty_line_(pty_line) {}

  Node kind_of(int fd_dir, const char* fd) {
    char target[4096];
    const ssize_t n = ::readlinkat(fd_dir, fd, target, sizeof target);
    // Closed since it was listed, or the process is gone; or not this
    // user's to read; any other failure leaves the descriptor to its own
    // device numbers.
    if (n < 0) return errno == ENOENT ? Node::Other : hidden_from_us(errno) ? Node::Hidden : Node::Candidate;
    if (n == 0 || n == static_cast<ssize_t>(sizeof target)) return Node::Candidate;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("/dev/")) return Node::Other;
    auto known = paths_.find(link);
    if (known == paths_.end()) known = paths_.emplace(std::string(link), look_up(std::string(link))).first;
    return known->second;
  }

 private:
  Node look_up(const std::string& path) const {
    struct stat st {};
    // Gone, or not in this process's view of /dev (another mount namespace's
    // /dev): only the descriptor itself can tell.
    if (::stat(path.c_str(), &st) != 0) return Node::Candidate;
    if (!S_ISCHR(st.st_mode)) return Node::Other;
    if (pty_line_ && st.st_rdev == kPtyMultiplexer) return Node::Multiplexer;
    return major(st.st_rdev) == major_ ? Node::Candidate : Node::Other;
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const unsigned major_;
  const bool pty_line_;
  std::unordered_map<std::string, Node, Hash, std::equal_to<>> paths_;
};

enum class Leads { Elsewhere, ToTheLine, Hidden, Unknown };

// Whether the descriptor `fd` leads to the line, by its own device numbers
// (its node may be another view of it than ours). The file's file system is
// asked only for what it has at hand.
Leads leads_to_line(int fd_dir, const char* fd, const struct stat& device, bool pty_line) {
  struct statx target {};
  if (::statx(fd_dir, fd, AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &target) != 0)
    return errno == ENOENT ? Leads::Elsewhere : hidden_from_us(errno) ? Leads::Hidden : Leads::Unknown;
  if (!S_ISCHR(target.stx_mode) || makedev(target.stx_rdev_major, target.stx_rdev_minor) != device.st_rdev)
    return Leads::Elsewhere;
  // A pty line of another devpts instance (a container's) has the same
  // numbers but is another line.
  if (pty_line && makedev(target.stx_dev_major, target.stx_dev_minor) != device.st_dev) return Leads::Elsewhere;
  return Leads::ToTheLine;
}

// Room for a few thousand entries of a descriptor listing: a busy process
// lists in a handful of calls.
struct alignas(LinuxDirent64) Listing {
  char bytes[64u << 10];
};

// What some descriptors of one process showed.
struct Seen {
  std::vector<int> line;     // descriptors on the line
  std::vector<int> masters;  // pty masters, of any line
  bool hidden = false;       // where they lead is not this user's to see
  bool incomplete = false;   // one could not be read for another reason
  void add(const Seen& part) {
    line.insert(line.end(), part.line.begin(), part.line.end());
    masters.insert(masters.end(), part.masters.begin(), part.masters.end());
    hidden = hidden || part.hidden;
    incomplete = incomplete || part.incomplete;
  }
};

// One process of a search.
struct Process {
  pid_t pid = 0;
  char name[16] = {};  // its folder in /proc
  std::mutex mutex;    // guards what follows once its parts are shared out
  bool listed = false;  // it was there, and its descriptors this user's to list
  std::size_t descriptors = 0;
  Seen seen;
};

// A part's worth of descriptors: small enough that a busy process's are
// shared out among the threads, big enough that a part costs far more
// than handing it out.
constexpr std::size_t kPartSize = 1024;

// The search runs on at most this many threads: the kernel answers for
// one descriptor at a time, in a few microseconds, so on one thread the
// hundred thousand of a busy desktop take about half a second.
constexpr unsigned kSearchThreads = 4;

// What the threads of a search take: a process to list, or a part of a
// busy process's descriptors that its lister shares out while it lists the
// rest. Parts go first, so that a busy process is done while it is listed.
class SearchWork {
 public:
  struct Item {
    Process* process;
    std::vector<int> fds;  // empty: list the process
  };
  explicit SearchWork(std::deque<Process>& processes) {
    for (Process& process : processes) items_.push_back({&process, {}});
  }
  // The next item, or none when all is done or the search stopped.
  std::optional<Item> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || !items_.empty() || listing_ == 0; });
    if (stopped_ || items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.fds.empty()) ++listing_;
    return item;
  }
  void share(Process& process, std::vector<int> fds) {
    {
      std::lock_guard lock(mutex_);
      items_.push_front({&process, std::move(fds)});
    }
    ready_.notify_one();
  }
  void listed() {
    {
      std::lock_guard lock(mutex_);
      --listing_;
    }
    ready_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  std::size_t listing_ = 0;  // processes being listed, which may share parts yet
  bool stopped_ = false;
};

// Runs `work` on up to `threads` threads at once, this one among them (on
// fewer when no more can be started).
template <class Work>
void on_threads(unsigned threads, const Work& work) {
  std::vector<std::thread> others;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      others.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : others) t.join();
}

class HolderSearcher {
 public:
  HolderSearcher(const struct stat& device, int proc)
      : device_(device), line_index_(pty_line_index(device.st_rdev)), proc_(proc) {}

  HolderSearch run(std::deque<Process>& processes) {
    SearchWork work(processes);
    on_threads(std::clamp(std::thread::hardware_concurrency(), 1u, kSearchThreads), [&] {
      try {
        NodeKinds nodes(device_, line_index_.has_value());
        const auto listing = std::make_unique<Listing>();
        while (auto item = work.take()) {
          if (item->fds.empty())
            list(*item->process, work, nodes, *listing);
          else
            look_at_part(*item->process, item->fds, work, nodes);
        }
      } catch (...) {
        // Out of memory: what this thread had taken is not looked at.
        work.stop();
      }
    });
    return verdict(processes, work.stopped());
  }

 private:
  // Lists the process's descriptors, sharing out parts of a long list as
  // it goes, and looks at the rest itself.
  void list(Process& process, SearchWork& work, NodeKinds& nodes, Listing& listing) {
    char path[32];
    std::snprintf(path, sizeof path, "%s/fd", process.name);
    const int fd_dir = ::openat(proc_, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) {
      // Gone, or not this user's to look at.
      std::lock_guard guard(process.mutex);
      process.seen.hidden = hidden_from_us(errno);
    } else {
      {
        std::lock_guard guard(process.mutex);
        process.listed = true;
      }
      Seen seen;
      std::vector<int> fds;
      for (;;) {
        const long size = ::syscall(SYS_getdents64, fd_dir, listing.bytes, sizeof listing.bytes);
        if (size < 0) {
          seen.hidden = hidden_from_us(errno);
          // Gone while it was listed: nothing of it is left to hold the line.
          seen.incomplete = errno != ENOENT && !seen.hidden;
        }
        if (size <= 0 || work.stopped()) break;
        for (long at = 0; at < size;) {
          const auto* entry = reinterpret_cast<const LinuxDirent64*>(listing.bytes + at);
          at += entry->d_reclen;
          if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
        }
        for (std::size_t whole = fds.size() / kPartSize * kPartSize; whole > 0; whole -= kPartSize) {
          std::vector<int> part(fds.end() - kPartSize, fds.end());
          fds.resize(fds.size() - kPartSize);
          add(process, {}, part.size());
          work.share(process, std::move(part));
        }
      }
      look_at(fd_dir, fds, nodes, seen);
      ::close(fd_dir);
      add(process, seen, fds.size());
      if (decided(seen)) work.stop();
    }
    work.listed();
  }

  // Looks where a part of a busy process's descriptors lead.
  void look_at_part(Process& process, const std::vector<int>& fds, SearchWork& work, NodeKinds& nodes) {
    char path[32];
    std::snprintf(path, sizeof path, "%s/fd", process.name);
    const int fd_dir = ::openat(proc_, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Seen seen;
    if (fd_dir < 0) {
      seen.hidden = hidden_from_us(errno);  // else gone since it was listed
    } else {
      look_at(fd_dir, fds, nodes, seen);
      ::close(fd_dir);
    }
    add(process, seen, 0);
    if (decided(seen)) work.stop();
  }

  void look_at(int fd_dir, const std::vector<int>& fds, NodeKinds& nodes, Seen& seen) const {
    char fd[16];
    for (std::size_t i = 0; i < fds.size() && !seen.hidden && !seen.incomplete; ++i) {
      *std::to_chars(fd, fd + sizeof fd - 1, fds[i]).ptr = '\0';
      switch (nodes.kind_of(fd_dir, fd)) {
        case Node::Other:
          break;
        case Node::Hidden:
          seen.hidden = true;
          break;
        case Node::Multiplexer:
          seen.masters.push_back(fds[i]);
          break;
        case Node::Candidate:
          switch (leads_to_line(fd_dir, fd, device_, line_index_.has_value())) {
            case Leads::Elsewhere:
              break;
            case Leads::ToTheLine:
              seen.line.push_back(fds[i]);
              break;
            case Leads::Hidden:
              seen.hidden = true;
              break;
            case Leads::Unknown:
              seen.incomplete = true;
              break;
          }
          break;
      }
    }
  }

  static void add(Process& process, const Seen& seen, std::size_t descriptors) {
    std::lock_guard guard(process.mutex);
    process.seen.add(seen);
    process.descriptors += descriptors;
  }

  // Nothing is left to decide once a real adapter has another user, or a
  // process could not be read.
  bool decided(const Seen& seen) const { return seen.incomplete || (!line_index_ && !seen.line.empty() && !seen.hidden); }

  // A process whose descriptors are listed to this user but where they
  // lead is not (it runs with privileges this user lacks) counts as one
  // not listed.
  HolderSearch verdict(std::deque<Process>& processes, bool stopped) const {
    HolderSearch result;
    // A process that has the line open, and whether it holds the line's
    // master too.
    struct LineUser {
      const Process* process;
      bool master;
    };
    std::vector<LineUser> users;
    for (const Process& process : processes) {
      if (process.seen.hidden) ++result.hidden;
      if (!process.listed || process.seen.hidden) continue;
      ++result.processes;
      result.descriptors += process.descriptors;
      if (process.seen.incomplete) result.found = true;
      if (process.seen.line.empty()) continue;
      // Any other user of a real adapter is a holder.
      if (!line_index_) {
        result.found = true;
        continue;
      }
      const bool master = std::any_of(process.seen.masters.begin(), process.seen.masters.end(),
                                      [&](int fd) { return master_index(proc_, process.name, fd) == line_index_; });
      users.push_back({&process, master});
    }
    if (result.found) return result;
    if (stopped) {
      // Stopped early, and yet nothing was found: nothing is known to be free.
      result.found = true;
      return result;
    }
    // A pty line: a user that is not its device is a holder unless each of
    // its descriptors on the line is one the device holds.
    const auto devices_own = [&](const Process& user, int fd) {
      return std::any_of(users.begin(), users.end(), [&](const LineUser& device) {
        const std::vector<int>& own = device.process->seen.line;
        return device.master && std::any_of(own.begin(), own.end(), [&](int device_fd) {
                 return same_open_file(device.process->pid, device_fd, user.pid, fd);
               });
      });
    };
    result.found = std::any_of(users.begin(), users.end(), [&](const LineUser& user) {
      const std::vector<int>& line = user.process->seen.line;
      return !user.master &&
             !std::all_of(line.begin(), line.end(), [&](int fd) { return devices_own(*user.process, fd); });
    });
    return result;
  }

  const struct stat device_;
  const std::optional<unsigned> line_index_;
  const int proc_;
};

}  // namespace

std::optional<unsigned> pty_line_index(dev_t rdev) {
  const unsigned major_number = major(rdev);
  if (major_number < UNIX98_PTY_SLAVE_MAJOR || major_number >= UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT)
    return std::nullopt;
  return (major_number - UNIX98_PTY_SLAVE_MAJOR) * 256 + minor(rdev);
}

HolderSearch search_other_holders(const struct stat& device) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = proc < 0 ? nullptr : ::fdopendir(::dup(proc));
  if (!dir) {
    // Nothing could be looked at, so nothing is known to be free.
    if (proc >= 0) ::close(proc);
    HolderSearch nothing_known;
    nothing_known.found = true;
    return nothing_known;
  }
  const pid_t self = ::getpid();
  std::deque<Process> processes;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    const std::size_t length = std::strlen(name);
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != length || length >= sizeof Process::name) continue;
    const auto pid = static_cast<pid_t>(std::atol(name));
    if (pid == self) continue;
    Process& process = processes.emplace_back();
    process.pid = pid;
    std::memcpy(process.name, name, length + 1);
  }
  ::closedir(dir);
  const HolderSearch result = HolderSearcher(device, proc).run(processes);
  ::close(proc);
  return result;
}

}  // namespace orv
