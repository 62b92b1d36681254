// The credential store against the desktop's real Secret Service: a
// gnome-keyring-daemon unlocked inside the test run's own D-Bus session.
// Every test uses a service name of its own, so runs in parallel never see
// each other's items. Secrets are compared, never printed.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <unistd.h>

#include "console-core/creds.h"
#include "tests/support/stores_files.h"

namespace orv {
namespace {

using test::read_bytes;
using test::StoreDir;
using test::write_bytes;

// The item layout the store writes, looked at from outside.
const SecretSchema* item_schema() {
  // The schema has three string attributes and a terminating entry with a null name; the trailing
  // zeros fill libsecret's reserved fields. With SECRET_SCHEMA_NONE, libsecret also matches the
  // schema name through the xdg:schema attribute, so searches find only items of this schema. The
  // static gives the returned pointer a lifetime that covers every use.
  static const SecretSchema s = {"org.orvanel.GenericCredential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Copies of an item's fields, so that no libsecret object outlives the search.
struct FoundItem {
  std::string label;
  std::string service, target, user;
  std::string secret;
  std::string content_type;
};

// Every item of the schema whose attribute `service` is the given one.
std::vector<FoundItem> items_of(const std::string& service) {
  std::vector<FoundItem> out;
  GError* err = nullptr;
  // Opening a session is what lets secrets be transferred. Without a service the failure is
  // recorded and an empty list is returned.
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!svc) {
    ADD_FAILURE() << "no secret service: " << err->message;
    g_error_free(err);
    return out;
  }
  // The table has no destroy functions and does not own its keys or values. The value points into
  // `service`, which outlives the search.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  // ALL returns every match rather than the first, UNLOCK unlocks locked items, and LOAD_SECRETS
  // fetches the secrets so that secret_item_get_secret has something to return.
  GList* items = secret_service_search_sync(
      svc, item_schema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &err);
  g_hash_table_unref(attrs);
  if (err) {
    ADD_FAILURE() << "search failed: " << err->message;
    g_error_free(err);
  }
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    FoundItem f;
    // The label and the attribute table are new copies the caller must free, hence the g_free and
    // unref calls.
    gchar* label = secret_item_get_label(item);
    f.label = label ? label : "";
    g_free(label);
    GHashTable* a = secret_item_get_attributes(item);
    auto get = [&](const char* k) {
      const auto* v = static_cast<const char*>(g_hash_table_lookup(a, k));
      return std::string(v ? v : "");
    };
    f.service = get("service");
    f.target = get("target");
    f.user = get("user");
    g_hash_table_unref(a);
    // An item whose secret did not load leaves secret and content_type empty.
    if (SecretValue* v = secret_item_get_secret(item)) {
      gsize n = 0;
      const gchar* bytes = secret_value_get(v, &n);
      // Assigning with an explicit length keeps embedded NUL bytes.
      f.secret.assign(bytes, n);
      f.content_type = secret_value_get_content_type(v);
      secret_value_unref(v);
    }
    out.push_back(std::move(f));
  }
  // Frees the list and drops the reference held on each item.
  g_list_free_full(items, g_object_unref);
  g_object_unref(svc);
  return out;
}

// Stores raw bytes as the secret of a credential, bypassing the client.
void store_raw(const std::string& service, const std::string& name, const std::string& bytes) {
  // Uses the same target layout, name then "." then service, that saved items show below.
  const std::string target = name + "." + service;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(name.c_str()));
  // The size is passed explicitly, so every byte is stored, including any that are not valid
  // UTF-8, under a text/plain content type.
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  GError* err = nullptr;
  if (!secret_password_storev_binary_sync(item_schema(), attrs, SECRET_COLLECTION_DEFAULT, "raw", value, nullptr,
                                          &err)) {
    ADD_FAILURE() << "raw store failed: " << err->message;
    g_error_free(err);
  }
  secret_value_unref(value);
  g_hash_table_unref(attrs);
}

class CredentialStore : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the service unique, so parallel runs and other tests never
    // share items; it still ends in ".console".
    service_ = "orvtest." + std::to_string(::getpid()) + "." +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".console";
  }
  void TearDown() override {
    auto targets = enumerate_credential_targets(service_);
    // As EnumerateAndDeleteByTarget shows, enumeration also returns targets of a service that
    // differs only in letter case. Only exact endings are therefore removed, and a failed
    // enumeration removes nothing.
    if (!targets) return;
    for (const auto& t : *targets)
      if (t.ends_with("." + service_)) (void)delete_credential_target(t);
  }
  // Refers to the fixture's own mutex, index and path, so save_secret updates index_ directly.
  CredentialIndexRef index_ref() { return CredentialIndexRef{mutex_, index_, index_path_}; }
  bool secret_is(std::string_view name, std::string_view expected) {
    auto r = read_secret(name, service_);
    return r && r->has_value() && **r == expected;
  }

  std::string service_;
  StoreDir dir_;
  std::mutex mutex_;
  CredentialIndex index_;
  // The "console" folder does not exist beforehand; save_secret creates it on the first index
  // write.
  std::filesystem::path index_path_ = dir_ / "console" / "credential-index.json";
};

