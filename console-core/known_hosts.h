// The pinned SSH host-key store: one Pin per host key text, saved to
// known_hosts.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace orv {

struct Pin {
  std::string algorithm;
  std::string fingerprint;
  std::string key;
  std::string added;
  bool operator==(const Pin&) const = default;
};

using PinMap = std::map<std::string, Pin>;

struct KnownHosts {
  std::filesystem::path path;
  std::mutex mutex;  // guards pins; held across every save
  PinMap pins;
};

}  // namespace orv
