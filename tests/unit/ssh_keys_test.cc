// Host-key texts and the trust-on-first-use decision, without a network.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "console-core/base64.h"
#include "console-core/ssh_hostkey.h"
#include "tests/support/session_events.h"
#include "tests/support/sshd_server.h"

namespace orv {
namespace {

using test::EventLog;

// A bad Base64 text records a test failure and returns an empty blob, so the test goes on and
// fails on its own checks.
std::vector<std::uint8_t> blob_of(const std::string& b64) {
  auto blob = base64_decode(b64);
  EXPECT_TRUE(blob) << b64;
  return blob ? *blob : std::vector<std::uint8_t>{};
}


// Keys made with ssh-keygen; the fingerprints are what ssh-keygen -l prints.
struct KeyCase {
  const char* type;
  const char* b64;
  const char* fingerprint;
};

// Later tests pick keys by index: 0 is Ed25519, 1 is ECDSA and 2 is RSA.
const KeyCase kKeys[] = {
    {"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIGCm8tBJ7Sfe8ZH+A+CKaLVmSL4X3lYtcvPwFOSJgiwd",
     "SHA256:8oQnmMjJgRoAEn1MXU1gEH6aILuaFYDPyzgFxwnoA8s"},
    {"ecdsa-sha2-nistp256",
     "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBIsHELR6dsbVIWYHuPEuSnpY2imVUrwZxLnbyiuKwJWK8lJEVtRE5mMMP50U"
     "Kc/Uj2qoEpRt+Kp8nkFTu5+AMhU=",
     "SHA256:/4TX1ywnoalGASguZfax8sniqpinXJPC9jUkpIun758"},
    {"ssh-rsa",
     "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDcC4vvDqzHDtiHyyAnjitUBKNgZanwwG0nwLeHHQqGc6uu3BcdhZY7wQO3V+008QVYU/xvOuAKCQLM0VDaE"
     "+e3QyH5e/k6mGlDaMSrGNVcxuNCsHsVrYOJcvkMpAKwXX3cxD2OBz2uKl8i7y6FuC6M9werW7dES1G/4YDUGFv4hQ==",
     "SHA256:v/PvhXdWIkhij7VyimLigB2kdEFbI5dbpu+kkuwcNC0"},
};

// A fingerprint is "SHA256:" followed by 43 characters of unpadded Base64 for the 32-byte digest,
// 50 characters in all.
TEST(HostKeyTexts, MatchWhatOpenSshPrints) {
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.type);
    const auto blob = blob_of(k.b64);
    const std::string fp = host_key_fingerprint(blob);
    EXPECT_EQ(fp, k.fingerprint);
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_EQ(host_key_algorithm(blob), k.type);
    // The padded Base64 of the same blob, exactly as in the .pub file.
    EXPECT_EQ(host_key_line(blob), std::string(k.type) + " " + k.b64);
  }
}

// The algorithm is read from the blob's leading name, which is prefixed by a four-byte length. The
// blobs here have that name absent, overrunning the blob, empty or holding a newline, and each
// gives an empty algorithm and an empty line. The fingerprint is still computed from the raw
// bytes, even for an empty blob.
TEST(HostKeyTexts, BlobsThatNameNoKeyTypeGiveEmptyTexts) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0, 0, 0},
      {0, 0, 0, 9, 's', 's', 'h'},         // length beyond the blob
      {0, 0, 0, 0, 1, 2, 3},               // empty name
      {0, 0, 0, 3, 's', '\n', 'h', 1, 2},  // not a name
  };
  for (const auto& blob : bad) {
    EXPECT_EQ(host_key_algorithm(blob), "");
    EXPECT_EQ(host_key_line(blob), "");
    // The fingerprint never depends on the key being understood.
    EXPECT_EQ(host_key_fingerprint(blob).size(), 50u);
  }
}

