// The profile, known-host, activity and link commands through the real
// command surface, on real files in a fresh folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "console-core/audit.h"
#include "console-core/known_hosts.h"
#include "console-core/profiles.h"
#include "console-core/usb_adapters.h"
#include "settings.h"
#include "src/console/activity_commands.h"
#include "src/console/profile_commands.h"
#include "tests/support/recording_host.h"
#include "tests/support/stores_files.h"

namespace orv {
namespace {

using nlohmann::json;
using test::folder_listing;
using test::read_bytes;
using test::write_bytes;

// Fixture: a fresh store folder for each test, a console made on it, and a recording host through
// which commands are invoked. Members are initialized in declaration order, so the folder exists
// before the console and the console before the host.
class StoreCommands : public ::testing::Test {
 protected:
  test::StoreDir dir;
  std::shared_ptr<Console> console = test::make_test_console(dir.path());
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>(console);

  // Invokes a command as if sent from `window`, which is the console window unless given, and
  // checks that a handler took it and replied, whatever the outcome. Callers check `ok` and
  // `error` themselves.
  test::CallOutcome call(std::string name, json args = json::object(),
                         std::optional<std::string> window = std::string("console")) {
    auto out = test::invoke(host, std::move(name), std::move(args), std::move(window));
    EXPECT_TRUE(out.handled);
    EXPECT_TRUE(out.replied);
    return out;
  }
  // Expects success and returns the reply value; on failure the test records the command's error
  // text.
  json ok(std::string name, json args = json::object()) {
    auto out = call(name, std::move(args));
    EXPECT_TRUE(out.ok) << name << ": " << out.error;
    return out.value;
  }
  // The counterpart of `ok`: expects a failure and returns its error text, dumping the unexpected
  // value when the command succeeded.
  std::string error(std::string name, json args = json::object()) {
    auto out = call(name, std::move(args));
    EXPECT_FALSE(out.ok) << name << " replied " << out.value.dump();
    return out.error;
  }
  // Every file under the folder with its contents, to show that nothing changed.
  std::string snapshot() const {
    // Folders add only their path, files their path and bytes, so two equal snapshots mean nothing
    // was created, removed or changed, lock and temporary files included.
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      all += e.path().string() + "\n";
      if (e.is_regular_file()) all += read_bytes(e.path()) + "\n";
    }
    return all;
  }
};

// A complete SSH profile that passes validation; with the default empty id the save assigns one.
json ssh_profile(std::string name, std::string id = "") {
  return {{"id", id}, {"name", name}, {"kind", "ssh"}, {"host", "10.0.0.1"}, {"port", 22}, {"auth", "password"}};
}

// ---- profiles ----

TEST_F(StoreCommands, ProfileSaveValidatesInTheTablesOrder) {
  // Expected replies, compared exactly against the error text.
  const std::string name_text = "Give the profile a name (up to 60 characters).";
  const std::string host_text = "Enter a host name or IP address.";
  const std::string sixty = std::string(59, 'a') + "\xc3\xa9";  // 60 code points, 61 bytes
  struct Case {
    const char* what;
    json patch;
    std::string reply;  // empty: accepted
  };
  // Each case overlays a valid SSH profile. "kind in capitals" also empties the host yet gets the
  // kind message, so kind is checked before host. The last row shows that serial settings are
  // checked only for the serial kind.
  const Case cases[] = {
      {"60 code points", {{"name", sixty}}, ""},
      {"61 code points", {{"name", sixty + "b"}}, name_text},
      {"spaces only", {{"name", " \u3000 "}}, name_text},
      {"blanks at the ends are kept", {{"name", " core "}}, ""},
      {"kind in capitals", {{"kind", "SSH"}, {"host", ""}}, "Unknown connection type."},
      {"inner space", {{"host", "a b"}}, host_text},
      {"253 bytes", {{"host", std::string(253, 'h')}}, ""},
      {"254 bytes", {{"host", std::string(254, 'h')}}, host_text},
      {"no-break space", {{"host", "a\u00a0b"}}, host_text},
      {"ideographic space", {{"host", "\u3000ab"}}, host_text},
      {"trailing tab", {{"host", "ab\t"}}, host_text},
      {"NUL", {{"host", std::string("127.0.0.1\0.evil", 15)}}, host_text},
      {"escape", {{"host", "127.0.0.1\x1b"}}, host_text},
      {"C1 control", {{"host", "127.0.0.1\u0085x"}}, host_text},
      {"DEL", {{"host", "127.0.0.1\x7f"}}, host_text},
      {"port 0", {{"port", 0}}, "Enter a port."},
      {"auth in capitals", {{"auth", "Password"}}, "Pick password or key authentication."},
      {"auth empty", {{"auth", ""}}, "Pick password or key authentication."},
      {"telnet with empty auth", {{"kind", "telnet"}, {"auth", ""}}, ""},
      {"telnet with a bad host", {{"kind", "telnet"}, {"host", ""}}, host_text},
      {"serial baud 49", {{"kind", "serial"}, {"serial", {49, 8, "none", 1, "none"}}},
       "Baud rate must be from 50 to 4,000,000."},
      {"serial without port or host", {{"kind", "serial"}, {"comPort", ""}, {"port", 0}, {"host", ""}}, ""},
      {"ssh settings not validated", {{"serial", {49, 8, "none", 1, "none"}}}, ""},
  };
  for (const auto& c : cases) {
    json p = ssh_profile("p");
    // Only the patched keys differ from the valid base profile.
    for (const auto& [k, v] : c.patch.items()) p[k] = v;
    // Taken before each call so that a rejected save can be shown to leave every file, lock files
    // included, exactly as it was.
    const std::string before = snapshot();
    auto out = call("console_profile_save", {{"profile", p}});
    if (c.reply.empty()) {
      EXPECT_TRUE(out.ok) << c.what << ": " << out.error;
      // After an accepted save the next case starts again from no profiles file.
      std::filesystem::remove(console->profiles_path);
    } else {
      EXPECT_EQ(out.error, c.reply) << c.what;
      // A rejected save must write nothing, not even a lock or temporary file.
      EXPECT_EQ(snapshot(), before) << c.what;
    }
  }
}

TEST_F(StoreCommands, ProfileSaveReplacesByIdOrNameAndInsertsAtTheFront) {
  const json first = ok("console_profile_save", {{"profile", ssh_profile("Core")}});
  // The assigned id is "p" followed by the updatedAt stamp; for example, stamp "1700000000" gives
  // "p1700000000".
  const std::string id = first["id"];
  ASSERT_EQ(id.substr(0, 1), "p");
  EXPECT_EQ(id.substr(1), first["updatedAt"].get<std::string>());
  // Fields that were not sent come back as JSON null.
  EXPECT_EQ(first["deviceId"], nullptr);
  EXPECT_EQ(first["deviceName"], nullptr);

  // Another letter case of the name: replaced in place, the id kept.
  json renamed = ssh_profile("core");
  renamed["host"] = "10.0.0.2";
  const json replaced = ok("console_profile_save", {{"profile", renamed}});
  EXPECT_EQ(replaced["id"], id);
  auto list = read_profiles(console->profiles_path);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].host, "10.0.0.2");
  EXPECT_EQ(list[0].name, "core");

  // A new name goes to the front; the same id with a new name replaces.
  ok("console_profile_save", {{"profile", ssh_profile("Edge", "e1")}});
  // The same id "e1" with a new name replaces by id. The list therefore holds two entries, and the
  // newer profile is at the front.
  ok("console_profile_save", {{"profile", ssh_profile("Edge two", "e1")}});
  const json listed = ok("console_profiles");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "e1");
  EXPECT_EQ(listed[0]["name"], "Edge two");
  EXPECT_EQ(listed[1]["id"], id);
  EXPECT_EQ(listed[1]["deviceId"], nullptr);
  // Exactly 13 members per listed profile, so adding or dropping a reply field breaks this count.
  EXPECT_EQ(listed[1].size(), 13u);

  // Two new profiles saved within one second both stay.
  const json a = ok("console_profile_save", {{"profile", ssh_profile("A")}});
  const json b = ok("console_profile_save", {{"profile", ssh_profile("B")}});
  EXPECT_NE(a["id"], b["id"]);
  // Core, Edge two, A and B.
  EXPECT_EQ(ok("console_profiles").size(), 4u);
}

