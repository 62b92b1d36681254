#include "platform/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int release() { return std::exchange(fd_, -1); }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closing can report a deferred write error, so callers that wrote check it.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<void> fail_errno() { return Result<void>::fail(io_error_text(errno)); }

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// Others' bits off; the owner's stay as they are. Best effort: a file of
// another owner, or on a file system without modes, is used as it is.
void tighten(int fd, const struct stat& st) {
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
}

// Waits for the exclusive lock, for as long as a writer may take: a store
// write takes milliseconds, so a holder that keeps the lock for seconds is
// stopped or stuck (a copy of the program halted in a terminal, a hung
// network file system), and waiting on would hang the window whose command
// is writing. Then the write fails with EWOULDBLOCK.
constexpr std::chrono::seconds kLockWait{10};

int lock_wait(int fd, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto pause = microseconds(50);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(pause);
    pause = std::min<microseconds>(pause * 2, milliseconds(5));
  }
}

int lock_wait(int fd) { return lock_wait(fd, std::chrono::steady_clock::now() + kLockWait); }

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::string io_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Result<std::optional<std::string>> read_existing_file(const fs::path& path, FileIdentity* identity) {
  using R = Result<std::optional<std::string>>;
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return R{std::optional<std::string>()};
    return R::fail(io_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return R::fail(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return R::fail(io_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return R::fail(io_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (identity) {
    // Taken after the read; a file that changed meanwhile gets an identity
    // that matches no later state.
    if (::fstat(fd.get(), &st) != 0) return R::fail(io_error_text(errno));
    *identity = identity_of(st);
    if (identity->size != out.size()) identity->size = static_cast<std::uint64_t>(-1);
  }
  return R{std::optional<std::string>(std::move(out))};
}

std::optional<std::string> read_file(const fs::path& path, FileIdentity* identity) {
  auto read = read_existing_file(path, identity);
  if (!read) return std::nullopt;
  return std::move(*read);
}

namespace {

constexpr std::string_view kNotOwnFolder = "not a folder of this user's";

// Makes `dir` and every missing folder above it, each 0700 by mkdir itself;
// one that another writer made meanwhile is taken as found.
Result<void> make_missing_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  fs::path at = dir;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_errno();
    missing.push_back(at);
    const fs::path up = at.parent_path();
    if (up.empty() || up == at) break;
    at = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kFolderMode) == 0) continue;
    if (errno != EEXIST) return fail_errno();
    if (::stat(it->c_str(), &st) != 0) return fail_errno();
    if (!S_ISDIR(st.st_mode)) return Result<void>::fail(io_error_text(ENOTDIR));
  }
  return {};
}

// Narrows the folder `found` (lstat of `dir`) to its owner: opened without
// following a link, and changed only if it is still that folder.
Result<void> narrow_folder(const fs::path& dir, const struct stat& found) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (st.st_dev != found.st_dev || st.st_ino != found.st_ino || st.st_uid != ::geteuid())
    return Result<void>::fail(std::string(kNotOwnFolder));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 07700) != 0) return fail_errno();
  return {};
}

}  // namespace

Result<void> create_private_folders(const fs::path& dir, ExistingFolder existing) {
  if (dir.empty()) return {};
  const bool owned = existing == ExistingFolder::owned;
  const auto refused = [&](int code) {
    return Result<void>::fail(owned ? std::string(kNotOwnFolder) : io_error_text(code));
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_errno();
    if (auto made = make_missing_folders(dir); !made) return made;
    if (::lstat(dir.c_str(), &st) != 0) return fail_errno();
  }
  if (S_ISLNK(st.st_mode)) {
    // Followed only to be used: whatever it leads to is left as it is.
    if (owned) return refused(ELOOP);
    if (::stat(dir.c_str(), &st) != 0) return fail_errno();
    if (!S_ISDIR(st.st_mode)) return refused(ENOTDIR);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return refused(ENOTDIR);
  const bool mine = st.st_uid == ::geteuid();
  if (owned && !mine) return refused(EPERM);
  if (existing == ExistingFolder::kept || !mine || (st.st_mode & 077) == 0) return {};
  auto narrowed = narrow_folder(dir, st);
  // A folder that cannot be narrowed is used as it is, unless it must be
  // the user's alone.
  return owned ? narrowed : Result<void>{};
}

Result<void> create_parent_folders(const fs::path& path) {
  return create_private_folders(path.parent_path(), ExistingFolder::tightened);
}

fs::path sibling_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

namespace {

// Makes `temp` afresh: a leftover is removed (a link as a link, never
// followed) and the new file is created exclusively, so nothing that stood
// at the name is ever written through. The new file is locked at once,
// which tells remove_stale_temp_files that it is in use.
int create_fresh(const fs::path& temp) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return -1;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return -1;
  }
  return fd.release();
}

