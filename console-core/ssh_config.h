// The SSH client policy (modern algorithms only) and the small rules of the
// session that do not need a connection: the lists as the linked libssh can
// honour them, the RSA signature choice and the reading of the library's
// negotiation report.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Our preference lists, before filtering.
struct SshAlgorithmPreferences {
  std::vector<std::string> kex;
  std::vector<std::string> host_keys;
  std::vector<std::string> ciphers;  // both directions
  std::vector<std::string> macs;     // both directions
  std::vector<std::string> compression;
};
const SshAlgorithmPreferences& ssh_algorithm_preferences();

// The lists handed to libssh: each preference list in its order, without
// the names the linked library does not implement (listed in `dropped`).
// The two marker names of the key-exchange list (extension negotiation and
// strict key exchange) are not in `kex`: libssh appends both itself.
struct SshClientAlgorithms {
  std::string kex;
  std::string host_keys;
  std::string ciphers;
  std::string macs;
  std::string compression;
  std::vector<std::string> dropped;
};
const SshClientAlgorithms& ssh_client_algorithms();

inline constexpr std::string_view kExtInfoMarker = "ext-info-c";
inline constexpr std::string_view kStrictKexMarker = "kex-strict-c-v00@openssh.com";

// Which signature an RSA key signs in with, from the device's
// "server-sig-algs" list (none: the device sent no list).
enum class RsaSignature { RsaSha2_512, RsaSha2_256, Sha1Only };
RsaSignature choose_rsa_signature(const std::optional<std::string>& server_sig_algs);
std::string_view rsa_signature_name(RsaSignature s);

// The ten method names of one key exchange as libssh reports them in its
// debug line "Negotiated kex,hostkey,cipher c2s,cipher s2c,mac c2s,mac s2c,
// comp c2s,comp s2c,lang c2s,lang s2c". None when the line is not that one.
std::optional<std::array<std::string, 10>> parse_negotiated_line(std::string_view line);

// The value of "server-sig-algs" from libssh's debug line
// "Extension: server-sig-algs=<...>"; none for any other line.
std::optional<std::string> parse_server_sig_algs_line(std::string_view line);

}  // namespace orv
