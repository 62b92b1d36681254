/*
 * Parses version text into digit-text fields and orders two versions by semver precedence. parse
 * peels build metadata off at the first '+', then the pre-release at the first '-' of what
 * remains, then demands exactly three dot-separated numbers. compare_precedence assumes both
 * versions came from parse, so numeric texts carry no leading zeros and can be ordered by length
 * first.
 */
#include "updater/semver.h"

#include <algorithm>

namespace orv {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// '0' passes, while '01' and the empty text fail.
bool valid_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    // An empty input or two dots in a row yield an empty part, which valid_identifiers then
    // rejects.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
  for (auto id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    // Only pre-release identifiers get the leading-zero rule; build metadata may hold '007'.
    if (numeric_rule && all_digits(id) && !valid_number(id)) return false;
  }
  return true;
}

// Numbers without leading zeros: the longer digit text is the larger one.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // '9' against '10': sizes 1 and 2, so less, without converting either to a number.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The '+' is split off first, so '1.0.0-rc.1+exp-2' keeps the dash of 'exp-2' in build and finds
  // the pre-release dash in '1.0.0-rc.1'.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = core.substr(plus + 1);
    if (!valid_identifiers(split_dots(build), false)) return std::nullopt;
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto ids = split_dots(core.substr(dash + 1));
    if (!valid_identifiers(ids, true)) return std::nullopt;
    for (auto id : ids) v.pre_release.emplace_back(id);
    core = core.substr(0, dash);
  }
  auto nums = split_dots(core);
  if (nums.size() != 3) return std::nullopt;
  for (auto n : nums)
    if (!valid_number(n)) return std::nullopt;
  v.major = std::string(nums[0]);
  v.minor = std::string(nums[1]);
  v.patch = std::string(nums[2]);
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}})
    if (auto c = compare_numeric(*x, *y); c != 0) return c;
  // With equal cores, the one without a pre-release is greater, as true orders above false.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    // Per identifier: numbers by value, a number below any alphanumeric identifier, text by byte
    // order; so '1.0.0-alpha.1' is below '1.0.0-alpha.beta'.
    bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) c = compare_numeric(x, y);
    else if (xn != yn) c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list is greater, so '1.0.0-alpha' is below
  // '1.0.0-alpha.1'.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace orv