// Writes `contents` as the whole of `temp` and renames it over `path`.
// On any failure the temporary file is taken away again. Returns the open
// file (now named `path`, still locked), or -1 with errno set.
int write_and_rename(const fs::path& path, std::string_view contents, const fs::path& temp, bool flush) {
  Fd fd(create_fresh(temp));
  if (fd.get() < 0) return -1;
  const bool ok = write_all(fd.get(), contents) && (!flush || ::fsync(fd.get()) == 0) &&
                  ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return -1;
  }
  return std::exchange(fd, Fd(-1)).release();
}

void flush_folder_of(const fs::path& path) {
  // Makes the rename itself durable; a failure here changes nothing the
  // caller could act on, so it is not reported.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view contents, const fs::path& temp,
                          FileIdentity* after, bool flush) {
  Fd fd(write_and_rename(path, contents, temp, flush));
  if (fd.get() < 0) return fail_errno();
  if (after) {
    // The rename itself counts as a change of the file.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno();
    *after = identity_of(st);
  }
  // Closing can report a deferred write error.
  if (fd.close() != 0) return fail_errno();
  if (flush) flush_folder_of(path);
  return {};
}

namespace {

// Opens `path` for appending without following a link: created 0600 when
// missing (exclusively, so nothing planted at the name in between is
// used), else the existing regular file, tightened to 0600. -1 with errno
// set on failure: ELOOP for a link, EISDIR for a folder, EINVAL for
// anything else but a regular file; with `own_only`, EPERM for a file of
// another user. `taken`, when given, tells a failure on something already
// at the name from one that made nothing (a folder the user may not write,
// a full disk, a full descriptor table).
int open_append(const fs::path& path, int access, bool own_only = false, bool* taken = nullptr) {
  if (taken) *taken = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
    if (taken) *taken = true;
    // O_NONBLOCK: a FIFO at the name must fail below, not hang here.
    fd = ::open(path.c_str(), access | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {  // removed since: create it again
        if (taken) *taken = false;
        continue;
      }
      return -1;
    }
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return -1;
    }
    if (own_only && st.st_uid != ::geteuid()) {
      errno = EPERM;
      return -1;
    }
    if (::fcntl(fd, F_SETFL, O_APPEND) != 0) return -1;
    tighten(fd, st);
    return file.release();
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

Result<void> append_file(const fs::path& path, std::string_view bytes, FileIdentity* after) {
  Fd fd(open_append(path, O_WRONLY));
  if (fd.get() < 0) return fail_errno();
  if (!write_all(fd.get(), bytes)) return fail_errno();
  if (after) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno();
    *after = identity_of(st);
  }
  if (fd.close() != 0) return fail_errno();
  return {};
}

Result<std::optional<std::FILE*>> open_append_stream(const fs::path& path) {
  using R = Result<std::optional<std::FILE*>>;
  // Continued only when it is the user's own file: in a folder others may
  // write to, a file of theirs at the name would take the session's output
  // where they can read it.
  bool taken = false;
  Fd fd(open_append(path, O_WRONLY, /*own_only=*/true, &taken));
  if (fd.get() < 0) {
    // The name is taken by something no log goes on in: another user's
    // file (EPERM), a link (ELOOP), a folder (EISDIR), a FIFO or other
    // non-file (EINVAL; ENXIO for a FIFO without a reader), a file this
    // user may not write (EACCES). A folder the user may not write in
    // fails the create with EACCES too, and that is no taken name: every
    // other name would fail the same way.
    if (taken &&
        (errno == EPERM || errno == ELOOP || errno == EISDIR || errno == EINVAL || errno == ENXIO || errno == EACCES))
      return R{std::optional<std::FILE*>()};
    return R::fail(io_error_text(errno));
  }
  std::FILE* f = ::fdopen(fd.get(), "a");
  if (!f) return R::fail(io_error_text(errno));
  fd.release();
  std::setvbuf(f, nullptr, _IONBF, 0);
  return R{std::optional<std::FILE*>(f)};
}

