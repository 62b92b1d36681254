// Credential names, limits and the index file: everything of the
// credential store that needs no secret service.
#include <gtest/gtest.h>

#include "console-core/creds.h"
#include "settings.h"
#include "tests/support/stores_files.h"

namespace orv {
namespace {

using test::folder_listing;
using test::read_bytes;
using test::StoreDir;
using test::write_bytes;

// The cases show the fixed shape of each name: the host's letters are lowercased while the user
// keeps its case and spaces, nothing is trimmed, the port is printed as given (even 0 or 65535),
// and a passphrase name keeps its key path byte for byte.
TEST(CredentialNames, Forms) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {password_credential_name("Admin", "FE80::1A", 22), "ssh-password:Admin@fe80::1a:22"},
      {password_credential_name("admin", "Switch1 ", 2222), "ssh-password:admin@switch1 :2222"},
      {password_credential_name(" u ", "\xc3\x81.LAN", 0), "ssh-password: u @\xc3\x81.lan:0"},
      {password_credential_name("", "", 65535), "ssh-password:@:65535"},
      {passphrase_credential_name("C:\\keys\\Core"), "key-passphrase:C:\\keys\\Core"},
      {passphrase_credential_name(" /k "), "key-passphrase: /k "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, c.expected);
  // The service name follows the application identifier from settings with ".console" appended, so
  // it changes if that identifier does.
  EXPECT_EQ(credential_service_name(), std::string(settings::kAppIdentifier) + ".console");
  EXPECT_EQ(no_saved_password_error(), "Enter the password (none is saved for this host).");
}

TEST(CredentialNames, PlatformLimitsAreCheckedBeforeAnyCall) {
  // 513 bytes is the largest name accepted; the entry's target is the name, a dot and the service,
  // and its user is the name itself.
  const std::string at_limit(513, 'n');
  auto ok = credential_entry(at_limit, "svc");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->target(), at_limit + ".svc");
  EXPECT_EQ(ok->user(), at_limit);

  // One byte more is refused with too_long; the next check builds 513 characters out of 515 bytes
  // (257 + 128 + 4 + 126), so it is refused as well.
  auto long_name = credential_entry(std::string(514, 'n'), "svc");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().kind, CredentialFailure::too_long);
  EXPECT_EQ(long_name.error().text, "Attribute 'user' is longer than platform limit of 513 chars");
  // Bytes of UTF-8 count, not characters.
  EXPECT_FALSE(credential_entry(std::string(257, 'n') + std::string(128, 'x') + "\xc3\xa9\xc3\xa9" + std::string(126, 'y'), "s"));

  // The secret limit is 1280 UTF-16 code units (2560 bytes once encoded).
  struct Case {
    std::string secret;
    bool fits;
  };
  // bmp_1280 is 3840 bytes but only 1280 UTF-16 units, so it fits; astral_640 is 2560 bytes and
  // also 1280 units, so appending one 'p' to either gives 1281 units and fails.
  std::string bmp_1280;
  for (int i = 0; i < 1280; ++i) bmp_1280 += "\xe2\x82\xac";  // 3 UTF-8 bytes, 1 unit
  std::string astral_640;
  for (int i = 0; i < 640; ++i) astral_640 += "\xf0\x9f\x94\x91";  // 4 bytes, 2 units
  const Case cases[] = {
      {std::string(1280, 'p'), true},
      {std::string(1281, 'p'), false},
      {bmp_1280, true},
      {bmp_1280 + "p", false},
      {astral_640, true},
      {astral_640 + "p", false},
  };
  for (const auto& c : cases) {
    auto r = check_secret_length(c.secret);
    // The byte count is printed because the secrets are too long to tell apart in a failure
    // message.
    EXPECT_EQ(r.ok(), c.fits) << c.secret.size() << " bytes";
    if (!r) {
      // Every oversized secret gets the same message, which states the limit as 2560 even though
      // units are what is counted.
      EXPECT_EQ(r.error().text, "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    }
  }
}

TEST(CredentialIndexFile, ExactBytes) {
  // An empty index is written as "[]" with no whitespace.
  EXPECT_EQ(credential_index_json({}), "[]");
  // Names come out sorted rather than in the given order, with no spaces, and backslashes are
  // escaped.
  EXPECT_EQ(credential_index_json({"ssh-password:admin@10.0.0.1:22", "key-passphrase:C:\\keys\\core"}),
            R"(["key-passphrase:C:\\keys\\core","ssh-password:admin@10.0.0.1:22"])");
  // Newline and quote are escaped, while the slash and non-ASCII bytes are written raw; the
  // non-ASCII name sorts last because its lead byte is above every ASCII byte.
  EXPECT_EQ(credential_index_json({"b\"q", "a\n", "\xc3\xa9/"}), "[\"a\\n\",\"b\\\"q\",\"\xc3\xa9/\"]");
}

TEST(CredentialIndexFile, Write) {
  StoreDir dir;
  const auto path = dir / "console" / "credential-index.json";
  // {"b", "a"} is stored sorted, and the second write replaces the whole file.
  ASSERT_TRUE(write_credential_index(path, {"b", "a"}));
  EXPECT_EQ(read_bytes(path), R"(["a","b"])");
  ASSERT_TRUE(write_credential_index(path, {}));
  EXPECT_EQ(read_bytes(path), "[]");
  // Apart from the index, only its lock file remains in the folder after two writes.
  EXPECT_EQ(folder_listing(path.parent_path()), "credential-index.json credential-index.json.lock");

  // A regular file stands where a folder is needed, so the write fails and the OS error text is
  // passed on unchanged.
  write_bytes(dir / "blocked", "x");
  const auto blocked = write_credential_index(dir / "blocked" / "credential-index.json", {"a"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

TEST(CredentialIndexFile, EmptySecretIsRefusedWithoutTouchingAnything) {
  StoreDir dir;
  std::mutex mutex;
  CredentialIndex index{"x"};
  const auto path = dir / "credential-index.json";
  // An empty secret is refused before anything else happens: the in-memory index stays {"x"} and
  // no index file is created.
  const auto r = save_secret(CredentialIndexRef{mutex, index, path}, "ssh-password:a@h:22", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Nothing to save.");
  EXPECT_EQ(index, CredentialIndex{"x"});
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace orv
