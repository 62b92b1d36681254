/*
 * Runs `fn` on a new thread with a stack of `stack_bytes` and blocks until it ends; the join keeps
 * `fn`, which the thread reaches by address, alive throughout.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>

namespace orv {

namespace {
void* trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return Result<void>::fail(std::strerror(rc));
  // A refused stack size skips the thread and fails with its system text.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &fn);
  pthread_attr_destroy(&attr);
  if (rc) return Result<void>::fail(std::strerror(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace orv
