// The activity and link commands: the newest activity entries, and opening
// the few web pages the console links to in the user's browser.
#pragma once

#include <string_view>

#include "src/console/command_surface.h"

namespace orv {

inline constexpr std::size_t kAuditReplyLimit = 200;
inline constexpr std::string_view kLinkRefused = "This link can't be opened.";

// Byte for byte one of the adapter vendors' driver pages, or a text that
// begins with `maker_origin` followed by "/". Nothing is parsed or
// normalised.
bool link_allowed(std::string_view url, std::string_view maker_origin);

void console_audit(CommandContext& ctx);
void console_open_url(CommandContext& ctx);

}  // namespace orv
