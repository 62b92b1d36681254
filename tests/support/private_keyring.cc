#include "tests/support/private_keyring.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace orv::test {

namespace {

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

}  // namespace

void PrivateKeyring::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-keyring-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "runtime");
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  const std::string out = output_of("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1");
  const auto line_end = out.find('\n');
  ASSERT_NE(line_end, std::string::npos) << "dbus-daemon gave: " << out;
  const std::string address = out.substr(0, line_end);
  bus_pid_ = static_cast<pid_t>(std::stol(out.substr(line_end + 1)));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  const int rc = std::system(
      "printf %s orvanel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  ASSERT_EQ(rc, 0) << "gnome-keyring-daemon did not start";
}

void PrivateKeyring::TearDown() {
  // The keyring daemon leaves with its bus.
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace orv::test
