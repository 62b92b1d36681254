#include "console-core/log.h"

#include <cstdint>
#include <cstring>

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

std::string session_log_file_name(std::string_view label, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string secs = seconds > 0 ? std::to_string(seconds) : "0";
  return "kelvo-console-" + log_file_label(label) + "-" + log_file_label(secs) + ".log";
}

std::string clean_log_text(std::string_view bytes) {
  std::string decoded;
  std::string_view text = bytes;
  if (!is_valid_utf8(bytes)) {
    decoded = replace_invalid_utf8(bytes);
    text = decoded;
  }

  const RE2& re = escape_runs();
  const char* base = text.data();
  const std::size_t n = text.size();
  const re2::StringPiece whole(base, n);
  std::string out;
  out.reserve(n);

  auto find_from = [&](std::size_t from, char c) -> std::size_t {
    if (from >= n) return n;
    const void* hit = std::memchr(base + from, c, n - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : n;
  };
  // Where the next ESC "]" starts, the only way into an operating-system command.
  auto find_command_start = [&](std::size_t from) {
    for (std::size_t at = find_from(from, 0x1B); at < n; at = find_from(at + 1, 0x1B))
      if (at + 1 < n && base[at + 1] == ']') return at;
    return n;
  };

  // Bounds on what the matcher may look at, found once and reused: no
  // match holds a BEL except as the last byte of an operating-system
  // command, so nothing past the next BEL can belong to a run; and with no
  // BEL ahead no command can match, so nothing from the next ESC "]" on
  // can either. Unbounded, every ESC "]" in a chunk without BEL would scan
  // to the chunk's end, and a chunk full of them would take quadratic time.
  constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::size_t next_bel = kUnknown;
  std::size_t next_command = kUnknown;

  // Line ends are turned into LF as the text is copied. A CR waits for the
  // next byte that is kept: an LF right after it (also across a removed
  // sequence, which joins the text around it) makes one line end with it.
  bool pending_cr = false;
  auto keep = [&](const char* p, std::size_t len) {
    if (len == 0) return;
    if (pending_cr) {
      pending_cr = false;
      out.push_back('\n');
      if (*p == '\n') {
        ++p;
        --len;
      }
    }
    out.append(p, len);
  };

  RecentRuns& recent = recent_runs();
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t at = find_esc_or_cr(base, pos, n);
    keep(base + pos, at - pos);
    if (at >= n) break;
    if (base[at] == '\r') {
      if (pending_cr) out.push_back('\n');
      pending_cr = true;
      pos = at + 1;
      continue;
    }

    if (next_bel == kUnknown || next_bel < at) next_bel = find_from(at, 0x07);
    std::size_t limit;
    if (next_bel < n) {
      limit = next_bel + 1;
    } else {
      if (next_command == kUnknown || next_command < at) next_command = find_command_start(at);
      limit = next_command;
    }
    if (const std::size_t known = recent.find(base + at, limit - at)) {
      pos = at + known;
      continue;
    }
    re2::StringPiece run;
    const bool matched = limit > at && re.Match(whole, at, limit, RE2::ANCHOR_START, &run, 1);
    if (matched) {
      recent.remember(run.data(), run.size());
      pos = at + run.size();
    } else {
      keep(base + at, 1);
      pos = at + 1;
    }
  }
  if (pending_cr) out.push_back('\n');
  return out;
}

}  // namespace orv
