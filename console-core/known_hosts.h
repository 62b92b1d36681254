// The pinned SSH host-key store: one Pin per host key text, saved to
// known_hosts.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/lane.h"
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

// A change this process makes to the pins: the pin under `key` added or
// replaced, or (none) the key removed.
struct PinChange {
  std::string key;
  std::optional<Pin> pin;
};

// One per process, shared by the console and every SSH session. The map is
// this process's view of known_hosts.json: another copy of the program may
// write the file too, so the view is brought up to date from the file
// whenever the file changed since this process last read or wrote it, and
// every change is made to the file as read under its lock (see
// change_known_hosts).
struct KnownHosts {
  std::filesystem::path path;
  // Guards everything below. Held only for work in memory and reads of
  // the file, never while waiting for the file's lock or writing it.
  std::mutex mutex;
  PinMap pins;
  // The file exists but could not be read. The pins it holds are unknown,
  // so no presented key can be judged and nothing may be written over the
  // file. Cleared as soon as the file reads again or is gone.
  bool unreadable = false;
  // Why, when the read itself failed (a full descriptor table, an I/O
  // error, something other than a file at the name) rather than the text
  // not being a store: what the file holds may be intact, so `pins` keeps
  // what it held when last read. Empty otherwise.
  std::string read_error;
  // The file as this process last read or wrote it; none while missing.
  std::optional<FileIdentity> seen;
  // This process's changes that no save has written yet, laid over the
  // file's pins each time it is read again, so a pin whose save failed is
  // still seen for the rest of the run and written by the next good save.
  std::map<std::string, std::optional<Pin>> unsaved;
};

// The lane (platform/lane.h) of known_hosts.json: the changes that wait
// for its lock, a new key's pin and a removal's write alike, one at a time
// in the order they came, so that a copy of the program holding the lock
// holds up nothing else. Lives as long as the process.
Lane& known_hosts_lane();

// Brings `pins` up to date with the file when the file changed since this
// process last read or wrote it, and always while the store is unreadable
// (a repaired or removed file opens the store again); this process's
// unsaved changes stay on top. The caller holds the store's mutex. Reading
// takes no file lock: the file is only ever replaced whole.
void refresh_known_hosts(KnownHosts& store);

// What to change given the pins as they are now; none to change nothing.
using PinDecision = std::function<std::optional<PinChange>(const PinMap& pins)>;

// Decides on the pins brought up to date (refresh_known_hosts) and, when
// `decide` asks for a change, decides again on the file as read under its
// lock, applies that one change and writes the result through
// known_hosts.tmp, which then is the store's map: a pin that another copy
// of the program wrote in between is neither lost nor missed by the
// decision. Takes the store's mutex itself, and never holds it while it
// waits for the file's lock. Fails with unreadable_known_hosts_text while
// the file cannot be read (nothing is decided or written; `unreadable`,
// when given, is then set), or with the lock's or the write's error (the
// change stays in the map, and the next good save writes it).
Result<void> change_known_hosts(KnownHosts& store, const PinDecision& decide, bool* unreadable = nullptr);

// Removes the pin under `key` from this process's pins at once, as a
// change no save has written yet, so that whatever comes next (a connect
// above all) no longer finds it, also while the write waits for the
// file's lock; save_pin_of writes it. Whether there was a pin; fails with
// unreadable_known_hosts_text, changing nothing, while the file cannot be
// read. Takes the store's mutex itself and never waits for the file's lock.
Result<bool> forget_pin(KnownHosts& store, const std::string& key);

// Writes the store through change_known_hosts with the pin under `key` as
// this process has it now (none, after forget_pin), so the file gets it
// and every unsaved change: written also when nothing changed.
Result<void> save_pin_of(KnownHosts& store, const std::string& key);

// The store for `path`, filled from the file. A missing file (or one of
// white space only) gives an empty, usable store; a file that exists but
// cannot be read as a store gives an empty store marked unreadable.
std::shared_ptr<KnownHosts> open_known_hosts(const std::filesystem::path& path);

// Why nothing can be checked or pinned while the store is unreadable,
// naming the file and what to do about it: for a file whose text is not a
// store, to repair or remove it; for a read that failed (`read_error`),
// the read's error, and nothing that would lose the pins the file may
// still hold.
std::string unreadable_known_hosts_text(const std::filesystem::path& path, std::string_view read_error = {});

// The host trimmed of Unicode white space with only A to Z lower-cased;
// alone for port 22, else "[host]:port".
std::string known_host_key(std::string_view host, std::uint16_t port);

// The text of known_hosts.json for the map: pretty-printed, {} when empty,
// no final line feed.
std::string known_hosts_json(const PinMap& pins);

// Writes the whole map to `path` through the sibling file known_hosts.tmp
// and a rename over the old file, under the file's lock. The error is the
// I/O failure's text, "{} (os error {})". An existing file whose content
// does not read as a store is first moved aside, and one that cannot be
// read fails the save (see store_file.h), so that the pins it holds are
// not written over.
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
