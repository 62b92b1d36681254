/*
 * Names the console's credentials, reads and stores their secrets through CredentialEntry, and
 * keeps the in-memory index of saved names in step with credential-index.json. A save goes to the
 * store first; only then is the index changed, under the file's lock and then the index mutex. A
 * name whose index write failed stays in memory as unsaved until a later good write.
 * refresh_credential_index and change_credential_index share CredentialIndexSync (the file
 * identity last seen and the unsaved names), and both merge the unsaved names back in whenever the
 * file is read again. A store that did not answer a save in time is polled afterwards by
 * SaveConfirmations.
 */
#include "console-core/creds.h"

#include "console-core/json.h"
#include "console-core/store_file.h"
#include "console-core/text.h"
#include "platform/atomic_file.h"
#include "settings.h"


namespace orv {

const std::string& credential_service_name() {
  // Never destroyed: the secret store's thread may outlive static destruction.
  static const auto* name = new std::string(std::string(settings::kAppIdentifier) + ".console");
  return *name;
}

std::string password_credential_name(std::string_view username, std::string_view host, std::uint16_t port) {
  // Only the host goes through ascii_lower, so ("Admin", "Router1", 22) gives
  // "ssh-password:Admin@router1:22".
  return "ssh-password:" + std::string(username) + "@" + ascii_lower(host) + ":" + std::to_string(port);
}

std::string passphrase_credential_name(std::string_view key_path) { return "key-passphrase:" + std::string(key_path); }

CredentialResult<CredentialEntry> credential_entry(std::string_view name, std::string_view service) {
  return CredentialEntry::make(service, name);
}

namespace {

// Splits the store's outcome three ways: the secret, none for no_entry, and a failure text for
// every other kind. no_entry is not a failure, so callers can tell "nothing saved" apart from a
// store error.
SecretRead secret_read(CredentialResult<std::string> secret) {
  if (secret) return SecretRead{std::optional<std::string>(std::move(*secret))};
  if (secret.error().kind == CredentialFailure::no_entry) return SecretRead{std::nullopt};
  return SecretRead::fail(secret.error().text);
}

// Asks the store whether `name` holds a credential until it answers (each
// try waits out the store's own time limit), and calls `found` once it
// says yes. One question per name at a time.
class SaveConfirmations {
 public:
  static SaveConfirmations& get() {
    // Allocated and never deleted, so the `this` captured by the callbacks in ask stays valid for
    // the whole run.
    static auto* c = new SaveConfirmations;
    return *c;
  }
  void start(std::string service, std::string name, std::function<void()> found) {
    {
      std::lock_guard lock(mu_);
      // insert returns false while the same (service, name) pair is already being asked about; the
      // second start then returns, and its `found` is dropped.
      if (!asking_.insert({service, name}).second) return;
    }
    ask(std::move(service), std::move(name), std::move(found), kTries);
  }

 private:
  // About 40 minutes of a store that takes in calls and answers none.
  static constexpr int kTries = 100;

