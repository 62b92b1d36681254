/*
 * Exercises the profile store end to end: profiles_json's exact file text, write_profiles and
 * read_profiles round trips in temporary StoreDir folders, the reader's all-or-nothing rules,
 * profile_from_value's error texts for arguments, the copy kept aside when an unreadable file is
 * overwritten, and clone_profile's deep copy. The file reader returns an empty list on any fault
 * and never alters the file it read. A successful write leaves exactly the profiles file and a
 * lock file beside it in the folder.
 */
#include "console-core/profiles.h"

#include <gtest/gtest.h>

#include "tests/support/stores_files.h"

namespace orv {
namespace {

using test::folder_listing;
using test::read_bytes;
using test::StoreDir;
using test::write_bytes;

// Fills every field; the quoted name and the backslashed key path exercise escaping, and the
// absent deviceId must be written as null.
Profile ssh_profile() {
  Profile p;
  p.id = "p1700000000";
  p.name = "Core \"A\"";
  p.kind = "ssh";
  p.host = "10.0.0.1";
  p.port = 22;
  p.username = "admin";
  p.auth = "key";
  p.keyPath = "C:\\keys\\core";
  p.comPort = "";
  p.serial = SerialSettings{115200, 8, "none", 1, "hardware"};
  p.deviceId = std::nullopt;
  p.deviceName = "Rack 1/2";
  p.updatedAt = "1700000000";
  return p;
}

// Expected bytes: two-space indentation, members in field order, serial as a nested object, and no
// newline after the closing bracket.
constexpr std::string_view kOneProfileFile =
    "[\n"
    "  {\n"
    "    \"id\": \"p1700000000\",\n"
    "    \"name\": \"Core \\\"A\\\"\",\n"
    "    \"kind\": \"ssh\",\n"
    "    \"host\": \"10.0.0.1\",\n"
    "    \"port\": 22,\n"
    "    \"username\": \"admin\",\n"
    "    \"auth\": \"key\",\n"
    "    \"keyPath\": \"C:\\\\keys\\\\core\",\n"
    "    \"comPort\": \"\",\n"
    "    \"serial\": {\n"
    "      \"baudRate\": 115200,\n"
    "      \"dataBits\": 8,\n"
    "      \"parity\": \"none\",\n"
    "      \"stopBits\": 1,\n"
    "      \"flowControl\": \"hardware\"\n"
    "    },\n"
    "    \"deviceId\": null,\n"
    "    \"deviceName\": \"Rack 1/2\",\n"
    "    \"updatedAt\": \"1700000000\"\n"
    "  }\n"
    "]";

TEST(ProfilesFile, ExactBytes) {
  EXPECT_EQ(profiles_json({}), "[]");
  const std::string one = profiles_json({ssh_profile()});
  EXPECT_EQ(one, kOneProfileFile);
  // Lines are counted as newlines plus one because the text does not end with a newline.
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n') + 1, 23);

  Profile second = ssh_profile();
  second.id = "p2";
  const std::string two = profiles_json({ssh_profile(), second});
  // Consecutive profiles are separated by "}," and a new "{" at the same indentation.
  EXPECT_NE(two.find("\n  },\n  {\n    \"id\": \"p2\",\n"), std::string::npos);
  EXPECT_TRUE(two.ends_with("\n  }\n]"));
}

// The serial profile leaves most fields at their defaults, uses a UTF-8 "é" in its name, and sets
// deviceId to an empty string, which must come back distinct from an absent one.
TEST(ProfilesFile, WriteAndReadBack) {
  StoreDir dir;
  const auto path = dir / "console" / "profiles.json";
  Profile serial;
  serial.id = "p2";
  serial.name = "\xc3\xa9 console";
  serial.kind = "serial";
  serial.comPort = "COM3";
  serial.deviceId = "";
  const std::vector<Profile> list{ssh_profile(), serial};
  ASSERT_TRUE(write_profiles(path, list));
  EXPECT_EQ(read_profiles(path), list);
  // Only the file and its lock remain, so the write leaves no temporary file behind.
  EXPECT_EQ(folder_listing(path.parent_path()), "profiles.json profiles.json.lock");

  ASSERT_TRUE(write_profiles(path, {}));
  EXPECT_EQ(read_bytes(path), "[]");

  // A plain file stands where the parent folder should be, so the write fails and its error
  // carries the operating system's message text.
  write_bytes(dir / "blocked", "x");
  const auto r = write_profiles(dir / "blocked" / "profiles.json", list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// The reader is all-or-nothing: one faulty profile, a byte order mark, trailing text or non-UTF-8
// bytes give an empty list. The array form fills fields in order and leaves the rest at their
// defaults; 14 values exceed the 13 fields.
TEST(ProfilesFile, ReadRules) {
  const std::string good = R"({"id":"p1","name":"n","kind":"ssh"})";
  Profile minimal;
  minimal.id = "p1";
  minimal.name = "n";
  minimal.kind = "ssh";
  Profile telnet = minimal;
  telnet.kind = "telnet";
  telnet.host = "h";
  telnet.port = 23;

  struct Case {
    std::string name;
    std::string text;
    std::vector<Profile> profiles;
  };
  const Case cases[] = {
      {"empty array", "[]", {}},
      {"only the required members take the defaults", "[" + good + "]", {minimal}},
      {"white space around", " \r\n\t[" + good + "]\n ", {minimal}},
      {"null device ids are absent", R"([{"id":"p1","name":"n","kind":"ssh","deviceId":null,"deviceName":null}])",
       {minimal}},
      {"unknown members ignored", R"([{"id":"p1","name":"n","kind":"ssh","password":"pw","Port":"x"}])", {minimal}},
      {"array form with defaults after it", R"([["p1","n","telnet","h",23]])", {telnet}},
      {"empty file", "", {}},
      {"an object", "{}", {}},
      {"byte order mark", "\xEF\xBB\xBF[" + good + "]", {}},
      {"one profile lacks name", "[" + good + "," + good + R"(,{"id":"p3","kind":"ssh"}])", {}},
      {"port too large", R"([{"id":"p1","name":"n","kind":"ssh","port":70000}])", {}},
      {"port a string", R"([{"id":"p1","name":"n","kind":"ssh","port":"22"}])", {}},
      {"null text", R"([{"id":"p1","name":"n","kind":"ssh","host":null}])", {}},
      {"bad serial", R"([{"id":"p1","name":"n","kind":"serial","serial":{"baudRate":9600}}])", {}},
      {"null serial", R"([{"id":"p1","name":"n","kind":"serial","serial":null}])", {}},
      {"repeated key", R"([{"id":"p1","id":"p1","name":"n","kind":"ssh"}])", {}},
      {"repeated key in serial",
       R"([{"id":"p1","name":"n","kind":"ssh","serial":{"baudRate":1,"baudRate":1,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"}}])",
       {}},
      {"trailing text", "[" + good + "] x", {}},
      {"truncated", "[" + good, {}},
      {"not UTF-8", "[" R"({"id":"p1","name":"\xff","kind":"ssh"})" "]", {}},
      {"fourteen values", R"([["p1","n","ssh","",0,"","","","",[9600,8,"none",1,"none"],null,null,"",1]])", {}},
  };
  // One file is rewritten for each case, and its bytes are checked after the read to show the
  // reader never repairs or rewrites it.
  StoreDir dir;
  const auto path = dir / "profiles.json";
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    EXPECT_EQ(read_profiles(path), c.profiles) << c.name;
    EXPECT_EQ(read_bytes(path), c.text) << c.name << ": the reader changed the file";
  }
  // A missing file reads as an empty list, not as an error.
  EXPECT_TRUE(read_profiles(dir / "missing.json").empty());

  // What is read back is written without the keys outside the record and
  // with null for an absent device.
  write_bytes(path, R"([{"id":"p1","name":"n","kind":"ssh","password":"pw","deviceId":null}])");
  // Reading then writing drops unknown keys such as "password" and writes both absent device
  // members as null.
  ASSERT_TRUE(write_profiles(path, read_profiles(path)));
  const std::string written = read_bytes(path);
  EXPECT_EQ(written.find("password"), std::string::npos);
  EXPECT_NE(written.find("\"deviceId\": null,\n    \"deviceName\": null,"), std::string::npos);
}

