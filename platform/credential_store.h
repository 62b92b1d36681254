// The credential-store client: the operating system's store of secrets,
// one generic credential per secret.
//
// A credential is identified by its target name, "{user}.{service}", and
// carries the service name, the target name, the user name and the secret
// as text. On Linux (platform/linux/) it is one item of the desktop's Secret
// Service (libsecret) in the default collection, with the attributes
// "service", "target" and "user" and the secret as UTF-8 text.
//
// Every call blocks until the store answers; none may run on a thread that
// must stay responsive to the store's own prompts. Calls may come from any
// thread. No text produced here ever holds a secret.
#pragma once

#include <cstddef>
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
  platform,       // "Platform secure storage failure: {}"
};

struct CredentialError {
  CredentialFailure kind;
  std::string text;
};

template <class T>
using CredentialResult = Expected<T, CredentialError>;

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

  // The stored secret; no_entry when there is no credential.
  CredentialResult<std::string> get_secret() const;
  // Creates the credential or replaces the one with the same target name.
  // Fails (too_long) before any call when the secret is too long.
  CredentialResult<void> set_secret(std::string_view secret) const;
  // no_entry when there was no credential to delete.
  CredentialResult<void> delete_credential() const;

 private:
  CredentialEntry(std::string service, std::string user);
  std::string service_;
  std::string user_;
  std::string target_;
};

// Target names of every generic credential in the store, in the store's
// order (no filter).
CredentialResult<std::vector<std::string>> enumerate_credential_targets();

// Deletes the generic credential of that target name; no_entry when there
// is none.
CredentialResult<void> delete_credential_target(std::string_view target);

}  // namespace orv
