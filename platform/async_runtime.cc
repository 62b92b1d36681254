#include "platform/async_runtime.h"

#include <algorithm>
#include <thread>

namespace orv {

asio::thread_pool& runtime() {
  // Never destroyed: sessions run until the process ends, and destroying a
  // pool with live tasks at static destruction time would join them.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace orv
