#include "console-core/log.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include <re2/re2.h>

#include "console-core/text.h"

namespace orv {

namespace {

bool is_label_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The pattern repeated: one call removes a whole run of back-to-back
// sequences. Leftmost-first repetition of the pattern takes, at each step,
// exactly the match the pattern alone would take there, so a run is the
// same as matching the pattern again and again; fewer calls is all it
// changes. Every match is ASCII but the body of an operating-system
// command, which takes any byte but BEL, so matching bytes (Latin-1) finds
// the same matches in valid UTF-8 text as matching characters would, with a
// smaller automaton.
const RE2& escape_runs() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2("(?:" + std::string(kLogEscapePattern) + ")+", options);
  }();
  return *re;
}

// Runs the matcher found lately. Terminal output repeats the same few
// sequences endlessly (colour on, colour off, clear to end of line), and a
// lookup here is much cheaper than a call of the matcher.
//
// Reusing a run is exact: each alternative of the pattern is told apart by
// the byte after ESC, and the match of each is fixed by its own bytes (a
// control sequence ends at its final byte, a command at its first BEL, the
// others have a fixed length), never by what follows. So wherever the same
// bytes stand, the matcher would find the same pieces; and a run that stops
// before an ESC is continued by the next lookup or call from there, just as
// a longer run would have gone on. A run is only reused whole inside the
// current window, which keeps the bounds below intact. Per thread, since
// any thread may clean text.
class RecentRuns {
 public:
  // The length of a remembered run that `text` starts with and that fits
  // in `room` bytes, or 0.
  std::size_t find(const char* text, std::size_t room) const {
    if (room < kKeyLength) return 0;
    const Slot& slot = slots_[slot_of(text)];
    if (slot.length == 0 || slot.length > room) return 0;
    return std::memcmp(slot.bytes, text, slot.length) == 0 ? slot.length : 0;
  }
  void remember(const char* run, std::size_t length) {
    if (length < kKeyLength || length > kMaxLength) return;
    Slot& slot = slots_[slot_of(run)];
    std::memcpy(slot.bytes, run, length);
    slot.length = length;
  }

 private:
  static constexpr std::size_t kKeyLength = 4;
  static constexpr std::size_t kMaxLength = 48;
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    char bytes[kMaxLength];
    std::size_t length = 0;
  };
  // From the first four bytes, which every remembered run has and every
  // text it could match starts with.
  static std::size_t slot_of(const char* text) {
    std::uint32_t key;
    std::memcpy(&key, text, kKeyLength);
    return (key * 2654435761u) >> 24;
  }
  Slot slots_[kSlots];
};

RecentRuns& recent_runs() {
  thread_local RecentRuns runs;
  return runs;
}

// The first ESC or CR at or after `from`, or `n`. Eight bytes at a time:
// plain text between them is the bulk of session output.
std::size_t find_esc_or_cr(const char* base, std::size_t from, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, base + i, 8);
    const std::uint64_t e = w ^ (kOnes * 0x1B);
    const std::uint64_t c = w ^ (kOnes * 0x0D);
    // A zero byte in e or c marks a hit; this flags exactly those bytes
    // or (when one is found) possibly also later ones, never earlier.
    const std::uint64_t hit = ((e - kOnes) & ~e & kHighs) | ((c - kOnes) & ~c & kHighs);
    if (hit) return i + static_cast<std::size_t>(__builtin_ctzll(hit) >> 3);
  }
  for (; i < n; ++i)
    if (base[i] == 0x1B || base[i] == '\r') return i;
  return n;
}

// The cleaning of one chunk of valid UTF-8: copies it, turning line ends
// into LF, leaving out every run of escape sequences.
class LogCleaner {
 public:
  explicit LogCleaner(std::string_view text) : base_(text.data()), n_(text.size()) { out_.reserve(n_); }

