// Reads the parts of an absolute URL the way the WHATWG URL rules (and so
// WebKit's own parser) read them: the policies must see the address that the
// engine will actually request, so escapes in the path stay as written, a
// stray "%" is just a character, special-scheme hosts are lower-cased,
// IDNA-encoded and IPv4 numbers normalised, and dot segments (also written
// as "%2e") are resolved.
#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "framework/framework.h"

namespace fw {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void ascii_lower(std::string& s) {
  std::transform(s.begin(), s.end(), s.begin(), lower);
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }

bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

template <class Pred>
std::string percent_encode(std::string_view s, Pred in_set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c))
      append_escaped(out, c);
    else
      out += ch;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ----

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// One part of an IPv4 address: decimal, 0x hex or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Anything past 32 bits fails later; stop growing well before overflow.
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t(1) << 40);
  }
  return value;
}

// Every label, empty ones included ("a..b." has four).
std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// The IPv4 parser's parts: the labels less one empty last label.
std::vector<std::string_view> split_dots(std::string_view host) {
  auto parts = split_labels(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  std::string_view last = split_dots(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

// "[...]" with the pieces in lower-case hex and the first longest run of
// two or more zero pieces written as "::".
std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i < 7) out += ':';
  }
  out += ']';
  return out;
}

// One label to its ASCII form, lower case: IDNA for one with non-ASCII
// letters. Punycode ("xn--") labels are taken as they are: the engine
// refuses a bad one before any policy is asked.
std::optional<std::string> label_to_ascii(std::string_view label) {
  std::string text(label);
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    ascii_lower(text);
    return text;
  }
  char* converted = g_hostname_to_ascii(text.c_str());
  if (!converted) return std::nullopt;
  text = converted;
  g_free(converted);
  ascii_lower(text);
  return text;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    return percent_encode(input, in_c0_control_set);
  }
  std::string decoded = percent_decode(input);
  if (decoded.empty() || !g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr))
    return std::nullopt;
  // Label by label, so that empty labels and a trailing dot stay as written.
  std::string domain;
  const auto labels = split_labels(decoded);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto ascii = label_to_ascii(labels[i]);
    if (!ascii) return std::nullopt;
    if (i > 0) domain += '.';
    domain += *ascii;
  }
  for (char c : domain)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// ---- the rest ----

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string l(s);
  ascii_lower(l);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// `p` is what follows the host (or the scheme), up to the query. Segments
// are resolved against each other; the first separator is implied.
std::string parse_path(std::string_view p, bool special) {
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (!p.empty() && is_sep(p.front())) p.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < p.size() && !is_sep(p[end])) ++end;
    bool last = end == p.size();
    std::string_view seg = p.substr(start, end - start);
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, in_path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// false for a port that is no number or out of range; an empty one or the
// scheme's default leaves `port` absent.
bool parse_port(std::string_view s, std::string_view scheme, std::optional<int>& port) {
  if (s.empty()) return true;
  int value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  if (default_port(scheme) != value) port = value;
  return true;
}

// "[userinfo@]host[:port]" into the URL's host and port.
bool parse_authority(std::string_view authority, bool special, Url& url) {
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;  // credentials but no host
  }
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) {
    // A special URL needs a host; "file" and other schemes may go without.
    if ((special && url.scheme != "file") || colon != std::string_view::npos) return false;
    return true;
  }
  auto parsed = parse_host(host, special);
  if (!parsed) return false;
  url.host = std::move(*parsed);
  if (url.scheme == "file" && url.host == "localhost") url.host.clear();
  if (colon != std::string_view::npos) {
    return parse_port(authority.substr(colon + 1), url.scheme, url.port);
  }
  return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and line
  // breaks anywhere are ignored.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Url url;
  url.full = std::string(text);
  url.scheme = input.substr(0, colon);
  ascii_lower(url.scheme);
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Where the path ends: the query or the fragment.
  auto path_end = [](std::string_view s) { return s.find_first_of("?#"); };

  std::string_view after_authority;
  bool has_authority = false;
  if (special && url.scheme != "file") {
    // Any number of slashes (either kind) may stand before the host.
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    if (!parse_authority(rest.substr(0, end), special, url)) return std::nullopt;
    after_authority = rest.substr(end);
  } else {
    after_authority = rest;
  }

  std::string_view path = after_authority.substr(0, std::min(after_authority.size(), path_end(after_authority)));
  if (special) {
    url.path = parse_path(path, true);
  } else if (has_authority || (!path.empty() && path.front() == '/')) {
    url.path = path.empty() ? std::string() : parse_path(path, false);
  } else {
    url.path = percent_encode(path, in_c0_control_set);
  }
  return url;
}

std::string Url::origin() const {
  if (host.empty()) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace fw
