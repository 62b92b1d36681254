/*
 * Runs each serial session on its own detached thread; if no thread can be made, the session
 * closes through its sink.
 */
#include "src/console/serial_backend.h"

#include <system_error>
#include <thread>

namespace orv {

void start_serial_session(SerialSessionArgs args) {
  EventSink sink = args.sink;
  try {
    std::thread(run_serial_session, std::move(args)).detach();
  } catch (const std::system_error& e) {
    (*sink)(ev::Closed{e.what(), 0, 0});
  }
}

}  // namespace orv
