// The parts of the credential-store client that every platform shares.
#include "platform/credential_store.h"

namespace orv {

std::string credential_too_long_text(std::string_view attribute, std::size_t limit) {
  return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " + std::to_string(limit) +
         " chars";
}

std::string credential_no_access_text(std::string_view system_text) {
  return "Couldn't access platform secure storage: " + std::string(system_text);
}

std::string credential_platform_failure_text(std::string_view system_text) {
  return "Platform secure storage failure: " + std::string(system_text);
}

// A locked store reports the no_access wording with a fixed reason.
std::string credential_locked_text() { return credential_no_access_text("the secret store is locked"); }

CredentialResult<void> check_secret_length(std::string_view secret) {
  // Every UTF-8 sequence is one UTF-16 unit except the four-byte ones,
  // which are two; continuation bytes add nothing.
  std::size_t units = 0;
  for (unsigned char b : secret) {
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  // units times two is the UTF-16 byte count, so at most 1280 units pass: 1280 ASCII characters
  // give 2560 and pass, 1281 fail, and 640 four-byte characters reach the limit exactly.
  if (units * 2 > kCredentialSecretLimit)
    return CredentialError{CredentialFailure::too_long,
                           credential_too_long_text("password encoded as UTF-16", kCredentialSecretLimit)};
  return {};
}

// target_ is built from user_ and service_, so it must stay declared after both: members
// initialize in declaration order, and moving it up would read empty or moved-from strings.
CredentialEntry::CredentialEntry(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)), target_(user_ + "." + service_) {}

CredentialResult<CredentialEntry> CredentialEntry::make(std::string_view service, std::string_view user) {
  // The user name is measured in UTF-8 bytes (size()), not characters; the service name is not
  // checked here.
  if (user.size() > kCredentialUserLimit)
    return CredentialError{CredentialFailure::too_long, credential_too_long_text("user", kCredentialUserLimit)};
  return CredentialEntry(std::string(service), std::string(user));
}

}  // namespace orv
