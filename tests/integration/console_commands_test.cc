// The session commands through the real command surface with a recording
// host: console_connect's ids, validation texts and secrets, a Telnet
// session driven by the commands against a scripted peer and against
// busybox telnetd, the running-session replies and the session logs, and
// waits outside the program (a key file that is a FIFO, a pin's file
// write behind a lock) that must hold up nothing but their own session.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "console-core/audit.h"
#include "console-core/base64.h"
#include "console-core/creds.h"
#include "console-core/ssh_hostkey.h"
#include "console-core/telnet.h"
#include "platform/atomic_file.h"
#include "src/console/connect.h"
#include "src/console/event_sink.h"
#include "tests/support/recording_host.h"
#include "tests/support/sshd_server.h"
#include "tests/support/stores_files.h"
#include "tests/support/telnet_peer.h"

namespace orv {
namespace {

using nlohmann::json;
using namespace telnet;
using test::Bytes;
using test::bytes_of;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Commands : public ::testing::Test {
 protected:
  test::StoreDir dir;
  std::shared_ptr<Console> console = test::make_test_console(dir.path());
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>(console);

  test::CallOutcome call(std::string name, json args, std::optional<std::string> window = std::string("console"),
                         std::string origin = std::string(kProgramOrigin)) {
    auto out = test::invoke(host, std::move(name), std::move(args), std::move(window), std::move(origin));
    EXPECT_TRUE(out.handled);
    EXPECT_TRUE(out.replied);
    return out;
  }
  // The new session id; fails the test on an error reply.
  std::uint32_t connect(json req) {
    auto out = call("console_connect", {{"req", std::move(req)}});
    EXPECT_TRUE(out.ok) << out.error;
    return out.ok ? out.value.get<std::uint32_t>() : 0;
  }
  std::string connect_error(json req) {
    auto out = call("console_connect", {{"req", std::move(req)}});
    EXPECT_FALSE(out.ok) << req.dump();
    return out.error;
  }
  // The activity log once every entry posted so far is written.
  std::vector<AuditEntry> audit() const {
    EXPECT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    return read_audit(console->audit->path);
  }
  std::size_t session_count() const {
    std::lock_guard lock(console->sessions_mutex);
    return console->sessions.size();
  }
  bool has_log(std::uint32_t id) const {
    std::lock_guard lock(console->logs->mutex);
    return console->logs->map.count(id) != 0;
  }
};

json telnet_req(std::uint16_t port) { return {{"kind", "telnet"}, {"host", "127.0.0.1"}, {"port", port}}; }

std::string connecting_text(std::uint16_t port) {
  return "Connecting to 127.0.0.1:" + std::to_string(port) + " (Telnet, not encrypted)\u2026";
}

TEST_F(Commands, IdsAreUsedUpByValidationFailuresButNotByEarlierFailures) {
  test::TelnetPeer peer;
  EXPECT_EQ(call("console_connect", {{"req", telnet_req(peer.port())}}, "main").error, "not allowed from this window");
  EXPECT_EQ(call("console_connect", {{"req", {{"host", "h"}}}}).error,
            "invalid args `req` for command `console_connect`: missing field `kind`");
  EXPECT_EQ(connect_error({{"kind", "SSH"}}), "Unknown connection type.");
  EXPECT_EQ(connect_error({{"kind", "telnet"}, {"host", "   "}}), "Enter the host.");
  const std::uint32_t id = connect(telnet_req(peer.port()));
  EXPECT_EQ(id, 3u);
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(host->wait_for([&](const auto& all) {
    for (const auto& p : test::payloads_of(all, id))
      if (p["type"] == "connected") return true;
    return false;
  }));
  EXPECT_TRUE(host->payloads(1).empty());
  EXPECT_TRUE(host->payloads(2).empty());
  call("console_disconnect", {{"id", id}});
  ASSERT_TRUE(host->wait_closed(id));
}

TEST_F(Commands, PagesOfOtherOriginsInTheConsoleWindowRunNothing) {
  test::TelnetPeer peer;
  for (const char* origin : {"http://localhost:8000", "https://localhost", "http://127.0.0.1:4000", "null", "",
                             "app://localhost:8080", "app://LOCALHOST", "https://kelvo.example"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(call("console_connect", {{"req", telnet_req(peer.port())}}, "console", origin).error,
              "not allowed from this window");
    EXPECT_EQ(call("console_send", {{"id", 1}, {"data", "x"}}, "console", origin).error,
              "not allowed from this window");
    EXPECT_EQ(call("console_open_logs", json::object(), "console", origin).error, "not allowed from this window");
  }
  EXPECT_FALSE(peer.accept(std::chrono::milliseconds(300)));
  EXPECT_EQ(console->next_id.load(), 1u);
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(host->emitted().empty());
  EXPECT_TRUE(host->opened.empty());
  // The console page itself still gets through.
  const std::uint32_t id = connect(telnet_req(peer.port()));
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(peer.accept());
  call("console_disconnect", {{"id", id}});
  ASSERT_TRUE(host->wait_closed(id));
}

TEST_F(Commands, EveryValidationFailureRepliesItsTextAndChangesNothing) {
  struct Case {
    json req;
    std::string error;
  };
  const Case cases[] = {
      {{{"kind", ""}}, "Unknown connection type."},
      {{{"kind", "ssh "}}, "Unknown connection type."},
      {{{"kind", "Telnet"}, {"host", "h"}}, "Unknown connection type."},
      {{{"kind", "ssh"}, {"host", "h"}}, "Enter the host and username."},
      {{{"kind", "ssh"}, {"host", "\u3000\u00a0"}, {"username", "u"}}, "Enter the host and username."},
      {{{"kind", "ssh"}, {"host", "h"}, {"username", "\u2003"}}, "Enter the host and username."},
      // An empty host or user is reported before an empty key path.
      {{{"kind", "ssh"}, {"auth", "key"}, {"keyPath", ""}}, "Enter the host and username."},
      {{{"kind", "ssh"}, {"host", "h"}, {"username", "u"}, {"auth", "key"}, {"keyPath", " \t "}}, "Choose a key file."},
      {{{"kind", "telnet"}}, "Enter the host."},
      {{{"kind", "telnet"}, {"host", "\t\n\u2028"}}, "Enter the host."},
      // Settings are validated before the COM port is looked at.
      {{{"kind", "serial"},
        {"serial", {{"baudRate", 10}, {"dataBits", 8}, {"parity", "mark"}, {"stopBits", 1}, {"flowControl", "none"}}}},
       "Baud rate must be from 50 to 4,000,000."},
      {{{"kind", "serial"},
        {"comPort", "COM3"},
        {"serial", {{"baudRate", 9600}, {"dataBits", 8}, {"parity", "Even"}, {"stopBits", 1}, {"flowControl", "none"}}}},
       "Parity must be none, even or odd."},
      {{{"kind", "serial"}}, "Choose a COM port."},
      // A control character in a text that reaches a C interface: a NUL
      // would cut it short there, and another device would be reached.
      {{{"kind", "telnet"}, {"host", std::string("127.0.0.1\0.evil", 15)}}, "Enter the host."},
      {{{"kind", "ssh"}, {"host", std::string("127.0.0.1\0.evil", 15)}, {"username", "u"}, {"password", "p"}},
       "Enter the host and username."},
      {{{"kind", "ssh"}, {"host", "127.0.0.1\x1b[2J"}, {"username", "u"}, {"password", "p"}},
       "Enter the host and username."},
      {{{"kind", "ssh"}, {"host", "h\u0085x"}, {"username", "u"}, {"password", "p"}}, "Enter the host and username."},
      {{{"kind", "ssh"}, {"host", "h"}, {"username", std::string("root\0admin", 10)}, {"password", "p"}},
       "Enter the host and username."},
      {{{"kind", "ssh"}, {"host", "h"}, {"username", "u"}, {"auth", "key"}, {"keyPath", std::string("/k\0x", 4)}},
       "Choose a key file."},
      {{{"kind", "serial"}, {"comPort", std::string("COM3\0", 5)}}, "Choose a COM port."},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error(c.req), c.error) << c.req.dump();
  EXPECT_EQ(console->next_id.load(), 1u + std::size(cases));
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(host->emitted().empty());
}

// The SSH secret steps against the real credential store. Names are unique
// to this run and removed at the end; the port has nothing listening, so a
// session that does start ends at once.
TEST_F(Commands, SshSecretIsTypedSavedOrRead) {
  const std::string user = "orv-test-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::uint16_t port = test::free_loopback_port();
  const std::string name = password_credential_name(user, "127.0.0.1", port);
  const std::string key_path = "/nonexistent/" + user + ".key";
  auto forget = [&] {
    for (const auto& n : {name, passphrase_credential_name(key_path)})
      if (auto e = credential_entry(n)) (void)e->delete_credential();
  };
  forget();
  json req = {{"kind", "ssh"}, {"host", " 127.0.0.1 "}, {"username", " " + user + " "}, {"port", port}};

  // An empty typed password is no password: nothing is stored, none is saved.
  req["password"] = "";
  req["saveSecret"] = true;
  EXPECT_EQ(connect_error(req), "Enter the password (none is saved for this host).");
  ASSERT_TRUE(read_secret(name));
  EXPECT_FALSE(*read_secret(name));

  // Typed with blanks and saved: stored exactly, under the trimmed names.
  req["password"] = " pw ";
  EXPECT_TRUE(call("console_connect", {{"req", req}}).ok);
  auto saved = read_secret(name);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, std::optional<std::string>(" pw "));

  // Nothing typed: the saved one is used. "Key" is not "key": password sign-in.
  req.erase("password");
  req["saveSecret"] = false;
  req["auth"] = "Key";
  EXPECT_TRUE(call("console_connect", {{"req", req}}).ok);

  // Key sign-in with neither a typed nor a saved passphrase starts anyway.
  req["auth"] = "key";
  req["keyPath"] = "  " + key_path + " ";
  EXPECT_TRUE(call("console_connect", {{"req", req}}).ok);
  EXPECT_FALSE(*read_secret(passphrase_credential_name(key_path)));
  forget();
}

TEST_F(Commands, TelnetSessionDrivenByTheCommands) {
  test::TelnetPeer peer;
  const std::uint16_t port = peer.port();
  const std::string label = "127.0.0.1:" + std::to_string(port);
  const std::uint32_t id = connect(
      {{"kind", "telnet"}, {"host", " 127.0.0.1\u3000"}, {"port", port}, {"cols", 70000}, {"rows", 30}, {"deviceId", ""}});
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(peer.accept());

  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "connect");
  EXPECT_EQ(entries[0].kind, "telnet");
  EXPECT_EQ(entries[0].target, label);
  EXPECT_EQ(entries[0].note, "device ");
  EXPECT_FALSE(entries[0].bytes_in);

