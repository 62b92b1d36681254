// The update tests' peers: minisign key pairs made with the real minisign
// program, and the local https update service (tests/support/
// update_server.py) on 127.0.0.1 and a free port, with the test build's
// certificate or one the test makes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/sshd_server.h"

namespace orv::test {

// Base64 of a file's bytes (standard, padded, one line).
std::string base64_of_file(const std::filesystem::path& path);

// The test build's certificate for 127.0.0.1 and its key.
std::filesystem::path test_cert();
std::filesystem::path test_key();
// A self-signed certificate for 127.0.0.1 that nothing trusts, under `dir`;
// returns {certificate, key}.
std::pair<std::filesystem::path, std::filesystem::path> make_untrusted_cert(const std::filesystem::path& dir);

class MinisignKeys {
 public:
  MinisignKeys();
  // What the updater's pubkey setting holds: Base64 of the public-key file.
  std::string pubkey_b64() const { return base64_of_file(dir_.path() / "key.pub"); }
  // The .minisig text for `file`, Base64 encoded as a manifest carries it.
  std::string sign_b64(const std::filesystem::path& file, const std::string& trusted_comment,
                       bool legacy = false) const;
  std::string sign_text(const std::filesystem::path& file, const std::string& trusted_comment,
                        bool legacy = false) const;
  const std::filesystem::path& secret_key() const { return secret_; }
  std::filesystem::path public_key_file() const { return dir_.path() / "key.pub"; }

 private:
  TempDir dir_;
  std::filesystem::path secret_;
};

class UpdateService {
 public:
  UpdateService(const std::filesystem::path& cert = test_cert(), const std::filesystem::path& key = test_key());
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Replaces the routes (see update_server.py for a route's keys).
  void set_routes(const nlohmann::json& routes);
  // Every request so far: {"path": ..., "headers": {...}}.
  std::vector<nlohmann::json> requests() const;
  std::size_t count(const std::string& path) const;
  const std::filesystem::path& dir() const { return control_.path(); }

 private:
  TempDir control_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orv::test
