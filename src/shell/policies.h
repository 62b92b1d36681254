// What each window lets its page navigate to, and where other addresses go.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/framework.h"

namespace orv {

// The side effects a policy may cause; the windows wire them to the app.
struct PolicyActions {
  std::function<void(const std::string& url)> open_external;  // failures are dropped
  std::function<void()> start_install_and_restart;           // on a new detached thread
};

inline constexpr std::string_view kRestartPath = "/__kelvo/update-restart";

bool is_external_url(const fw::Url& url);
// maker_host: the host of the maker's web origin, lower case.
bool main_navigation_policy(const fw::Url& url, std::string_view maker_host, const PolicyActions& actions);
bool console_navigation_policy(const fw::Url& url, const PolicyActions& actions);
fw::NewWindowResponse new_window_policy(const fw::Url& url, const fw::WindowFeatures& features,
                                        const PolicyActions& actions);

}  // namespace orv