// Milliseconds are cut down to whole seconds, so 1700000000999 ms gives "1700000000". Any time
// before the epoch, even one millisecond, gives "0".
TEST(HostKeyTexts, AddedIsWholeUnixSecondsAndZeroBefore1970) {
  using std::chrono::system_clock;
  const struct {
    std::chrono::milliseconds since_epoch;
    const char* text;
  } cases[] = {
      {std::chrono::milliseconds(1700000000999), "1700000000"},
      {std::chrono::milliseconds(0), "0"},
      {std::chrono::milliseconds(-1), "0"},
      {std::chrono::milliseconds(-86400000LL * 400), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_added_text(system_clock::time_point(c.since_epoch)), c.text);
}

// The store points into a "data" subfolder that does not exist yet, so a saved pin must create it.
// Every handler shares the store, the handshake state and the event log, so a test can inspect all
// three after a call.
class HandlerTest : public ::testing::Test {
 protected:
  SshHandler handler(std::string host, std::uint16_t port) {
    return SshHandler{std::move(host), port, known_hosts, log.sink(), state};
  }
  // Reads the store file's bytes as they are, so a test can compare them before and after a
  // handler call.
  std::string file() const {
    std::ifstream in(known_hosts->path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempDir dir;
  std::shared_ptr<KnownHosts> known_hosts = [this] {
    auto kh = std::make_shared<KnownHosts>();
    kh->path = dir.path() / "data" / "known_hosts.json";
    return kh;
  }();
  std::shared_ptr<HandshakeState> state = std::make_shared<HandshakeState>();
  EventLog log;
};

// For a new host, the pin key is trimmed and lower-cased (" Switch1.LAN " gives "switch1.lan").
// The pin is saved, the file parses back to the same map, and exactly one HostKeyPinned event is
// sent. The handshake state records the presented key with changed left false.
TEST_F(HandlerTest, NewKeyIsPinnedSavedAndReported) {
  const auto blob = blob_of(kKeys[0].b64);
  auto h = handler(" Switch1.LAN ", 22);
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(h.check_host_key(blob));

  ASSERT_EQ(known_hosts->pins.count("switch1.lan"), 1u);
  const Pin& pin = known_hosts->pins.at("switch1.lan");
  EXPECT_EQ(pin.algorithm, "ssh-ed25519");
  EXPECT_EQ(pin.fingerprint, kKeys[0].fingerprint);
  EXPECT_EQ(pin.key, std::string("ssh-ed25519 ") + kKeys[0].b64);
  // The added time must be no earlier than the whole second in which the check began.
  EXPECT_GE(std::stoll(pin.added), std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(parse_known_hosts(file()).value(), known_hosts->pins);

  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  auto* pinned = std::get_if<ev::HostKeyPinned>(&events[0]);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->host, " Switch1.LAN ");  // events carry the host as the session got it
  EXPECT_EQ(pinned->port, 22);
  EXPECT_EQ(pinned->algorithm, "ssh-ed25519");
  EXPECT_EQ(pinned->fingerprint, kKeys[0].fingerprint);

  auto snap = snapshot_handshake_state(*state);
  EXPECT_EQ(snap.presented, (PresentedKey{"ssh-ed25519", kKeys[0].fingerprint}));
  EXPECT_FALSE(snap.changed);
}

// A port other than 22 is keyed as "[host]:port". A matching fingerprint is accepted with no event
// and no file write. The stored pin's algorithm is kept, while the state reports the algorithm
// read from the blob.
TEST_F(HandlerTest, SameKeyIsAcceptedSilentlyWithoutWriting) {
  const auto blob = blob_of(kKeys[2].b64);
  // Only the fingerprint counts: the stored algorithm and line may differ.
  known_hosts->pins["[10.0.0.1]:2222"] = Pin{"rsa-sha2-512", kKeys[2].fingerprint, "", "5"};
  auto h = handler("10.0.0.1", 2222);
  EXPECT_TRUE(h.check_host_key(blob));
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(std::filesystem::exists(known_hosts->path));
  EXPECT_EQ(known_hosts->pins.at("[10.0.0.1]:2222").algorithm, "rsa-sha2-512");
  EXPECT_EQ(snapshot_handshake_state(*state).presented, (PresentedKey{"ssh-rsa", kKeys[2].fingerprint}));
}

// "ROUTER" finds the pin stored as "router". On a fingerprint mismatch the map and the file stay
// exactly as before. The single HostKeyChanged event carries the pinned fingerprint as expected,
// the new one as got, and the presented key's algorithm.
TEST_F(HandlerTest, ChangedKeyIsRefusedAndTheStoreIsLeftAlone) {
  const Pin old{"ssh-ed25519", kKeys[0].fingerprint, std::string("ssh-ed25519 ") + kKeys[0].b64, "100"};
  known_hosts->pins["router"] = old;
  ASSERT_TRUE(save_known_hosts(known_hosts->path, known_hosts->pins));
  const std::string before = file();

  auto h = handler("ROUTER", 22);
  EXPECT_FALSE(h.check_host_key(blob_of(kKeys[1].b64)));
  EXPECT_EQ(known_hosts->pins.size(), 1u);
  EXPECT_EQ(known_hosts->pins.at("router"), old);
  EXPECT_EQ(file(), before);

  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  auto* changed = std::get_if<ev::HostKeyChanged>(&events[0]);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->host, "ROUTER");
  EXPECT_EQ(changed->port, 22);
  EXPECT_EQ(changed->expected, kKeys[0].fingerprint);
  EXPECT_EQ(changed->got, kKeys[1].fingerprint);
  EXPECT_EQ(changed->algorithm, "ecdsa-sha2-nistp256");
  EXPECT_EQ(snapshot_handshake_state(*state).changed, (ChangedKey{kKeys[0].fingerprint, kKeys[1].fingerprint}));
}

TEST_F(HandlerTest, PortsAreSeparateHosts) {
  known_hosts->pins["10.0.0.1"] = Pin{"ssh-ed25519", kKeys[0].fingerprint, "", "1"};
  auto on_2222 = handler("10.0.0.1", 2222);
  EXPECT_TRUE(on_2222.check_host_key(blob_of(kKeys[1].b64)));  // a new host, not a changed key
  EXPECT_EQ(known_hosts->pins.at("[10.0.0.1]:2222").fingerprint, kKeys[1].fingerprint);
  auto on_22 = handler("10.0.0.1", 22);
  EXPECT_FALSE(on_22.check_host_key(blob_of(kKeys[1].b64)));
}

// Only the first report sends an event. A later re-key only replaces the negotiated set held in
// the state.
TEST_F(HandlerTest, AlgorithmsAreReportedOnceAndReplacedOnReKey) {
  auto h = handler("h", 22);
  h.report_negotiated_algorithms("curve25519-sha256", "ssh-ed25519", "aes256-gcm@openssh.com", "aead-gcm",
                                 "aead-gcm");
  h.report_negotiated_algorithms("ecdh-sha2-nistp256", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256",
                                 "hmac-sha2-512");
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  auto* a = std::get_if<ev::Algorithms>(&events[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kex, "curve25519-sha256");
  EXPECT_EQ(a->host_key, "ssh-ed25519");
  EXPECT_EQ(a->cipher, "aes256-gcm@openssh.com");
  EXPECT_EQ(a->mac_client, "aead-gcm");
  EXPECT_EQ(a->mac_server, "aead-gcm");
  EXPECT_EQ(snapshot_handshake_state(*state).negotiated,
            (NegotiatedAlgorithms{"ecdh-sha2-nistp256", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256",
                                  "hmac-sha2-512"}));
}

}  // namespace
}  // namespace orv
