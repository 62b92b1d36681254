#include "console-core/audit.h"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>

#include "console-core/json.h"
#include "console-core/text.h"
#include "platform/atomic_file.h"
#include "platform/lane.h"

namespace orv {

namespace {

constexpr std::size_t kNoteLimit = 120;
constexpr std::size_t kTargetLimit = 200;

// Reads one line straight into an entry, without building a document.
class LineReader final : public nlohmann::json_sax<Json> {
 public:
  explicit LineReader(AuditEntry& out) : out_(out) {}

  bool complete() const { return (seen_ & kRequired) == kRequired; }

  bool null() override {
    if (depth_ != 1) return true;
    // null stands for absent in the optional members only.
    if (field_ == kBytesIn || field_ == kBytesOut || field_ == kNote || field_ == kOther) return true;
    return false;
  }
  bool boolean(bool) override { return depth_ != 1 || field_ == kOther; }
  bool number_integer(number_integer_t) override { return depth_ != 1 || field_ == kOther; }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ != 1) return true;
    if (field_ == kBytesIn) out_.bytes_in = v;
    else if (field_ == kBytesOut) out_.bytes_out = v;
    else return field_ == kOther;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return depth_ != 1 || field_ == kOther; }
  bool string(string_t& v) override {
    if (depth_ != 1) return true;
    switch (field_) {
      case kAt: out_.at = std::move(v); return true;
      case kAction: out_.action = std::move(v); return true;
      case kKind: out_.kind = std::move(v); return true;
      case kTarget: out_.target = std::move(v); return true;
      case kNote: out_.note = std::move(v); return true;
      case kOther: return true;
      default: return false;
    }
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    keys_.resize(depth_);
    keys_.back().clear();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    return enter();
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      field_ = field_of(k);
      if (field_ != kOther) {
        if (seen_ & (1u << field_)) return false;  // a key given twice
        seen_ |= 1u << field_;
        return true;
      }
    }
    auto& seen = keys_[depth_ - 1];
    for (const auto& s : seen)
      if (s == k) return false;
    seen.push_back(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum Field { kAt, kAction, kKind, kTarget, kBytesIn, kBytesOut, kNote, kOther };
  static constexpr unsigned kRequired = (1u << kAt) | (1u << kAction) | (1u << kKind) | (1u << kTarget);

  static Field field_of(std::string_view k) {
    if (k == "at") return kAt;
    if (k == "action") return kAction;
    if (k == "kind") return kKind;
    if (k == "target") return kTarget;
    if (k == "bytes_in") return kBytesIn;
    if (k == "bytes_out") return kBytesOut;
    if (k == "note") return kNote;
    return kOther;
  }

  // Opening a nested value: only the line itself may be an object at the
  // top, and below it only the value of a key outside the record.
  bool enter() {
    if (depth_ == 1 && field_ != kOther) return false;
    ++depth_;
    return true;
  }

  AuditEntry& out_;
  int depth_ = 0;
  Field field_ = kOther;
  unsigned seen_ = 0;
  std::vector<std::vector<std::string>> keys_;
};

// Calls `each` with every line of a whole log text, oldest first, without
// its line end (a CR before the LF belongs to the line end).
template <class Each>
void for_each_line(std::string_view all, Each&& each) {
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? all.size() : end + 1;
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    if (end < all.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    pos = next;
  }
}

// The readable entries of a whole log text (already known to be UTF-8).
std::vector<AuditEntry> entries_of_text(std::string_view all) {
  std::vector<AuditEntry> entries;
  for_each_line(all, [&](std::string_view line) {
    if (auto entry = parse_audit_line(line)) entries.push_back(std::move(*entry));
  });
  return entries;
}

// Recognising a line that is exactly what audit_entry_to_json writes for
// some entry, by looking at its bytes: such a line is readable and is its
// own writer's form, so a trim copies it as it stands instead of parsing
// and writing it again. The text around it is known to be UTF-8.
class CanonicalLine {
 public:
  explicit CanonicalLine(std::string_view line) : s_(line) {}

