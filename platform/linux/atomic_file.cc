#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdio>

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

std::optional<std::string> read_file(const fs::path& path, FileIdentity* identity) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (identity) {
    // Taken after the read; a file that changed meanwhile gets an identity
    // that matches no later state.
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    *identity = identity_of(st);
    if (identity->size != out.size()) identity->size = static_cast<std::uint64_t>(-1);
  }
  return out;
}

Result<void> create_parent_folders(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Result<void>::fail(io_error_text(ec));
  // create_directories accepts an existing non-folder silently in some
  // library versions; a file in the folder's place must be an error.
  if (!fs::is_directory(parent, ec)) return Result<void>::fail(io_error_text(ENOTDIR));
  return {};
}

fs::path sibling_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

namespace {

// Writes `contents` as the whole of `temp` and renames it over `path`.
// `before_rename` runs with the open temporary file just before the
// rename. On any failure the temporary file is taken away again. Returns
// the open file (now named `path`), or -1 with errno set.
template <class BeforeRename>
int write_and_rename(const fs::path& path, std::string_view contents, const fs::path& temp, bool flush,
                     BeforeRename&& before_rename) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return -1;
  const bool ok = write_all(fd.get(), contents) && (!flush || ::fsync(fd.get()) == 0) && before_rename(fd.get()) &&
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
  Fd fd(write_and_rename(path, contents, temp, flush, [](int) { return true; }));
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

Result<void> append_file(const fs::path& path, std::string_view bytes, FileIdentity* after) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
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

fs::path process_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension(std::to_string(::getpid()) + ".tmp");
  return temp;
}

Result<LockedFile> LockedFile::open_for_append(const fs::path& path) {
  using R = Result<LockedFile>;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return R::fail(io_error_text(errno));
    LockedFile file(fd);
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return R::fail(io_error_text(errno));
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return R::fail(io_error_text(errno));
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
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
  // The new file is locked before it takes the name: a writer that opens
  // the name after the rename waits for this one to finish.
  const int fd = write_and_rename(path_, contents, temp, /*flush=*/false, [](int f) {
    int rc;
    do rc = ::flock(f, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
  });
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
