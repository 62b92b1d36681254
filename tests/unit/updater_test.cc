#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stores_files.h"
#include "tests/support/update_service.h"
#include "updater/minisign.h"
#include "updater/semver.h"
#include "updater/updater.h"

namespace orv {
namespace {

int order(const char* a, const char* b) {
  auto x = SemVer::parse(a), y = SemVer::parse(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  auto c = compare_precedence(*x, *y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(SemVer, PrecedenceFollowsTheRulesOfTwoPointZero) {
  // Each is lower than the next (the chain of the semver text, and more).
  const char* chain[] = {"0.4.0",         "0.4.1-rc.1",   "0.4.1",        "0.4.2",       "0.4.10",
                         "0.10.0",        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",       "2.0.0",
                         "99999999999999999999.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(order(chain[i], chain[i + 1]), -1) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(order(chain[i + 1], chain[i]), 1) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_EQ(order("1.0.0+build.1", "1.0.0+build.2"), 0);
  EXPECT_EQ(order("1.0.0-rc.1+a", "1.0.0-rc.1"), 0);
  EXPECT_EQ(order("1.0.0-2", "1.0.0-10"), -1);   // numeric identifiers compare as numbers
  EXPECT_EQ(order("1.0.0-10", "1.0.0-1a"), -1);  // numeric below alphanumeric
}

TEST(SemVer, RefusesTextsOutsideTheGrammar) {
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                          "1.0.0-a..b", " 1.0.0", "1.0.0 ", "1.0.0-a_b", "1.0.0+a+b", "-1.0.0", "1.0.0-\xc3\xa9"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  for (const char* good : {"0.0.0", "1.0.0-0", "1.0.0-0a", "1.0.0+001", "1.0.0-x-y.7+z.01", "10.20.30"})
    EXPECT_TRUE(SemVer::parse(good)) << good;
}

TEST(Base64, StrictStandardAlphabetWithPadding) {
  EXPECT_EQ(decode_base64("TWFu"), "Man");
  EXPECT_EQ(decode_base64("TWE="), "Ma");
  EXPECT_EQ(decode_base64("TQ=="), "M");
  EXPECT_EQ(decode_base64(""), "");
  for (const char* bad : {"TWE", "TW=u", "T===", "TWFu\n", "TW-u", "TQ==TWFu", "TWF_"})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    installer_ = dir_ / "installer.run";
    test::write_bytes(installer_, std::string(300000, 'x') + "#!/bin/sh\n");
    auto text = test::read_bytes(installer_);
    bytes_.assign(text.begin(), text.end());
  }
  Result<void> verify(const std::string& sig_b64, bool require_version = true, const char* version = "0.5.0") {
    return verify_installer(bytes_, sig_b64, keys_.pubkey_b64(), require_version, version);
  }
  std::string sig_with_lines(const std::string& text, std::size_t keep_bytes) {
    auto f = dir_ / "changed.minisig";
    test::write_bytes(f, text.substr(0, keep_bytes));
    return test::base64_of_file(f);
  }
  test::StoreDir dir_;
  std::filesystem::path installer_;
  std::vector<std::uint8_t> bytes_;
  test::MinisignKeys keys_;
};

TEST_F(Minisign, PrehashedAndLegacySignaturesOfTheRealProgramVerify) {
  for (bool legacy : {false, true}) {
    auto sig = keys_.sign_b64(installer_, "timestamp:1700000000\tversion:0.5.0", legacy);
    EXPECT_TRUE(verify(sig).ok()) << (legacy ? "legacy" : "prehashed") << ": " << verify(sig).error();
    auto parsed = parse_minisign_signature(*decode_base64(sig));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->prehashed, !legacy);
    // One changed byte of the installer.
    auto changed = bytes_;
    changed[1000] ^= 1;
    auto r = verify_installer(changed, sig, keys_.pubkey_b64(), true, "0.5.0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the signature does not match the installer");
  }
}

TEST_F(Minisign, TrustedCommentIsBoundByTheGlobalSignature) {
  auto text = keys_.sign_text(installer_, "timestamp:1700000000\tversion:0.4.9");
  // Put another version into the trusted comment line.
  auto at = text.find("version:0.4.9");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 13, "version:0.5.0");
  auto f = dir_ / "forged.minisig";
  test::write_bytes(f, text);
  auto r = verify(test::base64_of_file(f));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the trusted comment of the signature does not verify");
}

TEST_F(Minisign, SignedVersionMustBeTheManifestsVersion) {
  struct Case {
    const char* comment;
    bool ok;
  } cases[] = {
      {"timestamp:1700000000\tversion:0.5.0", true},
      {"version:0.5.0\tfile:installer.run", true},
      {"timestamp:1700000000\tfile:installer.run", false},  // none
      {"timestamp:1700000000\tversion:0.5.1", false},       // another
      {"timestamp:1700000000\tversion:0.5.0+b", false},     // byte for byte
      {"timestamp:1700000000 version:0.5.0", false},        // not a tab-separated field
      {"timestamp:1700000000\tsubversion:0.5.0", false},
  };
  for (const auto& c : cases) {
    auto sig = keys_.sign_b64(installer_, c.comment);
    EXPECT_EQ(verify(sig).ok(), c.ok) << c.comment;
    // Without the requirement only the signature itself counts.
    EXPECT_TRUE(verify(sig, false).ok()) << c.comment;
  }
}

TEST_F(Minisign, SignatureOfAnotherKeyIsRefusedByItsKeyId) {
  test::MinisignKeys other;
  auto sig = other.sign_b64(installer_, "timestamp:1\tversion:0.5.0");
  auto r = verify(sig);
  ASSERT_FALSE(r.ok());
  auto other_id = key_id_text(parse_minisign_key(*decode_base64(other.pubkey_b64()))->key_id);
  EXPECT_NE(r.error().find("made with key " + other_id), std::string::npos) << r.error();
  // minisign prints the same key id in the public-key file's comment, without
  // leading zeros.
  const auto significant = other_id.substr(std::min(other_id.find_first_not_of('0'), other_id.size() - 1));
  EXPECT_NE(test::read_bytes(other.public_key_file()).find(significant), std::string::npos) << other_id;
}

TEST_F(Minisign, DamagedSignatureFilesAreRefused) {
  auto text = keys_.sign_text(installer_, "timestamp:1\tversion:0.5.0");
  auto first_nl = text.find('\n'), second_nl = text.find('\n', first_nl + 1);
  auto third_nl = text.find('\n', second_nl + 1);
  for (std::size_t keep : {std::size_t{0}, first_nl + 1, first_nl + 30, second_nl + 1, third_nl + 1, third_nl + 20,
                           text.size() - 2})
    EXPECT_FALSE(verify(sig_with_lines(text, keep)).ok()) << "kept " << keep << " bytes";
  EXPECT_FALSE(verify("not base64!").ok());
  EXPECT_EQ(verify("not base64!").error(), "the signature is not Base64");
  // CRLF line ends are read like LF.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify(sig_with_lines(crlf, crlf.size())).ok());
}

TEST(Manifest, ReadsTheEntryOfTheFirstTargetKeyFound) {
  UpdateLimits l;
  struct Case {
    const char* name;
    const char* json;
    const char* url;  // null: an error
  } cases[] = {
      {"first key", R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://b","signature":"s2"},
         "linux-x86_64-run":{"url":"https://a","signature":"s1"}}})", "https://a"},
      {"second key", R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://b","signature":"s"}}})",
       "https://b"},
      {"top level", R"({"version":"0.5.0","url":"https://c","signature":"s","notes":"n","pub_date":"2026"})",
       "https://c"},
      {"other targets only", R"({"version":"0.5.0","platforms":{"windows-x86_64-nsis":{"url":"https://w","signature":"s"}}})",
       nullptr},
      {"no signature", R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://b"}}})", nullptr},
      {"entry not object", R"({"version":"0.5.0","platforms":{"linux-x86_64":"https://b"}})", nullptr},
      {"no version", R"({"platforms":{"linux-x86_64":{"url":"https://b","signature":"s"}}})", nullptr},
      {"version number", R"({"version":5,"url":"https://c","signature":"s"})", nullptr},
      {"not semver", R"({"version":"v0.5.0","url":"https://c","signature":"s"})", nullptr},
      {"array", R"([{"version":"0.5.0"}])", nullptr},
      {"not json", "<html>", nullptr},
      {"trailing", R"({"version":"0.5.0","url":"https://c","signature":"s"} x)", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.json, l);
    EXPECT_EQ(r.ok(), c.url != nullptr) << c.name;
    if (r.ok() && c.url) {
      EXPECT_EQ(r->url, c.url) << c.name;
    }
  }
}

TEST(Manifest, HostileShapesAreRefusedWithoutBuildingThem) {
  UpdateLimits l;
  std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  EXPECT_EQ(read_manifest(deep, l).error(), "the release manifest is nested too deeply");
  std::string long_version = R"({"version":"1.0.0-)" + std::string(10000, 'a') + R"(","url":"https://c","signature":"s"})";
  EXPECT_EQ(read_manifest(long_version, l).error(), "the release version is longer than 128 characters");
  // Brackets inside strings do not count as nesting.
  std::string in_string = R"({"version":"0.5.0","notes":")" + std::string(100, '[') + R"(","url":"https://c","signature":"s"})";
  EXPECT_TRUE(read_manifest(in_string, l).ok());
}

TEST(PrivateInstaller, FolderAndFileOnlyForTheUser) {
  test::StoreDir dir;
  std::vector<std::uint8_t> bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
  ::umask(022);
  auto path = write_private_installer(dir.path().string(), bytes);
  ASSERT_TRUE(path.ok()) << path.error();
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(path->c_str(), &file), 0);
  ASSERT_EQ(::stat(std::filesystem::path(*path).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(test::read_bytes(*path), "#!/bin/sh\n");
  // A second installer goes to a folder of its own.
  auto second = write_private_installer(dir.path().string(), bytes);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(std::filesystem::path(*second).parent_path(), std::filesystem::path(*path).parent_path());
  EXPECT_FALSE(write_private_installer((dir / "missing").string(), bytes).ok());
}

// An installer that cannot be written whole or started leaves nothing in the
// temporary folder: neither its file (up to 256 MiB) nor its folder.
TEST(PrivateInstaller, AnInstallerThatCannotBeStartedIsRemovedWithItsFolder) {
  test::MinisignKeys keys;
  test::StoreDir temp;
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  UpdaterSettings s;
  s.endpoints = {"https://127.0.0.1:9/latest.json"};
  s.pubkey = keys.pubkey_b64();
  auto updater = Updater::build(s, "0.4.1", {"orvanel"}, {});
  ASSERT_TRUE(updater.ok()) << updater.error();

  struct Row {
    const char* name;
    std::string bytes;
    std::string error;
    rlim_t file_limit = RLIM_INFINITY;  // the largest file the process may write
  };
  const Row rows[] = {
      {"not a program", "this is no program\n" + std::string(1u << 20, 'x'), "Exec format error (os error 8)"},
      {"an interpreter that is not there", "#!/nonexistent/interpreter\n", "No such file or directory (os error 2)"},
      {"written only in part", std::string(3u << 20, 'x'), "File too large (os error 27)", 1u << 20},
  };
  std::signal(SIGXFSZ, SIG_IGN);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    limit.rlim_cur = std::min(row.file_limit, old.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::vector<std::uint8_t> bytes(row.bytes.begin(), row.bytes.end());
    auto r = updater->install(Update{"0.5.0", "https://x", "s", {}, {}}, bytes);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  }
  std::signal(SIGXFSZ, SIG_DFL);
  if (old_tmpdir) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");

  // A write slower than its limit gives up and removes what it wrote.
  auto slow = write_private_installer(temp.path().string(), std::vector<std::uint8_t>(64u << 20, 'x'),
                                      std::chrono::seconds(0));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "writing the installer took longer than 0 s");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// The files (not folders) under `dir`, each with its size.
std::vector<std::pair<std::string, std::uintmax_t>> files_under(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::uintmax_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.emplace_back(e.path().lexically_relative(dir).string(), e.file_size());
  return out;
}

// SIGTERM in the middle of the write, as when the desktop ends the program
// while Restart writes a large installer: no file of the installer keeps its
// bytes on disk, and what is left goes at the next start.
TEST(PrivateInstaller, AWriteCutOffBySigtermLeavesNothingOnceTheProgramStartsAgain) {
  // Forked without running the test again, so that the child writes in
  // the folder the parent looks at (nothing else runs in this process).
  GTEST_FLAG_SET(death_test_style, "fast");
  test::StoreDir temp;
  const std::vector<std::uint8_t> bytes(8u << 20, 'x');
  EXPECT_EXIT(
      {
        // Past 1 MiB a write raises SIGXFSZ, whose handler sends SIGTERM:
        // the process ends with the installer written in part.
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = std::min<rlim_t>(1u << 20, limit.rlim_max);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, [](int) { std::raise(SIGTERM); });
        (void)write_private_installer(temp.path().string(), bytes);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(files_under(temp.path()), (std::vector<std::pair<std::string, std::uintmax_t>>{}));
  remove_cut_off_installers(temp.path().string());
  EXPECT_EQ(test::folder_listing(temp.path()), "");
}

// What the start removes: only this user's installer folders that hold no
// whole installer, and none that an installer is being written to.
TEST(PrivateInstaller, TheStartRemovesOnlyWhatCutOffWritesLeft) {
  test::StoreDir temp, elsewhere;
  auto folder = [&](const std::string& name, std::vector<std::string> files) {
    std::filesystem::create_directory(temp / name);
    ::chmod((temp / name).c_str(), 0700);
    for (const auto& f : files) test::write_bytes(temp / name / f, "#!/bin/sh\n");
  };
  folder("orvanel-update-aaaaaa", {});                      // the write had not begun
  folder("orvanel-update-bbbbbb", {"installer.run.part"});  // a file system without unnamed files
  folder("orvanel-update-cccccc", {"installer.run"});       // whole, and perhaps running
  folder("orvanel-update-dddddd", {"installer.run.part"});  // being written now
  folder("orvanel-update-eee", {});                          // not a name of the updater's
  folder("orvanel-updates-ffff", {});
  test::write_bytes(elsewhere / "installer.run.part", "x");
  std::filesystem::create_directory_symlink(elsewhere.path(), temp / "orvanel-update-gggggg");
  if (::geteuid() == 0) {
    folder("orvanel-update-hhhhhh", {});
    ASSERT_EQ(::chown((temp / "orvanel-update-hhhhhh").c_str(), 65534, 65534), 0);  // another user's
  }
  const int writing = ::open((temp / "orvanel-update-dddddd").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(writing, 0);
  ASSERT_EQ(::flock(writing, LOCK_EX), 0);

  remove_cut_off_installers(temp.path().string());
  ::close(writing);

  std::string kept = "orvanel-update-cccccc orvanel-update-dddddd orvanel-update-eee orvanel-update-gggggg";
  if (::geteuid() == 0) kept += " orvanel-update-hhhhhh";
  EXPECT_EQ(test::folder_listing(temp.path()), kept + " orvanel-updates-ffff");
  EXPECT_EQ(test::folder_listing(temp / "orvanel-update-cccccc"), "installer.run");
  EXPECT_EQ(test::folder_listing(temp / "orvanel-update-dddddd"), "installer.run.part");
  EXPECT_EQ(test::folder_listing(elsewhere.path()), "installer.run.part");
  // A temporary folder that is not there is no error.
  remove_cut_off_installers((temp / "missing").string());
}

}  // namespace
}  // namespace orv
