// Saved secrets: names of the console's credentials and the index of those
// it has saved (credential-index.json).
#pragma once

#include <set>
#include <string>

namespace orv {

using CredentialIndex = std::set<std::string>;

}  // namespace orv
