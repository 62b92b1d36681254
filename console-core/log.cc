#include "console-core/log.h"

#include <cstring>

#include <re2/re2.h>

#include "console-core/text.h"

namespace orv {

namespace {

bool is_label_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Leftmost-first, as Perl-style engines match. Every match is ASCII but
// the body of an operating-system command, which takes any byte but BEL, so
// matching bytes (Latin-1) finds the same matches in valid UTF-8 text as
// matching characters would, with a smaller automaton.
const RE2& escape_pattern() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2(re2::StringPiece(kLogEscapePattern.data(), kLogEscapePattern.size()), options);
  }();
  return *re;
}

// Appends text with CR LF and lone CR turned into LF. A CR at the end of
// one piece may pair with an LF at the start of the next, because removed
// escape sequences join the pieces around them.
class LineEnds {
 public:
  explicit LineEnds(std::string& out) : out_(out) {}

  void put(const char* p, std::size_t n) {
    const char* end = p + n;
    while (p < end) {
      if (pending_cr_) {
        pending_cr_ = false;
        out_.push_back('\n');
        if (*p == '\n') {
          ++p;
          continue;
        }
      }
      const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
      if (!cr) {
        out_.append(p, end);
        return;
      }
      const char* c = static_cast<const char*>(cr);
      out_.append(p, c);
      pending_cr_ = true;
      p = c + 1;
    }
  }

  void finish() {
    if (pending_cr_) out_.push_back('\n');
    pending_cr_ = false;
  }

 private:
  std::string& out_;
  bool pending_cr_ = false;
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

  std::string out;
  out.reserve(text.size());
  LineEnds line_ends(out);
  const RE2& re = escape_pattern();
  const char* base = text.data();
  const std::size_t n = text.size();
  const re2::StringPiece whole(base, n);

  // Position of the first BEL at or after the current escape; n when none.
  std::size_t next_bel = 0;
  bool bel_known = false;

  std::size_t pos = 0;
  while (pos < n) {
    const void* hit = std::memchr(base + pos, 0x1B, n - pos);
    if (!hit) {
      line_ends.put(base + pos, n - pos);
      break;
    }
    const std::size_t esc = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    line_ends.put(base + pos, esc - pos);

    // Bound what the matcher may look at. No match holds a BEL except as
    // the last byte of an operating-system command, so nothing past the
    // next BEL can belong to a match; and without a BEL ahead no match can
    // reach past the next ESC. Without the bound, every ESC "]" in a chunk
    // without BEL would scan to its end.
    if (!bel_known || next_bel < esc) {
      const void* bel = std::memchr(base + esc, 0x07, n - esc);
      next_bel = bel ? static_cast<std::size_t>(static_cast<const char*>(bel) - base) : n;
      bel_known = true;
    }
    std::size_t limit;
    if (next_bel < n) {
      limit = next_bel + 1;
    } else {
      const void* next_esc = esc + 1 < n ? std::memchr(base + esc + 1, 0x1B, n - esc - 1) : nullptr;
      limit = next_esc ? static_cast<std::size_t>(static_cast<const char*>(next_esc) - base) : n;
    }

    re2::StringPiece match;
    if (re.Match(whole, esc, limit, RE2::ANCHOR_START, &match, 1)) {
      pos = esc + match.size();
    } else {
      line_ends.put(base + esc, 1);
      pos = esc + 1;
    }
  }
  line_ends.finish();
  return out;
}

}  // namespace orv
