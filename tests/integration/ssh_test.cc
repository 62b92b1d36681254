// The SSH session against real OpenSSH servers: sign-in, the shell, the
// ways a session ends, and the ways an attempt fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "console-core/ssh.h"
#include "console-core/ssh_config.h"
#include "tests/support/sshd_peers.h"
#include "tests/support/sshd_server.h"
#include "tests/support/sshd_session.h"
#include "tests/support/stores_files.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::first_event;
using test::SshClient;
using test::SshdOptions;
using test::SshdServer;
using test::TempDir;

std::uint64_t data_bytes(const EventLog::Events& events) {
  std::uint64_t n = 0;
  for (const auto& e : events)
    if (auto* d = std::get_if<ev::Data>(&e)) n += d->data.size();
  return n;
}

SshAuth password() { return ssh_auth::Password{test::ensure_test_user().password}; }

// Types a command whose output differs from its echo, so seeing the
// output proves the shell ran it.
void expect_shell_runs(SshClient& c) {
  ASSERT_TRUE(c.send("echo orv-$((6*7))-ok\n"));
  EXPECT_TRUE(c.log.wait_for_data("orv-42-ok")) << c.log.data_text();
}

std::string sshd_pubkey_algorithm(const SshdServer& server) {
  // "userauth_pubkey: valid user orvtest attempting public key rsa-sha2-512 ..."
  const std::string log = server.log();
  const std::string tag = "attempting public key ";
  auto at = log.find(tag);
  if (at == std::string::npos) return {};
  auto end = log.find(' ', at + tag.size());
  return log.substr(at + tag.size(), end - at - tag.size());
}

class SshSessionTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<KnownHosts> known_hosts = test::known_hosts_at(dir.path() / "known_hosts.json");
};

// ---- sign-in --------------------------------------------------------------

struct SignInCase {
  const char* name;
  const char* key_type;      // nullptr: password sign-in
  const char* passphrase;    // key file passphrase, given to the session too
  std::vector<std::string> server_config;
  const char* signed_with;   // what sshd saw the key sign with (nullptr: no check)
};