  // The size handed to the session is the low 16 bits; a resize is sent
  // once the server asked for NAWS.
  Bytes from_peer = {kIac, kDo, kNaws};
  ASSERT_TRUE(peer.send(from_peer));
  ASSERT_TRUE(peer.wait_contains(cat({{kIac, kWill, kNaws}, naws_message(4464, 30)})));
  EXPECT_TRUE(call("console_resize", {{"id", id}, {"cols", 120}, {"rows", 40}}).ok);
  ASSERT_TRUE(peer.wait_contains(naws_message(120, 40)));

  auto log = call("console_log_start", {{"id", id}, {"label", label}});
  ASSERT_TRUE(log.ok) << log.error;
  const std::string output = "hello\r\n\x1b[1mworld\x1b[0m\r\n";
  ASSERT_TRUE(peer.send(output));
  from_peer.insert(from_peer.end(), output.begin(), output.end());
  ASSERT_TRUE(host->wait_for_data(id, "world\x1b[0m\r\n"));

  EXPECT_TRUE(call("console_send", {{"id", id}, {"data", "ab\r"}}).ok);
  ASSERT_TRUE(peer.wait_contains(Bytes{'a', 'b', 13, 0}));

  bool checked = false;
  host->on_emit = [&](const test::Emitted& e) {
    auto j = e.json();
    if (j["type"] != "closed") return;
    checked = true;
    EXPECT_EQ(audit().back().action, "disconnect");
    EXPECT_FALSE(has_log(id));
    EXPECT_EQ(session_count(), 0u);
  };
  EXPECT_TRUE(call("console_disconnect", {{"id", id}}).ok);
  auto closed = host->wait_closed(id);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(checked);
  EXPECT_EQ(closed->dump(), json({{"bytes_in", from_peer.size()},
                                  {"bytes_out", 3},
                                  {"id", id},
                                  {"reason", "Disconnected"},
                                  {"type", "closed"}})
                                .dump());

