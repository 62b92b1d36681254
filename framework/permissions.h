// The per-window permissions of the framework's own and the plug-ins'
// commands ("plugin:..."), resolved once at build. No GTK in here.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace fw {

class Permissions {
 public:
  Permissions() = default;

  // Fails when a capability or an include names a permission no definition
  // has, or when includes form a cycle.
  static Result<Permissions> build(const std::vector<Capability>& capabilities,
                                   const std::vector<PermissionDef>& defs);

  // Whether a page of `origin` in the window `label` may call `command`;
  // the failure is the refusal text the page gets.
  Result<void> check(std::string_view label, std::string_view origin, std::string_view command) const;

 private:
  struct Grant {
    std::vector<std::string> windows;
    bool local_only = true;
    std::set<std::string, std::less<>> commands;
  };
  std::vector<Grant> grants_;
};

std::string permission_refusal(std::string_view command, std::string_view label, std::string_view origin);

}  // namespace fw
