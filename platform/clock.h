#pragma once

#include <chrono>

namespace orv {

// The precise system clock (UTC).
inline std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

}  // namespace orv
