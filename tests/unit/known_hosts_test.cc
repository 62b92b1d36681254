#include "console-core/known_hosts.h"

#include <gtest/gtest.h>

#include "tests/support/stores_files.h"

namespace orv {
namespace {

using test::folder_listing;
using test::read_bytes;
using test::StoreDir;
using test::write_bytes;

TEST(KnownHostKey, Forms) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string key;
  };
  const Case cases[] = {
      {" Switch1.LAN ", 22, "switch1.lan"},
      {"  10.0.0.1 ", 22, "10.0.0.1"},
      {"10.0.0.1", 2222, "[10.0.0.1]:2222"},
      {"Router.Example", 8022, "[router.example]:8022"},
      {"host", 0, "[host]:0"},
      {"host", 23, "[host]:23"},
      // Only A to Z change case; an accented capital keeps it.
      {"\xc3\x81rbol", 22, "\xc3\x81rbol"},
      // Unicode white space is trimmed too, inner blanks stay.
      {"\xe3\x80\x80\xc2\xa0" "a b\t\n", 22, "a b"},
      {"FE80::1A", 22, "fe80::1a"},
  };
  for (const auto& c : cases) EXPECT_EQ(known_host_key(c.host, c.port), c.key) << c.host << " " << c.port;
}

PinMap three_pins() {
  PinMap pins;
  // Inserted out of order; the file lists them in byte order of the key.
  pins["switch1"] = {"ssh-ed25519", "SHA256:abc", "ssh-ed25519 AAAA", "1700000002"};
  pins["[10.0.0.1]:2222"] = {"rsa-sha2-512", "SHA256:def", "ssh-rsa BBBB", "1700000001"};
  pins["10.0.0.1"] = {"ecdsa-sha2-nistp256", "SHA256:a/b+c", "key \"quoted\" \\ \x01", ""};
  return pins;
}

constexpr std::string_view kThreePinsFile =
    "{\n"
    "  \"10.0.0.1\": {\n"
    "    \"algorithm\": \"ecdsa-sha2-nistp256\",\n"
    "    \"fingerprint\": \"SHA256:a/b+c\",\n"
    "    \"key\": \"key \\\"quoted\\\" \\\\ \\u0001\",\n"
    "    \"added\": \"\"\n"
    "  },\n"
    "  \"[10.0.0.1]:2222\": {\n"
    "    \"algorithm\": \"rsa-sha2-512\",\n"
    "    \"fingerprint\": \"SHA256:def\",\n"
    "    \"key\": \"ssh-rsa BBBB\",\n"
    "    \"added\": \"1700000001\"\n"
    "  },\n"
    "  \"switch1\": {\n"
    "    \"algorithm\": \"ssh-ed25519\",\n"
    "    \"fingerprint\": \"SHA256:abc\",\n"
    "    \"key\": \"ssh-ed25519 AAAA\",\n"
    "    \"added\": \"1700000002\"\n"
    "  }\n"
    "}";

TEST(KnownHostsFile, ExactBytes) {
  EXPECT_EQ(known_hosts_json({}), "{}");
  EXPECT_EQ(known_hosts_json(three_pins()), kThreePinsFile);
}

TEST(KnownHostsFile, SaveCreatesFolderAndLeavesNoTempFile) {
  StoreDir dir;
  const auto path = dir / "data" / "console" / "known_hosts.json";
  ASSERT_TRUE(save_known_hosts(path, three_pins()));
  EXPECT_EQ(read_bytes(path), kThreePinsFile);
  EXPECT_EQ(folder_listing(path.parent_path()), "known_hosts.json known_hosts.json.lock");

  // Removing the last pin writes {}; the file round-trips through the reader.
  EXPECT_EQ(load_known_hosts(path), three_pins());
  ASSERT_TRUE(save_known_hosts(path, {}));
  EXPECT_EQ(read_bytes(path), "{}");
  EXPECT_EQ(folder_listing(path.parent_path()), "known_hosts.json known_hosts.json.lock");
}

