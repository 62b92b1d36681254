// Cleaning of session output for a session log, in the chunk sizes a
// session delivers: 64 MiB of typical coloured terminal output, and 64 MiB
// of varied escape sequences (cursor moves, colours, window titles,
// operating-system commands ended by BEL and by ESC \, random lengths).
// Beside it on the same input: RE2 running the same escape pattern with
// GlobalReplace and the same line-end step; std::regex only as a footnote.
// Five repetitions each, reported as min, median and max.
#include <benchmark/benchmark.h>

#include <regex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "five_runs.h"
#include "console-core/log.h"

namespace {

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kChunk = 16u << 10;

// A shell session on a network device and a Linux host: prompts with a
// window title, coloured listings, plain command output and log lines,
// a full-screen tool redrawing boxes, cursor and mode sequences.
const std::string& session_output() {
  static const std::string text = [] {
    const std::vector<std::string> pieces = {
        "\x1b]0;admin@core-sw1: ~\x07\x1b[01;32madmin@core-sw1\x1b[00m:\x1b[01;34m~\x1b[00m$ ",
        "ls --color\r\n",
        "\x1b[0m\x1b[01;34mbackups\x1b[0m  \x1b[01;32mdeploy.sh\x1b[0m  notes.txt  \x1b[01;31marchive.tgz\x1b[0m\r\n",
        "show interfaces status\r\n",
        "Port      Name               Status       Vlan       Duplex  Speed Type\r\n",
        "Gi1/0/1   uplink-core        connected    trunk        full   1000 10/100/1000BaseTX\r\n",
        "Gi1/0/2   ap-floor2          notconnect   20           auto   auto 10/100/1000BaseTX\r\n",
        "Dec 16 08:45:01 core-sw1 kernel: [12345.678901] eth0: link up, 1000Mbps, full-duplex, lpa 0x45E1\r\n",
        "%LINK-3-UPDOWN: Interface GigabitEthernet1/0/7, changed state to up\r\n",
        "\x1b[?25l\x1b[H\x1b[2J\x1b[1;36m\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80 CPU \xe2\x94\x80\xe2\x94\x80\xe2\x94\x90\x1b[0m\r\n",
        "\x1b[1;36m\xe2\x94\x82\x1b[0m \x1b[32m||||||||\x1b[31m||\x1b[0m  42.1%  \x1b[1;36m\xe2\x94\x82\x1b[0m\r\n",
        "\x1b[7m F1Help  F2Setup  F10Quit \x1b[m\x1b[K\r\n\x1b[?25h",
        "  1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\r\n",
        "    inet 10.20.30.40/24 brd 10.20.30.255 scope global dynamic noprefixroute eth0\r\n",
        "\x1b(B\x1b[m\x1b[1m--More--\x1b[m\r\x1b[K",
        "router#",
    };
    std::string out;
    out.reserve(kTotal + 512);
    std::uint32_t seed = 7;
    while (out.size() < kTotal) {
      seed = seed * 1103515245 + 12345;
      out += pieces[(seed >> 16) % pieces.size()];
    }
    out.resize(kTotal);
    return out;
  }();
  return text;
}

// Escape sequences of every kind the cleaner meets, with random lengths
// and random text between them.
const std::string& varied_output() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kTotal + 4096);
    std::uint32_t seed = 11;
    auto next = [&](std::uint32_t n) {
      seed = seed * 1103515245 + 12345;
      return (seed >> 8) % n;
    };
    auto words = [&](std::uint32_t max) {
      std::string w;
      for (std::uint32_t i = 0, n = next(max) + 1; i < n; ++i) w += static_cast<char>('a' + next(26));
      return w;
    };
    while (out.size() < kTotal) {
      switch (next(9)) {
        case 0: out += "\x1b[" + std::to_string(next(60) + 1) + ";" + std::to_string(next(200) + 1) + "H"; break;
        case 1: out += "\x1b[" + std::to_string(next(9)) + "A\x1b[K"; break;
        case 2: out += "\x1b[" + std::to_string(next(2)) + ";3" + std::to_string(next(8)) + "m"; break;
        case 3: out += "\x1b[38;5;" + std::to_string(next(256)) + "m"; break;
        case 4: out += "\x1b]0;" + words(60) + "\x07"; break;
        case 5: out += "\x1b]2;" + words(60) + "\x1b\\"; break;
        case 6: out += "\x1b[?" + std::to_string(next(2000)) + (next(2) ? "h" : "l"); break;
        case 7: out += "\r\n"; break;
        default: out += words(120) + " "; break;
      }
    }
    out.resize(kTotal);
    return out;
  }();
  return text;
}

const std::string& input(int which) { return which == 0 ? session_output() : varied_output(); }
const char* input_name(int which) { return which == 0 ? "typical" : "varied"; }

// The same line-end step as the cleaner: CR LF and a lone CR become LF.
std::string line_ends(const std::string& stripped) {
  std::string out;
  out.reserve(stripped.size());
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    if (stripped[i] == '\r') {
      out += '\n';
      if (i + 1 < stripped.size() && stripped[i + 1] == '\n') ++i;
    } else {
      out += stripped[i];
    }
  }
  return out;
}

template <class Clean>
void run_chunks(benchmark::State& state, const std::string& text, Clean clean) {
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < text.size(); pos += kChunk) {
      const std::string cleaned = clean(std::string_view(text).substr(pos, kChunk));
      out_bytes += cleaned.size();
      benchmark::DoNotOptimize(cleaned.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["kept_ratio"] = static_cast<double>(out_bytes) / static_cast<double>(state.iterations() * text.size());
  state.SetLabel(input_name(static_cast<int>(state.range(0))));
}

void BM_clean_log_text(benchmark::State& state) {
  run_chunks(state, input(static_cast<int>(state.range(0))),
             [](std::string_view chunk) { return orv::clean_log_text(chunk); });
}
BENCHMARK(BM_clean_log_text)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(orv::bench::five_runs);

// The reference: the same pattern with RE2's GlobalReplace.
void BM_re2_global_replace(benchmark::State& state) {
  static const RE2 re{std::string(orv::kLogEscapePattern)};
  run_chunks(state, input(static_cast<int>(state.range(0))), [](std::string_view chunk) {
    std::string text(chunk);
    RE2::GlobalReplace(&text, re, "");
    return line_ends(text);
  });
}
BENCHMARK(BM_re2_global_replace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(orv::bench::five_runs);

// Hostile output: commands that are never ended by BEL, between control
// sequences, in one large chunk. Cleaning must stay linear.
void BM_clean_log_text_unended_commands(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "\x1b]0;no bell here \x1b[1m\x1b]x\x1b[0mabc";
  for (auto _ : state) {
    const std::string cleaned = orv::clean_log_text(text);
    benchmark::DoNotOptimize(cleaned.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_clean_log_text_unended_commands)->Unit(benchmark::kMillisecond)->Apply(orv::bench::five_runs);

// Footnote: the same pattern on std::regex, on the first 4 MiB only (it is
// far slower).
void BM_std_regex(benchmark::State& state) {
  static const std::regex re{std::string(orv::kLogEscapePattern)};
  const std::string text = input(static_cast<int>(state.range(0))).substr(0, 4u << 20);
  run_chunks(state, text, [](std::string_view chunk) {
    return line_ends(std::regex_replace(std::string(chunk), re, ""));
  });
}
BENCHMARK(BM_std_regex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(orv::bench::five_runs);

}  // namespace