fs::path store_lock_path(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

Result<StoreLock> StoreLock::take(const fs::path& path) {
  using R = Result<StoreLock>;
  if (auto made = create_parent_folders(path); !made) return R::fail(made.error());
  const fs::path name = store_lock_path(path);
  // Read and write access: an exclusive flock on a network file system is
  // a byte-range lock there, which needs a file open for writing.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
  if (fd < 0) return R::fail(io_error_text(errno));
  StoreLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return R::fail(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return R::fail(io_error_text(EINVAL));
  tighten(fd, st);
  if (lock_wait(fd) != 0) return R::fail(io_error_text(errno));
  return R(std::move(lock));
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

namespace {

// The process id in "{stem}.{digits}.tmp", or 0 for the plain sibling
// "{stem}.tmp", or none for any other name.
std::optional<long long> temp_owner(std::string_view name, std::string_view stem) {
  if (name.size() <= stem.size() + 1 || name.substr(0, stem.size()) != stem || name[stem.size()] != '.')
    return std::nullopt;
  std::string_view rest = name.substr(stem.size() + 1);
  if (rest == "tmp") return 0;
  if (!rest.ends_with(".tmp")) return std::nullopt;
  rest.remove_suffix(4);
  if (rest.empty() || rest.size() > 10 || rest[0] == '0') return std::nullopt;
  long long pid = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_running(long long pid) {
  if (pid <= 0 || pid > 0x7fffffff || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void remove_stale_temp_files(const fs::path& path) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string stem = path.stem().string();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, long long>> found;
  while (const dirent* e = ::readdir(d)) {
    if (auto owner = temp_owner(e->d_name, stem)) found.emplace_back(e->d_name, *owner);
  }
  ::closedir(d);
  for (const auto& [name, owner] : found) {
    if (process_running(owner)) continue;
    const fs::path temp = dir / name;
    struct stat st {};
    if (::lstat(temp.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Never a writer's file: writers create regular files.
      ::unlink(temp.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    Fd fd(::open(temp.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    // A writer holds its temporary file locked until the rename.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {};
    // Removed only while it is the file that was found unlocked.
    if (::fstat(fd.get(), &held) == 0 && ::lstat(temp.c_str(), &st) == 0 && held.st_ino == st.st_ino &&
        held.st_dev == st.st_dev)
      ::unlink(temp.c_str());
  }
}

fs::path process_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension(std::to_string(::getpid()) + ".tmp");
  return temp;
}

Result<LockedFile> LockedFile::open_for_append(const fs::path& path) {
  return open_for_append(path, std::chrono::steady_clock::now() + kLockWait);
}

Result<LockedFile> LockedFile::open_for_append(const fs::path& path, std::chrono::steady_clock::time_point deadline) {
  using R = Result<LockedFile>;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = open_append(path, O_RDWR);
    if (fd < 0) return R::fail(io_error_text(errno));
    LockedFile file(fd);
    if (lock_wait(fd, deadline) != 0) return R::fail(io_error_text(errno));
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return R::fail(io_error_text(errno));
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      file.path_ = path;
      return R(std::move(file));
    }
    // Replaced (or removed) while we waited: the lock that counts is the
    // new file's.
  }
  return R::fail(io_error_text(EAGAIN));
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

Result<FileIdentity> LockedFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Result<FileIdentity>::fail(io_error_text(errno));
  return identity_of(st);
}

Result<std::string> LockedFile::read_all() const {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<std::string>::fail(io_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

Result<std::optional<char>> LockedFile::last_byte() const {
  using R = Result<std::optional<char>>;
  auto id = identity();
  if (!id) return R::fail(id.error());
  if (id->size == 0) return R{std::optional<char>()};
  char c = 0;
  ssize_t n;
  do n = ::pread(fd_, &c, 1, static_cast<off_t>(id->size - 1));
  while (n < 0 && errno == EINTR);
  if (n < 0) return R::fail(io_error_text(errno));
  if (n == 0) return R{std::optional<char>()};
  return R{std::optional<char>(c)};
}

Result<FileIdentity> LockedFile::replace(std::string_view contents, const fs::path& temp) {
  using R = Result<FileIdentity>;
  // The new file is locked from its creation, before it takes the name: a
  // writer that opens the name after the rename waits for this one to
  // finish.
  const int fd = write_and_rename(path_, contents, temp, /*flush=*/false);
  if (fd < 0) return R::fail(io_error_text(errno));
  ::close(fd_);
  fd_ = fd;
  return identity();
}

Result<void> LockedFile::append(std::string_view bytes) const {
  if (!write_all(fd_, bytes)) return fail_errno();
  return {};
}

Result<void> move_aside(const fs::path& path, const fs::path& aside) {
  // A hard link never replaces an existing name, and the original name is
  // removed only once the new one exists.
  if (::link(path.c_str(), aside.c_str()) == 0) {
    if (::unlink(path.c_str()) != 0) return fail_errno();
    return {};
  }
  if (errno == EEXIST) return fail_errno();
  // File systems without hard links: a rename that must not replace.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) return fail_errno();
  return {};
}

}  // namespace orv