  void ask(std::string service, std::string name, std::function<void()> found, int tries) {
    auto entry = credential_entry(name, service);
    // Even without an entry, the pair must leave asking_, or no later start could ask about that
    // name.
    if (!entry) return finish(service, name);
    // CredentialUnlock::never keeps these background checks from asking the user to unlock the
    // store.
    entry->get_secret_async(CredentialUnlock::never, [this, service, name, found = std::move(found),
                                                      tries](CredentialResult<std::string> secret) mutable {
      // A locked or badly encoded secret still proves that an entry exists, so it counts as
      // stored.
      const bool there = secret || secret.error().kind == CredentialFailure::locked ||
                         secret.error().kind == CredentialFailure::bad_encoding;
      // Only an unanswered failure is retried, each time with one try fewer. Starting from kTries
      // (100), the 100th unanswered reply ends the checks without calling `found`.
      if (!there && secret.error().unanswered && tries > 1)
        return ask(std::move(service), std::move(name), std::move(found), tries - 1);
      // The pair is erased before `found` runs, so `found` may start a new check for the same
      // name.
      finish(service, name);
      if (there && found) found();
    });
  }
  void finish(const std::string& service, const std::string& name) {
    std::lock_guard lock(mu_);
    asking_.erase({service, name});
  }

  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> asking_;
};

}  // namespace

SecretRead read_secret(std::string_view name, std::string_view service) {
  auto entry = credential_entry(name, service);
  if (!entry) return SecretRead::fail(entry.error().text);
  return secret_read(entry->get_secret());
}

void read_secret_async(std::string name, std::function<void(SecretRead)> done, std::string service) {
  auto entry = credential_entry(name, service);
  if (!entry) return done(SecretRead::fail(entry.error().text));
  // Unlike the checks in SaveConfirmations, this read lets the store ask the user to unlock.
  entry->get_secret_async(CredentialUnlock::ask, [done = std::move(done)](CredentialResult<std::string> secret) {
    done(secret_read(std::move(secret)));
  });
}

Result<void> save_secret(const CredentialIndexRef& index, std::string_view name, std::string_view secret,
                         std::string_view service) {
  // An empty secret is refused before the store or the index is touched.
  if (secret.empty()) return Result<void>::fail("Nothing to save.");
  auto entry = credential_entry(name, service);
  if (!entry) return Result<void>::fail(entry.error().text);
  if (auto stored = entry->set_secret(secret); !stored) return Result<void>::fail(stored.error().text);
  // Runs only after the store accepted the secret, so a failed index write leaves the secret
  // stored.
  return change_credential_index(index, std::string(name));
}

void store_secret_async(std::string name, std::string secret, std::function<void(Result<void>)> done,
                        std::function<void()> stored_late, std::string service) {
  if (secret.empty()) return done(Result<void>::fail("Nothing to save."));
  auto entry = credential_entry(name, service);
  if (!entry) return done(Result<void>::fail(entry.error().text));
  entry->set_secret_async(std::move(secret), [name, service, done = std::move(done),
                                              stored_late = std::move(stored_late)](CredentialResult<void> stored) mutable {
    // Only an unanswered failure starts the follow-up checks; `done` still gets the failure text
    // at once, and `stored_late` may run much later.
    if (!stored && stored.error().unanswered) SaveConfirmations::get().start(service, name, std::move(stored_late));
    done(stored ? Result<void>::success() : Result<void>::fail(stored.error().text));
  });
}

void keep_unsaved_credential(const CredentialIndexRef& ref, const std::string& name) {
  // When `sync` is null, the name is not recorded as unsaved, so the next load from the file
  // replaces the set and drops it.
  std::lock_guard lock(ref.mutex);
  ref.index.insert(name);
  if (ref.sync) ref.sync->unsaved.insert(name);
}

namespace {

// The check that store-file helpers use to decide whether existing content counts as an index.
bool index_readable(std::string_view text) { return parse_credential_index(text).has_value(); }

// The file's names and the unsaved ones, when the file reads as an index.
void load_names(const CredentialIndexRef& ref, CredentialIndexSync& sync, std::string_view text, bool exists,
                std::optional<FileIdentity> identity) {
  // A missing file counts as an empty index. An existing file counts only if it parses or, on the
  // next line, holds nothing but white space.
  std::optional<CredentialIndex> names = exists ? parse_credential_index(text) : CredentialIndex{};
  if (!names && exists && holds_only_white_space(text)) names.emplace();
  // An unreadable file leaves both the set and `seen` unchanged, so the next refresh reads it
  // again.
  if (!names) return;
  sync.seen = identity;
  ref.index = std::move(*names);
  // Unsaved names are added back so that rereading a file that lacks them does not lose them.
  ref.index.insert(sync.unsaved.begin(), sync.unsaved.end());
}

}  // namespace

void refresh_credential_index(const CredentialIndexRef& ref) {
  CredentialIndexSync none;
  // Without `sync`, a throwaway one is used whose `seen` starts empty: a missing file then returns
  // early on the next line, and an existing file is read on every call.
  CredentialIndexSync& sync = ref.sync ? *ref.sync : none;
  const auto identity = file_identity(ref.path);
  if (identity == sync.seen) return;
  FileIdentity read_identity;
  // `seen` takes the identity reported by this read, not the earlier stat, so it matches the text
  // actually loaded.
  const auto text = read_file(ref.path, &read_identity);
  // A file that has gone missing since it was last seen leaves only the unsaved names.
  if (!identity) return load_names(ref, sync, "", false, std::nullopt);
  // A failed read leaves everything as it was.
  if (text) load_names(ref, sync, *text, true, read_identity);
}

Result<void> change_credential_index(const CredentialIndexRef& ref, const std::optional<std::string>& add) {
  CredentialIndexSync none;
  CredentialIndexSync& sync = ref.sync ? *ref.sync : none;
  // The file's lock first, the mutex after it: a holder that is stopped
  // keeps this change waiting, not every other user of the index.
  auto file = LockedStoreFile::open(ref.path, index_readable);
  std::lock_guard lock(ref.mutex);
  // Holds the open's error text when the lock could not be had; otherwise this is replaced below
  // if the write fails.
  std::string failure = file ? std::string() : file.error();
  if (file) {
    const StoreFileState& found = file->state();
    // The file is reloaded only if it changed since this process last saw it and reads as an
    // index; otherwise the names in memory are what gets written.
    if (found.identity != sync.seen && found.readable) load_names(ref, sync, found.text, found.exists(), found.identity);
    // With no name to add, `next` stays empty and the write clears the file. With a name, `next`
    // is the current set plus that name, e.g. {"a"} plus "b" gives {"a","b"}.
    CredentialIndex next;
    if (add) {
      next = ref.index;
      next.insert(*add);
    }
    auto written = file->write(credential_index_json(next), StoreTemp::process);
    if (written) {
      // After a good write, memory matches the file: nothing is left unsaved, and `seen` is the
      // identity of the file just written.
      ref.index = std::move(next);
      sync.unsaved.clear();
      sync.seen = *written;
      return {};
    }
    failure = written.error();
  }
  // The change holds in memory; the next good write puts it in the file.
  if (add) {
    ref.index.insert(*add);
    sync.unsaved.insert(*add);
  } else {
    // A failed clear also forgets the unsaved names, so a later reload brings back only what the
    // file holds.
    ref.index.clear();
    sync.unsaved.clear();
  }
  return Result<void>::fail(failure);
}

std::string credential_index_json(const CredentialIndex& index) {
  Json names = Json::array();
  // std::set iterates in ascending byte order, so {"b","a"} is written as ["a","b"].
  for (const auto& name : index) names.push_back(name);
  return write_json(names);
}

Result<void> write_credential_index(const std::filesystem::path& path, const CredentialIndex& index) {
  // The same text and readability check as change_credential_index, but without its lock, reload
  // or unsaved bookkeeping.
  return write_store_file(path, credential_index_json(index), index_readable, StoreTemp::process);
}

std::optional<CredentialIndex> parse_credential_index(std::string_view text) {
  // Invalid UTF-8 is refused before parsing is tried.
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  CredentialIndex index;
  for (const auto& name : *parsed) {
    // A single non-string element rejects the whole index; repeated names simply merge in the set.
    if (!name.is_string()) return std::nullopt;
    index.insert(name.get<std::string>());
  }
  return index;
}

CredentialIndex load_credential_index(const std::filesystem::path& path) {
  const auto text = read_file(path);
  // A read failure and an invalid text both give the empty set.
  if (!text) return {};
  auto index = parse_credential_index(*text);
  return index ? std::move(*index) : CredentialIndex{};
}

std::string no_saved_password_error() { return "Enter the password (none is saved for this host)."; }

}  // namespace orv
