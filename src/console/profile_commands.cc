/*
 * Checks, stores, lists and deletes connection profiles in the profiles file. Saving reads the
 * record, validates it, and then places it inside update_profiles' callback. Placing replaces an
 * entry with the same id or the same name (ASCII case-insensitive), or else inserts the profile at
 * the front. Deleting drops every entry with the given id.
 */
#include "src/console/profile_commands.h"

#include "console-core/text.h"
#include "src/console/console_state.h"

namespace orv {

namespace {

constexpr std::size_t kNameLimit = 60;   // code points, as received
constexpr std::size_t kHostLimit = 253;  // bytes, as received

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // Counts one per decoded sequence, so a two-byte "é" counts as 1 toward the limit of 60.
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_utf8_at(text, pos).length;
  return n;
}

// Sizes are compared first, so "Lab" and "LAB" match but names of different byte lengths never do.
bool same_name(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool id_taken(const std::vector<Profile>& list, std::string_view id) {
  for (const auto& p : list)
    if (p.id == id) return true;
  return false;
}

}  // namespace

Result<void> validate_profile(const Profile& p) {
  using R = Result<void>;
  if (trim_white_space(p.name).empty() || code_points(p.name) > kNameLimit)
    return R::fail("Give the profile a name (up to 60 characters).");
  if (p.kind != "ssh" && p.kind != "telnet" && p.kind != "serial") return R::fail("Unknown connection type.");
  // Serial profiles skip the host, port and auth checks; only their serial settings are checked.
  if (p.kind == "serial") return validate_serial_settings(p.serial);
  // A control character would end the host early where it reaches the
  // resolver, and the profile would name another device than it reaches.
  if (trim_white_space(p.host).empty() || p.host.size() > kHostLimit || has_white_space(p.host) ||
      has_control_character(p.host))
    return R::fail("Enter a host name or IP address.");
  if (p.port == 0) return R::fail("Enter a port.");
  if (p.kind == "ssh" && p.auth != "password" && p.auth != "key")
    return R::fail("Pick password or key authentication.");
  return {};
}

Profile place_profile(std::vector<Profile>& list, Profile profile, const std::string& now) {
  profile.updatedAt = now;
  if (profile.id.empty()) {
    // With an empty id and time text T, the id tried first is "pT", then "pT-2", "pT-3" and so on
    // until none in the list has it.
    const std::string base = "p" + now;
    profile.id = base;
    for (int n = 2; id_taken(list, profile.id); ++n) profile.id = base + "-" + std::to_string(n);
  }
  for (auto& entry : list) {
    // The first match wins and keeps its own id, so a new profile saved under an existing name
    // (any ASCII case) replaces that entry instead of adding a second one.
    if (entry.id == profile.id || same_name(entry.name, profile.name)) {
      profile.id = entry.id;
      entry = profile;
      return profile;
    }
  }
  list.insert(list.begin(), profile);
  return profile;
}

void console_profiles(CommandContext& ctx) {
  auto console = ctx.enter();
  if (!console) return;
  OrderedJson list = OrderedJson::array();
  for (const auto& p : read_profiles(console->profiles_path)) list.push_back(profile_to_json(p));
  ctx.resolve_text(write_json(list));
}

void console_profile_save(CommandContext& ctx) {
  auto profile = ctx.record<Profile>("profile", profile_from_value);
  if (!profile) return;
  auto console = ctx.enter();
  if (!console) return;
  if (auto valid = validate_profile(*profile); !valid) return ctx.reject(valid.error());
  Profile stored;
  // stored is filled by reference inside the callback; it is read only after the write succeeded.
  auto written = update_profiles(console->profiles_path, [&](std::vector<Profile>& list) {
    stored = place_profile(list, std::move(*profile), unix_time_text());
    return Result<void>();
  });
  if (!written) return ctx.reject(written.error());
  ctx.resolve_text(write_json(profile_to_json(stored)));
}

void console_profile_delete(CommandContext& ctx) {
  auto id = ctx.text("id");
  if (!id) return;
  auto console = ctx.enter();
  if (!console) return;
  auto written = update_profiles(console->profiles_path, [&](std::vector<Profile>& list) {
    // An unknown id removes nothing, yet the file is still written and the reply is null.
    std::erase_if(list, [&](const Profile& p) { return p.id == *id; });
    return Result<void>();
  });
  if (!written) return ctx.reject(written.error());
  ctx.resolve(nullptr);
}

}  // namespace orv
