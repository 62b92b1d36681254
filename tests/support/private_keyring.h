// A secret service of the test's own: a private D-Bus session bus with an
// unlocked gnome-keyring-daemon whose keyrings live in a fresh folder. The
// test process talks to nothing else, so credential tests can sweep the
// whole store without touching another test's items or the caller's
// keyring. Install it before the first credential-store call of the
// process (as a GoogleTest environment).
//
// A test may also treat the daemon as an unlucky desktop would: stop it
// (it takes in calls and answers none), resume it, or kill it, after which
// the bus starts another on the next call, with the login keyring locked.
// The bus is started without a display, so that an unlock prompt the
// daemon asks for is dismissed at once instead of waiting for a person.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orv::test {

class PrivateKeyring final : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // The daemon serving the bus now; -1 when none does.
  pid_t daemon_pid() const;
  // SIGSTOP and SIGCONT to the daemon.
  void stop_daemon();
  void resume_daemon();
  // Kills the daemon and waits until it has left the bus.
  void kill_daemon();
  // Kills the daemon and starts one that unlocks the login keyring.
  void restart_unlocked();

 private:
  std::filesystem::path dir_;
  pid_t bus_pid_ = -1;
  pid_t stopped_ = -1;
};

// The method calls that reach the secret service on the session bus, as
// dbus-monitor sees them, counted by member name from the moment it is
// made. A call counts once the bus has passed it on, whether or not the
// service has answered (or is able to).
class SecretServiceCalls {
 public:
  SecretServiceCalls();
  ~SecretServiceCalls();
  SecretServiceCalls(const SecretServiceCalls&) = delete;
  SecretServiceCalls& operator=(const SecretServiceCalls&) = delete;

  // Waits until at least `times` calls of `member` (SearchItems, Delete,
  // CreateItem, OpenSession, ...) were seen.
  bool wait_for(std::string_view member, int times,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  int count(std::string_view member) const;

 private:
  void read_lines(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool monitoring_ = false;
  std::vector<std::string> members_;
};

}  // namespace orv::test
