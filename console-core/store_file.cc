/*
 * Implements the locked read, change and write of a store file. update_store_file opens a
 * LockedStoreFile, which takes the store lock, clears stale temporaries and reads the file. It
 * then asks the change for new text and writes that text while the lock is still held; the lock
 * goes with the file object when it leaves scope. A file that exists but does not read as the
 * store is renamed aside before the first write.
 */
#include "console-core/store_file.h"

#include <ctime>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/clock.h"

namespace orv {

namespace fs = std::filesystem;

bool holds_only_white_space(std::string_view text) {
  // An empty text has no non-blank character, so it counts as white space only.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

namespace {

std::string utc_stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(system_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The stamp is sixteen characters, well within the buffer; UTC keeps the names independent of
  // the local zone.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<void> set_aside(const fs::path& path) {
  const std::string base = path.filename().string() + "." + utc_stamp();
  std::string last_error;
  // Tries the plain dated name, then -2 to -100. A name that exists, a dangling link included, is
  // skipped. A failed move whose target still does not exist is not a name clash, so the loop
  // stops there. If every name was taken, no move was tried and the error reads as EEXIST.
  for (int n = 1; n <= 100; ++n) {
    const fs::path aside = path.parent_path() / (base + (n == 1 ? "" : "-" + std::to_string(n)) + ".bak");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    auto moved = move_aside(path, aside);
    if (moved) return {};
    last_error = moved.error();
    if (!fs::exists(fs::symlink_status(aside, ec))) break;
  }
  return Result<void>::fail(last_error.empty() ? io_error_text(EEXIST) : last_error);
}

}  // namespace

Result<LockedStoreFile> LockedStoreFile::open(const fs::path& path, const StoreReadable& readable) {
  using R = Result<LockedStoreFile>;
  auto lock = StoreLock::take(path);
  if (!lock) return R::fail(lock.error());
  remove_stale_temp_files(path);
  LockedStoreFile file(std::move(*lock), path);
  FileIdentity identity;
  auto old = read_existing_file(path, &identity);
  if (!old) return R::fail(old.error());
  // A missing file keeps the defaults: empty text, no identity, readable.
  if (*old) {
    file.state_.readable = holds_only_white_space(**old) || readable(**old);
    file.state_.text = std::move(**old);
    file.state_.identity = identity;
  }
  return R(std::move(file));
}

Result<FileIdentity> LockedStoreFile::write(std::string_view text, StoreTemp temp) {
  using R = Result<FileIdentity>;
  if (state_.exists() && !state_.readable) {
    if (auto r = set_aside(path_); !r) return R::fail(r.error());
  }
  FileIdentity after;
  const fs::path temp_path = temp == StoreTemp::sibling ? sibling_temp_path(path_) : process_temp_path(path_);
  if (auto r = replace_file(path_, text, temp_path, &after); !r) return R::fail(r.error());
  // Written once: a second write must not set the new file aside.
  state_.readable = true;
  state_.identity = after;
  return after;
}

Result<std::optional<FileIdentity>> update_store_file(const fs::path& path, const StoreReadable& readable,
                                                      const StoreChange& change, StoreTemp temp) {
  using R = Result<std::optional<FileIdentity>>;
  auto file = LockedStoreFile::open(path, readable);
  if (!file) return R::fail(file.error());
  auto text = change(file->state());
  if (!text) return R::fail(text.error());
  // An empty optional tells the caller nothing was written; the lock is still released as the file
  // leaves scope.
  if (!*text) return R{std::optional<FileIdentity>()};
  auto written = file->write(**text, temp);
  if (!written) return R::fail(written.error());
  return R{std::optional<FileIdentity>(*written)};
}

Result<void> write_store_file(const fs::path& path, std::string_view text, const StoreReadable& readable,
                              StoreTemp temp) {
  auto written = update_store_file(
      path, readable, [&](const StoreFileState&) { return Result<std::optional<std::string>>{std::string(text)}; },
      temp);
  if (!written) return Result<void>::fail(written.error());
  return {};
}

}  // namespace orv
