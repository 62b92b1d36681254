// The one place where console_connect hands a validated serial session to
// the serial back end: its own thread, never joined.
#pragma once

#include "console-core/serial.h"

namespace orv {

// Starts run_serial_session on a new thread. When no thread can be made the
// session is closed at once through its sink with the system's text, so the
// session still ends with its one Closed report.
void start_serial_session(SerialSessionArgs args);

}  // namespace orv