TEST(PlaceProfile, NewIdsInOneSecondNeverReplaceAnother) {
  std::vector<Profile> list;
  auto make = [](std::string name) {
    Profile p;
    p.name = std::move(name);
    p.kind = "ssh";
    return p;
  };
  // Trace with one stamp: the first new id is "p1700000000", the second "p1700000000-2", the third
  // "p1700000000-3". Each is inserted at the front.
  EXPECT_EQ(place_profile(list, make("a"), "1700000000").id, "p1700000000");
  EXPECT_EQ(place_profile(list, make("b"), "1700000000").id, "p1700000000-2");
  EXPECT_EQ(place_profile(list, make("c"), "1700000000").id, "p1700000000-3");
  // A name already there still wins over a new id.
  EXPECT_EQ(place_profile(list, make("B"), "1700000001").id, "p1700000000-2");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "c");
  EXPECT_EQ(list[1].name, "B");
  EXPECT_EQ(list[1].updatedAt, "1700000001");
  EXPECT_EQ(list[2].name, "a");
}

TEST_F(StoreCommands, ProfileDeleteRewritesTheList) {
  ok("console_profile_save", {{"profile", ssh_profile("A", "a")}});
  ok("console_profile_save", {{"profile", ssh_profile("B", "b")}});
  // The file is removed and written back with the same bytes, giving a write time of the test's
  // own. The 20 ms sleep that follows lets a rewrite show as a different time.
  const std::string before = read_bytes(console->profiles_path);
  std::filesystem::remove(console->profiles_path);
  write_bytes(console->profiles_path, before);
  const auto written_before = std::filesystem::last_write_time(console->profiles_path);
  ::usleep(20000);
  // Deleting an unknown id replies null and still rewrites the file: the bytes stay identical, but
  // the write time changes.
  EXPECT_EQ(ok("console_profile_delete", {{"id", "nobody"}}), nullptr);
  EXPECT_EQ(read_bytes(console->profiles_path), before);
  EXPECT_NE(std::filesystem::last_write_time(console->profiles_path), written_before);
  EXPECT_EQ(ok("console_profile_delete", {{"id", "a"}}), nullptr);
  const json listed = ok("console_profiles");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "b");
}

