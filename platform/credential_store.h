// The credential-store client: the operating system's store of secrets,
// one generic credential per secret.
//
// A credential is identified by its target name, "{user}.{service}", and
// carries the service name, the target name, the user name and the secret
// as text. On Linux (platform/linux/) it is one item of the desktop's Secret
// Service (libsecret) in the default collection, with the attributes
// "service", "target" and "user" and the secret as UTF-8 text.
//
// The store is a service of the desktop that can stop answering for as long
// as its calls' time limit (25 s on Linux) or sit locked until the user
// unlocks it. Each operation therefore comes in two forms: an asynchronous
// one, which holds no thread while the store takes its time, so that calls
// that wait never queue behind one another; and a blocking one, which waits
// for that and may only run where one stalled call holds up nothing but
// its caller. Calls may come from any thread. No text produced here ever
// holds a secret.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace orv {

enum class CredentialFailure {
  no_entry,       // "No matching entry found in secure storage"
  too_long,       // a name or secret beyond the platform's limit
  bad_encoding,   // "Data is not UTF-8 encoded"
  no_access,      // "Couldn't access platform secure storage: {}"
  locked,         // the store is locked and stays so; from a read: a credential is there (a no_access text)
  platform,       // "Platform secure storage failure: {}"
};

struct CredentialError {
  CredentialFailure kind;
  std::string text;
  // The store did not answer in time (or went away before it did): what
  // was asked of it may yet be done.
  bool unanswered = false;
};

template <class T>
using CredentialResult = Expected<T, CredentialError>;

// Called exactly once with the outcome, on the store client's own thread,
// which every other caller's outcome passes through: it must not wait for
// anything (hand lasting work to another thread).
template <class T>
using CredentialCallback = std::function<void(CredentialResult<T>)>;

// Whether an operation may ask the desktop to unlock a locked store, which
// may show the user a prompt and waits for their answer.
enum class CredentialUnlock { never, ask };

// The limits of the Windows store, checked before any call on every
// platform so that a secret saved here would fit there: the user name in
// bytes of UTF-8 and the secret in bytes once encoded as UTF-16.
inline constexpr std::size_t kCredentialUserLimit = 513;
inline constexpr std::size_t kCredentialSecretLimit = 2560;

// "Attribute '{}' is longer than platform limit of {} chars"
std::string credential_too_long_text(std::string_view attribute, std::size_t limit);
inline constexpr std::string_view kCredentialNoEntryText = "No matching entry found in secure storage";
inline constexpr std::string_view kCredentialBadEncodingText = "Data is not UTF-8 encoded";
std::string credential_no_access_text(std::string_view system_text);
std::string credential_platform_failure_text(std::string_view system_text);
// The no_access text of a store that is locked and was not unlocked.
std::string credential_locked_text();

// too_long ("password encoded as UTF-16", 2560) when the secret would take
// more than kCredentialSecretLimit bytes as UTF-16.
CredentialResult<void> check_secret_length(std::string_view secret);

// The store's entry for one (service, user) pair. Making an entry touches
// nothing in the store.
class CredentialEntry {
 public:
  // Fails (too_long) when the user name exceeds kCredentialUserLimit.
  static CredentialResult<CredentialEntry> make(std::string_view service, std::string_view user);

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }
  // "{user}.{service}"
  const std::string& target() const { return target_; }

  // The stored secret; no_entry when there is no credential, also when it
  // is removed while being read. A credential in a locked store is unlocked
  // first when `unlock` asks for it; one that stays locked fails (locked).
  CredentialResult<std::string> get_secret(CredentialUnlock unlock = CredentialUnlock::ask) const;
  void get_secret_async(CredentialUnlock unlock, CredentialCallback<std::string> done) const;
  // Creates the credential or replaces the one with the same target name,
  // asking the desktop to unlock a locked store. Fails (too_long) before
  // any call when the secret is too long.
  CredentialResult<void> set_secret(std::string_view secret) const;
  void set_secret_async(std::string secret, CredentialCallback<void> done) const;
  // no_entry when there was no credential to delete; asks the desktop to
  // unlock a locked store, and fails (locked) when it stays locked.
  CredentialResult<void> delete_credential() const;

 private:
  CredentialEntry(std::string service, std::string user);
  std::string service_;
  std::string user_;
  std::string target_;
};

// Target names of every generic credential in the store, in the store's
// order (no filter). The targets of a locked store cannot be read: where
// credentials of `service` are locked, the desktop is asked to unlock them
// first, and the listing fails (locked) when they stay locked.
CredentialResult<std::vector<std::string>> enumerate_credential_targets(std::string_view service);

// Deletes the generic credential of that target name; no_entry when there
// is none, locked as delete_credential.
CredentialResult<void> delete_credential_target(std::string_view target);

}  // namespace orv