  bool check() {
    if (!literal("{\"at\":") || !string() || !literal(",\"action\":") || !string() || !literal(",\"kind\":") ||
        !string() || !literal(",\"target\":") || !string())
      return false;
    if (literal(",\"bytes_in\":") && !number()) return false;
    if (literal(",\"bytes_out\":") && !number()) return false;
    if (literal(",\"note\":") && !string()) return false;
    return literal("}") && i_ == s_.size();
  }

 private:
  bool literal(std::string_view text) {
    if (s_.substr(i_, text.size()) != text) return false;
    i_ += text.size();
    return true;
  }
  static bool lower_hex(char c, unsigned& v) {
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
    else return false;
    return true;
  }
  // A JSON string escaped exactly as the writer escapes.
  bool string() {
    if (!literal("\"")) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') continue;
      if (e != 'u' || !literal("00") || i_ + 2 > s_.size()) return false;
      unsigned v = 0;
      if (!lower_hex(s_[i_], v) || !lower_hex(s_[i_ + 1], v)) return false;
      i_ += 2;
      if (v >= 0x20 || v == 0x08 || v == 0x09 || v == 0x0A || v == 0x0C || v == 0x0D) return false;
    }
    return false;
  }
  // An unsigned 64-bit integer without sign, fraction, exponent or leading zero.
  bool number() {
    const std::size_t begin = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::string_view digits = s_.substr(begin, i_ - begin);
    if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) return false;
    return digits.size() < 20 || digits <= "18446744073709551615";
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The writer's form of a line, or none when the line is unreadable.
std::optional<std::string> writer_form(std::string_view line) {
  if (CanonicalLine(line).check()) return std::string(line);
  auto entry = parse_audit_line(line);
  if (!entry) return std::nullopt;
  return audit_entry_to_json(*entry);
}

// Appends of all processes, this one's threads included, are serialised
// by the advisory lock on the log itself (each opens the file afresh);
// this lock, taken once that one is held, guards the snapshot below.
std::mutex& append_mutex() {
  static auto* m = new std::mutex;  // never destroyed: the writer may outlive static destruction
  return *m;
}

// What the last append of this process left in the file, so the next one
// need not read and parse the whole log again: the writer's form of each
// readable entry, oldest first. It is trusted only while the file is, to
// the byte, what this process last wrote there (the same file, size and
// change times, seen under the log's lock); any other writer changes that
// and the next append reads the file afresh. Guarded by append_mutex.
struct Snapshot {
  bool valid = false;
  std::filesystem::path path;
  FileIdentity identity;
  bool utf8 = true;  // the file is valid UTF-8 as a whole
  std::deque<std::string> lines;
};

Snapshot& snapshot() {
  static auto* s = new Snapshot;  // never destroyed: the writer may outlive static destruction
  return *s;
}

void load_snapshot(Snapshot& snap, const std::filesystem::path& path, const std::string& text,
                   const FileIdentity& identity) {
  snap = Snapshot{};
  snap.valid = true;
  snap.path = path;
  snap.identity = identity;
  snap.utf8 = is_valid_utf8(text);
  if (!snap.utf8) return;
  for_each_line(text, [&](std::string_view line) {
    if (auto form = writer_form(line)) snap.lines.push_back(std::move(*form));
  });
}

}  // namespace

std::string audit_entry_to_json(const AuditEntry& e) {
  // Written member by member rather than through a document: a log read
  // afresh is written again entry by entry.
  std::string out = "{\"at\":";
  append_json_string(out, e.at);
  out += ",\"action\":";
  append_json_string(out, e.action);
  out += ",\"kind\":";
  append_json_string(out, e.kind);
  out += ",\"target\":";
  append_json_string(out, e.target);
  if (e.bytes_in) out += ",\"bytes_in\":" + std::to_string(*e.bytes_in);
  if (e.bytes_out) out += ",\"bytes_out\":" + std::to_string(*e.bytes_out);
  if (e.note) {
    out += ",\"note\":";
    append_json_string(out, *e.note);
  }
  out += '}';
  return out;
}