// An unreadable profiles.json lists as empty; the first save keeps it
// beside under a dated name and then writes the new list.
TEST_F(StoreCommands, UnreadableProfilesFileIsKeptAside) {
  // A truncated array, which cannot be read as a profile list.
  const std::string damaged = "[{\"id\":\"x\",\"name\":\"kept\"";
  write_bytes(console->profiles_path, damaged);
  // Listing does not fail on the damaged file; it reports an empty list.
  EXPECT_EQ(ok("console_profiles"), json::array());
  const json saved = ok("console_profile_save", {{"profile", ssh_profile("New", "n")}});
  EXPECT_EQ(saved["id"], "n");
  EXPECT_EQ(ok("console_profiles").size(), 1u);
  // The set-aside copy is found by its "profiles.json." prefix, skipping the lock file. It must
  // end in ".bak" and hold the damaged bytes unchanged.
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("profiles.json.") && e.path().extension() != ".lock")
      aside = e.path();
  ASSERT_TRUE(aside.ends_with(".bak")) << folder_listing(dir.path());
  EXPECT_EQ(read_bytes(aside), damaged);
}

// ---- known hosts ----

Pin pin(std::string fp) { return Pin{"ssh-ed25519", std::move(fp), "ssh-ed25519 AAAA", "1700000000"}; }

