// The SSH session's rules that need no connection: error texts, the
// outdated-algorithm classification, the RSA signature choice, the policy
// lists and the reading of libssh's negotiation report.
#include <gtest/gtest.h>

#include "console-core/ssh.h"
#include "console-core/ssh_config.h"

namespace orv {
namespace {

// A 43-character body after "SHA256:" gives fingerprint-sized texts. The pinned fingerprint comes
// first in the message. An empty Connect detail still keeps the prefix and colon.
TEST(SshErrorText, EveryVariantHasItsText) {
  const std::string a(43, 'a');
  const std::string b(43, 'b');
  const struct {
    SshError error;
    std::string text;
  } cases[] = {
      {ssh_err::HostKeyChanged{"SHA256:" + a, "SHA256:" + b},
       "WARNING: the host key changed (pinned SHA256:" + a + ", now SHA256:" + b +
           "). Connection refused. If the device was replaced or re-keyed, confirm the new fingerprint with its "
           "owner, then remove the old key and reconnect."},
      {ssh_err::OutdatedAlgorithms{"No Common kex"},
       "This device only offers outdated SSH algorithms (for example SHA-1 ssh-rsa, DH group1 or CBC ciphers), "
       "which KELVO doesn't allow. Update the device's SSH settings. (No Common kex)"},
      {ssh_err::AuthFailed{}, "Sign-in to the device failed. Check the username, password or key."},
      {ssh_err::KeyFile{"No passphrase provided"}, "Couldn't read the key file: No passphrase provided"},
      {ssh_err::Connect{"timed out"}, "Couldn't connect: timed out"},
      {ssh_err::Connect{""}, "Couldn't connect: "},
      {ssh_err::RsaSha1Only{},
       "The server only accepts RSA keys signed with SHA-1 (ssh-rsa), which KELVO doesn't allow. Use an Ed25519 "
       "key or update the server."},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_error_text(c.error), c.text);
}

// The detail texts quote the device; the program's own words around them
// stay as written.
TEST(SshErrorText, DetailsCarryNoControlCharacter) {
  // Control bytes become "\x" plus two lowercase hex digits: tab gives \x09, and CR LF gives
  // \x0d\x0a. The two-byte UTF-8 form C2 9B shows as \x9b. A no-break space is kept. The invalid
  // byte FF becomes EF BF BD.
  const std::string hostile = "\x1b]8;;https://example.invalid/\x07" "a\x1b]8;;\x07\tb\r\nc\x7f\xc2\x9b" "2J\xc2\xa0\xff";
  const std::string shown = "\\x1b]8;;https://example.invalid/\\x07a\\x1b]8;;\\x07\\x09b\\x0d\\x0ac\\x7f\\x9b"
                            "2J\xc2\xa0\xef\xbf\xbd";
  EXPECT_EQ(ssh_error_text(ssh_err::Connect{hostile}), "Couldn't connect: " + shown);
  EXPECT_EQ(ssh_error_text(ssh_err::KeyFile{hostile}), "Couldn't read the key file: " + shown);
  EXPECT_EQ(ssh_error_text(ssh_err::OutdatedAlgorithms{hostile}),
            "This device only offers outdated SSH algorithms (for example SHA-1 ssh-rsa, DH group1 or CBC ciphers), "
            "which KELVO doesn't allow. Update the device's SSH settings. (" + shown + ")");
  // Already escaped text stays as it is.
  EXPECT_EQ(ssh_error_text(ssh_err::Connect{shown}), "Couldn't connect: " + shown);
}

// The phrase "no common" is searched for anywhere in the text, ignoring case, with exactly one
// space between the words. Empty text never matches.
TEST(SshErrorText, OutdatedMeansNoCommonInAnyCase) {
  const struct {
    const char* text;
    bool outdated;
  } cases[] = {
      {"no common algorithm", true},
      {"Negotiation failed: NO COMMON cipher", true},
      {"xNo Commonx", true},
      {"no  common", false},
      {"kex error : no match for method", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_outdated_algorithms_error(c.text), c.outdated) << c.text;
}

// A missing or empty list falls back to rsa-sha2-256. rsa-sha2-512 wins whenever it is listed.
// Sha1Only applies only when ssh-rsa is listed and neither SHA-2 name is. Names are compared as
// whole comma-separated items, so neither the certificate name nor "xssh-rsa" counts.
TEST(RsaSignature, FollowsTheDevicesSignatureList) {
  const struct {
    std::optional<std::string> list;
    RsaSignature choice;
  } cases[] = {
      {std::nullopt, RsaSignature::RsaSha2_256},
      {"", RsaSignature::RsaSha2_256},
      {"ssh-ed25519,ecdsa-sha2-nistp256", RsaSignature::RsaSha2_256},
      {"ssh-rsa,rsa-sha2-256", RsaSignature::RsaSha2_256},
      {"ssh-rsa,rsa-sha2-256,rsa-sha2-512", RsaSignature::RsaSha2_512},
      {"rsa-sha2-512", RsaSignature::RsaSha2_512},
      {"ssh-rsa", RsaSignature::Sha1Only},
      {"ssh-ed25519,ssh-rsa", RsaSignature::Sha1Only},
      // Whole names only.
      {"rsa-sha2-512-cert-v01@openssh.com,ssh-rsa", RsaSignature::Sha1Only},
      {"xssh-rsa", RsaSignature::RsaSha2_256},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_rsa_signature(c.list), c.choice) << c.list.value_or("(none)");
  // These are the names actually sent for the two SHA-2 choices.
  EXPECT_EQ(rsa_signature_name(RsaSignature::RsaSha2_512), "rsa-sha2-512");
  EXPECT_EQ(rsa_signature_name(RsaSignature::RsaSha2_256), "rsa-sha2-256");
}

// Each list is a comma-joined string in the policy's order of preference. Names the library lacks
// are removed from the strings and reported in dropped.
TEST(ClientAlgorithms, KeepThePolicyOrderAndDropOnlyWhatLibsshLacks) {
  const auto& a = ssh_client_algorithms();
  // libssh 0.10 has no ML-KEM; everything else of the policy is there.
  EXPECT_EQ(a.dropped, std::vector<std::string>{"mlkem768x25519-sha256"});
  EXPECT_EQ(a.kex,
            "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
            "ecdh-sha2-nistp521,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256");
  EXPECT_EQ(a.host_keys, "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
                         "rsa-sha2-256");
  EXPECT_EQ(a.ciphers, "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
                       "aes192-ctr,aes128-ctr");
  EXPECT_EQ(a.macs, "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256");
  EXPECT_EQ(a.compression, "none,zlib,zlib@openssh.com");
}

// The text after "Negotiated " must split on commas into exactly ten fields. An empty field is
// refused at the second position but accepted in the last two, as the sample line shows.
TEST(LibraryReport, NegotiatedLine) {
  auto n = parse_negotiated_line(
      "ssh_kex_select_methods: Negotiated curve25519-sha256,rsa-sha2-512,aes256-gcm@openssh.com,"
      "aes256-gcm@openssh.com,aead-gcm,aead-gcm,none,none,,");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[0], "curve25519-sha256");
  EXPECT_EQ((*n)[1], "rsa-sha2-512");
  EXPECT_EQ((*n)[2], "aes256-gcm@openssh.com");
  EXPECT_EQ((*n)[4], "aead-gcm");
  EXPECT_EQ((*n)[5], "aead-gcm");
  EXPECT_EQ((*n)[8], "");
  const char* not_it[] = {
      "ssh_kex_select_methods: Negotiated a,b,c,d,e,f,g,h,i",      // nine names
      "ssh_kex_select_methods: Negotiated a,b,c,d,e,f,g,h,i,j,k",  // eleven
      "ssh_kex_select_methods: Negotiated a,,c,d,e,f,g,h,i,j",     // a method missing
      "kex error : no match for method kex algos",
      "Negotiated",
  };
  for (const char* line : not_it) EXPECT_FALSE(parse_negotiated_line(line)) << line;
}

// Returns the text between "server-sig-algs=<" and ">". With no closing bracket, the trailing
// partial name ("rsa-sh") is dropped. Empty brackets give an empty string, while a line without
// this extension gives no value at all.
TEST(LibraryReport, ServerSignatureAlgorithmsLine) {
  EXPECT_EQ(parse_server_sig_algs_line("ssh_packet_ext_info: Extension: server-sig-algs=<ssh-ed25519,rsa-sha2-256>"),
            "ssh-ed25519,rsa-sha2-256");
  EXPECT_EQ(parse_server_sig_algs_line("ssh_packet_ext_info: Extension: server-sig-algs=<>"), "");
  // A line the library cut short keeps the names that arrived whole.
  EXPECT_EQ(parse_server_sig_algs_line("f: Extension: server-sig-algs=<ssh-rsa,rsa-sha2-256,rsa-sh"),
            "ssh-rsa,rsa-sha2-256");
  EXPECT_FALSE(parse_server_sig_algs_line("f: Unknown extension: publickey-hostbound@openssh.com"));
}

}  // namespace
}  // namespace orv
