#include "console-core/audit.h"

#include <deque>
#include <mutex>

#include "console-core/json.h"
#include "console-core/text.h"
#include "platform/atomic_file.h"

namespace orv {

namespace {

constexpr std::size_t kNoteLimit = 120;
constexpr std::size_t kTargetLimit = 200;

// Reads one line straight into an entry, without building a document: a
// read of the log, and an append that finds the file changed by another
// writer, parse every line of it.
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

// The readable entries of a whole log text (already known to be UTF-8).
std::vector<AuditEntry> entries_of_text(std::string_view all) {
  std::vector<AuditEntry> entries;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? all.size() : end + 1;
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    if (end < all.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_audit_line(line)) entries.push_back(std::move(*entry));
    pos = next;
  }
  return entries;
}

// Every append of the process runs under this lock: the handle carries
// none, and a trim must not run between another append's write and its own
// read, or that line would vanish with the rewrite.
std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

// What the last append left in the file, so the next append need not read
// and parse the whole log again: the writer's form of each readable entry,
// oldest first. It describes the file only while the file's identity is the
// one recorded; any other writer (another process, a hand edit) changes the
// identity and the next append reads the file afresh. Guarded by
// append_mutex.
struct Snapshot {
  bool valid = false;
  std::filesystem::path path;
  std::optional<FileIdentity> identity;  // none: there was no file
  bool utf8 = true;                      // the file is valid UTF-8 as a whole
  bool ends_with_line_feed = true;       // an appended line stands on its own
  std::deque<std::string> lines;
};

Snapshot& snapshot() {
  static Snapshot s;
  return s;
}

void load_snapshot(Snapshot& snap, const std::filesystem::path& path) {
  snap = Snapshot{};
  snap.path = path;
  FileIdentity identity;
  const auto text = read_file(path, &identity);
  if (!text) return;  // unreadable now: nothing to rely on next time
  snap.valid = true;
  snap.identity = identity;
  snap.ends_with_line_feed = text->empty() || text->back() == '\n';
  snap.utf8 = is_valid_utf8(*text);
  if (!snap.utf8) return;
  for (auto& e : entries_of_text(*text)) snap.lines.push_back(audit_entry_to_json(e));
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

Result<void> append_audit(const AuditLog& log, AuditEntry entry) {
  if (entry.note) entry.note = std::string(utf8_prefix(*entry.note, kNoteLimit));
  entry.target = std::string(utf8_prefix(entry.target, kTargetLimit));
  std::string line = audit_entry_to_json(entry);
  line += '\n';

  std::lock_guard lock(append_mutex());
  Snapshot& snap = snapshot();
  if (auto r = create_parent_folders(log.path); !r) return r;
  const auto before = file_identity(log.path);
  FileIdentity after;
  if (auto r = append_file(log.path, line, &after); !r) {
    snap.valid = false;
    return r;
  }

  // The file is the recorded one plus this line exactly when nothing else
  // touched it in between; otherwise read what is there now.
  const bool only_this_line = snap.valid && snap.path == log.path && before == snap.identity &&
                              snap.ends_with_line_feed && after.size == (before ? before->size : 0) + line.size() &&
                              (!before || (after.device == before->device && after.inode == before->inode));
  if (only_this_line) {
    snap.identity = after;
    if (snap.utf8) snap.lines.push_back(line.substr(0, line.size() - 1));
  } else {
    load_snapshot(snap, log.path);
  }
  if (!snap.valid || snap.lines.size() <= log.max_entries) return {};

  while (snap.lines.size() > log.max_entries) snap.lines.pop_front();
  std::string text;
  std::size_t bytes = 0;
  for (const auto& l : snap.lines) bytes += l.size() + 1;
  text.reserve(bytes);
  for (const auto& l : snap.lines) {
    text += l;
    text += '\n';
  }
  // At the cap every append trims, so the rewrite is not flushed to the
  // disk: a flush costs more than the whole append is allowed to take.
  FileIdentity trimmed;
  if (auto r = replace_file(log.path, text, sibling_temp_path(log.path), &trimmed, /*flush=*/false); !r) {
    snap.valid = false;
    return r;
  }
  snap.identity = trimmed;
  snap.ends_with_line_feed = true;
  return {};
}

}  // namespace orv