TEST_F(StoreCommands, KnownHostsListAndRemove) {
  EXPECT_EQ(ok("console_known_hosts"), json::array());
  // Set in memory only, not saved; the listing reflects these in-memory pins.
  console->known_hosts->pins = {{"switch1", pin("SHA256:a")}, {"[switch1]:2222", pin("SHA256:b")},
                                {"10.0.0.1", pin("SHA256:c")}};
  const json listed = ok("console_known_hosts");
  ASSERT_EQ(listed.size(), 3u);
  // Sorted by host in byte order: '1' sorts before '[', which sorts before 's'. Each entry has
  // exactly host, algorithm and fingerprint.
  EXPECT_EQ(listed[0], (json{{"host", "10.0.0.1"}, {"algorithm", "ssh-ed25519"}, {"fingerprint", "SHA256:c"}}));
  EXPECT_EQ(listed[1]["host"], "[switch1]:2222");
  EXPECT_EQ(listed[2]["host"], "switch1");

  // A port other than 22 addresses the bracketed "[host]:port" key. A reply of true means a pin
  // was removed.
  EXPECT_EQ(ok("console_known_host_remove", {{"host", "switch1"}, {"port", 2222}}), true);
  // The host is matched after trimming and lowering its case, so " Switch1 " on port 22 removes
  // "switch1".
  EXPECT_EQ(ok("console_known_host_remove", {{"host", " Switch1 "}, {"port", 22}}), true);
  // Removing nothing still succeeds, replying false.
  EXPECT_EQ(ok("console_known_host_remove", {{"host", "nobody"}, {"port", 22}}), false);
  EXPECT_EQ(console->known_hosts->pins.size(), 1u);
  // After the removals the file on disk holds exactly the pins in memory.
  EXPECT_EQ(parse_known_hosts(read_bytes(console->known_hosts->path)), console->known_hosts->pins);
  // Audit entries are posted asynchronously, so the test waits up to 20 s for them to be written
  // before reading the log.
  EXPECT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  const auto log = read_audit(console->audit->path);
  ASSERT_EQ(log.size(), 3u);
  // One entry per call, including the call that removed nothing. Each target is the host as given,
  // untrimmed, then ":" and the port.
  EXPECT_EQ(log[0].target, "switch1:2222");
  EXPECT_EQ(log[1].target, " Switch1 :22");
  EXPECT_EQ(log[2].target, "nobody:22");
  for (const auto& e : log) {
    EXPECT_EQ(e.action, "host_key_removed");
    EXPECT_EQ(e.kind, "ssh");
    EXPECT_FALSE(e.note || e.bytes_in || e.bytes_out);
  }
}

TEST_F(StoreCommands, KnownHostRemoveReportsAFailedSave) {
  console->known_hosts->pins = {{"switch1", pin("SHA256:a")}, {"switch2", pin("SHA256:b")}};
  ASSERT_TRUE(save_known_hosts(console->known_hosts->path, console->known_hosts->pins));
  const std::string file = read_bytes(console->known_hosts->path);
  // A folder where the sibling file goes makes the save fail.
  std::filesystem::create_directory(dir / "known_hosts.tmp");
  const std::string e = error("console_known_host_remove", {{"host", "switch1"}, {"port", 22}});
  // The error text ends with the system error in the form " (os error N)".
  EXPECT_TRUE(e.ends_with(")") && e.find(" (os error ") != std::string::npos) << e;
  // The pin is gone from memory although the save failed, while the file still holds both pins.
  EXPECT_EQ(console->known_hosts->pins.count("switch1"), 0u);
  EXPECT_EQ(read_bytes(console->known_hosts->path), file);
  // A failed removal writes no audit entry; the audit file is not even created.
  EXPECT_FALSE(std::filesystem::exists(console->audit->path));
}