void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class SignIn : public SshSessionTest, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignIn, ReachesTheShellAndRunsATypedCommand) {
  const SignInCase& tc = GetParam();
  SshdOptions options;
  options.config = tc.server_config;
  SshAuth auth = password();
  if (tc.key_type) {
    auto key = dir.path() / "id_user";
    test::make_user_key(key, tc.key_type, tc.passphrase);
    options.authorized_keys.push_back(test::read_bytes(key.string() + ".pub"));
    std::optional<std::string> phrase;
    if (*tc.passphrase) phrase = tc.passphrase;
    auth = ssh_auth::Key{key.string(), phrase};
  }
  SshdServer server(options);
  SshClient c(known_hosts);
  c.start(server.port(), auth);
  ASSERT_TRUE(c.wait_connected()) << c.log.data_text() << server.log();

  expect_shell_runs(c);
  ASSERT_TRUE(c.send(CmdClose{}));
  auto closed = c.log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_FALSE(c.result().has_value());

  auto types = c.event_types();
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(types.begin(), types.begin() + 4)),
            (std::vector<std::string>{"status", "algorithms", "host_key_pinned", "connected"}));
  EXPECT_EQ(types.back(), "closed");
  auto status = first_event<ev::Status>(c.log.events());
  EXPECT_EQ(status->message, "Connecting to 127.0.0.1:" + std::to_string(server.port()) + "\u2026");
  EXPECT_EQ(first_event<ev::Connected>(c.log.events())->label,
            "SSH " + test::ensure_test_user().name + "@127.0.0.1:" + std::to_string(server.port()));
  // Every byte of device output arrived as data and was counted.
  EXPECT_EQ(closed->bytes_in, data_bytes(c.log.events()));
  EXPECT_EQ(closed->bytes_out, std::string("echo orv-$((6*7))-ok\n").size());
  if (tc.signed_with) {
    EXPECT_EQ(sshd_pubkey_algorithm(server), tc.signed_with) << server.log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SignIn,
    ::testing::Values(SignInCase{"Password", nullptr, "", {}, nullptr},
                      SignInCase{"Ed25519Key", "ed25519", "", {}, "ssh-ed25519"},
                      SignInCase{"EncryptedEd25519KeyWithPassphrase", "ed25519", "open sesame", {}, "ssh-ed25519"},
                      SignInCase{"EcdsaKey", "ecdsa", "", {}, "ecdsa-sha2-nistp256"},
                      // OpenSSH lists both SHA-2 hashes in "server-sig-algs".
                      SignInCase{"RsaKeySignsWithSha512", "rsa", "", {}, "rsa-sha2-512"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshSessionTest, ClientOffersExactlyThePolicyLists) {
  SshdServer server;
  SshClient c(known_hosts);
  c.start(server.port(), password());
  ASSERT_TRUE(c.wait_connected());
  ASSERT_TRUE(c.send(CmdClose{}));
  ASSERT_TRUE(c.log.wait_closed());
  const auto& a = ssh_client_algorithms();
  const std::string log = server.log();
  auto line = [&](const std::string& label) {
    auto at = log.find("debug2: " + label + ": ", log.find("peer client KEXINIT proposal"));
    if (at == std::string::npos) return std::string("(missing)");
    at += label.size() + 10;
    return log.substr(at, log.find(" [preauth]", at) - at);
  };
  EXPECT_EQ(line("KEX algorithms"), a.kex + ",ext-info-c,kex-strict-c-v00@openssh.com");
  EXPECT_EQ(line("host key algorithms"), a.host_keys);
  EXPECT_EQ(line("ciphers ctos"), a.ciphers);
  EXPECT_EQ(line("ciphers stoc"), a.ciphers);
  EXPECT_EQ(line("MACs ctos"), a.macs);
  EXPECT_EQ(line("MACs stoc"), a.macs);
  EXPECT_EQ(line("compression ctos"), "none,zlib,zlib@openssh.com");
  EXPECT_EQ(line("compression stoc"), "none,zlib,zlib@openssh.com");
  // The library's own identification line.
  EXPECT_NE(log.find("Remote protocol version 2.0, remote software version libssh_0.10.6"), std::string::npos);
}

struct SignInFailureCase {
  const char* name;
  const char* key_type;  // nullptr: password sign-in
  const char* key_passphrase;
  bool key_missing;
  bool key_authorized;
  const char* text_prefix;  // of the error text
};

void PrintTo(const SignInFailureCase& c, std::ostream* os) { *os << c.name; }

class SignInFailure : public SshSessionTest, public ::testing::WithParamInterface<SignInFailureCase> {};

// The host key is checked and pinned before any sign-in, so every failure
// here comes after "algorithms" and the pin, and the pin stays.
TEST_P(SignInFailure, FailsAfterTheHostKeyWasPinned) {
  const SignInFailureCase& tc = GetParam();
  SshdOptions options;
  SshAuth auth = ssh_auth::Password{"not the password"};
  if (tc.key_type) {
    auto key = dir.path() / "id_user";
    if (!tc.key_missing) {
      test::make_user_key(key, tc.key_type, tc.key_passphrase);
      if (tc.key_authorized) options.authorized_keys.push_back(test::read_bytes(key.string() + ".pub"));
    }
    auth = ssh_auth::Key{key.string(), std::nullopt};
  }
  SshdServer server(options);
  SshClient c(known_hosts);
  c.start(server.port(), auth);
  auto result = c.result();
  ASSERT_TRUE(result.has_value());
  const std::string text = ssh_error_text(*result);
  EXPECT_TRUE(text.starts_with(tc.text_prefix)) << text;
  EXPECT_GT(text.size(), std::string_view(tc.text_prefix).size() - 1);
  EXPECT_EQ(c.event_types(), (std::vector<std::string>{"status", "algorithms", "host_key_pinned"}));
  // The first-use pin was written and stays.
  const std::string file = test::read_bytes(known_hosts->path);
  EXPECT_NE(file.find(first_event<ev::HostKeyPinned>(c.log.events())->fingerprint), std::string::npos) << file;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailure,
    ::testing::Values(
        SignInFailureCase{"WrongPassword", nullptr, "", false, false,
                          "Sign-in to the device failed. Check the username, password or key."},
        SignInFailureCase{"EncryptedKeyWithoutPassphrase", "ed25519", "secret phrase", false, true,
                          "Couldn't read the key file: "},
        SignInFailureCase{"MissingKeyFile", "ed25519", "", true, false, "Couldn't read the key file: "},
        SignInFailureCase{"KeyNotAuthorized", "ed25519", "", false, false,
                          "Sign-in to the device failed. Check the username, password or key."},
        SignInFailureCase{"RsaKeyNotAuthorized", "rsa", "", false, false,
                          "Sign-in to the device failed. Check the username, password or key."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshSessionTest, EncryptedKeyWithoutPassphraseNamesTheLoadersReason) {
  auto key = dir.path() / "id_locked";
  test::make_user_key(key, "ed25519", "secret phrase");
  SshdServer server;
  SshClient c(known_hosts);
  c.start(server.port(), ssh_auth::Key{key.string(), std::nullopt});
  auto result = c.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<ssh_err::KeyFile>(*result));
  const std::string& detail = std::get<ssh_err::KeyFile>(*result).text;
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(detail.find("secret phrase"), std::string::npos);
  // No sign-in was attempted with a key that could not be loaded.
  EXPECT_EQ(server.log().find("attempting public key"), std::string::npos);
}

// What stands at a key file's path is looked at without waiting: anything
// but a regular file of at most the library's 4 MiB is refused with its
// reason once the key is pinned, and no sign-in is tried. A FIFO that
// nobody writes to is refused like the rest instead of holding its
// session (and the sessions sharing its thread) until someone writes.
TEST_F(SshSessionTest, WhatCannotBeAKeyFileIsRefusedAtOnceWithItsReason) {
  const test::UnwrittenFifo fifo(dir.path() / "id_fifo");
  const auto folder = dir.path() / "id_folder";
  std::filesystem::create_directory(folder);
  const auto huge = dir.path() / "id_huge";
  std::filesystem::resize_file((std::ofstream(huge), huge), 4 * 1024 * 1024 + 1);
  const struct {
    std::filesystem::path path;
    std::string text;
  } cases[] = {
      {fifo.path(), "Couldn't read the key file: it is not a regular file"},
      {"/dev/zero", "Couldn't read the key file: it is not a regular file"},
      {folder, "Couldn't read the key file: Is a directory (os error 21)"},
      {dir.path() / "id_missing", "Couldn't read the key file: No such file or directory (os error 2)"},
      {huge, "Couldn't read the key file: it is larger than 4 MiB, too large for a key file"},
  };
  SshdServer server;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // A store of its own, so that each attempt pins the key first.
    SshClient client(test::known_hosts_at(dir.path() / ("known_hosts_" + std::to_string(++n) + ".json")));
    client.start(server.port(), ssh_auth::Key{c.path.string(), std::nullopt});
    // A margin a busy machine keeps: nothing here waits for anything.
    auto result = client.result(10s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(ssh_error_text(*result), c.text);
    EXPECT_EQ(client.event_types(), (std::vector<std::string>{"status", "algorithms", "host_key_pinned"}));
  }
  EXPECT_EQ(server.log().find("attempting public key"), std::string::npos);
}

// ---- devices that offer only outdated algorithms --------------------------

struct OutdatedCase {
  const char* name;
  std::vector<std::string> host_keys;
  std::vector<std::string> config;
};

void PrintTo(const OutdatedCase& c, std::ostream* os) { *os << c.name; }

class OutdatedServer : public SshSessionTest, public ::testing::WithParamInterface<OutdatedCase> {};

TEST_P(OutdatedServer, IsRefusedWithTheLibrarysNegotiationMessage) {
  SshdOptions options;
  options.host_key_types = GetParam().host_keys;
  options.config = GetParam().config;
  SshdServer server(options);
  SshClient c(known_hosts);
  c.start(server.port(), password());
  auto result = c.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<ssh_err::OutdatedAlgorithms>(*result)) << ssh_error_text(*result);
  const std::string text = ssh_error_text(*result);
  EXPECT_TRUE(text.starts_with("This device only offers outdated SSH algorithms (for example SHA-1 ssh-rsa, DH "
                               "group1 or CBC ciphers), which KELVO doesn't allow. Update the device's SSH "
                               "settings. (kex error : no match for method"))
      << text;
  EXPECT_TRUE(text.ends_with(")"));
  // Nothing was negotiated, so nothing was reported or pinned.
  EXPECT_EQ(c.event_types(), std::vector<std::string>{"status"});
  EXPECT_FALSE(std::filesystem::exists(known_hosts->path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutdatedServer,
    ::testing::Values(OutdatedCase{"OnlyDhGroup1", {"ed25519"}, {"KexAlgorithms diffie-hellman-group1-sha1"}},
                      OutdatedCase{"OnlyCbcCiphers", {"ed25519"}, {"Ciphers aes128-cbc,aes256-cbc"}},
                      OutdatedCase{"OnlySha1RsaHostKey", {"rsa"}, {"HostKeyAlgorithms ssh-rsa"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- connection failures ---------------------------------------------------

TEST_F(SshSessionTest, ServerThatNeverSendsItsBannerTimesOutAtTheLimit) {
  test::SilentListener silent;
  SshClient c(known_hosts);
  const auto limit = 1500ms;
  const auto started = std::chrono::steady_clock::now();
  c.start(silent.port(), password(), {}, limit);
  auto result = c.result();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(ssh_error_text(*result), "Couldn't connect: timed out");
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 5s);
}

TEST_F(SshSessionTest, ClosedPortGivesTheSystemsText) {
  SshClient c(known_hosts);
  c.start(test::free_port(), password());
  auto result = c.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(ssh_error_text(*result), "Couldn't connect: Connection refused");
  EXPECT_EQ(c.event_types(), std::vector<std::string>{"status"});
}

// The task started for every session reports a failed attempt itself:
// its text as a status, then as the closing reason with nothing counted.
TEST_F(SshSessionTest, SessionTaskReportsAFailureAsStatusThenClosed) {
  EventLog log;
  SshSessionArgs args;
  args.host = "127.0.0.1";
  args.username = "nobody";
  args.auth = password();
  args.port = test::free_port();
  args.known_hosts = known_hosts;
  auto [inbox, sender] = make_session_inbox();
  args.commands = inbox;
  args.sink = log.sink();
  start_ssh_session(std::move(args));
  auto closed = log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Couldn't connect: Connection refused");
  EXPECT_EQ(closed->bytes_in, 0u);
  EXPECT_EQ(closed->bytes_out, 0u);
  auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::get<ev::Status>(events[0]).message.starts_with("Connecting to 127.0.0.1:"));
  EXPECT_EQ(std::get<ev::Status>(events[1]).message, "Couldn't connect: Connection refused");
}

TEST_F(SshSessionTest, SessionTaskSendsNothingMoreAfterARunningSessionClosed) {
  SshdServer server;
  EventLog log;
  SshSessionArgs args;
  args.host = "127.0.0.1";
  args.username = test::ensure_test_user().name;
  args.auth = password();
  args.port = server.port();
  args.known_hosts = known_hosts;
  auto [inbox, sender] = make_session_inbox();
  args.commands = inbox;
  args.sink = log.sink();
  start_ssh_session(std::move(args));
  ASSERT_TRUE(log.wait_for([](const auto& evs) { return test::first_event<ev::Connected>(evs).has_value(); }));
  ASSERT_TRUE(sender.send(CmdClose{}));
  ASSERT_TRUE(log.wait_closed());
  // The inbox is finished once the session is over: nothing more is taken.
  EXPECT_TRUE(test::eventually([&] { return !sender.send(CmdClose{}); }));
  EXPECT_EQ(log.count_if([](const SessionEvent& e) { return std::holds_alternative<ev::Closed>(e); }), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::Closed>(log.events().back()));
}

// ---- a running session ----------------------------------------------------

TEST_F(SshSessionTest, RemoteShellExitEndsTheSession) {
  SshdServer server;
  SshClient c(known_hosts);
  c.start(server.port(), password());
  ASSERT_TRUE(c.wait_connected());
  ASSERT_TRUE(c.send("exit\n"));
  auto closed = c.log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Session ended");
  EXPECT_EQ(closed->bytes_out, 5u);
  EXPECT_FALSE(c.result().has_value());
  EXPECT_EQ(c.event_types().back(), "closed");
}

TEST_F(SshSessionTest, DisconnectSendsReasonElevenToTheDevice) {
  SshdServer server;
  SshClient c(known_hosts);
  c.start(server.port(), password());
  ASSERT_TRUE(c.wait_connected());
  ASSERT_TRUE(c.send(CmdClose{}));
  auto closed = c.log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  // libssh always sends a description; asked for none, it sends its own.
  EXPECT_TRUE(server.wait_for_log("Received disconnect from 127.0.0.1 port ")) << server.log();
  EXPECT_NE(server.log().find(":11: Bye Bye"), std::string::npos) << server.log();
}

TEST_F(SshSessionTest, DroppingTheLastSenderDisconnects) {
  SshdServer server;
  SshClient c(known_hosts);
  c.start(server.port(), password());
  ASSERT_TRUE(c.wait_connected());
  c.drop_sender();
  auto closed = c.log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_TRUE(server.wait_for_log(":11: Bye Bye"));
}

TEST_F(SshSessionTest, ResizeReachesTheRemotePty) {
  SshdServer server;
  SshClient c(known_hosts);
  c.start(server.port(), password());
  ASSERT_TRUE(c.wait_connected());
  ASSERT_TRUE(c.send("stty size | sed 's/ /x/'\n"));
  EXPECT_TRUE(c.log.wait_for_data("40x120"));
  ASSERT_TRUE(c.send(CmdResize{132, 50}));
  ASSERT_TRUE(c.send("stty size | sed 's/ /x/'\n"));
  EXPECT_TRUE(c.log.wait_for_data("50x132")) << c.log.data_text();
  ASSERT_TRUE(c.send(CmdClose{}));
  ASSERT_TRUE(c.log.wait_closed());
}

// Without a pty (the server declines it) standard error travels as
// extended data; it must reach the terminal and count like the rest.
TEST_F(SshSessionTest, StandardErrorArrivesAndCountsWhenThePtyIsDeclined) {
  SshdOptions options;
  options.config = {"PermitTTY no"};
  SshdServer server(options);
  SshClient c(known_hosts);
  c.start(server.port(), password());
  ASSERT_TRUE(c.wait_connected()) << server.log();
  ASSERT_TRUE(c.send("echo to-$((1+1))-stderr >&2\n"));
  EXPECT_TRUE(c.log.wait_for_data("to-2-stderr"));
  ASSERT_TRUE(c.send("exit\n"));
  auto closed = c.log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Session ended");
  EXPECT_EQ(closed->bytes_in, data_bytes(c.log.events()));
  EXPECT_NE(server.log().find("pty-req"), std::string::npos);
}

TEST_F(SshSessionTest, StoppedServerEndsTheSessionByKeepalive) {
  SshdServer server;
  SshClient c(known_hosts);
  SshTimings timings;
  timings.keepalive_interval = 300ms;
  timings.keepalive_max_unanswered = 3;
  c.start(server.port(), password(), timings);
  ASSERT_TRUE(c.wait_connected());
  // While the server answers, keepalives keep the idle session up.
  ASSERT_TRUE(server.wait_for_log("rtype keepalive@openssh.com want_reply 1")) << server.log();
  EXPECT_FALSE(c.log.wait_closed(1s));
  const auto stopped = std::chrono::steady_clock::now();
  server.pause();
  auto closed = c.log.wait_closed(10s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  server.resume();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Session ended");
  // Four intervals without an answer; the last answer may have come up to
  // an interval before the stop, and a busy machine delays one more.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 5s);
}

// While the page's gate is closed the session reads nothing more, so the
// device's output waits in the connection, and the keepalive still sees a
// living device; reopened, every byte arrives in order. A Disconnect while
// it is held back closes it at once.
TEST_F(SshSessionTest, ClosedGateHoldsTheDeviceBackWhileCommandsAndKeepalivesGoOn) {
  SshdServer server;
  SshClient c(known_hosts);
  c.gate = std::make_shared<FlowGate>();
  SshTimings timings;
  timings.keepalive_interval = 300ms;
  timings.keepalive_max_unanswered = 3;
  c.start(server.port(), password(), timings);
  ASSERT_TRUE(c.wait_connected());
  ASSERT_TRUE(c.send("stty -echo; echo ready-$((1+1))\n"));
  ASSERT_TRUE(c.log.wait_for_data("ready-2\r\n"));

  c.gate->close();
  const std::size_t before = data_bytes(c.log.events());
  ASSERT_TRUE(c.send("seq 1 1000000; echo end-$((2+3))\n"));
  // Longer than four keepalive intervals: the session stays up.
  EXPECT_FALSE(c.log.wait_closed(2s));
  const std::size_t held = data_bytes(c.log.events());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(data_bytes(c.log.events()), held);
  EXPECT_LT(held - before, 1u << 20);  // far less than the 6.9 MB coming

  c.gate->open();
  ASSERT_TRUE(c.log.wait_for_data("end-5", 60s));
  std::string expected;
  for (int i = 1; i <= 1000000; ++i) expected += std::to_string(i) + "\r\n";
  const std::string text = c.log.data_text();
  const auto at = text.find("$ 1\r\n2\r\n");  // after the prompt
  ASSERT_NE(at, std::string::npos);
  const std::string got = text.substr(at + 2, expected.size());
  EXPECT_TRUE(got == expected) << "differs from byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();

  c.gate->close();
  ASSERT_TRUE(c.send("seq 1 100000000\n"));
  std::this_thread::sleep_for(1s);
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send(CmdClose{}));
  auto closed = c.log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_in, data_bytes(c.log.events()));
}

double process_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Held back by its page, a session still sends what is typed (Ctrl-C to
// stop the flood, the next command), and otherwise sleeps: its socket is
// nearly always writable, so a wait for writability with nothing left to
// send would return at once, over and over.
TEST_F(SshSessionTest, HeldBackSessionSendsWhatIsTypedAndSleeps) {
  SshdServer server;
  SshClient c(known_hosts);
  c.gate = std::make_shared<FlowGate>();
  c.start(server.port(), password());
  ASSERT_TRUE(c.wait_connected());
  ASSERT_TRUE(c.send("stty -echo; echo ready-$((1+1))\n"));
  ASSERT_TRUE(c.log.wait_for_data("ready-2\r\n"));
  const std::filesystem::path mark = "/tmp/orv-typed-" + std::to_string(::getpid());
  std::filesystem::remove(mark);

  c.gate->close();
  ASSERT_TRUE(c.send("seq 1 100000000\n"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(c.send("\x03"));
  ASSERT_TRUE(c.send("touch " + mark.string() + "\n"));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(mark); }, 5s)) << "the typed command did not run";
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(2s);
  // A spinning relay takes a whole core: about 2 s here.
  EXPECT_LT(process_cpu_seconds() - before, 0.5);

  c.gate->open();
  ASSERT_TRUE(c.send(CmdClose{}));
  auto closed = c.log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  std::filesystem::remove(mark);
}

// A Close before the shell is open ends the attempt at once: the session
// reports "Disconnected" itself and returns no error.
TEST_F(SshSessionTest, CloseDuringTheConnectEndsTheAttempt) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // accepted by the kernel, never answered
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  SshClient c(known_hosts);
  c.start(ntohs(a.sin_port), password());
  EXPECT_FALSE(c.log.wait_closed(1s));
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send(CmdClose{}));
  EXPECT_FALSE(c.result(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
  auto closed = c.log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(c.event_types(), (std::vector<std::string>{"status", "closed"}));
  ::close(listener);
}

// While a write waits for the device, the session takes no further
// command: the channel fills up and refuses the 257th.
TEST_F(SshSessionTest, CommandsQueueUpToTheChannelsCapacityWhileTheDeviceIsStopped) {
  SshdServer server;
  SshClient c(known_hosts);
  c.start(server.port(), password());
  ASSERT_TRUE(c.wait_connected());
  const std::string line = "stty raw -echo; echo ready-$((1+1)); cat > /dev/null\n";
  ASSERT_TRUE(c.send(line));
  ASSERT_TRUE(c.log.wait_for_data("ready-2"));
  server.pause();
  // More than the device's window, so the write cannot finish.
  const std::string big(8 << 20, 'x');
  ASSERT_TRUE(c.send(big));
  ASSERT_TRUE(test::eventually([&] { return c.inbox->queued() == 0; }, 10s));
  int queued = 0;
  while (queued < 1000 && c.send("y")) ++queued;
  EXPECT_EQ(queued, 256);
  server.resume();
  // Everything queued is written once the device reads again.
  ASSERT_TRUE(test::eventually([&] { return c.inbox->queued() == 0; }, 20s));
  ASSERT_TRUE(c.send(CmdClose{}));
  auto closed = c.log.wait_closed(30s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_out, line.size() + big.size() + 256);
}


// ---- what a session leaves behind -----------------------------------------

std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Local TCP sockets still connected to `port` in CLOSE_WAIT: the device
// hung up and this process never closed its side.
std::size_t close_wait_to(std::uint16_t port) {
  std::size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
    }
  }
  return n;
}

// Every way a session ends lets go of its connection: Disconnect, the
// remote shell's exit, a refused sign-in after the connection was made.
TEST_F(SshSessionTest, HundredSessionsLeaveNoOpenFileOrConnectionBehind) {
  SshdServer server;
  enum class Ending { Disconnect, ShellExit, SignInRefused };
  // Ten at a time, each batch holding every ending.
  auto batch = [&](int first, int count) {
    std::vector<std::unique_ptr<SshClient>> clients;
    for (int i = first; i < first + count; ++i) {
      auto& c = clients.emplace_back(std::make_unique<SshClient>(known_hosts));
      c->start(server.port(), static_cast<Ending>(i % 3) == Ending::SignInRefused
                                  ? SshAuth{ssh_auth::Password{"not-the-password"}}
                                  : password());
    }
    for (int i = first; i < first + count; ++i) {
      SshClient& c = *clients[i - first];
      const Ending ending = static_cast<Ending>(i % 3);
      if (ending == Ending::SignInRefused) {
        auto error = c.result();
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(std::holds_alternative<ssh_err::AuthFailed>(*error)) << ssh_error_text(*error);
        continue;
      }
      ASSERT_TRUE(c.wait_connected()) << server.log();
      ASSERT_TRUE(ending == Ending::Disconnect ? c.send(CmdClose{}) : c.send("exit\n"));
      auto closed = c.log.wait_closed();
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->reason, ending == Ending::Disconnect ? "Disconnected" : "Session ended");
      EXPECT_FALSE(c.result().has_value());
    }
  };
  // The first batch starts every session thread (each with its reactor's
  // descriptors) and the library.
  batch(0, 10);
  const std::size_t files = open_files();
  for (int first = 0; first < 100 && !HasFatalFailure(); first += 10) batch(first, 10);
  EXPECT_EQ(open_files(), files);
  // The device closes its side after the disconnect; give it a moment.
  EXPECT_TRUE(test::eventually([&] { return close_wait_to(server.port()) == 0; }, 5s))
      << close_wait_to(server.port()) << " connections in CLOSE_WAIT";
}

// A connection reset under a running session ends the session at once,
// not at the next keepalive (30 s here): whether it sits idle, streams
// output, or is held back by its page's gate.
struct ResetCase {
  const char* name;
  bool streaming;
  bool gated;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetConnection : public SshSessionTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetConnection, EndsTheRunningSessionAtOnce) {
  SshdServer server;
  test::CuttingProxy proxy(server.port(), SIZE_MAX);
  SshClient c(known_hosts);
  c.gate = std::make_shared<FlowGate>();
  c.start(proxy.port(), password());
  ASSERT_TRUE(c.wait_connected());
  ASSERT_TRUE(c.send("stty -echo; echo ready-$((1+1))\n"));
  ASSERT_TRUE(c.log.wait_for_data("ready-2\r\n"));
  if (GetParam().streaming) {
    ASSERT_TRUE(c.send("seq 1 100000000\n"));
  }
  if (GetParam().gated) c.gate->close();
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(c.log.wait_closed(0ms));

  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(proxy.cut());
  auto closed = c.log.wait_closed(40s);
  const auto took = std::chrono::steady_clock::now() - cut;
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Session ended");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(closed->bytes_in, data_bytes(c.log.events()));
  EXPECT_FALSE(c.result().has_value());
}

INSTANTIATE_TEST_SUITE_P(Running, ResetConnection,
                         ::testing::Values(ResetCase{"Idle", false, false}, ResetCase{"Streaming", true, false},
                                           ResetCase{"IdleHeldBack", false, true},
                                           ResetCase{"StreamingHeldBack", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
