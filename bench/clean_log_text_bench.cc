// Cleaning of session output for a session log: 64 MiB of typical coloured
// terminal output, cleaned in the chunk sizes a session delivers, beside
// the same pattern run by std::regex.
#include <benchmark/benchmark.h>

#include <regex>
#include <string>
#include <vector>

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

void BM_clean_log_text(benchmark::State& state) {
  const std::string& text = session_output();
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < text.size(); pos += kChunk) {
      const std::string cleaned = orv::clean_log_text(std::string_view(text).substr(pos, kChunk));
      out_bytes += cleaned.size();
      benchmark::DoNotOptimize(cleaned.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["kept_ratio"] = static_cast<double>(out_bytes) / static_cast<double>(state.iterations() * text.size());
}
BENCHMARK(BM_clean_log_text)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
BENCHMARK(BM_clean_log_text_unended_commands)->Unit(benchmark::kMillisecond);

// The same steps with the escape pattern on std::regex (input here is
// valid UTF-8, so the decoding step has nothing to replace).
std::string clean_with_std_regex(const std::string& chunk) {
  static const std::regex re{std::string(orv::kLogEscapePattern)};
  const std::string stripped = std::regex_replace(chunk, re, "");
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

void BM_std_regex(benchmark::State& state) {
  const std::string& text = session_output();
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < text.size(); pos += kChunk) {
      const std::string cleaned = clean_with_std_regex(text.substr(pos, kChunk));
      benchmark::DoNotOptimize(cleaned.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_std_regex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