  auto payloads = host->payloads(id);
  ASSERT_GE(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].dump(), json({{"id", id}, {"message", connecting_text(port)}, {"type", "status"}}).dump());
  EXPECT_EQ(payloads[1].dump(), json({{"id", id}, {"label", "Telnet " + label}, {"type", "connected"}}).dump());
  EXPECT_EQ(test::read_bytes(log.value.get<std::string>()), "hello\nworld\n");

  entries = audit();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].action, "logging_on");
  const AuditEntry& d = entries[2];
  EXPECT_EQ(d.action, "disconnect");
  EXPECT_EQ(d.kind, "telnet");
  EXPECT_EQ(d.target, label);
  EXPECT_EQ(d.bytes_in, from_peer.size());
  EXPECT_EQ(d.bytes_out, 3u);
  EXPECT_EQ(d.note, "Disconnected");

  // The session is gone: only console_send says so.
  EXPECT_EQ(call("console_send", {{"id", id}, {"data", "x"}}).error, "Not connected.");
  EXPECT_TRUE(call("console_resize", {{"id", id}, {"cols", 1}, {"rows", 1}}).ok);
  EXPECT_TRUE(call("console_disconnect", {{"id", id}}).ok);
  auto stop = call("console_log_stop", {{"id", id}});
  EXPECT_TRUE(stop.ok && stop.value.is_null());
}

