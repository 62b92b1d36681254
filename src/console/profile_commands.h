// The profile commands: list, save (validated, replacing by id or name) and
// delete the saved profiles of profiles.json.
#pragma once

#include <string>
#include <vector>

#include "console-core/profiles.h"
#include "src/console/command_surface.h"

namespace orv {

// Passes when the profile may be stored, else fails with the text shown
// to the user (the first rule it breaks).
Result<void> validate_profile(const Profile& profile);

// Puts `profile` into `list` as a save does: over the first entry with the
// same id or the same name (ASCII letter case ignored), which lends it its
// id, else at the front. An empty id becomes "p" and `now`, made unique
// among the list's ids ("p{now}-2", "-3"…) so that a new profile never
// replaces another. `now` is also the updatedAt. Returns the stored copy.
Profile place_profile(std::vector<Profile>& list, Profile profile, const std::string& now);

void console_profiles(CommandContext& ctx);
void console_profile_save(CommandContext& ctx);
void console_profile_delete(CommandContext& ctx);

}  // namespace orv
