// The pinned SSH host-key store: one Pin per host key text, saved to
// known_hosts.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace orv {

struct Pin {
  std::string algorithm;
  std::string fingerprint;
  std::string key;
  std::string added;
  bool operator==(const Pin&) const = default;
};

// Keyed by known_host_key, in ascending byte order of the key.
using PinMap = std::map<std::string, Pin>;

struct KnownHosts {
  std::filesystem::path path;
  std::mutex mutex;  // guards pins; held across every save
  PinMap pins;
  // Set once at start, never changed: the file existed but could not be
  // read. The pins it holds are unknown, so no presented key can be judged
  // and nothing may be written over the file.
  bool unreadable = false;
};

// The store for `path`, filled from the file. A missing file (or one of
// white space only) gives an empty, usable store; a file that exists but
// cannot be read as a store gives an empty store marked unreadable.
std::shared_ptr<KnownHosts> open_known_hosts(const std::filesystem::path& path);

// Why nothing can be checked or pinned while the store is unreadable,
// naming the file and what to do about it.
std::string unreadable_known_hosts_text(const std::filesystem::path& path);

// The host trimmed of Unicode white space with only A to Z lower-cased;
// alone for port 22, else "[host]:port".
std::string known_host_key(std::string_view host, std::uint16_t port);

// The text of known_hosts.json for the map: pretty-printed, {} when empty,
// no final line feed.
std::string known_hosts_json(const PinMap& pins);

// Writes the map to `path` through the sibling file known_hosts.tmp and a
// rename over the old file. Callers hold the store's mutex and pass the map
// it guards. The error is the I/O failure's text, "{} (os error {})".
// An existing file that cannot be read as a store is first moved aside
// (see store_file.h) so that the pins it holds are not written over.
Result<void> save_known_hosts(const std::filesystem::path& path, const PinMap& pins);

// Reads known_hosts.json at start. A missing, unreadable, non-UTF-8 or
// invalid file gives the empty map; nothing is reported.
PinMap load_known_hosts(const std::filesystem::path& path);

// The reading rules of load_known_hosts applied to a text; none when the
// text breaks them. A leading UTF-8 byte order mark, which some editors
// add, is passed over: it carries no data, so no pin can be lost or read
// differently for it.
std::optional<PinMap> parse_known_hosts(std::string_view text);

}  // namespace orv
