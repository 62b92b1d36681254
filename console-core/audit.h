// The activity log: audit.jsonl, one compact JSON object per line, capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orv {

struct AuditEntry {
  std::string at;
  std::string action;
  std::string kind;
  std::string target;
  std::optional<std::uint64_t> bytes_in;
  std::optional<std::uint64_t> bytes_out;
  std::optional<std::string> note;
};

struct AuditLog {
  std::filesystem::path path;
  std::size_t max_entries = 2000;
};

}  // namespace orv
