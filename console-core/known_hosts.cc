#include "console-core/known_hosts.h"

#include <array>
#include <set>

#include "console-core/json.h"
#include "console-core/store_file.h"
#include "console-core/text.h"
#include "platform/atomic_file.h"

namespace orv {

namespace {

constexpr std::array<std::string_view, 4> kPinFields = {"algorithm", "fingerprint", "key", "added"};

bool is_pin_field(std::string_view key) {
  for (auto f : kPinFields)
    if (f == key) return true;
  return false;
}

// A pin in its object form (the four strings, other members skipped) or
// its array form (exactly four strings in field order).
std::optional<Pin> pin_from_value(const Json& v) {
  std::array<const std::string*, 4> parts{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < kPinFields.size(); ++i) {
      const auto it = v.find(kPinFields[i]);
      if (it == v.end() || !it->is_string()) return std::nullopt;
      parts[i] = &it->get_ref<const std::string&>();
    }
  } else if (v.is_array() && v.size() == kPinFields.size()) {
    for (std::size_t i = 0; i < kPinFields.size(); ++i) {
      if (!v[i].is_string()) return std::nullopt;
      parts[i] = &v[i].get_ref<const std::string&>();
    }
  } else {
    return std::nullopt;
  }
  return Pin{*parts[0], *parts[1], *parts[2], *parts[3]};
}

}  // namespace

std::string known_host_key(std::string_view host, std::uint16_t port) {
  std::string h = ascii_lower(trim_white_space(host));
  if (port == 22) return h;
  return "[" + h + "]:" + std::to_string(port);
}

std::string known_hosts_json(const PinMap& pins) {
  OrderedJson doc = OrderedJson::object();
  for (const auto& [host, pin] : pins) {
    OrderedJson p = OrderedJson::object();
    p["algorithm"] = pin.algorithm;
    p["fingerprint"] = pin.fingerprint;
    p["key"] = pin.key;
    p["added"] = pin.added;
    doc[host] = std::move(p);
  }
  return write_json_pretty(doc);
}

std::optional<PinMap> parse_known_hosts(std::string_view text) {
  if (starts_with_bom(text)) text.remove_prefix(3);
  if (!is_valid_utf8(text)) return std::nullopt;
  std::set<std::string> entry_keys;
  // Entries are checked as each one ends, so a bad entry fails the file
  // even when a later member of the same name would replace it.
  auto parsed = parse_json_with(text, [&](int depth, nlohmann::json::parse_event_t event, Json& value, bool& failed) {
    using E = nlohmann::json::parse_event_t;
    if (depth == 1 && event == E::object_start) entry_keys.clear();
    if (depth == 2 && event == E::key) {
      const auto& key = value.get_ref<const std::string&>();
      if (is_pin_field(key) && !entry_keys.insert(key).second) failed = true;
    }
    if (depth == 1 && (event == E::object_end || event == E::array_end || event == E::value)) {
      if (!pin_from_value(value)) failed = true;
    }
    return true;
  });
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PinMap pins;
  for (const auto& [host, entry] : parsed->items()) {
    auto pin = pin_from_value(entry);
    if (!pin) return std::nullopt;
    pins.emplace(host, std::move(*pin));
  }
  return pins;
}

PinMap load_known_hosts(const std::filesystem::path& path) { return std::move(open_known_hosts(path)->pins); }

namespace {

bool known_hosts_readable(std::string_view text) { return parse_known_hosts(text).has_value(); }

void apply(PinMap& pins, const std::string& key, const std::optional<Pin>& pin) {
  if (pin)
    pins[key] = *pin;
  else
    pins.erase(key);
}

// Takes what the file holds as the store's pins, with this process's
// unsaved changes on top. `text` is none when the file exists but cannot
// be read.
void load_pins(KnownHosts& store, const std::optional<std::string>& text, bool exists,
               std::optional<FileIdentity> identity) {
  store.seen = identity;
  std::optional<PinMap> pins;
  if (!exists || (text && holds_only_white_space(*text)))
    pins.emplace();
  else if (text)
    pins = parse_known_hosts(*text);
  store.unreadable = !pins;
  store.pins = pins ? std::move(*pins) : PinMap{};
  if (store.unreadable) return;
  for (const auto& [key, pin] : store.unsaved) apply(store.pins, key, pin);
}

}  // namespace

Lane& known_hosts_lane() {
  // Never destroyed: a pin may be waiting in it when the process ends.
  static auto* lane = new Lane(kStoreLaneCapacity);
  return *lane;
}

std::shared_ptr<KnownHosts> open_known_hosts(const std::filesystem::path& path) {
  auto store = std::make_shared<KnownHosts>();
  store->path = path;
  refresh_known_hosts(*store);
  return store;
}

