// The readers the setup step runs at start: pinned host keys and the
// credential index. Neither ever fails; a bad file reads as empty and is
// left as it was.
#include <gtest/gtest.h>

#include "console-core/creds.h"
#include "console-core/known_hosts.h"
#include "tests/support/stores_files.h"

namespace orv {
namespace {

using test::read_bytes;
using test::StoreDir;
using test::write_bytes;

// Every accepted entry below must decode to this pin. Its fields run in the same order as the
// array form's elements, which is why the object form and the array form compare equal to it.
const Pin kPin{"ssh-ed25519", "SHA256:x", "ssh-ed25519 AAAA", "1700000000"};

// A single bad entry anywhere empties the whole result rather than dropping just that entry. In
// "missing added", the valid "g" entry is lost too.
TEST(LoadKnownHosts, Rules) {
  const std::string obj = R"({"algorithm":"ssh-ed25519","fingerprint":"SHA256:x","key":"ssh-ed25519 AAAA","added":"1700000000"})";
  const std::string arr = R"(["ssh-ed25519","SHA256:x","ssh-ed25519 AAAA","1700000000"])";
  struct Case {
    std::string name;
    std::string text;
    PinMap pins;
  };
  // Duplicate host keys: when both entries are valid, the last one wins. In "bad entry replaced
  // later", an invalid earlier entry still fails the file even though a valid duplicate follows
  // it.
  const Case cases[] = {
      {"object entry", R"({"h": )" + obj + "}", {{"h", kPin}}},
      {"array entry", R"({"h": )" + arr + "}", {{"h", kPin}}},
      {"both forms", " \t\r\n{\"a\": " + obj + ", \"[b]:23\": " + arr + "}\n", {{"a", kPin}, {"[b]:23", kPin}}},
      {"members in any order, others skipped",
       R"({"h": {"added":"1700000000","x":{"deep":[1,{"a":1,"a":2}]},"key":"ssh-ed25519 AAAA","fingerprint":"SHA256:x","algorithm":"ssh-ed25519"}})",
       {{"h", kPin}}},
      {"host key text taken unchanged", R"({" Upper ": )" + arr + "}", {{" Upper ", kPin}}},
      {"later member replaces earlier",
       R"({"h": ["a","b","c","d"], "h": )" + arr + "}", {{"h", kPin}}},
      {"empty object", "{}", {}},
      {"missing added", R"({"h": {"algorithm":"a","fingerprint":"f","key":"k"}, "g": )" + arr + "}", {}},
      {"added a number", R"({"h": {"algorithm":"a","fingerprint":"f","key":"k","added":1}})", {}},
      {"repeated member", R"({"h": {"algorithm":"a","algorithm":"a","fingerprint":"f","key":"k","added":"1"}})", {}},
      {"five elements", R"({"h": ["a","b","c","d","e"]})", {}},
      {"three elements", R"({"h": ["a","b","c"]})", {}},
      {"element not a string", R"({"h": ["a","b","c",4]})", {}},
      {"bad entry replaced later", R"({"h": 5, "h": )" + arr + "}", {}},
      {"entry null", R"({"h": null})", {}},
      {"array at top", "[" + arr + "]", {}},
      {"null", "null", {}},
      {"trailing text", R"({"h": )" + arr + "} x", {}},
      // An editor's byte order mark carries no data; the pins behind it load.
      {"byte order mark", "\xEF\xBB\xBF{\"h\": " + arr + "}", {{"h", kPin}}},
      {"byte order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{\"h\": " + arr + "}", {}},
      {"truncated", R"({"h": )" + arr, {}},
      {"empty file", "", {}},
      {"not UTF-8", "{\"h\xff\": " + arr + "}", {}},
      {"form feed", "\f{}", {}},
  };
  // Every case rewrites the same path, so each load sees only that case's bytes.
  StoreDir dir;
  const auto path = dir / "known_hosts.json";
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    EXPECT_EQ(load_known_hosts(path), c.pins) << c.name;
    // Loading must never rewrite the file, even when the file is malformed and reads as empty.
    EXPECT_EQ(read_bytes(path), c.text) << c.name << ": the reader changed the file";
  }
  // A missing file and a path that names a directory both read as an empty map, not as an error.
  EXPECT_TRUE(load_known_hosts(dir / "missing.json").empty());
  EXPECT_TRUE(load_known_hosts(dir.path()).empty());  // a folder, not a file
}

// The credential index is a top-level array of strings. Unlike the known-hosts reader, a byte
// order mark here makes the whole file read as empty.
TEST(LoadCredentialIndex, Rules) {
  struct Case {
    std::string name;
    std::string text;
    CredentialIndex index;
  };
  // The expected indexes list names sorted and once each, while "two names" gives them in the
  // other order. So the comparison ignores input order and repeats.
  const Case cases[] = {
      {"two names", R"(["ssh-password:admin@10.0.0.1:22","key-passphrase:C:\\keys\\core"])",
       {"key-passphrase:C:\\keys\\core", "ssh-password:admin@10.0.0.1:22"}},
      {"white space around", " \n[ \"a\" ,\t\"b\" ]\r\n", {"a", "b"}},
      {"equal names collapse", R"(["a","a"])", {"a"}},
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"element not a string", R"(["a",1])", {}},
      {"missing bracket", R"(["a")", {}},
      {"text after the array", R"(["a"] ["b"])", {}},
      {"byte order mark", "\xEF\xBB\xBF[\"a\"]", {}},
      {"not UTF-8", "[\"a\xc3\"]", {}},
      {"empty file", "", {}},
  };
  StoreDir dir;
  const auto path = dir / "credential-index.json";
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    EXPECT_EQ(load_credential_index(path), c.index) << c.name;
    // As with the known hosts, the reader must leave every input file exactly as written.
    EXPECT_EQ(read_bytes(path), c.text) << c.name << ": the reader changed the file";
  }
  EXPECT_TRUE(load_credential_index(dir / "missing.json").empty());
}

// On a first start the data folder does not exist. Both readers return empty, and neither may
// create the folder on the way.
TEST(SetupReaders, FirstStartCreatesNothing) {
  StoreDir dir;
  const auto folder = dir / "console";
  EXPECT_TRUE(load_known_hosts(folder / "known_hosts.json").empty());
  EXPECT_TRUE(load_credential_index(folder / "credential-index.json").empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace orv
