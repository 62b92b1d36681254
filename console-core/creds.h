// Saved secrets: names of the console's credentials, access to them through
// the credential-store client, and the index of the names the console has
// saved (credential-index.json). No secret is ever written to a file, a log
// or an error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/credential_store.h"
#include "platform/result.h"

namespace orv {

// Names in ascending byte order, without duplicates.
using CredentialIndex = std::set<std::string>;

// The application identifier followed by ".console"; every credential of
// the console uses it.
const std::string& credential_service_name();

// "ssh-password:{user}@{host}:{port}": the user exactly as passed, only A
// to Z of the host lower-cased, nothing trimmed.
std::string password_credential_name(std::string_view username, std::string_view host, std::uint16_t port);
// "key-passphrase:{key path}", the path exactly as passed.
std::string passphrase_credential_name(std::string_view key_path);

// The store's entry for (service, name). Touches nothing in the store;
// fails only when the name is too long for the store.
CredentialResult<CredentialEntry> credential_entry(std::string_view name,
                                                   std::string_view service = credential_service_name());

// The stored secret (a stored empty secret is found and is the empty
// text), none when no credential of that name exists (also one removed
// while it is read), or the failure's text. A locked store is asked to
// unlock (the desktop may prompt the user); one that stays locked fails
// with a text that says so. The index is not consulted. Blocks until the
// store answers.
using SecretRead = Result<std::optional<std::string>>;
SecretRead read_secret(std::string_view name, std::string_view service = credential_service_name());
// read_secret without holding a thread while the store takes its time:
// `done` gets the outcome on the credential-store client's thread, where
// it must not wait for anything.
void read_secret_async(std::string name, std::function<void(SecretRead)> done,
                       std::string service = credential_service_name());

// What this process knows of credential-index.json besides its names,
// guarded by the index mutex. Another copy of the program may write the
// file too: the names are brought up to date from the file whenever it
// changed since this process last read or wrote it.
struct CredentialIndexSync {
  // The file as this process last read or wrote it; none while missing.
  std::optional<FileIdentity> seen;
  // Names this process added that no write has put in the file yet; they
  // stay in the index when it is read again, and the next good write
  // puts them in the file.
  CredentialIndex unsaved;
};

// The index as the console holds it: the set, the mutex that guards it,
// the path of its file and what the process knows of the file. Without
// `sync` every write first takes the names of a file that exists.
struct CredentialIndexRef {
  std::mutex& mutex;
  CredentialIndex& index;
  const std::filesystem::path& path;
  CredentialIndexSync* sync = nullptr;
};

// Brings the index up to date with its file when the file changed since
// this process last read or wrote it: the file's names and this process's
// unsaved ones. A file that does not read as an index leaves the set as it
// is. The caller holds the index mutex.
void refresh_credential_index(const CredentialIndexRef& index);

// Under the file's lock: brings the index up to date, adds the name (or,
// with none, empties the index and forgets the unsaved names), writes the
// file and takes its names as the index. A failed write, or a file that is
// there but cannot be read, leaves the change made in memory and the file
// as it is, and returns the I/O error's text. Takes the index mutex
// itself, once the file's lock is held: the caller does not hold it.
Result<void> change_credential_index(const CredentialIndexRef& index, const std::optional<std::string>& add);

// Stores the secret under the name (replacing a credential of the same
// target), then, under the index mutex, adds the name to the index and
// writes the index file (change_credential_index). "Nothing to save." for the empty secret, with
// nothing done. When the index write fails the secret stays stored and the
// name stays in the index in memory; the failure's text is returned.
// The store is called before the index's lock and mutex are taken.
Result<void> save_secret(const CredentialIndexRef& index, std::string_view name, std::string_view secret,
                         std::string_view service = credential_service_name());
// The store's half of save_secret, without holding a thread while the
// store takes its time: stores the secret under the name and touches no
// index. "Nothing to save." for the empty secret, with nothing done.
// `done` gets the outcome once, on the credential-store client's thread,
// where it must not wait for anything (the index write waits for its
// file's lock: its caller does it in the index's own lane). When the store
// did not answer in time the store fails, yet the store may still make it:
// it is then asked again until it answers, and `stored_late` runs once (on
// that same thread) if it holds the secret by then.
void store_secret_async(std::string name, std::string secret, std::function<void(Result<void>)> done,
                        std::function<void()> stored_late, std::string service = credential_service_name());

// Adds the name to the index in memory alone, as a failed write of the
// index leaves it: the next good write puts it in the file. For a save
// whose index write could not even be queued. Takes the index mutex.
void keep_unsaved_credential(const CredentialIndexRef& index, const std::string& name);

// The text of credential-index.json: one compact JSON array of the names,
// [] when empty, no line feed.
std::string credential_index_json(const CredentialIndex& index);

// Writes the index file (creating its folder) by an atomic replacement.
// The caller holds the index mutex. An existing file whose content does
// not read as an index is moved aside first, one that cannot be read fails
// the write (see store_file.h). The error is the I/O
// failure's text, "{} (os error {})".
Result<void> write_credential_index(const std::filesystem::path& path, const CredentialIndex& index);

// Reads credential-index.json at start: missing, unreadable, non-UTF-8 or
// invalid gives the empty set; nothing is reported.
CredentialIndex load_credential_index(const std::filesystem::path& path);
// The reading rules applied to a text; none when the text breaks them.
std::optional<CredentialIndex> parse_credential_index(std::string_view text);

// "Enter the password (none is saved for this host)."
std::string no_saved_password_error();

}  // namespace orv