void refresh_known_hosts(KnownHosts& store) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(store.path, ec);
  const bool exists = !ec && std::filesystem::exists(status);
  const auto identity = exists ? file_identity(store.path) : std::nullopt;
  if (!store.unreadable && identity == store.seen) return;
  store.read_error.clear();
  if (!exists) return load_pins(store, std::nullopt, false, std::nullopt);
  FileIdentity read_identity;
  const auto text = read_existing_file(store.path, &read_identity);
  if (!text && std::filesystem::is_regular_file(std::filesystem::status(store.path, ec))) {
    // A file whose read failed (a full descriptor table, an I/O error):
    // nothing is known of what it holds now, not even that it is damaged.
    // The pins stay as last read, none can be judged, and the next look
    // reads it again.
    store.unreadable = true;
    store.read_error = text.error();
    return;
  }
  // Anything but a file at the name holds no pins: unreadable as a store.
  if (!text) return load_pins(store, std::nullopt, true, identity);
  if (!*text) return load_pins(store, std::nullopt, false, std::nullopt);
  load_pins(store, **text, true, read_identity);
}

Result<void> change_known_hosts(KnownHosts& store, const PinDecision& decide, bool* unreadable) {
  using R = Result<void>;
  if (unreadable) *unreadable = false;
  // Called with the mutex held.
  const auto closed = [&] {
    if (unreadable) *unreadable = true;
    return R::fail(unreadable_known_hosts_text(store.path, store.read_error));
  };
  // A change that could not be saved holds for the rest of the run; the
  // next good save writes it. Called with the mutex held.
  const auto keep_unsaved = [&](const PinChange& made) {
    apply(store.pins, made.key, made.pin);
    store.unsaved[made.key] = made.pin;
  };
  {
    std::lock_guard lock(store.mutex);
    refresh_known_hosts(store);
    if (store.unreadable) return closed();
    if (!decide(store.pins)) return {};
  }
  // The file's lock is waited for with the mutex free: a holder that is
  // stopped keeps this change waiting, not every list and check of the
  // pins.
  auto file = LockedStoreFile::open(store.path, known_hosts_readable);
  std::unique_lock lock(store.mutex);
  if (!file) {
    refresh_known_hosts(store);
    if (store.unreadable) return closed();
    if (auto made = decide(store.pins)) keep_unsaved(*made);
    return R::fail(file.error());
  }
  const StoreFileState& found = file->state();
  if (found.identity != store.seen) {
    load_pins(store, found.readable ? std::optional<std::string>(found.text) : std::nullopt, found.exists(),
              found.identity);
    if (store.unreadable) return closed();
  }
  const std::optional<PinChange> made = decide(store.pins);
  if (!made) return {};
  PinMap next = store.pins;
  apply(next, made->key, made->pin);
  const auto written_unsaved = store.unsaved;
  // Written with the mutex free as well: a flush to a busy disk takes
  // its time. Nothing else writes meanwhile, as every writer holds the
  // file's lock; a reader that finds the new file takes it as it is.
  lock.unlock();
  auto written = file->write(known_hosts_json(next), StoreTemp::sibling);
  lock.lock();
  if (!written) {
    keep_unsaved(*made);
    return R::fail(written.error());
  }
  store.pins = std::move(next);
  // Unsaved changes made meanwhile (by writers that could not take the
  // lock) stay on top until a save writes them.
  for (auto it = store.unsaved.begin(); it != store.unsaved.end();) {
    const auto was = written_unsaved.find(it->first);
    if (was != written_unsaved.end() && was->second == it->second) {
      it = store.unsaved.erase(it);
    } else {
      apply(store.pins, it->first, it->second);
      ++it;
    }
  }
  store.seen = *written;
  store.unreadable = false;
  store.read_error.clear();
  return {};
}

Result<bool> forget_pin(KnownHosts& store, const std::string& key) {
  std::lock_guard lock(store.mutex);
  refresh_known_hosts(store);
  if (store.unreadable) return Result<bool>::fail(unreadable_known_hosts_text(store.path, store.read_error));
  const bool removed = store.pins.erase(key) > 0;
  store.unsaved[key] = std::nullopt;
  return removed;
}

Result<void> save_pin_of(KnownHosts& store, const std::string& key) {
  return change_known_hosts(store, [&](const PinMap& pins) {
    const auto it = pins.find(key);
    return std::optional<PinChange>(PinChange{key, it == pins.end() ? std::nullopt : std::optional<Pin>(it->second)});
  });
}

std::string unreadable_known_hosts_text(const std::filesystem::path& path, std::string_view read_error) {
  if (!read_error.empty())
    return "The pinned host keys in " + path.string() + " can't be read: " + std::string(read_error) +
           ". No host key can be checked or changed until that file can be read again; it is left as it is.";
  return "The pinned host keys in " + path.string() +
         " can't be read, so no host key can be checked. Repair that file, or remove it to pin host keys afresh.";
}

Result<void> save_known_hosts(const std::filesystem::path& path, const PinMap& pins) {
  return write_store_file(path, known_hosts_json(pins), known_hosts_readable, StoreTemp::sibling);
}

}  // namespace orv
