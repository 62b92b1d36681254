// One copy of the program's stores, for two_copies_test: a process of its
// own that builds a Console on the given data folder, as a start of the
// program does, and once the folder holds "go" makes its saves through
// the same paths the program takes: profile saves and a known-host removal
// through the command surface, pins through the host-key check, saved
// secrets' names through save_secret. Prints every failure and exits 1
// when there was one.
//
//   store_copy DATA_DIR COPY_NAME SERVICE
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "console-core/creds.h"
#include "console-core/ssh_hostkey.h"
#include "tests/support/recording_host.h"

namespace {

using namespace orv;

std::vector<std::uint8_t> key_blob(const std::string& seed) {
  std::vector<std::uint8_t> blob = {0, 0, 0, 11};
  for (char c : std::string("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : {0, 0, 0, 32}) blob.push_back(b);
  for (int i = 0; i < 32; ++i) blob.push_back(static_cast<std::uint8_t>(seed[i % seed.size()] + i));
  return blob;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: store_copy DATA_DIR COPY_NAME SERVICE\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string copy = argv[2];
  const std::string service = argv[3];

  auto console = test::make_test_console(dir);
  auto host = std::make_shared<test::RecordingHost>(console);
  int failures = 0;
  auto failed = [&](const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s: %s\n", copy.c_str(), what.c_str(), why.c_str());
    ++failures;
  };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir / "go")) {
    if (std::chrono::steady_clock::now() > deadline) {
      failed("start", "no go");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  for (int i = 0; i < 150; ++i) {
    const std::string n = copy + "-" + std::to_string(i);
    auto saved = test::invoke(host, "console_profile_save",
                              {{"profile", {{"id", ""}, {"name", n}, {"kind", "telnet"}, {"host", "10.0.0.1"},
                                            {"port", 23}}}});
    if (!saved.ok) failed("profile " + n, saved.error);
    if (i % 15 == 0) {
      const std::string pin_host = copy + "-host-" + std::to_string(i / 15);
      SshHandler h{pin_host, 22, console->known_hosts, nullptr, std::make_shared<HandshakeState>()};
      if (!h.check_host_key(key_blob(pin_host))) failed("pin " + pin_host, "refused");
    }
    if (i % 50 == 25) {
      auto removed = test::invoke(host, "console_known_host_remove", {{"host", copy + "-nobody"}, {"port", 22}});
      if (!removed.ok) failed("remove", removed.error);
    }
    if (i < 59) {
      const std::string name = password_credential_name(copy, "h" + std::to_string(i), 22);
      if (auto r = save_secret(console->credential_index_ref(), name, "pw", service); !r) failed(name, r.error());
    }
  }
  return failures == 0 ? 0 : 1;
}
