// Saved connection profiles: the record, its JSON form, and profiles.json.
// A profile never holds a password, key or passphrase.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console-core/json.h"
#include "console-core/serial_settings.h"
#include "platform/result.h"

namespace orv {

struct Profile {
  std::string id;
  std::string name;
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth;
  std::string keyPath;
  std::string comPort;
  SerialSettings serial;
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceName;
  std::string updatedAt;
  bool operator==(const Profile&) const = default;
};

// The expected name of the record in reader errors: "struct Profile".
inline constexpr std::string_view profile_type_text = "struct Profile";

// Reads one profile from a parsed value (object or array form) under the
// read rules; the error is the JSON reader's text. This is the reader of
// the `profile` argument of the profile commands.
Result<Profile> profile_from_value(const Json& value);

// The thirteen members in field order; an absent deviceId or deviceName
// is null.
OrderedJson profile_to_json(const Profile& profile);

// The text of profiles.json: pretty-printed, [] when empty, no final line
// feed.
std::string profiles_json(const std::vector<Profile>& profiles);

// Every profile in file order. A missing, unreadable, non-UTF-8 or invalid
// file, or one element that breaks the rules, gives the empty list.
std::vector<Profile> read_profiles(const std::filesystem::path& path);
// The reading rules applied to a text; none when the text breaks them.
std::optional<std::vector<Profile>> parse_profiles(std::string_view text);

// Writes the list (creating the folder) by an atomic replacement. An
// existing profiles.json whose content does not read as a profile list (so
// the commands saw it as empty) is first moved aside under a dated name
// beside it, so the profiles it holds survive the write; when it cannot be
// moved aside nothing is written. One that cannot be read at all (a read
// error, or a FIFO or anything else but a regular file at its name) fails
// the write with the read's error and stays as it is. The error is the
// I/O failure's text, "{} (os error {})".
Result<void> write_profiles(const std::filesystem::path& path, const std::vector<Profile>& profiles);

// Reads the list, lets `change` change it and writes it back, all under
// the store's lock (store_file.h), so a save made by another copy of the
// program at the same moment is neither lost nor written over. The list is
// read as read_profiles reads it (content that does not read gives the
// empty list and is set aside before the write; a file that cannot be
// read fails the update with the read's error, as write_profiles). A
// failed change writes nothing and is returned as it is; otherwise the
// write's I/O error, if any.
Result<void> update_profiles(const std::filesystem::path& path,
                             const std::function<Result<void>(std::vector<Profile>&)>& change);

// An independent copy with every field.
Profile clone_profile(const Profile& profile);

}  // namespace orv
