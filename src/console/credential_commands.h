// The credential commands: whether a secret is saved for a sign-in, and
// removing every secret the console has saved.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "src/console/command_surface.h"

namespace orv {

// `done` gets true when a secret is stored under the name the arguments
// make ("key" exactly: the key file's passphrase; anything else: the
// password), also when it is in a store that is locked, which is not asked
// to unlock. Every other store failure reads as false. `done` runs on the
// credential-store client's thread (it must not wait for anything); the
// wait for the store holds no thread.
void has_secret(std::string_view kind, std::string_view username, std::string_view host, std::uint16_t port,
                std::string_view key_path, std::function<void(bool)> done);

void console_has_secret(CommandContext& ctx);
void console_forget_all(CommandContext& ctx);

}  // namespace orv
