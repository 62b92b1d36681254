/*
 * Holds the client's fixed algorithm preferences, filters them once against what the linked libssh
 * accepts, and reads two kinds of libssh debug lines. ssh_client_algorithms probes a throwaway
 * session one name at a time and caches the comma-joined survivors for the process.
 * choose_rsa_signature reads the server-sig-algs text that parse_server_sig_algs_line extracts,
 * and parse_negotiated_line splits the negotiation report into its ten fields. None of it opens a
 * connection.
 */
#include "console-core/ssh_config.h"

#include <libssh/libssh.h>

#include <memory>

namespace orv {

namespace {

// Comma-joins the names with no trailing separator; an empty vector gives an empty string, so a
// list libssh kept nothing of comes out empty.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// Matches a whole comma-separated item, not a substring: for "rsa-sha2-256,ssh-rsa" and "ssh-rsa",
// pos 0 finds end 12 and compares "rsa-sha2-256", then pos 13 runs to the end and matches. After
// the last item pos becomes size()+1, which ends the loop.
bool list_contains(std::string_view list, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(pos, end - pos) == name) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

const SshAlgorithmPreferences& ssh_algorithm_preferences() {
  static const SshAlgorithmPreferences prefs{
      {"mlkem768x25519-sha256", "curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
       "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256",
       std::string(kExtInfoMarker), std::string(kStrictKexMarker)},
      {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
       "rsa-sha2-256"},
      {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "aes256-ctr",
       "aes192-ctr", "aes128-ctr"},
      {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-256"},
      {"none", "zlib", "zlib@openssh.com"},
  };
  return prefs;
}

const SshClientAlgorithms& ssh_client_algorithms() {
  // Built once, by the static's initializer on the first call, so the probing runs once per
  // process.
  static const SshClientAlgorithms lists = [] {
    SshClientAlgorithms out;
    const auto& prefs = ssh_algorithm_preferences();
    // libssh keeps only the names it implements from a list it is given and
    // refuses a list it keeps nothing of, so a list of one name tells
    // whether the library implements it.
    std::unique_ptr<ssh_session_struct, decltype(&ssh_free)> probe(ssh_new(), &ssh_free);
    auto filter = [&](const std::vector<std::string>& names, ssh_options_e option) {
      std::vector<std::string> kept;
      for (const auto& name : names) {
        // The two markers are neither probed nor recorded as dropped: they are left out of kex
        // entirely.
        if (option == SSH_OPTIONS_KEY_EXCHANGE && (name == kExtInfoMarker || name == kStrictKexMarker)) continue;
        // If ssh_new failed, probe is null and every name lands in dropped, leaving all five lists
        // empty. Names rejected from any of the five lists share the one dropped vector.
        if (probe && ssh_options_set(probe.get(), option, name.c_str()) == 0) {
          kept.push_back(name);
        } else {
          out.dropped.push_back(name);
        }
      }
      return join(kept);
    };
    out.kex = filter(prefs.kex, SSH_OPTIONS_KEY_EXCHANGE);
    out.host_keys = filter(prefs.host_keys, SSH_OPTIONS_HOSTKEYS);
    out.ciphers = filter(prefs.ciphers, SSH_OPTIONS_CIPHERS_C_S);
    out.macs = filter(prefs.macs, SSH_OPTIONS_HMAC_C_S);
    out.compression = filter(prefs.compression, SSH_OPTIONS_COMPRESSION_C_S);
    return out;
  }();
  return lists;
}

// Prefers rsa-sha2-512, then rsa-sha2-256, and picks ssh-rsa only when the list names it and
// neither SHA-2 form. No list, or a list without any RSA name (an empty string included), gives
// rsa-sha2-256.
RsaSignature choose_rsa_signature(const std::optional<std::string>& server_sig_algs) {
  if (!server_sig_algs) return RsaSignature::RsaSha2_256;
  if (list_contains(*server_sig_algs, "rsa-sha2-512")) return RsaSignature::RsaSha2_512;
  if (list_contains(*server_sig_algs, "rsa-sha2-256")) return RsaSignature::RsaSha2_256;
  if (list_contains(*server_sig_algs, "ssh-rsa")) return RsaSignature::Sha1Only;
  return RsaSignature::RsaSha2_256;
}

std::string_view rsa_signature_name(RsaSignature s) {
  switch (s) {
    case RsaSignature::RsaSha2_512:
      return "rsa-sha2-512";
    case RsaSignature::RsaSha2_256:
      return "rsa-sha2-256";
    case RsaSignature::Sha1Only:
      return "ssh-rsa";
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

std::optional<std::array<std::string, 10>> parse_negotiated_line(std::string_view line) {
  static constexpr std::string_view kTag = "Negotiated ";
  // libssh prefixes its lines with the reporting function and ": ".
  std::size_t at = line.find(": Negotiated ");
  if (at != std::string_view::npos) {
    line.remove_prefix(at + 2);
  }
  if (!line.starts_with(kTag)) return std::nullopt;
  line.remove_prefix(kTag.size());
  std::array<std::string, 10> names;
  std::size_t field = 0;
  std::size_t pos = 0;
  // Exactly ten fields are needed, so nine commas: with fewer, the check below fails before field
  // 9; with more, field 9 still finds a comma and fails.
  while (true) {
    std::size_t end = line.find(',', pos);
    if (field == 9) {
      if (end != std::string_view::npos) return std::nullopt;
      names[field] = std::string(line.substr(pos));
      break;
    }
    if (end == std::string_view::npos) return std::nullopt;
    names[field++] = std::string(line.substr(pos, end - pos));
    pos = end + 1;
  }
  // Only the first eight must be non-empty; the two language fields may be empty, as in
  // "Negotiated k,h,c,c,m,m,n,n,,".
  for (std::size_t i = 0; i < 8; ++i) {
    if (names[i].empty()) return std::nullopt;
  }
  return names;
}

std::optional<std::string> parse_server_sig_algs_line(std::string_view line) {
  static constexpr std::string_view kTag = "Extension: server-sig-algs=<";
  std::size_t at = line.find(kTag);
  if (at == std::string_view::npos) return std::nullopt;
  line.remove_prefix(at + kTag.size());
  // An unterminated value is a truncated line: for "...=<ssh-ed25519,rsa-sha2-5" only
  // "ssh-ed25519" is kept. With no comma at all the result is an empty string, not none.
  if (line.ends_with('>')) {
    line.remove_suffix(1);
  } else {
    // The library cuts its lines at 1 KiB: keep the names that arrived whole.
    std::size_t last = line.rfind(',');
    line = last == std::string_view::npos ? std::string_view{} : line.substr(0, last);
  }
  return std::string(line);
}

}  // namespace orv
