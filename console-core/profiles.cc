/*
 * Reads and writes saved connection profiles as JSON. profile_from_value maps each member, by key
 * or by array position, through kFields onto read_field, which converts it into the Profile.
 * profile_to_json and profiles_json build the text of profiles.json, and parse_profiles checks a
 * whole file against the same rules. write_profiles and update_profiles hand that text to the
 * store-file helpers, passing profiles_readable so they can tell whether an existing file's
 * content reads as a profile list.
 */
#include "console-core/profiles.h"

#include <array>

#include "console-core/store_file.h"
#include "console-core/text.h"
#include "platform/atomic_file.h"

namespace orv {

namespace {

// The position of each key is its field number: read_field's cases, the array form's element order
// and profile_to_json's member order all follow this list.
constexpr std::array<std::string_view, 13> kFields = {"id",      "name",   "kind",     "host",       "port",
                                                      "username", "auth",  "keyPath",  "comPort",    "serial",
                                                      "deviceId", "deviceName", "updatedAt"};
// The first kRequired entries of kFields are the required ones, so seen is indexed by field
// number.
constexpr std::size_t kRequired = 3;  // id, name and kind
constexpr std::string_view kArrayExpected = "struct Profile with 13 elements";

std::optional<std::size_t> field_of(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i] == key) return i;
  return std::nullopt;
}

// Turns a converter's Result<T> into Result<void>, moving the value into out only on success, so a
// failed member leaves its field at the record's default.
template <class T>
Result<void> assign(Result<T> r, T& out) {
  if (!r) return Result<void>::fail(r.error());
  out = std::move(*r);
  return {};
}

Result<void> read_field(std::size_t field, const Json& v, Profile& p) {
  switch (field) {
    case 0: return assign(value_to_string(v), p.id);
    case 1: return assign(value_to_string(v), p.name);
    case 2: return assign(value_to_string(v), p.kind);
    case 3: return assign(value_to_string(v), p.host);
    case 4: return assign(value_to_u16(v), p.port);
    case 5: return assign(value_to_string(v), p.username);
    case 6: return assign(value_to_string(v), p.auth);
    case 7: return assign(value_to_string(v), p.keyPath);
    case 8: return assign(value_to_string(v), p.comPort);
    case 9: return assign(serial_settings_from_value(v), p.serial);
    case 10: return assign(value_to_optional_string(v), p.deviceId);
    case 11: return assign(value_to_optional_string(v), p.deviceName);
    // Field 12, updatedAt; every number past 11 lands here.
    default: return assign(value_to_string(v), p.updatedAt);
  }
}

}  // namespace

Result<Profile> profile_from_value(const Json& value) {
  using R = Result<Profile>;
  Profile p;
  if (value.is_object()) {
    std::array<bool, kRequired> seen{};
    // Members come in ascending byte order of their keys.
    for (const auto& [key, member] : value.items()) {
      const auto field = field_of(key);
      // Unknown keys are ignored.
      if (!field) continue;
      // The first bad member in key order fails the whole read, even before a missing required
      // field is reported.
      if (auto r = read_field(*field, member, p); !r) return R::fail(r.error());
      if (*field < kRequired) seen[*field] = true;
    }
    // Missing required fields are reported in field order: without id and kind, the error names
    // id.
    for (std::size_t i = 0; i < kRequired; ++i)
      if (!seen[i]) return R::fail(missing_field_error(kFields[i]));
    return p;
  }
  if (value.is_array()) {
    // Elements are read before the length is checked, so a type error in an element wins over a
    // wrong length. For example, a 14-element array reads its first 13 elements and then fails as
    // too long. A 2-element array fails as too short after both elements are read.
    for (std::size_t i = 0; i < kFields.size() && i < value.size(); ++i)
      if (auto r = read_field(i, value[i], p); !r) return R::fail(r.error());
    if (value.size() < kRequired) return R::fail(invalid_length_error(value.size(), kArrayExpected));
    if (value.size() > kFields.size()) return R::fail(invalid_length_error(value.size(), kFewerElementsExpected));
    return p;
  }
  return R::fail(invalid_type_error(value, profile_type_text));
}

OrderedJson profile_to_json(const Profile& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["kind"] = p.kind;
  j["host"] = p.host;
  j["port"] = p.port;
  j["username"] = p.username;
  j["auth"] = p.auth;
  j["keyPath"] = p.keyPath;
  j["comPort"] = p.comPort;
  j["serial"] = serial_settings_to_json(p.serial);
  // An absent deviceId or deviceName is written as null.
  j["deviceId"] = p.deviceId ? OrderedJson(*p.deviceId) : OrderedJson(nullptr);
  j["deviceName"] = p.deviceName ? OrderedJson(*p.deviceName) : OrderedJson(nullptr);
  j["updatedAt"] = p.updatedAt;
  return j;
}

std::string profiles_json(const std::vector<Profile>& profiles) {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : profiles) list.push_back(profile_to_json(p));
  return write_json_pretty(list);
}

std::optional<std::vector<Profile>> parse_profiles(std::string_view text) {
  // Text that is not valid UTF-8 is rejected before it is parsed.
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Profile> profiles;
  profiles.reserve(parsed->size());
  for (const auto& element : *parsed) {
    auto p = profile_from_value(element);
    // One element that does not read rejects the whole list rather than dropping that element.
    if (!p) return std::nullopt;
    profiles.push_back(std::move(*p));
  }
  return profiles;
}

std::vector<Profile> read_profiles(const std::filesystem::path& path) {
  const auto text = read_file(path);
  // A file that cannot be read gives the empty list, like one that does not parse.
  if (!text) return {};
  auto profiles = parse_profiles(*text);
  return profiles ? std::move(*profiles) : std::vector<Profile>{};
}

namespace {

// The test the store-file helpers get for whether existing content counts as a profile list.
bool profiles_readable(std::string_view text) { return parse_profiles(text).has_value(); }

}  // namespace

Result<void> write_profiles(const std::filesystem::path& path, const std::vector<Profile>& profiles) {
  return write_store_file(path, profiles_json(profiles), profiles_readable, StoreTemp::process);
}

Result<void> update_profiles(const std::filesystem::path& path,
                             const std::function<Result<void>(std::vector<Profile>&)>& change) {
  auto written = update_store_file(
      path, profiles_readable,
      [&](const StoreFileState& file) -> Result<std::optional<std::string>> {
        std::vector<Profile> list;
        if (file.readable) {
          // Content that is unreadable, or readable but not a valid list, starts the change from
          // the empty list.
          if (auto parsed = parse_profiles(file.text)) list = std::move(*parsed);
        }
        // A failed change returns its error before any text is produced, so nothing is written.
        if (auto changed = change(list); !changed) return Result<std::optional<std::string>>::fail(changed.error());
        return std::optional<std::string>(profiles_json(list));
      },
      StoreTemp::process);
  if (!written) return Result<void>::fail(written.error());
  return {};
}

Profile clone_profile(const Profile& profile) { return profile; }

}  // namespace orv
