// Session-log file names and the cleaning of session output before it is
// appended to a session log. Pure and safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orv {

// A file-name-safe text: every character other than A-Z, a-z, 0-9, "-",
// "." and "_" becomes "-", then "-" is trimmed from both ends, then the
// first 40 characters are kept; "console" when nothing is left.
std::string log_file_label(std::string_view text);

// "kelvo-console-{label part}-{seconds}.log" for a log started at `now`
// (whole UTC seconds since 1970; "0" before 1970). A `copy` above 1 names
// a further log of that label and second, for when the first name is
// taken by something no log may go on in: "-{copy}" follows the seconds
// ("kelvo-console-{label part}-{seconds}-2.log").
std::string session_log_file_name(std::string_view label, std::chrono::system_clock::time_point now,
                                  unsigned copy = 1);

// One chunk of session output as log text: invalid UTF-8 replaced by
// U+FFFD, terminal escape sequences removed, CR LF and lone CR turned into
// LF. Each chunk is cleaned on its own; nothing is kept between calls.
std::string clean_log_text(std::string_view bytes);

// The escape-sequence pattern, for comparison with other engines.
inline constexpr std::string_view kLogEscapePattern =
    "\\x1b\\[[0-9;?]*[ -/]*[@-~]|\\x1b\\][^\\x07]*\\x07|\\x1b[()][0-9A-Za-z]|\\x1b[=>]";

}  // namespace orv
