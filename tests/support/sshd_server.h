// A real OpenSSH sshd on 127.0.0.1 for the SSH tests: its own folder,
// configuration, host keys and free port, started with -D and stopped
// (with every per-connection process) when the object goes.
//
// The tests sign in as a local test user with a password; ensure_test_user
// creates it (as root) the first time and never removes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orv::test {

struct TestUser {
  std::string name;
  std::string password;
};

// Creates the user (useradd + chpasswd) when it does not exist yet; sets
// its password either way. Needs root; fails the calling test otherwise.
const TestUser& ensure_test_user();

// A fresh folder under /tmp, removed with everything in it by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a program and waits for it; its exit status (-1 when it could not
// run). Output goes to /dev/null unless `output` is given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Generates a private key (and its .pub) with ssh-keygen.
void make_user_key(const std::filesystem::path& path, const std::string& type, const std::string& passphrase = "");

// A port on 127.0.0.1 nothing listens on right now.
std::uint16_t free_port();

struct SshdOptions {
  // Host key types to generate and offer ("ed25519", "ecdsa", "rsa").
  std::vector<std::string> host_key_types{"ed25519"};
  // Further sshd_config lines, e.g. "KexAlgorithms diffie-hellman-group1-sha1".
  std::vector<std::string> config;
  // Public keys (their .pub text) allowed to sign in as the test user.
  std::vector<std::string> authorized_keys;
  // Reuse the host keys of this folder instead of generating new ones.
  std::filesystem::path host_keys_from;
  std::uint16_t port = 0;  // 0: a free one
};

class SshdServer {
 public:
  explicit SshdServer(SshdOptions options = {});
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The OpenSSH public-key line of the first host key, and its file.
  std::string host_public_key() const;
  std::filesystem::path host_key_file(const std::string& type) const;

  // sshd's own log (LogLevel DEBUG3).
  std::string log() const;
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // SIGSTOP / SIGCONT to the listener and every per-connection process.
  void pause();
  void resume();

 private:
  void signal_all(int sig);

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::vector<std::string> key_types_;
  pid_t pid_ = -1;
};

// A socket that accepts TCP connections (the kernel completes them) and
// never says anything.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orv::test