std::optional<AuditEntry> parse_audit_line(std::string_view line) {
  // nlohmann skips a byte order mark by itself; here it spoils the line.
  if (starts_with_bom(line)) return std::nullopt;
  AuditEntry entry;
  LineReader reader(entry);
  const bool ok = Json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true);
  if (!ok || !reader.complete()) return std::nullopt;
  return entry;
}

std::vector<AuditEntry> read_audit(const std::filesystem::path& path) {
  const auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  return entries_of_text(*text);
}

namespace {

// The entry as the log stores it: the note and the target cut to their
// limits.
AuditEntry cut_to_limits(AuditEntry entry) {
  if (entry.note) entry.note = std::string(utf8_prefix(*entry.note, kNoteLimit));
  entry.target = std::string(utf8_prefix(entry.target, kTargetLimit));
  return entry;
}

// Appends `lines` (each without its line feed) to the log held in `file`,
// then trims it to the newest max_entries readable entries. Called with
// append_mutex held.
Result<void> append_lines(const AuditLog& log, LockedFile& file, const std::vector<std::string>& lines) {
  Snapshot& snap = snapshot();
  // Trims of copies that died before their rename; none is mid-write
  // while this lock is held.
  remove_stale_temp_files(log.path);
  const auto before = file.identity();
  if (!before) return Result<void>::fail(before.error());
  // A last line without its line feed (a writer that died, a full disk)
  // must not swallow these entries: they go on lines of their own.
  const auto last = file.last_byte();
  if (!last) return Result<void>::fail(last.error());
  std::string bytes = *last && **last != '\n' ? "\n" : "";
  for (const auto& l : lines) {
    bytes += l;
    bytes += '\n';
  }
  if (auto r = file.append(bytes); !r) {
    snap.valid = false;
    return r;
  }
  const auto after = file.identity();
  if (!after) {
    snap.valid = false;
    return Result<void>::fail(after.error());
  }

  const bool only_these_bytes = snap.valid && snap.path == log.path && *before == snap.identity &&
                                after->size == before->size + bytes.size();
  if (only_these_bytes) {
    snap.identity = *after;
    if (snap.utf8) snap.lines.insert(snap.lines.end(), lines.begin(), lines.end());
  } else {
    auto text = file.read_all();
    if (!text) {
      snap.valid = false;
      return Result<void>::fail(text.error());
    }
    load_snapshot(snap, log.path, *text, *after);
  }
  if (!snap.utf8 || snap.lines.size() <= log.max_entries) return {};

  while (snap.lines.size() > log.max_entries) snap.lines.pop_front();
  std::string text;
  std::size_t size = 0;
  for (const auto& l : snap.lines) size += l.size() + 1;
  text.reserve(size);
  for (const auto& l : snap.lines) {
    text += l;
    text += '\n';
  }
  // At the cap every append trims, so the rewrite is not flushed to the
  // disk: a flush costs more than the whole append is allowed to take. The
  // temporary name is this process's own, and the new file is locked
  // before it takes the name: the next writer waits for this one.
  auto trimmed = file.replace(text, process_temp_path(log.path));
  if (!trimmed) {
    snap.valid = false;
    return Result<void>::fail(trimmed.error());
  }
  snap.identity = *trimmed;
  return {};
}

// The process's one writer of posted entries: a lane of its own, so that
// a wait for the log's lock holds up only the entries behind it.
class AuditWriter {
 public:
  void post(const std::shared_ptr<const AuditLog>& log, AuditEntry entry) {
    if (!log) return;
    std::lock_guard lock(mu_);
    if (queue_.size() >= kPostedLimit) return;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    queue_.push_back(Posted{log, cut_to_limits(std::move(entry)), deadline});
    if (draining_) return;
    draining_ = true;
    if (!lane_.post([this] { drain(); })) draining_ = false;
  }

  bool wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return idle_.wait_until(lock, deadline, [&] { return queue_.empty() && !draining_; });
  }

  // This log's posted entries, newest first, at most `count`. The caller
  // holds append_mutex, so none of them is being written meanwhile.
  std::vector<AuditEntry> posted(const std::filesystem::path& path, std::size_t count) {
    std::vector<AuditEntry> out;
    std::lock_guard lock(mu_);
    for (auto it = queue_.rbegin(); it != queue_.rend() && out.size() < count; ++it) {
      if (it->log->path == path) out.push_back(it->entry);
    }
    return out;
  }