TEST_F(Commands, PeerClosingOrNothingListeningEndsTheSession) {
  test::TelnetPeer peer;
  const std::uint32_t a = connect(telnet_req(peer.port()));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.send("bye"));
  ASSERT_TRUE(host->wait_for_data(a, "bye"));
  peer.close_connection();
  auto closed = host->wait_closed(a);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "Connection closed");
  EXPECT_EQ((*closed)["bytes_in"], 3);
  EXPECT_EQ(call("console_send", {{"id", a}, {"data", "x"}}).error, "Not connected.");

  const std::uint16_t dead = test::free_loopback_port();
  const std::uint32_t b = connect(telnet_req(dead));
  closed = host->wait_closed(b);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "Couldn't connect: Connection refused");
  EXPECT_EQ((*closed)["bytes_in"], 0);
  auto payloads = host->payloads(b);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0]["message"], connecting_text(dead));

  // Port 0 connects to 23, while the label keeps the 0 the request sent.
  const std::uint32_t c = connect({{"kind", "telnet"}, {"host", "127.0.0.1"}});
  ASSERT_TRUE(host->wait_for([&](const auto& all) { return !test::payloads_of(all, c).empty(); }));
  EXPECT_EQ(host->payloads(c)[0]["message"], connecting_text(23));
  call("console_disconnect", {{"id", c}});
  ASSERT_TRUE(host->wait_closed(c));
  auto entries = audit();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().target, "127.0.0.1:0");
}

