#pragma once

namespace orv {

// Start-up: builds the application and runs its event loop. Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace orv