TEST_F(StoreCommands, KnownHostRemoveLeavesAnUnreadableFileAlone) {
  // Valid JSON, but not a known-hosts store.
  const std::string damaged = "\"not a store\"";
  write_bytes(dir / "known_hosts.json", damaged);
  // Reopened so that the store reads the damaged file.
  console->known_hosts = open_known_hosts(dir / "known_hosts.json");
  EXPECT_EQ(ok("console_known_hosts"), json::array());
  // The removal is refused with the store's unreadable-file text.
  EXPECT_EQ(error("console_known_host_remove", {{"host", "switch1"}, {"port", 22}}),
            unreadable_known_hosts_text(dir / "known_hosts.json"));
  // Nothing is added beside the file: no backup, temporary or lock file.
  EXPECT_EQ(folder_listing(dir.path()), "known_hosts.json");
  EXPECT_EQ(read_bytes(dir / "known_hosts.json"), damaged);
}

// ---- activity ----

TEST_F(StoreCommands, AuditGivesTheNewest200NewestFirst) {
  EXPECT_EQ(ok("console_audit"), json::array());
  std::string text;
  for (int i = 0; i < 3; ++i)
    text += audit_entry_to_json(AuditEntry{std::to_string(i), "connect", "ssh", "h:22", 5, std::nullopt, "n"}) + "\n";
  // A final line that is not JSON is skipped, leaving three entries.
  write_bytes(console->audit->path, text + "not json\n");
  const json three = ok("console_audit");
  ASSERT_EQ(three.size(), 3u);
  // Newest first. The absent bytes_out is left out of the entry rather than sent as null.
  EXPECT_EQ(three[0], (json{{"at", "2"}, {"action", "connect"}, {"kind", "ssh"}, {"target", "h:22"},
                            {"bytes_in", 5}, {"note", "n"}}));
  EXPECT_EQ(three[2]["at"], "0");

  text.clear();
  // 2000 CRLF-terminated lines. The reply is capped at 200, so it runs from "1999" down to "1800".
  for (int i = 0; i < 2000; ++i)
    text += audit_entry_to_json(AuditEntry{std::to_string(i), "a", "k", "t", {}, {}, {}}) + "\r\n";
  write_bytes(console->audit->path, text);
  const json newest = ok("console_audit");
  ASSERT_EQ(newest.size(), 200u);
  EXPECT_EQ(newest[0]["at"], "1999");
  EXPECT_EQ(newest[199]["at"], "1800");
}

// The reply carries each entry as the log's writer writes it: its members
// in the record's order, not sorted.
TEST_F(StoreCommands, AuditRepliesEntriesInTheirWritersOrder) {
  const AuditEntry older{"1700000000", "connect", "ssh", "h:22", std::nullopt, std::nullopt, "dev"};
  const AuditEntry newer{"1700000001", "disconnect", "ssh", "h:22", 10, 20, "Session ended"};
  write_bytes(console->audit->path, audit_entry_to_json(older) + "\n" + audit_entry_to_json(newer) + "\n");
  auto out = call("console_audit");
  ASSERT_TRUE(out.ok) << out.error;
  // The raw reply is compared byte for byte with the writer's own serialization, newest first,
  // joined into one array.
  EXPECT_EQ(out.raw, "[" + audit_entry_to_json(newer) + "," + audit_entry_to_json(older) + "]");
  // Reserializing through nlohmann::json sorts keys by default, which would put "action" first;
  // its absence shows the entries were passed through as written.
  EXPECT_EQ(out.raw.find("{\"action\""), std::string::npos) << out.raw;
}

// ---- links ----