TEST_F(Commands, SendRepliesConnectionClosedWhenTheChannelIsFull) {
  // A session whose task has stopped reading.
  auto [inbox, sender] = make_session_inbox();
  {
    std::lock_guard lock(console->sessions_mutex);
    console->sessions.insert_or_assign(77u, Session{std::move(sender), "telnet", "h:23"});
  }
  EXPECT_EQ(call("console_send", {{"id", 77}, {"data", "x"}}, "main").error, "not allowed from this window");
  EXPECT_TRUE(call("console_send", {{"id", 77}, {"data", ""}}).ok);  // an empty Data is still queued
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(call("console_send", {{"id", 77}, {"data", "k"}}).ok) << i;
  EXPECT_EQ(call("console_send", {{"id", 77}, {"data", "lost"}}).error, "Connection closed.");
  EXPECT_TRUE(call("console_resize", {{"id", 77}, {"cols", 1}, {"rows", 1}}).ok);
  EXPECT_TRUE(call("console_disconnect", {{"id", 77}}).ok);
  EXPECT_EQ(call("console_send", {{"id", 78}, {"data", "x"}}).error, "Not connected.");

  // The Close went beside the full queue and lands behind it.
  std::vector<SessionCommand> queued;
  while (auto c = inbox->take()) {
    if (std::holds_alternative<CmdClose>(*c)) break;
    queued.push_back(std::move(*c));
  }
  EXPECT_TRUE(inbox->ending());
  ASSERT_EQ(queued.size(), 256u);
  EXPECT_TRUE(std::get<CmdData>(queued[0]).bytes.empty());
  EXPECT_EQ(std::get<CmdData>(queued[255]).bytes, bytes_of("k"));
  std::lock_guard lock(console->sessions_mutex);
  EXPECT_EQ(console->sessions.count(77), 1u);  // nothing removed the entry
}

TEST_F(Commands, LogStartedTwiceInOneSecondAppendsToOneFile) {
  const std::uint32_t id = 42;  // no session of that id: the log waits for one
  auto sink = make_event_sink(host, "telnet", "10.0.0.1:22", console->logs, console->audit, id);
  test::CallOutcome first, second;
  // The two starts must fall within one clock second; retry if they did not.
  for (int attempt = 0; attempt < 5; ++attempt) {
    first = call("console_log_start", {{"id", id}, {"label", "10.0.0.1:22"}});
    ASSERT_TRUE(first.ok) << first.error;
    (*sink)(ev::Data{bytes_of("one\r\n")});
    second = call("console_log_start", {{"id", id}, {"label", "10.0.0.1:22"}});
    ASSERT_TRUE(second.ok) << second.error;
    if (first.value == second.value) break;
  }
  ASSERT_EQ(first.value, second.value);
  (*sink)(ev::Data{bytes_of("two\r\n")});
  const std::filesystem::path path = first.value.get<std::string>();
  EXPECT_EQ(path.parent_path(), console->logs_dir);
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(kelvo-console-10\.0\.0\.1-22-[0-9]+\.log)")))
      << path;

  auto stop = call("console_log_stop", {{"id", id}});
  EXPECT_EQ(stop.value, first.value);
  (*sink)(ev::Data{bytes_of("three\r\n")});
  EXPECT_TRUE(test::read_bytes(path).ends_with("one\ntwo\n"));

  EXPECT_TRUE(call("console_log_stop", {{"id", id}}).value.is_null());
  auto entries = audit();
  ASSERT_GE(entries.size(), 4u);
  const auto& on = entries[entries.size() - 3];
  EXPECT_EQ(on.action, "logging_on");
  EXPECT_EQ(on.kind, "log");
  EXPECT_EQ(on.target, "10.0.0.1:22");
  EXPECT_FALSE(on.note);
  for (const auto& off : {entries[entries.size() - 2], entries.back()}) {
    EXPECT_EQ(off.action, "logging_off");
    EXPECT_EQ(off.target, "");
  }
}