TEST_F(CredentialStore, SaveWritesOneItemWithTheCredentialsPropertiesAndIndexesTheName) {
  // The host's letters are lowered in the name ("fe80::1a"), while the user name keeps its case.
  const std::string name = password_credential_name("Admin", "FE80::1A", 22);
  const std::string secret = "s3cr\xc3\xa9t with blanks  ";
  ASSERT_TRUE(save_secret(index_ref(), name, secret, service_));

  const auto items = items_of(service_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].service, service_);
  EXPECT_EQ(items[0].target, "ssh-password:Admin@fe80::1a:22." + service_);
  EXPECT_EQ(items[0].user, name);
  EXPECT_EQ(items[0].label, items[0].target);
  EXPECT_EQ(items[0].content_type, "text/plain");
  // Comparing with == rather than EXPECT_EQ keeps the secret out of the failure message.
  EXPECT_TRUE(items[0].secret == secret) << "the stored secret differs";

  EXPECT_TRUE(secret_is(name, secret)) << "the secret read back differs";
  EXPECT_EQ(index_, CredentialIndex{name});
  // The index file is a JSON array of names only.
  EXPECT_EQ(read_bytes(index_path_), "[\"ssh-password:Admin@fe80::1a:22\"]");
  // The index file never holds a secret.
  EXPECT_EQ(read_bytes(index_path_).find("s3cr"), std::string::npos);
}

TEST_F(CredentialStore, SavingTwiceReplacesTheCredential) {
  const std::string name = passphrase_credential_name("C:\\keys\\core");
  ASSERT_TRUE(save_secret(index_ref(), name, "first", service_));
  ASSERT_TRUE(save_secret(index_ref(), name, "second", service_));
  const auto items = items_of(service_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].secret == "second") << "the first secret was kept";
  EXPECT_TRUE(secret_is(name, "second"));
  // In the raw string, each backslash of the Windows path appears JSON-escaped as two.
  EXPECT_EQ(read_bytes(index_path_), R"(["key-passphrase:C:\\keys\\core"])");
}

