#include "src/console/log_commands.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "console-core/audit.h"
#include "console-core/log.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "src/console/console_state.h"

namespace orv {

namespace {

// A folder the program makes is the user's alone. One that is there
// already lies among the user's documents and may have been made, or
// shared, on purpose, so it keeps its modes: the logs the program writes
// in it are private whatever the folder allows.
Result<void> create_log_folder(const std::filesystem::path& dir) {
  return create_private_folders(dir, ExistingFolder::kept);
}

void log_activity(const Console& console, std::string action, std::string target) {
  post_audit(console.audit, AuditEntry{unix_time_text(), std::move(action), "log", std::move(target), std::nullopt,
                                       std::nullopt, std::nullopt});
}

// Names tried for one label and second before the start fails: a folder
// in which this many are taken is being filled on purpose.
constexpr unsigned kLogNameCopies = 100;

}  // namespace

Result<std::pair<LogFile, std::filesystem::path>> open_session_log(const std::filesystem::path& dir,
                                                                   std::string_view label,
                                                                   std::chrono::system_clock::time_point now) {
  using R = Result<std::pair<LogFile, std::filesystem::path>>;
  for (unsigned copy = 1; copy <= kLogNameCopies; ++copy) {
    std::filesystem::path path = dir / session_log_file_name(label, now, copy);
    auto opened = open_append_stream(path);
    if (!opened) return R::fail(opened.error());
    if (*opened) return R(std::make_pair(LogFile(**opened), std::move(path)));
  }
  return R::fail(io_error_text(EEXIST));
}

void console_log_start(CommandContext& ctx) {
  auto id = ctx.u32("id");
  if (!id) return;
  auto label = ctx.text("label");
  if (!label) return;
  auto console = ctx.enter();
  if (!console) return;

  const auto now = system_now();
  if (auto made = create_log_folder(console->logs_dir); !made) return ctx.reject(made.error());
  auto opened = open_session_log(console->logs_dir, *label, now);
  if (!opened) return ctx.reject(opened.error());
  auto& [file, path] = *opened;
  const std::string path_text = path.string();
  {
    // The new file was opened first; replacing an entry closes the old one.
    std::lock_guard lock(console->logs->mutex);
    console->logs->map.insert_or_assign(*id, SessionLog{std::move(file), path});
  }
  log_activity(*console, "logging_on", *label);
  ctx.resolve(path_text);
}

void console_log_stop(CommandContext& ctx) {
  auto id = ctx.u32("id");
  if (!id) return;
  auto console = ctx.enter();
  if (!console) return;

  std::optional<std::string> path_text;
  {
    std::lock_guard lock(console->logs->mutex);
    auto node = console->logs->map.extract(*id);
    if (node && node.mapped().path) path_text = node.mapped().path->string();
  }  // the file closes with the entry
  log_activity(*console, "logging_off", "");
  if (path_text)
    ctx.resolve(*path_text);
  else
    ctx.resolve(nullptr);
}

void console_open_logs(CommandContext& ctx) {
  auto console = ctx.enter();
  if (!console) return;
  if (auto made = create_log_folder(console->logs_dir); !made) return ctx.reject(made.error());
  if (auto opened = ctx.host()->open_with_system(console->logs_dir.string()); !opened)
    return ctx.reject(opened.error());
  ctx.resolve(nullptr);
}

}  // namespace orv