TEST(LinkAllowList, ByteForByte) {
  const std::string origin = "https://app.kelvo.example";
  std::vector<std::pair<std::string, bool>> cases;
  // Each vendor driver link is allowed exactly. Near-misses are refused: one byte changed, the
  // case of byte 8 changed, a slash appended, or the last byte dropped.
  for (const auto& v : kUsbVendors) {
    const std::string url(v.driver_url);
    cases.push_back({url, true});
    std::string changed = url;
    // Index 10 swaps between 'x' and 'y', so the result always differs from the original.
    changed[10] = changed[10] == 'x' ? 'y' : 'x';
    cases.push_back({changed, false});
    std::string upper = url;
    upper[8] = static_cast<char>(std::toupper(upper[8]));
    cases.push_back({upper, false});
    cases.push_back({url.ends_with("/") ? url + "/" : url + "/", false});
    cases.push_back({url.substr(0, url.size() - 1), false});
  }
  // The origin is allowed only when a "/" directly follows it. A bare origin, another scheme or
  // letter case, a port, an "@", an extended or dotted host, a leading space and an empty string
  // are all refused.
  cases.insert(cases.end(), {{origin + "/", true},
                             {origin + "/help/drivers", true},
                             {origin + "/?q=1", true},
                             {origin + "/#top", true},
                             {origin, false},
                             {"http://app.kelvo.example/", false},
                             {"https://APP.kelvo.example/", false},
                             {origin + "./", false},
                             {origin + ".evil/", false},
                             {origin + ":443/", false},
                             {origin + "@evil/", false},
                             {" " + origin + "/", false},
                             {"", false}});
  for (const auto& [url, allowed] : cases) EXPECT_EQ(link_allowed(url, origin), allowed) << url;
}

TEST_F(StoreCommands, OpenUrlOpensOnlyAllowedLinks) {
  const std::string origin = settings::maker_origin();
  // Allowed links reply null and are handed to the host's opener in call order.
  EXPECT_EQ(ok("console_open_url", {{"url", std::string(kUsbVendors[0].driver_url)}}), nullptr);
  EXPECT_EQ(ok("console_open_url", {{"url", origin + "/x?y#z"}}), nullptr);
  for (const std::string& url : {origin, "http" + origin.substr(5) + "/", origin + ":1/", origin + "./"})
    EXPECT_EQ(error("console_open_url", {{"url", url}}), kLinkRefused) << url;
  // Only the two allowed links reached the opener; refused ones never did.
  EXPECT_EQ(host->opened, (std::vector<std::string>{std::string(kUsbVendors[0].driver_url), origin + "/x?y#z"}));
  // When the opener fails, its message becomes the command's error.
  host->open_result = Result<void>::fail("no handler");
  EXPECT_EQ(error("console_open_url", {{"url", origin + "/"}}), "no handler");
}

// ---- every command: the window check and bad input ----

struct CommandArgs {
  const char* name;
  json args;
};

// One valid call for every command, so the window check can be shown to refuse each of them before
// it does anything.
std::vector<CommandArgs> good_calls() {
  return {{"console_profiles", json::object()},
          {"console_profile_save", {{"profile", ssh_profile("A")}}},
          {"console_profile_delete", {{"id", "a"}}},
          {"console_known_hosts", json::object()},
          {"console_known_host_remove", {{"host", "switch1"}, {"port", 22}}},
          {"console_has_secret", {{"kind", "password"}, {"username", "u"}, {"host", "h"}, {"port", 22}, {"keyPath", ""}}},
          {"console_forget_all", json::object()},
          {"console_audit", json::object()},
          {"console_open_url", {{"url", settings::maker_origin() + "/"}}}};
}

TEST_F(StoreCommands, MainWindowIsRefusedAndNothingChanges) {
  ok("console_profile_save", {{"profile", ssh_profile("A", "a")}});
  console->known_hosts->pins = {{"switch1", pin("SHA256:a")}};
  const std::string before = snapshot();
  for (const auto& c : good_calls()) {
    // The same calls sent from the "main" window instead of the console.
    auto out = call(c.name, c.args, std::string("main"));
    EXPECT_EQ(out.error, "not allowed from this window") << c.name;
  }
  // Even delete and forget_all changed nothing on disk, no pin was removed from memory, and no
  // link was opened.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(console->known_hosts->pins.size(), 1u);
  EXPECT_TRUE(host->opened.empty());
}

