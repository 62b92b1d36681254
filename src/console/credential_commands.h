// The credential commands: whether a secret is saved for a sign-in, and
// removing every secret the console has saved.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/console/command_surface.h"

namespace orv {

// true when a secret is stored under the name the arguments make ("key"
// exactly: the key file's passphrase; anything else: the password). Every
// store failure reads as false.
bool has_secret(std::string_view kind, std::string_view username, std::string_view host, std::uint16_t port,
                std::string_view key_path);

void console_has_secret(CommandContext& ctx);
void console_forget_all(CommandContext& ctx);

}  // namespace orv