 private:
  struct Posted {
    std::shared_ptr<const AuditLog> log;
    AuditEntry entry;
    std::chrono::steady_clock::time_point deadline;
  };
  static constexpr std::size_t kPostedLimit = 4096;
  static constexpr std::chrono::seconds kLockWait{10};

  void drain() {
    for (;;) {
      std::shared_ptr<const AuditLog> log;
      std::chrono::steady_clock::time_point deadline;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          draining_ = false;
          idle_.notify_all();
          return;
        }
        log = queue_.front().log;
        deadline = queue_.front().deadline;
      }
      auto file = [&]() -> Result<LockedFile> {
        if (auto made = create_parent_folders(log->path); !made) return Result<LockedFile>::fail(made.error());
        return LockedFile::open_for_append(log->path, deadline);
      }();
      if (!file) {
        // The first entry goes, and with it every one whose wait is over;
        // the others wait on for their own time.
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        queue_.pop_front();
        while (!queue_.empty() && queue_.front().deadline <= now) queue_.pop_front();
        continue;
      }
      // Taken from the queue and written under the one lock, so a reader
      // of the log and its posted entries sees each entry in one place.
      std::lock_guard written(append_mutex());
      std::vector<std::string> lines;
      {
        std::lock_guard lock(mu_);
        while (!queue_.empty() && queue_.front().log->path == log->path) {
          lines.push_back(audit_entry_to_json(queue_.front().entry));
          queue_.pop_front();
        }
      }
      (void)append_lines(*log, *file, lines);
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Posted> queue_;
  bool draining_ = false;  // a drain is posted or running
  Lane lane_{2};
};

AuditWriter& audit_writer() {
  // Never destroyed: entries may be posted until the process ends.
  static auto* writer = new AuditWriter();
  return *writer;
}

}  // namespace

Result<void> append_audit(const AuditLog& log, AuditEntry entry) {
  std::vector<std::string> lines{audit_entry_to_json(cut_to_limits(std::move(entry)))};
  if (auto r = create_parent_folders(log.path); !r) return r;
  // The file's lock first, the mutex after it: an append that waits for a
  // stopped copy of the program keeps no other append of this process
  // waiting on top of its own wait. Appends of this process still go one
  // at a time, as each holds the file's lock.
  auto file = LockedFile::open_for_append(log.path);
  if (!file) return Result<void>::fail(file.error());
  std::lock_guard lock(append_mutex());
  return append_lines(log, *file, lines);
}

void post_audit(const std::shared_ptr<const AuditLog>& log, AuditEntry entry) {
  audit_writer().post(log, std::move(entry));
}

bool wait_for_posted_audit(std::chrono::steady_clock::time_point deadline) {
  return audit_writer().wait_idle(deadline);
}

std::vector<AuditEntry> read_audit_newest_with_posted(const std::filesystem::path& path, std::size_t count) {
  std::lock_guard lock(append_mutex());
  auto newest = audit_writer().posted(path, count);
  auto written = read_audit_newest(path, count - newest.size());
  newest.insert(newest.end(), std::make_move_iterator(written.begin()), std::make_move_iterator(written.end()));
  return newest;
}

std::vector<AuditEntry> read_audit_newest(const std::filesystem::path& path, std::size_t count) {
  const auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  // Walk back from the end: only the lines that can still be among the
  // newest `count` are read.
  std::vector<AuditEntry> newest;
  std::string_view all = *text;
  while (!all.empty() && newest.size() < count) {
    std::size_t end = all.size();
    if (all.back() == '\n') --end;  // a final line feed starts no extra line
    const std::size_t begin = end == 0 ? std::string_view::npos : all.rfind('\n', end - 1);
    const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view line = all.substr(from, end - from);
    if (end < all.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_audit_line(line)) newest.push_back(std::move(*entry));
    all = all.substr(0, from);
  }
  return newest;
}

}  // namespace orv