TEST(KnownHostsFile, SamePinOnTwoPortsIsTwoEntries) {
  PinMap pins;
  pins[known_host_key("h", 22)] = {"a", "f1", "k1", "1"};
  pins[known_host_key("h", 23)] = {"a", "f2", "k2", "2"};
  StoreDir dir;
  ASSERT_TRUE(save_known_hosts(dir / "known_hosts.json", pins));
  const auto loaded = load_known_hosts(dir / "known_hosts.json");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.at("h").fingerprint, "f1");
  EXPECT_EQ(loaded.at("[h]:23").fingerprint, "f2");
}

TEST(KnownHostsFile, FailuresKeepTheOldFile) {
  StoreDir dir;
  // The folder is blocked by a file of that name: nothing is written.
  write_bytes(dir / "console", "x");
  const auto blocked = save_known_hosts(dir / "console" / "known_hosts.json", three_pins());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_bytes(dir / "console"), "x");

  // The move fails (a folder holds the file's name): the error comes back
  // and the sibling file is taken away again.
  std::filesystem::create_directory(dir / "known_hosts.json");
  const auto moved = save_known_hosts(dir / "known_hosts.json", three_pins());
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("(os error "), std::string::npos);
  EXPECT_EQ(folder_listing(dir.path()), "console known_hosts.json known_hosts.json.lock");
  std::filesystem::remove(dir / "known_hosts.json");
  ASSERT_TRUE(save_known_hosts(dir / "known_hosts.json", {}));
  EXPECT_EQ(folder_listing(dir.path()), "console known_hosts.json known_hosts.json.lock");
}

// At start a file that exists but cannot be read marks the store, so the
// host-key check stays closed; nothing there or blank is simply empty.
TEST(KnownHostsFile, OpeningMarksAnUnreadableFile) {
  StoreDir dir;
  const auto path = dir / "known_hosts.json";
  struct Case {
    const char* name;
    std::string text;  // none written when empty and `missing`
    bool missing;
    bool unreadable;
    std::size_t pins;
  };
  const Case cases[] = {
      {"missing", "", true, false, 0},
      {"empty", "", false, false, 0},
      {"white space", " \n\t", false, false, 0},
      {"good", std::string(kThreePinsFile), false, false, 3},
      {"byte order mark", "\xEF\xBB\xBF" + std::string(kThreePinsFile), false, false, 3},
      {"truncated", std::string(kThreePinsFile).substr(0, 40), false, true, 0},
      {"not UTF-8", "{\"\xff\": 1}", false, true, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (!c.missing) write_bytes(path, c.text);
    auto store = open_known_hosts(path);
    EXPECT_EQ(store->path, path) << c.name;
    EXPECT_EQ(store->unreadable, c.unreadable) << c.name;
    EXPECT_EQ(store->pins.size(), c.pins) << c.name;
  }
  // A file that exists but cannot be opened.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_TRUE(open_known_hosts(path)->unreadable);
}

TEST(KnownHostsFile, UnreadableFileIsSetAsideBeforeASave) {
  StoreDir dir;
  const auto path = dir / "known_hosts.json";
  const std::string damaged = "{\"10.0.0.1\": {\"algorithm\": \"ssh-ed25519\"";  // cut short
  write_bytes(path, damaged);
  ASSERT_TRUE(load_known_hosts(path).empty());

  ASSERT_TRUE(save_known_hosts(path, three_pins()));
  EXPECT_EQ(read_bytes(path), kThreePinsFile);
  // The damaged file is kept beside, under a dated name.
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename() != "known_hosts.json" && e.path().extension() != ".lock")
      aside = e.path().filename().string();
  EXPECT_TRUE(aside.starts_with("known_hosts.json.") && aside.ends_with(".bak")) << aside;
  EXPECT_EQ(read_bytes(dir / aside), damaged);

  // A readable file is simply replaced.
  ASSERT_TRUE(save_known_hosts(path, {}));
  EXPECT_EQ(folder_listing(dir.path()), "known_hosts.json " + aside + " known_hosts.json.lock");
}

}  // namespace
}  // namespace orv
