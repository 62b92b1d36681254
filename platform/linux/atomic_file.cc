#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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

Result<void> replace_file(const fs::path& path, std::string_view contents, const fs::path& temp,
                          FileIdentity* after, bool flush) {
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail_errno();
    if (!write_all(fd.get(), contents) || (flush && ::fsync(fd.get()) != 0)) return fail_errno();
    if (fd.close() != 0) return fail_errno();
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail_errno();
  if (after) {
    // The rename itself counts as a change of the file.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_errno();
    *after = identity_of(st);
  }
  if (!flush) return {};
  // Make the rename itself durable; a failure here changes nothing the
  // caller could act on, so it is not reported.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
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
