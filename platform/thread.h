#pragma once

#include <cstddef>
#include <functional>

#include "platform/result.h"

namespace orv {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails only when the thread cannot be started.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace orv
