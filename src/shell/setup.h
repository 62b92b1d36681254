// The setup step: where the console keeps its files, the console state, and
// the windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace orv {

struct ConsolePaths {
  std::filesystem::path data_dir;  // the console data folder
  std::filesystem::path known_hosts;
  std::filesystem::path credential_index;
  std::filesystem::path profiles;
  std::filesystem::path audit;
  std::filesystem::path logs_dir;
};

// app_data: the roaming application-data folder of the identifier, if it
// could be resolved; documents likewise.
ConsolePaths resolve_console_paths(const std::optional<std::filesystem::path>& app_data,
                                   const std::optional<std::filesystem::path>& documents,
                                   const std::filesystem::path& temp);

// true when an argument after the program path is exactly "--console".
bool wants_console_window(const std::vector<std::string>& args);

// After every finished page load of the main window: the update notice.
void on_main_page_load(const fw::App& app, const fw::Webview& view, fw::PageLoadEvent event);

fw::WindowSettings main_window_settings(const fw::App& app);
fw::WindowSettings console_window_settings(const fw::App& app);

Result<void> setup_app(fw::App& app);

}  // namespace orv
