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
  if (!exists) return load_pins(store, std::nullopt, false, std::nullopt);
  FileIdentity read_identity;
  const auto text = read_file(store.path, &read_identity);
  load_pins(store, text, true, text ? std::optional<FileIdentity>(read_identity) : identity);
}

Result<void> change_known_hosts(KnownHosts& store, const PinDecision& decide) {
  refresh_known_hosts(store);
  if (store.unreadable) return Result<void>::fail(unreadable_known_hosts_text(store.path));
  std::optional<PinChange> made = decide(store.pins);
  if (!made) return {};
  PinMap next;
  auto written = update_store_file(
      store.path, known_hosts_readable,
      [&](const StoreFileState& file) -> Result<std::optional<std::string>> {
        using R = Result<std::optional<std::string>>;
        if (file.identity != store.seen) {
          load_pins(store, file.readable ? std::optional<std::string>(file.text) : std::nullopt,
                    file.identity.has_value(), file.identity);
          if (store.unreadable) return R::fail(unreadable_known_hosts_text(store.path));
        }
        made = decide(store.pins);
        if (!made) return std::optional<std::string>();
        next = store.pins;
        apply(next, made->key, made->pin);
        return std::optional<std::string>(known_hosts_json(next));
      },
      StoreTemp::sibling);
  if (written) {
    if (*written) {
      store.pins = std::move(next);
      store.unsaved.clear();
      store.seen = *written;
    }
    return {};
  }
  if (store.unreadable) return Result<void>::fail(written.error());
  // The change holds for the rest of the run; the next good save writes it.
  if (made) {
    apply(store.pins, made->key, made->pin);
    store.unsaved[made->key] = made->pin;
  }
  return Result<void>::fail(written.error());
}

std::string unreadable_known_hosts_text(const std::filesystem::path& path) {
  return "The pinned host keys in " + path.string() +
         " can't be read, so no host key can be checked. Repair that file, or remove it to pin host keys afresh.";
}

Result<void> save_known_hosts(const std::filesystem::path& path, const PinMap& pins) {
  return write_store_file(path, known_hosts_json(pins), known_hosts_readable, StoreTemp::sibling);
}

}  // namespace orv