TEST_F(StoreCommands, BadArgumentsReplyTheInvalidArgumentText) {
  ok("console_profile_save", {{"profile", ssh_profile("A", "a")}});
  const std::string before = snapshot();
  // A 1 MiB string, used for names, hosts and URLs.
  const std::string huge(1 << 20, 'h');
  struct Case {
    const char* command;
    json args;
    std::string reply;
  };
  // Arguments that fail to decode get a message naming the argument and command. Arguments that
  // decode but fail validation get the validation text, so a huge name gets the name message. A
  // URL with an embedded NUL is refused as a link.
  const Case cases[] = {
      {"console_profile_save", json::object(),
       "invalid args `profile` for command `console_profile_save`: command console_profile_save missing required key "
       "profile"},
      {"console_profile_save", {{"profile", "x"}},
       "invalid args `profile` for command `console_profile_save`: invalid type: string \"x\", expected struct "
       "Profile"},
      {"console_profile_save", {{"profile", {{"id", ""}, {"kind", "ssh"}}}},
       "invalid args `profile` for command `console_profile_save`: missing field `name`"},
      {"console_profile_save", {{"profile", {{"id", ""}, {"name", "n"}, {"kind", "ssh"}, {"port", 70000}}}},
       "invalid args `profile` for command `console_profile_save`: invalid value: integer `70000`, expected u16"},
      {"console_profile_save", {{"profile", ssh_profile(huge)}}, "Give the profile a name (up to 60 characters)."},
      {"console_profile_save", {{"profile", [&] {
                                   // The valid profile with only the host replaced by the huge
                                   // string.
                                   json p = ssh_profile("h");
                                   p["host"] = huge;
                                   return p;
                                 }()}},
       "Enter a host name or IP address."},
      {"console_profile_delete", {{"id", 5}},
       "invalid args `id` for command `console_profile_delete`: invalid type: integer `5`, expected a string"},
      {"console_known_host_remove", {{"host", "h"}},
       "invalid args `port` for command `console_known_host_remove`: command console_known_host_remove missing "
       "required key port"},
      {"console_known_host_remove", {{"host", nullptr}, {"port", 22}},
       "invalid args `host` for command `console_known_host_remove`: invalid type: null, expected a string"},
      {"console_known_host_remove", {{"host", "h"}, {"port", -1}},
       "invalid args `port` for command `console_known_host_remove`: invalid value: integer `-1`, expected u16"},
      {"console_has_secret", {{"kind", "key"}, {"username", "u"}, {"host", "h"}, {"port", 22.5}, {"keyPath", ""}},
       "invalid args `port` for command `console_has_secret`: invalid type: floating point `22.5`, expected u16"},
      {"console_has_secret", {{"kind", "key"}, {"username", "u"}, {"host", "h"}, {"port", 22}},
       "invalid args `keyPath` for command `console_has_secret`: command console_has_secret missing required key "
       "keyPath"},
      {"console_open_url", {{"url", json::array()}},
       "invalid args `url` for command `console_open_url`: invalid type: sequence, expected a string"},
      {"console_open_url", {{"url", huge}}, std::string(kLinkRefused)},
      {"console_open_url", {{"url", settings::maker_origin() + std::string("\0/", 2)}},
       std::string(kLinkRefused)},
  };
  for (const auto& c : cases) {
    auto out = call(c.command, c.args);
    EXPECT_FALSE(out.ok) << c.command;
    EXPECT_EQ(out.error, c.reply) << c.command;
  }
  // No failing call wrote anything, and no link was opened.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(host->opened.empty());
}

}  // namespace
}  // namespace orv