  std::string run() {
    std::size_t pos = 0;
    while (pos < n_) {
      const std::size_t at = find_esc_or_cr(base_, pos, n_);
      keep(base_ + pos, at - pos);
      if (at >= n_) break;
      pos = base_[at] == '\r' ? carriage_return(at) : escape(at);
    }
    if (pending_cr_) out_.push_back('\n');
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  // A CR waits for the next byte that is kept: an LF right after it (also
  // across a removed sequence, which joins the text around it) makes one
  // line end with it.
  void keep(const char* p, std::size_t len) {
    if (len == 0) return;
    if (pending_cr_) {
      pending_cr_ = false;
      out_.push_back('\n');
      if (*p == '\n') {
        ++p;
        --len;
      }
    }
    out_.append(p, len);
  }

  std::size_t carriage_return(std::size_t at) {
    if (pending_cr_) out_.push_back('\n');
    pending_cr_ = true;
    return at + 1;
  }

  // At the ESC at `at`: skips the run of sequences that starts there, or
  // keeps the ESC when none does. Returns where the copy goes on.
  std::size_t escape(std::size_t at) {
    const std::size_t limit = match_limit(at);
    if (const std::size_t known = recent_.find(base_ + at, limit - at)) return at + known;
    re2::StringPiece run;
    if (limit > at && re_.Match(re2::StringPiece(base_, n_), at, limit, RE2::ANCHOR_START, &run, 1)) {
      recent_.remember(run.data(), run.size());
      return at + run.size();
    }
    keep(base_ + at, 1);
    return at + 1;
  }

  // How far the matcher may look from `at`, from bounds found once and
  // reused: no match holds a BEL except as the last byte of an
  // operating-system command, so nothing past the next BEL can belong to a
  // run; and with no BEL ahead no command can match, so nothing from the
  // next ESC "]" on can either. Unbounded, every ESC "]" in a chunk without
  // BEL would scan to the chunk's end, and a chunk full of them would take
  // quadratic time.
  std::size_t match_limit(std::size_t at) {
    if (next_bel_ == kUnknown || next_bel_ < at) next_bel_ = find_from(at, 0x07);
    if (next_bel_ < n_) return next_bel_ + 1;
    if (next_command_ == kUnknown || next_command_ < at) next_command_ = find_command_start(at);
    return next_command_;
  }

  std::size_t find_from(std::size_t from, char c) const {
    if (from >= n_) return n_;
    const void* hit = std::memchr(base_ + from, c, n_ - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base_) : n_;
  }

  // Where the next ESC "]" starts, the only way into an operating-system command.
  std::size_t find_command_start(std::size_t from) const {
    for (std::size_t at = find_from(from, 0x1B); at < n_; at = find_from(at + 1, 0x1B))
      if (at + 1 < n_ && base_[at + 1] == ']') return at;
    return n_;
  }

  const char* base_;
  std::size_t n_;
  const RE2& re_ = escape_runs();
  RecentRuns& recent_ = recent_runs();
  std::string out_;
  bool pending_cr_ = false;
  std::size_t next_bel_ = kUnknown;
  std::size_t next_command_ = kUnknown;
};

}  // namespace

std::string log_file_label(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    mapped.push_back(step.valid && is_label_char(step.scalar) ? static_cast<char>(step.scalar) : '-');
    pos += step.length;
  }
  const std::size_t begin = mapped.find_first_not_of('-');
  if (begin == std::string::npos) return "console";
  const std::size_t end = mapped.find_last_not_of('-') + 1;
  std::string label = mapped.substr(begin, std::min<std::size_t>(end - begin, 40));
  return label;
}

std::string session_log_file_name(std::string_view label, std::chrono::system_clock::time_point now,
                                  unsigned copy) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string secs = seconds > 0 ? std::to_string(seconds) : "0";
  if (copy > 1) secs += "-" + std::to_string(copy);
  return "kelvo-console-" + log_file_label(label) + "-" + log_file_label(secs) + ".log";
}

std::string clean_log_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return LogCleaner(bytes).run();
  const std::string decoded = replace_invalid_utf8(bytes);
  return LogCleaner(decoded).run();
}

}  // namespace orv