TEST_F(Commands, BlockedLogFolderRepliesTheIoError) {
  test::write_bytes(console->logs_dir, "a file where the folder should be");
  const std::regex io_error(R"(.+ \(os error [0-9]+\))");
  auto start = call("console_log_start", {{"id", 1}, {"label", "x"}});
  ASSERT_FALSE(start.ok);
  EXPECT_TRUE(std::regex_match(start.error, io_error)) << start.error;
  EXPECT_FALSE(has_log(1));
  EXPECT_TRUE(audit().empty());
  auto open = call("console_open_logs", json::object());
  ASSERT_FALSE(open.ok);
  EXPECT_TRUE(std::regex_match(open.error, io_error)) << open.error;
  EXPECT_TRUE(host->opened.empty());

  std::filesystem::remove(console->logs_dir);
  EXPECT_TRUE(call("console_open_logs", json::object()).ok);
  EXPECT_TRUE(std::filesystem::is_directory(console->logs_dir));
  ASSERT_EQ(host->opened.size(), 1u);
  EXPECT_EQ(host->opened[0], console->logs_dir.string());
  host->open_result = Result<void>::fail("no handler for folders");
  EXPECT_EQ(call("console_open_logs", json::object()).error, "no handler for folders");
}

TEST_F(Commands, BusyboxTelnetdShellThroughTheCommands) {
  test::BusyboxTelnetd server;
  ASSERT_TRUE(server.ready()) << "busybox telnetd did not start: " ORV_BUSYBOX;
  const std::uint32_t id = connect(telnet_req(server.port()));
  ASSERT_TRUE(host->wait_for_data(id, "#")) << host->data_of(id);

  const std::string cmd1 = "echo tel''net-ok\r";
  const std::string cmd2 = "stty size\r";
  EXPECT_TRUE(call("console_send", {{"id", id}, {"data", cmd1}}).ok);
  ASSERT_TRUE(host->wait_for_data(id, "telnet-ok")) << host->data_of(id);
  EXPECT_TRUE(call("console_resize", {{"id", id}, {"cols", 132}, {"rows", 43}}).ok);
  EXPECT_TRUE(call("console_send", {{"id", id}, {"data", cmd2}}).ok);
  ASSERT_TRUE(host->wait_for_data(id, "43 132")) << host->data_of(id);

  EXPECT_TRUE(call("console_disconnect", {{"id", id}}).ok);
  auto closed = host->wait_closed(id);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "Disconnected");
  EXPECT_EQ((*closed)["bytes_out"], cmd1.size() + cmd2.size());
  const auto bytes_in = (*closed)["bytes_in"].get<std::uint64_t>();
  EXPECT_GT(bytes_in, host->data_of(id).size());  // negotiation is counted, not shown
  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].action, "disconnect");
  EXPECT_EQ(entries[1].bytes_in, bytes_in);
  EXPECT_EQ(entries[1].bytes_out, cmd1.size() + cmd2.size());
}

// ---- a wait outside the program holds up only what needs it ----

// The type of the session's first host-key event, with its payload.
std::optional<json> host_key_event(const std::vector<json>& payloads) {
  for (const auto& p : payloads)
    if (p["type"] == "host_key_pinned" || p["type"] == "host_key_changed") return p;
  return std::nullopt;
}

std::string fingerprint_of(const std::string& public_key_line) {
  const auto blob = orv::base64_decode(public_key_line.substr(public_key_line.find(' ') + 1));
  return blob ? host_key_fingerprint(*blob) : std::string();
}

