// Trust on first use against real sshd host keys: the pin written on the
// first connection, silence on the next, refusal of a changed key, and
// the algorithm report.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "console-core/known_hosts.h"
#include "console-core/ssh.h"
#include "tests/support/sshd_server.h"
#include "tests/support/sshd_session.h"
#include "tests/support/stores_files.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::first_event;
using test::SshClient;
using test::SshdOptions;
using test::SshdServer;
using test::TempDir;

// What OpenSSH itself prints for the key: "256 SHA256:... comment (TYPE)".
std::string ssh_keygen_fingerprint(const std::filesystem::path& pub) {
  std::string out;
  test::run_program({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", pub.string()}, &out);
  std::istringstream in(out);
  // The first token is the bit count and is discarded. If ssh-keygen prints nothing, fingerprint
  // stays empty and the size check in the test fails.
  std::string bits, fingerprint;
  in >> bits >> fingerprint;
  return fingerprint;
}

SshAuth password() { return ssh_auth::Password{test::ensure_test_user().password}; }

std::string port_key(std::uint16_t port) { return "[127.0.0.1]:" + std::to_string(port); }

class HostKeyTest : public ::testing::Test {
 protected:
  // Connects, waits for the shell (or the failure) and disconnects.
  std::unique_ptr<SshClient> connect(std::uint16_t port, std::shared_ptr<KnownHosts> kh = nullptr) {
    // Defaults to the fixture's store, so consecutive connects in one test share its pins.
    auto c = std::make_unique<SshClient>(kh ? kh : known_hosts);
    c->start(port, password());
    // Closes only when the shell came up. result() is called either way, so the attempt has ended
    // before the client is returned.
    if (c->wait_connected()) {
      c->send(CmdClose{});
      c->log.wait_closed();
    }
    c->result();
    return c;
  }

  // dir must be declared before known_hosts, whose initializer uses dir.path(); members are
  // initialized in declaration order.
  TempDir dir;
  std::shared_ptr<KnownHosts> known_hosts = test::known_hosts_at(dir.path() / "known_hosts.json");
};

// The fields can differ: an rsa key pins as ssh-rsa but is negotiated as rsa-sha2-512.
struct HostKeyTypeCase {
  const char* type;           // sshd host key type
  const char* pin_algorithm;  // the key's own type name
  const char* negotiated;     // the host-key algorithm of the key exchange
};

void PrintTo(const HostKeyTypeCase& c, std::ostream* os) { *os << c.type; }

class FirstConnection : public HostKeyTest, public ::testing::WithParamInterface<HostKeyTypeCase> {};

TEST_P(FirstConnection, PinsTheKeyAndTheSecondConnectionIsSilent) {
  const auto& tc = GetParam();
  SshdOptions options;
  options.host_key_types = {tc.type};
  SshdServer server(options);

  // before and after bracket the first connection, so the pin's added time can be checked against
  // a range.
  const auto before = std::chrono::system_clock::now();
  auto first = connect(server.port());
  const auto after = std::chrono::system_clock::now();
  EXPECT_FALSE(first->result().has_value());
  const auto events = first->log.events();
  auto types = first->event_types();
  // Event 0 is the connecting status. On a first connection the algorithm report comes before the
  // pin.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[1], "algorithms");
  EXPECT_EQ(types[2], "host_key_pinned");

  const std::string fingerprint = ssh_keygen_fingerprint(server.host_key_file(tc.type).string() + ".pub");
  // 50 characters is "SHA256:" (7) plus 43 unpadded Base64 characters of a 32-byte hash.
  ASSERT_EQ(fingerprint.size(), 50u) << fingerprint;
  auto pinned = first_event<ev::HostKeyPinned>(events);
  EXPECT_EQ(pinned->host, "127.0.0.1");
  EXPECT_EQ(pinned->port, server.port());
  EXPECT_EQ(pinned->algorithm, tc.pin_algorithm);
  EXPECT_EQ(pinned->fingerprint, fingerprint);
  auto algorithms = first_event<ev::Algorithms>(events);
  EXPECT_EQ(algorithms->host_key, tc.negotiated);
  EXPECT_EQ(algorithms->kex, "curve25519-sha256");
  EXPECT_EQ(algorithms->cipher, "chacha20-poly1305@openssh.com");

  // The file holds the pin under the host's key, with OpenSSH's own line.
  auto pins = parse_known_hosts(test::read_bytes(known_hosts->path));
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 1u);
  const Pin& pin = pins->at(port_key(server.port()));
  EXPECT_EQ(pin.algorithm, tc.pin_algorithm);
  EXPECT_EQ(pin.fingerprint, fingerprint);
  EXPECT_EQ(pin.key, server.host_public_key());
  // added holds whole seconds since the epoch. Both bounds are floored to seconds, so a pin
  // written within the same second passes.
  const long long added = std::stoll(pin.added);
  EXPECT_GE(added, std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(added, std::chrono::floor<std::chrono::seconds>(after.time_since_epoch()).count());

  // Both the bytes and the modification time must stay the same, proving the second connection did
  // not rewrite the file even with identical content.
  const auto written = std::filesystem::last_write_time(known_hosts->path);
  const std::string file = test::read_bytes(known_hosts->path);
  auto second = connect(server.port());
  EXPECT_FALSE(second->result().has_value());
  auto second_types = second->event_types();
  // The second connection reaches "connected" straight after the algorithms, with no pin event
  // between.
  EXPECT_EQ((std::vector<std::string>(second_types.begin(), second_types.begin() + 3)),
            (std::vector<std::string>{"status", "algorithms", "connected"}));
  EXPECT_EQ(test::read_bytes(known_hosts->path), file);
  EXPECT_EQ(std::filesystem::last_write_time(known_hosts->path), written);
}

INSTANTIATE_TEST_SUITE_P(Types, FirstConnection,
                         ::testing::Values(HostKeyTypeCase{"ed25519", "ssh-ed25519", "ssh-ed25519"},
                                           HostKeyTypeCase{"ecdsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
                                           HostKeyTypeCase{"rsa", "ssh-rsa", "rsa-sha2-512"}),
                         [](const auto& info) { return std::string(info.param.type); });

// The host-key algorithm reported is the one the exchange settled on,
// not one read off the key: a server that signs RSA only with SHA-256.
TEST_F(HostKeyTest, ReportsTheNegotiatedRsaSignatureNotTheKeyType) {
  SshdOptions options;
  options.host_key_types = {"rsa"};
  // Limits the server to SHA-256 RSA signatures, so rsa-sha2-512 cannot be what gets reported.
  options.config = {"HostKeyAlgorithms rsa-sha2-256"};
  SshdServer server(options);
  auto c = connect(server.port());
  EXPECT_EQ(first_event<ev::Algorithms>(c->log.events())->host_key, "rsa-sha2-256");
  EXPECT_EQ(first_event<ev::HostKeyPinned>(c->log.events())->algorithm, "ssh-rsa");
}

// A server that re-keys every 64 KiB: the running session goes on, and the
// later key exchanges report nothing.
TEST_F(HostKeyTest, ReKeysDuringASessionReportNothingMore) {
  SshdOptions options;
  // With re-keying every 64 KiB, one million bytes of output forces about fifteen key exchanges,
  // comfortably above the five counted below.
  options.config = {"RekeyLimit 64K"};
  SshdServer server(options);
  SshClient c(known_hosts);
  c.start(server.port(), password());
  ASSERT_TRUE(c.wait_connected());
  // The shell computes $((2+3)), so "rekeyed-5" appears only in the command's output, never in the
  // echoed command line, and the wait cannot end early.
  ASSERT_TRUE(c.send("head -c 1000000 /dev/zero | tr '\\0' x; echo; echo rekeyed-$((2+3))\n"));
  EXPECT_TRUE(c.log.wait_for_data("rekeyed-5"));
  ASSERT_TRUE(c.send(CmdClose{}));
  auto closed = c.log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  // More than 1,000,000 bytes in shows the whole stream crossed the re-keys.
  EXPECT_GT(closed->bytes_in, 1000000u);
  std::size_t kexinits = 0;
  // Counts the server's own key-exchange starts from its log to prove re-keys actually happened.
  const std::string log = server.log();
  for (auto at = log.find("SSH2_MSG_KEXINIT sent"); at != std::string::npos;
       at = log.find("SSH2_MSG_KEXINIT sent", at + 1))
    ++kexinits;
  EXPECT_GE(kexinits, 5u) << log;
  const auto events = c.log.events();
  // However many exchanges ran, the client reports algorithms once and one host-key event.
  EXPECT_EQ(c.log.count_if([](const SessionEvent& e) { return std::holds_alternative<ev::Algorithms>(e); }), 1u);
  EXPECT_EQ(c.log.count_if([](const SessionEvent& e) {
              return std::holds_alternative<ev::HostKeyPinned>(e) || std::holds_alternative<ev::HostKeyChanged>(e);
            }),
            1u);
}

TEST_F(HostKeyTest, ReKeyedServerIsRefusedBeforeSignIn) {
  std::uint16_t port;
  std::string old_fingerprint;
  {
    SshdServer server;
    port = server.port();
    auto first = connect(port);
    ASSERT_FALSE(first->result().has_value());
    old_fingerprint = first_event<ev::HostKeyPinned>(first->log.events())->fingerprint;
  }
  const std::string file = test::read_bytes(known_hosts->path);

  SshdOptions options;
  options.port = port;  // the same device, new host keys
  SshdServer rekeyed(options);
  const std::string new_fingerprint = ssh_keygen_fingerprint(rekeyed.host_key_file("ed25519").string() + ".pub");
  // Both attempts are refused the same way, and the file stays byte for byte as before. The
  // refusal neither replaces nor removes the old pin.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SshClient c(known_hosts);
    c.start(port, password());
    auto result = c.result();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<ssh_err::HostKeyChanged>(*result));
    EXPECT_EQ(ssh_error_text(*result),
              "WARNING: the host key changed (pinned " + old_fingerprint + ", now " + new_fingerprint +
                  "). Connection refused. If the device was replaced or re-keyed, confirm the new fingerprint with "
                  "its owner, then remove the old key and reconnect.");
    // There is no "connected" event: the attempt stops right after the host-key check.
    EXPECT_EQ(c.event_types(), (std::vector<std::string>{"status", "algorithms", "host_key_changed"}));
    auto changed = first_event<ev::HostKeyChanged>(c.log.events());
    EXPECT_EQ(changed->host, "127.0.0.1");
    EXPECT_EQ(changed->port, port);
    EXPECT_EQ(changed->expected, old_fingerprint);
    EXPECT_EQ(changed->got, new_fingerprint);
    EXPECT_EQ(changed->algorithm, "ssh-ed25519");
    EXPECT_EQ(test::read_bytes(known_hosts->path), file);
  }
  // The server never saw a sign-in request, so the password was never sent to the changed host.
  EXPECT_EQ(rekeyed.log().find("userauth-request"), std::string::npos) << rekeyed.log();
}

// Pins are per host and port: the port-22 entry (the bare host) and the
// entries of other ports never stand in for each other.
TEST_F(HostKeyTest, PortsPinApart) {
  SshdServer a;
  SshdServer b;
  // A port-22 pin with a made-up fingerprint. If it stood in for other ports, both connections
  // below would be refused.
  known_hosts->pins[known_host_key("127.0.0.1", 22)] = Pin{"ssh-ed25519", "SHA256:" + std::string(43, 'A'), "", "1"};
  auto ca = connect(a.port());
  auto cb = connect(b.port());
  EXPECT_FALSE(ca->result().has_value());
  EXPECT_FALSE(cb->result().has_value());
  auto pins = parse_known_hosts(test::read_bytes(known_hosts->path));
  ASSERT_TRUE(pins);
  // Three entries: the port-22 pin kept unchanged plus one new pin per server port.
  EXPECT_EQ(pins->size(), 3u);
  EXPECT_EQ(pins->at("127.0.0.1").fingerprint, "SHA256:" + std::string(43, 'A'));
  EXPECT_EQ(pins->at(port_key(a.port())).fingerprint, first_event<ev::HostKeyPinned>(ca->log.events())->fingerprint);
  EXPECT_EQ(pins->at(port_key(b.port())).fingerprint, first_event<ev::HostKeyPinned>(cb->log.events())->fingerprint);
  // Each server must present its own host key, or the two per-port pins would not be told apart.
  EXPECT_NE(pins->at(port_key(a.port())).fingerprint, pins->at(port_key(b.port())).fingerprint);
}

TEST_F(HostKeyTest, OnlyTheFingerprintOfAPinIsCompared) {
  SshdServer server;
  const std::string fingerprint = ssh_keygen_fingerprint(server.host_key_file("ed25519").string() + ".pub");
  // The algorithm and key line are wrong but the fingerprint matches. The connection is accepted
  // silently, and since nothing is pinned the file is never created.
  known_hosts->pins[port_key(server.port())] = Pin{"ssh-rsa", fingerprint, "not a key line", "0"};
  auto c = connect(server.port());
  EXPECT_FALSE(c->result().has_value());
  EXPECT_FALSE(first_event<ev::HostKeyPinned>(c->log.events()));
  EXPECT_FALSE(first_event<ev::HostKeyChanged>(c->log.events()));
  EXPECT_FALSE(std::filesystem::exists(known_hosts->path));
}

// A known_hosts.json that exists but does not read as a store hides pins
// nobody can see: a device whose key changed would look new. Every
// connection then ends before sign-in with the reason naming the file, and
// nothing is pinned, moved or written.
TEST_F(HostKeyTest, UnreadableStoreKeepsTheCheckClosed) {
  SshdServer server;
  const auto path = dir.path() / "known_hosts.json";
  // The three texts are an object missing its closing brace, two byte-order marks before {}, and a
  // key with a byte that is not valid UTF-8.
  const std::string damaged[] = {
      R"({"[127.0.0.1]:1": {"algorithm": "ssh-ed25519", "fingerprint": "SHA256:x", "key": "", "added": "1"})",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      "{\"h\xff\": 1}",
  };
  for (const auto& text : damaged) {
    test::write_bytes(path, text);
    auto kh = open_known_hosts(path);
    ASSERT_TRUE(kh->unreadable);
    SshClient c(kh);
    c.start(server.port(), password());
    auto result = c.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(ssh_error_text(*result), "Couldn't connect: " + unreadable_known_hosts_text(path));
    EXPECT_NE(ssh_error_text(*result).find(path.string()), std::string::npos);
    // The attempt stops after the algorithm report; no pin or change event is sent.
    EXPECT_EQ(c.event_types(), (std::vector<std::string>{"status", "algorithms"}));
    EXPECT_TRUE(kh->pins.empty());
    // The damaged file is left byte for byte, and no other file appears beside it.
    EXPECT_EQ(test::read_bytes(path), text);
    EXPECT_EQ(test::folder_listing(dir.path()), "known_hosts.json");
  }
  EXPECT_EQ(server.log().find("userauth-request"), std::string::npos) << server.log();
}

TEST_F(HostKeyTest, UnwritableStoreStillPinsForThisRun) {
  // A regular file stands where the store's folder should be, so the store path under it can never
  // be written.
  std::ofstream(dir.path() / "not-a-folder") << "x";
  auto kh = test::known_hosts_at(dir.path() / "not-a-folder" / "known_hosts.json");
  SshdServer server;
  auto first = connect(server.port(), kh);
  EXPECT_FALSE(first->result().has_value());
  EXPECT_TRUE(first_event<ev::HostKeyPinned>(first->log.events()));
  // The pin lives in memory even though it could not be saved, so the second connection is silent.
  EXPECT_EQ(kh->pins.size(), 1u);
  auto second = connect(server.port(), kh);
  EXPECT_FALSE(second->result().has_value());
  EXPECT_FALSE(first_event<ev::HostKeyPinned>(second->log.events()));
  EXPECT_FALSE(first_event<ev::HostKeyChanged>(second->log.events()));
}

}  // namespace
}  // namespace orv
