// A secret service of the test's own: a private D-Bus session bus with an
// unlocked gnome-keyring-daemon whose keyrings live in a fresh folder. The
// test process talks to nothing else, so credential tests can sweep the
// whole store without touching another test's items or the caller's
// keyring. Install it before the first credential-store call of the
// process (as a GoogleTest environment).
#pragma once

#include <sys/types.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace orv::test {

class PrivateKeyring final : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::filesystem::path dir_;
  pid_t bus_pid_ = -1;
};

}  // namespace orv::test