// A key file that is a FIFO nobody writes to ends its session with the
// key-file text at once, and a Disconnect then finds it ended: its
// session thread is free, so the sessions started after it, two on each
// session thread, all connect and echo what is typed.
TEST_F(Commands, AKeyFileThatIsAFifoEndsItsSessionAndHoldsUpNoOther) {
  const auto& user = test::ensure_test_user();
  test::SshdServer server;
  test::BusyboxTelnetd telnetd;
  ASSERT_TRUE(telnetd.ready()) << "busybox telnetd did not start: " ORV_BUSYBOX;
  const test::UnwrittenFifo fifo(dir / "id_from_a_fifo");

  const std::uint32_t id = connect({{"kind", "ssh"}, {"host", "127.0.0.1"}, {"port", server.port()},
                                    {"username", user.name}, {"auth", "key"}, {"keyPath", fifo.path().string()}});
  // Sign-in, and with it the key file, comes after the pin.
  ASSERT_TRUE(host->wait_for([&](const auto& all) { return host_key_event(test::payloads_of(all, id)).has_value(); }));
  EXPECT_TRUE(call("console_disconnect", {{"id", id}}).handled);
  // A margin a busy machine keeps: the read is refused in microseconds,
  // and a Disconnect that comes first ends the wait for it.
  auto closed = host->wait_closed(id, std::chrono::seconds(5));
  ASSERT_TRUE(closed) << "no \"closed\" for the session whose key file is a FIFO";
  const std::string reason = (*closed)["reason"];
  EXPECT_TRUE(reason == "Couldn't read the key file: it is not a regular file" || reason == "Disconnected")
      << reason;

  // One after the other: busybox telnetd takes few connections at once.
  std::vector<std::uint32_t> later;
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t t = connect(telnet_req(telnetd.port()));
    ASSERT_TRUE(host->wait_for_data(t, "#")) << "session " << t << " never got its shell";
    EXPECT_TRUE(call("console_send", {{"id", t}, {"data", "echo orv-$((6*7))-ok\r"}}).ok);
    later.push_back(t);
  }
  for (std::uint32_t t : later) {
    EXPECT_TRUE(host->wait_for_data(t, "orv-42-ok")) << host->data_of(t);
    call("console_disconnect", {{"id", t}});
    EXPECT_TRUE(host->wait_closed(t));
  }
}

// A removal of a pin holds for the connect that comes right after it,
// while the removal's write waits for the file's lock (as behind a copy
// of the program stopped while it holds it): a re-keyed device is pinned
// afresh each time, never refused with the old key.
TEST_F(Commands, ARemovedPinIsGoneForTheNextConnectWhileItsWriteWaits) {
  const auto& user = test::ensure_test_user();
  test::SshdOptions options;
  options.port = test::free_port();
  const json req = {{"kind", "ssh"}, {"host", "127.0.0.1"}, {"port", options.port}, {"username", user.name},
                    {"password", "not the password"}, {"saveSecret", false}};
  {
    test::SshdServer first(options);
    const std::uint32_t id = connect(req);
    ASSERT_TRUE(host->wait_closed(id));
    ASSERT_EQ((*host_key_event(host->payloads(id)))["type"], "host_key_pinned");
  }
  const auto lock_path = store_lock_path(console->known_hosts->path);
  for (int trial = 1; trial <= 5; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    test::SshdServer rekeyed(options);
    const int held = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto removed = test::start_call(host, "console_known_host_remove", {{"host", "127.0.0.1"}, {"port", options.port}});
    const std::uint32_t id = connect(req);
    // The key exchange is over and the key about to be checked; the lock
    // is let go once the check has had ample time to decide.
    ASSERT_TRUE(host->wait_for([&](const auto& all) {
      for (const auto& p : test::payloads_of(all, id))
        if (p["type"] == "algorithms") return true;
      return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(held);
    ASSERT_TRUE(host->wait_closed(id));
    const auto event = host_key_event(host->payloads(id));
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["type"], "host_key_pinned") << event->dump();
    EXPECT_EQ((*event)["fingerprint"], fingerprint_of(rekeyed.host_public_key()));
    const auto reply = removed.wait();
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, true);
  }
  const auto pins = load_known_hosts(console->known_hosts->path);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins.begin()->first, "[127.0.0.1]:" + std::to_string(options.port));
}

}  // namespace
}  // namespace orv
