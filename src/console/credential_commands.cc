#include "src/console/credential_commands.h"

#include <mutex>
#include <string>
#include <vector>

#include "console-core/audit.h"
#include "console-core/creds.h"
#include "src/console/console_state.h"

namespace orv {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Deletes every credential of the console's service in the store, also
// those the index lost; returns how many went. Failures only lower the
// count.
std::uint64_t sweep_credentials() {
  auto targets = enumerate_credential_targets();
  if (!targets) return 0;
  const std::string suffix = "." + credential_service_name();
  std::uint64_t removed = 0;
  for (const auto& target : *targets) {
    if (!ends_with(target, suffix)) continue;
    if (delete_credential_target(target)) ++removed;
  }
  return removed;
}

}  // namespace

bool has_secret(std::string_view kind, std::string_view username, std::string_view host, std::uint16_t port,
                std::string_view key_path) {
  const std::string name =
      kind == "key" ? passphrase_credential_name(key_path) : password_credential_name(username, host, port);
  auto secret = read_secret(name);
  return secret && secret->has_value();
}

void console_has_secret(CommandContext& ctx) {
  auto kind = ctx.text("kind");
  if (!kind) return;
  auto username = ctx.text("username");
  if (!username) return;
  auto host = ctx.text("host");
  if (!host) return;
  auto port = ctx.u16("port");
  if (!port) return;
  auto key_path = ctx.text("keyPath");
  if (!key_path) return;
  auto console = ctx.enter();
  if (!console) return;
  ctx.resolve(has_secret(*kind, *username, *host, *port, *key_path));
}

void console_forget_all(CommandContext& ctx) {
  auto console = ctx.enter();
  if (!console) return;
  std::vector<std::string> names;
  {
    std::lock_guard lock(console->credential_index_mutex);
    // Also the names another copy of the program saved.
    refresh_credential_index(console->credential_index_ref());
    names.assign(console->credential_index.begin(), console->credential_index.end());
  }
  for (const auto& name : names) {
    auto entry = credential_entry(name);
    if (!entry) return ctx.reject(entry.error().text);
    if (auto deleted = entry->delete_credential(); !deleted && deleted.error().kind != CredentialFailure::no_entry)
      return ctx.reject(deleted.error().text);
  }
  const std::uint64_t swept = sweep_credentials();
  // A connect may have saved a secret since the copy above. Its name
  // leaves the index here whether or not the sweep reached its credential;
  // one the sweep missed stays in the store, where the next sweep finds it
  // by its target, index or not.
  const auto written = change_credential_index(console->credential_index_ref(), std::nullopt);
  if (!written) return ctx.reject(written.error());
  const std::uint64_t count = swept + names.size();
  post_audit(console->audit,
             AuditEntry{unix_time_text(), "forget_all", "credentials", "", std::nullopt, std::nullopt,
                        std::to_string(count) + " saved credentials removed from Windows Credential Manager"});
  ctx.resolve(count);
}

}  // namespace orv