TEST_F(CredentialStore, ReadFindsEveryKindOfSecretAndNoneWhenAbsent) {
  struct Case {
    std::string name;
    std::string secret;
  };
  std::string longest;
  // Each UTF-16 unit takes two bytes, so 1280 units are exactly the 2560 the store allows. The
  // 1281 units tried below need 2562 and are refused.
  for (int i = 0; i < 640; ++i) longest += "\xf0\x9f\x94\x91";  // 1280 UTF-16 units
  const Case cases[] = {
      {"empty", ""},
      {"blanks", "   "},
      {"nul", std::string("a\0b", 3)},
      {"non-ascii", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91"},
      {"longest", longest},
  };
  for (const auto& c : cases) {
    auto entry = credential_entry(c.name, service_);
    ASSERT_TRUE(entry);
    // Writing through the entry bypasses save_secret, so the index stays empty.
    const auto stored = entry->set_secret(c.secret);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().text;
    EXPECT_TRUE(secret_is(c.name, c.secret)) << c.name << ": the secret read back differs";
  }
  // An absent secret is a successful read with an empty optional, not an error.
  const auto none = read_secret("ssh-password:nobody@h:22", service_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  // The index plays no part in reading.
  EXPECT_TRUE(index_.empty());
}

TEST_F(CredentialStore, FailuresMapToTheirTexts) {
  auto too_long = credential_entry("n", service_)->set_secret(std::string(1281, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, CredentialFailure::too_long);
  EXPECT_EQ(too_long.error().text,
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // The oversized secret is refused before anything reaches the store.
  EXPECT_TRUE(items_of(service_).empty());

  // At 514 characters, the name is one over the 513-character limit, and reading refuses it.
  const auto long_name = read_secret(std::string(514, 'n'), service_);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error(), "Attribute 'user' is longer than platform limit of 513 chars");

  store_raw(service_, "raw", "bad \xff\xfe bytes");
  const auto bad = read_secret("raw", service_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Data is not UTF-8 encoded");
  // The error never echoes the stored bytes.
  EXPECT_EQ(bad.error().find("bytes"), std::string::npos);

  auto entry = credential_entry("gone", service_);
  ASSERT_TRUE(entry);
  // Unlike read_secret, the entry's delete and get report a missing item as a no_entry failure.
  auto missing = entry->delete_credential();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialFailure::no_entry);
  EXPECT_EQ(missing.error().text, "No matching entry found in secure storage");
  ASSERT_FALSE(entry->get_secret());
  EXPECT_EQ(entry->get_secret().error().kind, CredentialFailure::no_entry);
}

TEST_F(CredentialStore, IndexWriteFailureKeepsTheSecretAndTheNameInMemory) {
  // A plain file where the "console" folder belongs makes the index write fail.
  write_bytes(dir_ / "console", "not a folder");
  const std::string name = password_credential_name("u", "h", 22);
  const auto r = save_secret(index_ref(), name, "pw", service_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // The secret was saved before the failed index write and stays saved. The name is kept in
  // memory.
  EXPECT_TRUE(secret_is(name, "pw"));
  EXPECT_EQ(index_, CredentialIndex{name});

  // Once the folder can be made, the next write lists the name.
  std::filesystem::remove(dir_ / "console");
  ASSERT_TRUE(save_secret(index_ref(), password_credential_name("u2", "h", 22), "pw2", service_));
  // The later write also lists the name kept in memory from the failed save.
  EXPECT_EQ(read_bytes(index_path_), R"(["ssh-password:u2@h:22","ssh-password:u@h:22"])");
}

TEST_F(CredentialStore, EnumerateAndDeleteByTarget) {
  ASSERT_TRUE(save_secret(index_ref(), "a", "1", service_));
  ASSERT_TRUE(save_secret(index_ref(), "b", "2", service_));
  // Same name under a service differing only in letter case: another credential.
  const std::string other = service_.substr(0, service_.size() - 8) + ".Console";
  ASSERT_TRUE(credential_entry("a", other)->set_secret("3"));

  auto targets = enumerate_credential_targets(service_);
  ASSERT_TRUE(targets) << targets.error().text;
  std::set<std::string> ours, theirs;
  for (const auto& t : *targets) {
    // Enumerating service_ also yields the other service's target, so each set is filtered by its
    // exact ending.
    if (t.ends_with("." + service_)) ours.insert(t);
    if (t.ends_with("." + other)) theirs.insert(t);
  }
  EXPECT_EQ(ours, (std::set<std::string>{"a." + service_, "b." + service_}));
  EXPECT_EQ(theirs, std::set<std::string>{"a." + other});

  ASSERT_TRUE(delete_credential_target("a." + service_));
  // Deleting the same target a second time finds nothing.
  EXPECT_EQ(delete_credential_target("a." + service_).error().kind, CredentialFailure::no_entry);
  EXPECT_FALSE(read_secret("a", service_)->has_value());
  EXPECT_TRUE(secret_is("b", "2"));
  auto theirs_left = read_secret("a", other);
  EXPECT_TRUE(theirs_left && theirs_left->has_value() && **theirs_left == "3");
  // TearDown removes only targets ending in service_, so the other service's item is cleared here.
  ASSERT_TRUE(delete_credential_target("a." + other));
}

// Without a reachable secret service every call fails with the access
// text. The child process must not have touched the service before, since
// the client keeps its connection.
TEST(CredentialStoreUnreachable, ReportsThatStorageCannotBeAccessed) {
  // The threadsafe style re-runs the test binary for the child rather than forking it, so the
  // child's client has no connection to the store already open.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child points the session bus at a socket that does not exist, prints each result in
  // brackets to stderr, and exits 0 only when both calls fail and the save reports no_access. The
  // pattern requires a non-empty reason after each access text.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orv-no-bus", 1);
        const auto r = read_secret("ssh-password:u@h:22", "orvtest.unreachable.console");
        std::fprintf(stderr, "[%s]\n", r ? "found" : r.error().c_str());
        auto saved = credential_entry("n", "orvtest.unreachable.console")->set_secret("pw");
        std::fprintf(stderr, "[%s]\n", saved ? "saved" : saved.error().text.c_str());
        std::exit(!r && !saved && saved.error().kind == CredentialFailure::no_access ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      R"(\[Couldn't access platform secure storage: [^]]+\]
\[Couldn't access platform secure storage: [^]]+\])");
}

}  // namespace
}  // namespace orv
