// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct SemVer {
  // Numeric parts are kept as digit texts so that no size of number is too
  // large to compare.
  std::string major, minor, patch;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                     // ignored by precedence

  // Strict 2.0.0 grammar: no leading "v", no leading zeros in numeric parts
  // and numeric pre-release identifiers, no empty identifiers.
  static std::optional<SemVer> parse(std::string_view text);
};

// Precedence: build metadata is ignored; a version with a pre-release is
// lower than the same version without one.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace orv
