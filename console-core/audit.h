// The activity log: audit.jsonl, one compact JSON object per line, oldest
// first, kept to the newest max_entries entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// Hands the entry to the process's one writer of activity entries and
// returns at once, whatever the log's lock is doing: a session's output,
// its Disconnect and its "closed", and every reply, go on while another
// copy of the program holds the log. The writer appends entries in the
// order they were posted, as many at a time as are waiting, with
// append_audit's rules. An entry whose log could not be locked within the
// lock's wait (StoreLock's 10 s, counted from the post) is dropped, and
// so is one posted while 4096 wait; like a failed append, a dropped entry
// changes nothing for the operation that logged it. Any thread.
void post_audit(const std::shared_ptr<const AuditLog>& log, AuditEntry entry);

// Waits until every entry posted before the call has been written or
// dropped, or until `deadline`; true when none is left waiting. For the
// end of the process, and for tests that read the file.
bool wait_for_posted_audit(std::chrono::steady_clock::time_point deadline);

// Every readable entry in file order. A missing or unreadable file, or one
// that is not UTF-8 as a whole, gives none; an unreadable line is skipped.
std::vector<AuditEntry> read_audit(const std::filesystem::path& path);

// The newest `count` readable entries, newest first, reading only as far
// back as needed. Missing, unreadable or not UTF-8 as a whole gives none.
std::vector<AuditEntry> read_audit_newest(const std::filesystem::path& path, std::size_t count);

// read_audit_newest with this process's posted entries that are not in the
// file yet taken as the newest: what the log will hold once they are
// written, so that an entry is seen at once by whoever lists the log.
std::vector<AuditEntry> read_audit_newest_with_posted(const std::filesystem::path& path, std::size_t count);

// The entry as one compact JSON object: "at", "action", "kind", "target",
// then the present ones of "bytes_in", "bytes_out", "note". No line feed.
std::string audit_entry_to_json(const AuditEntry& entry);

// One line of the file under the read rules, without its line end; none
// when the line is unreadable.
std::optional<AuditEntry> parse_audit_line(std::string_view line);

}  // namespace orv
