// The built-in configuration: everything the program is configured with is
// fixed at build time and handed to the framework at start-up.
#pragma once

#include <string_view>

#include "framework/framework.h"

namespace orv {

inline constexpr std::string_view kProductName = "Orvanel";
inline constexpr std::string_view kVersion = "0.4.1";
inline constexpr std::string_view kPackageName = "kelvo-it";
inline constexpr std::string_view kPackageDescription = "KELVO IT desktop";

// Builds the whole configuration. Large: run it on a thread with a big stack.
fw::Context build_context();

}  // namespace orv