// Required members are checked id, then name, then kind, so {} reports id. port must fit u16
// (65536 is one past 65535), and the array form must hold exactly 13 elements.
TEST(ProfileArgument, ReaderTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"n","kind":"ssh"})", "missing field `id`"},
      {R"({"id":"p","kind":"ssh"})", "missing field `name`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"p","name":"n"})", "missing field `kind`"},
      {R"({"id":5,"name":"n","kind":"ssh"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"p","name":"n","kind":"ssh","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"p","name":"n","kind":"ssh","deviceName":1})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"p","name":"n","kind":"ssh","serial":[1,2,"a",3]})",
       "invalid length 4, expected struct SerialSettings with 5 elements"},
      // Members are examined in byte order: "host" before "id".
      {R"({"id":1,"host":2})", "invalid type: integer `2`, expected a string"},
      {R"("p")", "invalid type: string \"p\", expected struct Profile"},
      {R"(null)", "invalid type: null, expected struct Profile"},
      {R"(["p","n"])", "invalid length 2, expected struct Profile with 13 elements"},
      {R"([])", "invalid length 0, expected struct Profile with 13 elements"},
      {R"(["p","n","ssh","",0,"","","","",[9600,8,"none",1,"none"],null,null,"",1])",
       "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const auto r = profile_from_value(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // An argument keeps the last of a repeated key, as all arguments do.
  const auto last = profile_from_value(*parse_json(R"({"id":"a","id":"b","name":"n","kind":"ssh"})"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, "b");
}

// Before overwriting a file it cannot read, write_profiles copies it to a
// "profiles.json.<...>.bak" name in the same folder; text that parses as JSON but not as profiles
// counts as unreadable.
TEST(ProfilesFile, UnreadableFileIsKeptAsideWhenSaving) {
  StoreDir dir;
  const auto path = dir / "profiles.json";
  // Readable as JSON but not as profiles (a hand edit gone wrong).
  const std::string unreadable = R"([{"id":"p1","name":"n","kind":"ssh","port":"22"}])";
  write_bytes(path, unreadable);
  ASSERT_TRUE(read_profiles(path).empty());

  ASSERT_TRUE(write_profiles(path, {ssh_profile()}));
  EXPECT_EQ(read_bytes(path), kOneProfileFile);
  std::vector<std::string> asides;
  // Everything except the profiles file and lock files is a kept-aside copy.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename() != "profiles.json" && e.path().extension() != ".lock")
      asides.push_back(e.path().filename().string());
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_TRUE(asides[0].starts_with("profiles.json.") && asides[0].ends_with(".bak")) << asides[0];
  EXPECT_EQ(read_bytes(dir / asides[0]), unreadable);

  // A second unreadable file in the same second gets a name of its own.
  write_bytes(path, "garbage");
  ASSERT_TRUE(write_profiles(path, {}));
  std::size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename() != "profiles.json" && e.path().extension() != ".lock") ++kept;
  // Two copies remain, and the first keeps its bytes, so the second copy did not overwrite it.
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(read_bytes(dir / asides[0]), unreadable);

  // Empty and blank files hold nothing to keep.
  for (const std::string blank : {"", " \n"}) {
    StoreDir fresh;
    write_bytes(fresh / "profiles.json", blank);
    ASSERT_TRUE(write_profiles(fresh / "profiles.json", {}));
    EXPECT_EQ(folder_listing(fresh.path()), "profiles.json profiles.json.lock");
  }
}

// The copy must be deep: changing the copy's deviceId string and serial parity leaves the original
// as it was.
TEST(Profiles, CloneIsIndependent) {
  Profile original = ssh_profile();
  original.deviceId = "d1";
  Profile copy = clone_profile(original);
  EXPECT_EQ(copy, original);
  copy.deviceId->append("x");
  copy.serial.parity = "odd";
  EXPECT_EQ(original.deviceId, "d1");
  EXPECT_EQ(original.serial.parity, "none");
}

}  // namespace
}  // namespace orv
