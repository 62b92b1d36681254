// One copy of the program with a serial session open, for serial_test: a
// process of its own that connects to a port through console_connect, as
// the program does, writes "connected" and a line feed on its standard
// output once the session has reported Connected (or the reason it closed,
// and exits 1), and then keeps the session until it is killed. The port
// name is looked up under the /dev root and the lock folder of the
// environment, as in the test that starts it.
//
//   serial_copy DATA_DIR PORT
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/recording_host.h"

int main(int argc, char** argv) {
  using namespace orv;
  if (argc != 3) {
    std::fprintf(stderr, "usage: serial_copy DATA_DIR PORT\n");
    return 2;
  }
  auto host = std::make_shared<test::RecordingHost>(test::make_test_console(argv[1]));
  auto out = test::invoke(host, "console_connect", {{"req", {{"kind", "serial"}, {"comPort", argv[2]}}}});
  if (!out.ok) {
    std::printf("%s\n", out.error.c_str());
    return 1;
  }
  const auto id = out.value.get<std::uint32_t>();
  std::string first;
  host->wait_for([&](const auto& all) {
    const auto payloads = test::payloads_of(all, id);
    if (payloads.empty()) return false;
    first = payloads.front()["type"] == "connected" ? "connected" : payloads.front().value("reason", "");
    return true;
  });
  std::printf("%s\n", first.empty() ? "no report" : first.c_str());
  std::fflush(stdout);
  if (first != "connected") return 1;
  for (;;) ::pause();
}
