// The activity log: audit.jsonl, one compact JSON object per line, oldest
// first, kept to the newest max_entries entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace orv {

struct AuditEntry {
  std::string at;
  std::string action;
  std::string kind;
  std::string target;
  std::optional<std::uint64_t> bytes_in;
  std::optional<std::uint64_t> bytes_out;
  std::optional<std::string> note;
  bool operator==(const AuditEntry&) const = default;
};

// Immutable once built; shared read-only by the console and every event sink.
struct AuditLog {
  std::filesystem::path path;
  std::size_t max_entries = 2000;
};

// Adds one entry at the end of the log, then trims the file to the newest
// max_entries readable entries when it holds more. The note is cut to 120
// characters and the target to 200 (Unicode scalar values, never splitting
// one). Returns the I/O failure's text; callers ignore it.
//
// Safe from any number of threads and processes at once: every append,
// trim included, runs under an advisory lock on the log file (waited for
// as long as StoreLock waits, then the append fails), so no line is
// interleaved with another and none is lost to another writer's trim. A
// file whose last line lacks its line feed gets one before the new entry. The trim replaces the file atomically,
// so a reader sees the old file or the trimmed one; the temporary files of
// trims that died before their rename are removed by the next append.
// The log is never appended to through a link: one at its name fails the
// append.
Result<void> append_audit(const AuditLog& log, AuditEntry entry);

// Every readable entry in file order. A missing or unreadable file, or one
// that is not UTF-8 as a whole, gives none; an unreadable line is skipped.
std::vector<AuditEntry> read_audit(const std::filesystem::path& path);

// The newest `count` readable entries, newest first, reading only as far
// back as needed. Missing, unreadable or not UTF-8 as a whole gives none.
std::vector<AuditEntry> read_audit_newest(const std::filesystem::path& path, std::size_t count);

// The entry as one compact JSON object: "at", "action", "kind", "target",
// then the present ones of "bytes_in", "bytes_out", "note". No line feed.
std::string audit_entry_to_json(const AuditEntry& entry);

// One line of the file under the read rules, without its line end; none
// when the line is unreadable.
std::optional<AuditEntry> parse_audit_line(std::string_view line);

}  // namespace orv
