#include "src/console/credential_commands.h"

#include <memory>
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
// those the index lost; returns how many went. A failed deletion only
// lowers the count; a store that cannot be listed fails, since what it
// holds is then unknown.
Result<std::uint64_t> sweep_credentials() {
  auto targets = enumerate_credential_targets(credential_service_name());
  if (!targets) return Result<std::uint64_t>::fail(targets.error().text);
  const std::string suffix = "." + credential_service_name();
  std::uint64_t removed = 0;
  for (const auto& target : *targets) {
    if (!ends_with(target, suffix)) continue;
    if (delete_credential_target(target)) ++removed;
  }
  return removed;
}

}  // namespace

void has_secret(std::string_view kind, std::string_view username, std::string_view host, std::uint16_t port,
                std::string_view key_path, std::function<void(bool)> done) {
  const std::string name =
      kind == "key" ? passphrase_credential_name(key_path) : password_credential_name(username, host, port);
  auto entry = credential_entry(name);
  if (!entry) return done(false);
  // A hint must not make the desktop prompt for the store's password; a
  // credential in a store that is locked is there all the same.
  entry->get_secret_async(CredentialUnlock::never, [done = std::move(done)](CredentialResult<std::string> secret) {
    done(secret || secret.error().kind == CredentialFailure::locked);
  });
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
  auto reply = std::make_shared<Reply>(ctx.take_reply());
  has_secret(*kind, *username, *host, *port, *key_path, [reply](bool saved) { reply->resolve(saved); });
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
  const auto swept = sweep_credentials();
  if (!swept) return ctx.reject(swept.error());
  // A connect may have saved a secret since the copy above. Its name
  // leaves the index here whether or not the sweep reached its credential;
  // one the sweep missed stays in the store, where the next sweep finds it
  // by its target, index or not.
  const auto written = change_credential_index(console->credential_index_ref(), std::nullopt);
  if (!written) return ctx.reject(written.error());
  const std::uint64_t count = *swept + names.size();
  post_audit(console->audit,
             AuditEntry{unix_time_text(), "forget_all", "credentials", "", std::nullopt, std::nullopt,
                        std::to_string(count) + " saved credentials removed from Windows Credential Manager"});
  ctx.resolve(count);
}

}  // namespace orv
