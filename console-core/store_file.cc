#include "console-core/store_file.h"

#include <ctime>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/clock.h"

namespace orv {

namespace fs = std::filesystem;

bool holds_only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

namespace {

std::string utc_stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(system_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<void> set_aside(const fs::path& path) {
  const std::string base = path.filename().string() + "." + utc_stamp();
  std::string last_error;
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

Result<void> write_store_file(const fs::path& path, std::string_view text, const StoreReadable& readable,
                              const fs::path& temp) {
  if (auto r = create_parent_folders(path); !r) return r;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Only a regular file holds a store; anything else in its place makes
  // the replacement fail with its own error.
  if (fs::is_regular_file(status)) {
    const auto old = read_file(path);
    const bool keep_as_is = old && (holds_only_white_space(*old) || readable(*old));
    if (!keep_as_is) {
      if (auto r = set_aside(path); !r) return r;
    }
  }
  return replace_file(path, text, temp);
}

Result<void> write_store_file(const fs::path& path, std::string_view text, const StoreReadable& readable) {
  return write_store_file(path, text, readable, sibling_temp_path(path));
}

}  // namespace orv
