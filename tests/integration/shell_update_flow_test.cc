// One cycle of the update task against a local https update service, with
// real minisign keys: what each outcome writes and what stays pending.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "src/shell/update.h"
#include "tests/support/stores_files.h"
#include "tests/support/update_service.h"

namespace orv {
namespace {

using nlohmann::json;

class UpdateFlow : public ::testing::Test {
 protected:
  // SetUp writes the installer as a shell-script header followed by 65536 '#' bytes and a newline.
  // That is 10 + 21 + 65536 + 1 = 65568 bytes. Tests that need other contents overwrite the file
  // before the cycle runs.
  void SetUp() override {
    installer_ = dir_.path() / "installer.run";
    test::write_bytes(installer_, "#!/bin/sh\n# the test installer\n" + std::string(65536, '#') + "\n");
  }

  // Each call returns a fresh copy, so a row can change its own copy without touching later rows.
  // The CA file makes the local https service's certificate trusted. The 2-second stall limit
  // keeps the two stall rows short.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {service_.origin() + "/latest.json"};
    s.pubkey = keys_.pubkey_b64();
    s.require_signed_version = true;
    s.install_mode = "passive";
    s.ca_file = test::test_cert().string();
    s.limits.stall_seconds = 2;
    return s;
  }

  // The builder makes an Updater for program version 0.4.1 named "orvanel", which gives the
  // "orvanel-updater/0.4.1" user-agent checked below. The second callback counts offers and the
  // third collects reported lines. The builder captures s by value, so it stays valid however late
  // run_update_cycle calls it.
  void cycle(const UpdaterSettings& s) {
    run_update_cycle(pending_, UpdateCycle{[s] { return Updater::build(s, "0.4.1", {"orvanel"}, {}); },
                                           [this] { ++offers_; },
                                           [this](const std::string& line) { lines_.push_back(line); }});
  }
  void cycle() { cycle(settings()); }

  // Builds a manifest with a single platform entry, linux-x86_64-run. The "no target keys" row
  // shows that linux-x86_64 is the other accepted key.
  static json manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return {{"version", version}, {"platforms", {{"linux-x86_64-run", {{"url", url}, {"signature", signature}}}}}};
  }
  // The version named in the trusted comment is what require_signed_version checks. Signing the
  // same file for 0.4.9 while announcing 0.5.0 gives "the signature was made for another version".
  std::string sig(const std::string& version) const { return keys_.sign_b64(installer_, "timestamp:1\tversion:" + version); }
  std::string download_url() const { return service_.origin() + "/installer.run"; }
  // The service announces `version`, signed for `signed_for`.
  json release(const std::string& version, const std::string& signed_for) const {
    // Each route maps a path to either a literal "body" or a "file" to serve. Tests then add or
    // replace keys such as status, length, endless, unannounced and stall_after on a copy.
    return {{"/latest.json", {{"body", manifest(version, download_url(), sig(signed_for)).dump()}}},
            {"/installer.run", {{"file", installer_.string()}}}};
  }
  // Emplaces under the slot's mutex, replacing whatever was pending. The payload {1, 2, 3} can
  // never equal the real installer, so a later check can tell a kept update from a replaced one.
  void hold(const std::string& version) {
    std::lock_guard lock(pending_.mutex);
    pending_.slot.emplace(Update{version, "https://x", "s", {}, {}}, std::vector<std::uint8_t>{1, 2, 3});
  }
  // Copies the file into the same byte vector type the slot holds, so the two compare with ==.
  std::vector<std::uint8_t> installer_bytes() const {
    auto t = test::read_bytes(installer_);
    return {t.begin(), t.end()};
  }

  test::TempDir dir_;
  test::MinisignKeys keys_;
  test::UpdateService service_;
  std::filesystem::path installer_;
  // Shared with run_update_cycle: slot is empty or holds an Update with its downloaded bytes, and
  // mutex guards it.
  Pending pending_;
  // Every line the cycle reported, in order; a successful or no-update cycle leaves it empty.
  std::vector<std::string> lines_;
  int offers_ = 0;
};

TEST_F(UpdateFlow, NewerSignedReleaseBecomesPendingAndIsOffered) {
  service_.set_routes(release("0.5.0", "0.5.0"));
  cycle();
  // Google Test builds the message after << only when the expectation fails, that is when lines_
  // is non-empty, so front() is never called on an empty vector.
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  EXPECT_EQ(offers_, 1);
  ASSERT_TRUE(pending_.slot);
  EXPECT_EQ(pending_.slot->first.version, "0.5.0");
  EXPECT_EQ(pending_.slot->second, installer_bytes());

  // Exactly two requests are expected: the manifest, then the installer, each with its own accept
  // header.
  auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/latest.json");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "orvanel-updater/0.4.1");
  EXPECT_EQ(reqs[1]["path"], "/installer.run");
  EXPECT_EQ(reqs[1]["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(reqs[1]["headers"]["user-agent"], "orvanel-updater/0.4.1");
}

// On the second cycle the manifest is fetched again but the installer is not, because 0.5.0 is
// already pending. The offer is still made, so offers_ ends at 2.
TEST_F(UpdateFlow, SameVersionAgainIsOfferedAgainWithoutADownload) {
  service_.set_routes(release("0.5.0", "0.5.0"));
  cycle();
  cycle();
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(offers_, 2);
  EXPECT_EQ(service_.count("/latest.json"), 2u);
  EXPECT_EQ(service_.count("/installer.run"), 1u);
}

// First step: a pending 0.5.0 is replaced by a newer 0.6.0. Second step: a 0.7.0 whose download
// fails leaves 0.6.0 in place and adds no offer, so offers_ stays at 1.
TEST_F(UpdateFlow, NewerReleaseReplacesThePendingOneAndAFailedOneLeavesIt) {
  hold("0.5.0");
  service_.set_routes(release("0.6.0", "0.6.0"));
  cycle();
  ASSERT_TRUE(pending_.slot);
  EXPECT_EQ(pending_.slot->first.version, "0.6.0");
  EXPECT_EQ(pending_.slot->second, installer_bytes());

  auto routes = release("0.7.0", "0.7.0");
  // Only the installer route is swapped, so the manifest still announces a valid signed 0.7.0.
  routes["/installer.run"] = {{"status", 404}};
  service_.set_routes(routes);
  cycle();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "update download failed: Download request failed with status: 404");
  EXPECT_EQ(pending_.slot->first.version, "0.6.0");
  EXPECT_EQ(offers_, 1);
}

TEST_F(UpdateFlow, LegacySignaturesAreAcceptedToo) {
  // The third argument true asks the test keys for a legacy-form signature, which the cycle must
  // accept just like the default form.
  auto legacy = keys_.sign_b64(installer_, "timestamp:1\tversion:0.5.0", true);
  service_.set_routes({{"/latest.json", {{"body", manifest("0.5.0", download_url(), legacy).dump()}}},
                       {"/installer.run", {{"file", installer_.string()}}}});
  cycle();
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  ASSERT_TRUE(pending_.slot);
}

TEST_F(UpdateFlow, InstallerWithoutAnnouncedLengthArrivesWhole) {
  // Larger than two of the blocks it is gathered in, and not a multiple of them.
  std::string big(9u << 20, '\0');
  // Each byte depends on both its position and its 4 KiB block number. For example, i = 4097 gives
  // 28679 + 1 = 28680, whose low byte is 8. A dropped, repeated or reordered block therefore
  // changes the bytes compared at the end.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  test::write_bytes(installer_, big);
  auto routes = release("0.5.0", "0.5.0");
  // Tells the service to send the file without announcing its length, so the download cannot rely
  // on one.
  routes["/installer.run"]["unannounced"] = true;
  service_.set_routes(routes);
  cycle();
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  ASSERT_TRUE(pending_.slot);
  EXPECT_EQ(pending_.slot->second, installer_bytes());
}

// Every outcome that installs nothing: its line (exact, or its prefix and a
// part of the text) and an older pending update that survives it.
TEST_F(UpdateFlow, FailuresAndNoUpdateLeaveThePendingUpdateAsItWas) {
  // A second key pair, used to sign the "another key" row with a key that settings() does not
  // trust.
  test::MinisignKeys other_keys;
  test::TempDir untrusted_dir;
  auto [untrusted_cert, untrusted_key] = test::make_untrusted_cert(untrusted_dir.path());
  // A separate https service whose certificate is not in ca_file. It serves a full valid release,
  // so its only problem is the certificate.
  test::UpdateService untrusted(untrusted_cert, untrusted_key);
  untrusted.set_routes(release("0.5.0", "0.5.0"));
  // big.json is a valid object followed by 100 MiB of spaces. It serves as the oversized manifest,
  // and signing it gives a signature that does not match the installer.
  auto big = dir_.path() / "big.json";
  {
    // Kept in its own block so the 100 MiB string is released as soon as it has been written.
    std::string filler(100u << 20, ' ');
    test::write_bytes(big, R"({"version":"0.5.0","url":"https://x","signature":"s"})" + filler);
  }
  // Nothing in this test listens on this port, so the connection-refused row and the http download
  // address cannot reach a service.
  std::string refused_port = std::to_string(test::free_port());
  // A valid signed 0.5.0 release. The three helpers each copy it and replace one route, so every
  // row differs from a working release in one place.
  auto base = release("0.5.0", "0.5.0");
  auto with_manifest = [&](const json& m) {
    auto r = base;
    r["/latest.json"] = {{"body", m.dump()}};
    return r;
  };
  auto with_latest = [&](const json& route) {
    auto r = base;
    r["/latest.json"] = route;
    return r;
  };
  auto with_installer = [&](const json& route) {
    auto r = base;
    r["/installer.run"] = route;
    return r;
  };
  // Keeps the signature text up to and including the newline before "trusted comment", which drops
  // the trusted comment and everything after it.
  auto sig_text = keys_.sign_text(installer_, "timestamp:1\tversion:0.5.0");
  auto truncated = dir_.path() / "truncated.minisig";
  test::write_bytes(truncated, sig_text.substr(0, sig_text.find("\ntrusted comment") + 1));

  // line empty means no line may be reported. exact false compares only the prefix, for texts that
  // carry a port, a key id or a library message. adjust, when set, edits the settings for that row
  // only.
  struct Row {
    std::string name;
    json routes;
    std::string line;  // "" for none
    bool exact = true;
    std::function<void(UpdaterSettings&)> adjust = nullptr;
  };
  std::vector<Row> rows = {
      {"builder error: http endpoint", base,
       "updater unavailable: the update endpoint is not https: http://127.0.0.1/latest.json", true,
       [](UpdaterSettings& s) { s.endpoints = {"http://127.0.0.1/latest.json"}; }},
      {"status 500", with_latest({{"status", 500}, {"body", "oops"}}),
       "update check failed: the update service answered with status 500"},
      {"not JSON", with_latest({{"body", "<html>down</html>"}}),
       "update check failed: the release manifest is not valid JSON"},
      {"no target keys",
       with_manifest({{"version", "0.5.0"},
                      {"platforms", {{"windows-x86_64-nsis", {{"url", download_url()}, {"signature", sig("0.5.0")}}}}}}),
       "update check failed: the release manifest has no entry for linux-x86_64-run or linux-x86_64"},
      {"connection refused", base, "update check failed: Failed to connect to 127.0.0.1 port " + refused_port, false,
       [&](UpdaterSettings& s) { s.endpoints = {"https://127.0.0.1:" + refused_port + "/latest.json"}; }},
      {"204", with_latest({{"status", 204}}), ""},
      {"same version as the program", release("0.4.1", "0.4.1"), ""},
      {"older version", release("0.4.0", "0.4.0"), ""},
      {"older pre-release of a newer patch", release("0.4.1-rc.1", "0.4.1-rc.1"), ""},
      {"download 404", with_installer({{"status", 404}}),
       "update download failed: Download request failed with status: 404"},
      {"bad signature",
       with_manifest(manifest("0.5.0", download_url(), keys_.sign_b64(big, "timestamp:1\tversion:0.5.0"))),
       "update download failed: the signature does not match the installer"},
      {"another key", with_manifest(manifest("0.5.0", download_url(), other_keys.sign_b64(installer_, "version:0.5.0"))),
       "update download failed: the signature was made with key ", false},
      {"no signed version",
       with_manifest(manifest("0.5.0", download_url(), keys_.sign_b64(installer_, "timestamp:1\tfile:installer.run"))),
       "update download failed: the signature names no version"},
      {"another signed version", release("0.5.0", "0.4.9"),
       "update download failed: the signature was made for another version"},
      {"untrusted certificate", base, "update check failed: SSL certificate problem", false,
       [&](UpdaterSettings& s) { s.endpoints = {untrusted.origin() + "/latest.json"}; }},
      {"download from an untrusted certificate",
       with_manifest(manifest("0.5.0", untrusted.origin() + "/installer.run", sig("0.5.0"))),
       "update download failed: SSL certificate problem", false},
      {"http download address",
       with_manifest(manifest("0.5.0", "http://127.0.0.1:" + refused_port + "/installer.run", sig("0.5.0"))),
       "update download failed: the download address is not https"},
      // Bad input.
      {"manifest of 100 MB", with_latest({{"file", big.string()}}),
       "update check failed: the response is larger than 1048576 bytes"},
      {"endless manifest", with_latest({{"endless", true}}),
       "update check failed: the response is larger than 1048576 bytes"},
      {"deeply nested manifest", with_latest({{"body", std::string(200000, '[') + std::string(200000, ']')}}),
       "update check failed: the release manifest is nested too deeply"},
      {"version of 10,000 characters",
       with_manifest(manifest("1.0.0-" + std::string(9994, 'a'), download_url(), sig("0.5.0"))),
       "update check failed: the release version is longer than 128 characters"},
      {"signature not Base64", with_manifest(manifest("0.5.0", download_url(), "**not base64**")),
       "update download failed: the signature is not Base64"},
      {"truncated .minisig", with_manifest(manifest("0.5.0", download_url(), test::base64_of_file(truncated))),
       "update download failed: the signature file is truncated"},
      {"installer larger than any plausible one",
       with_installer({{"file", installer_.string()}, {"length", 300u << 20}}),
       "update download failed: the response is larger than 268435456 bytes"},
      {"endless download", with_installer({{"endless", true}}),
       "update download failed: the response is larger than 268435456 bytes"},
      {"manifest stalls mid-body", with_latest({{"body", manifest("0.5.0", download_url(), sig("0.5.0")).dump()},
                                                {"stall_after", 10}}),
       "update check failed: Operation too slow", false},
      {"download stalls mid-body",
       with_installer({{"body", std::string(100000, 'x')}, {"stall_after", 5000}}),
       "update download failed: Operation too slow", false},
  };
  // Each row starts from the same state: no lines, no offers, a pending 0.4.7 with bytes {1, 2,
  // 3}, the row's routes and fresh settings.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    lines_.clear();
    offers_ = 0;
    hold("0.4.7");
    service_.set_routes(row.routes);
    auto s = settings();
    if (row.adjust) row.adjust(s);
    cycle(s);
    if (row.line.empty()) {
      EXPECT_TRUE(lines_.empty()) << lines_.front();
    } else {
      ASSERT_EQ(lines_.size(), 1u);
      if (row.exact) EXPECT_EQ(lines_[0], row.line);
      else EXPECT_EQ(lines_[0].substr(0, row.line.size()), row.line);
      // The reported text must be a single line even when it quotes a library or service message.
      EXPECT_EQ(lines_[0].find('\n'), std::string::npos);
    }
    // No failure and no "nothing newer" outcome may offer anything or touch the held update.
    EXPECT_EQ(offers_, 0);
    ASSERT_TRUE(pending_.slot);
    EXPECT_EQ(pending_.slot->first.version, "0.4.7");
    EXPECT_EQ(pending_.slot->second, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

TEST_F(UpdateFlow, NoDownloadWhenNothingNewer) {
  // The three versions are equal to, one patch below, and far below the program's 0.4.1. The
  // manifest is read each time, but no installer is fetched and nothing becomes pending.
  for (const char* v : {"0.4.1", "0.4.0", "0.0.1"}) {
    service_.set_routes(release(v, v));
    cycle();
  }
  EXPECT_EQ(service_.count("/latest.json"), 3u);
  EXPECT_EQ(service_.count("/installer.run"), 0u);
  EXPECT_FALSE(pending_.slot);
}

// The exit and an install that Restart began: the exit does not return while
// that install may still start its installer, then installs what a download
// put in the slot meanwhile; an install that never settles holds it up only
// for the wait it is given.
TEST_F(UpdateFlow, ExitWaitsForAnInstallThatRestartBegan) {
  // These three bytes are not a runnable program, so each install attempt ends with "Exec format
  // error". This shows which attempts actually tried to start it.
  const std::vector<std::uint8_t> not_a_program{'n', 'o', '\n'};
  // m and cv together with release hold the restart thread's builder until the test releases it. m
  // also guards lines, which both threads append to through report.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> lines;
  auto report = [&](const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
  };
  auto build = [&] { return Updater::build(settings(), "0.4.1", {"orvanel"}, {}); };
  // Restart's updater is built only once the test lets it.
  auto build_when_released = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return build();
  };
  {
    std::lock_guard lock(pending_.mutex);
    // The restart thread will find 0.5.0 in the slot.
    pending_.slot.emplace(Update{"0.5.0", "https://x", "s", {}, {}}, not_a_program);
  }
  std::thread restart([&] {
    // The restart call passes true and waits 0 seconds; the exit call below passes false and waits
    // up to 30 seconds.
    apply_pending_update(pending_, build_when_released, true, std::chrono::seconds(0), nullptr, report);
  });
  while (pending_.version()) std::this_thread::yield();
  // Atomic because the exit thread writes it while the main thread reads it.
  std::atomic<bool> exited = false;
  std::thread exit([&] {
    apply_pending_update(pending_, build, false, std::chrono::seconds(30), nullptr, report);
    exited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After 300 ms the exit is still blocked behind the restart's unfinished install.
  EXPECT_FALSE(exited);
  {
    // A download lands while Restart's install is under way.
    std::lock_guard lock(pending_.mutex);
    // 0.6.0 lands while the restart's install is still held, so the exit has something of its own
    // to install once it stops waiting.
    pending_.slot.emplace(Update{"0.6.0", "https://x", "s", {}, {}}, not_a_program);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // release is set under m so the waiting predicate sees it. The empty lines confirm that no
    // install has run yet and the exit has not skipped ahead.
    std::lock_guard lock(m);
    EXPECT_FALSE(exited);
    EXPECT_TRUE(lines.empty());
    release = true;
  }
  cv.notify_all();
  restart.join();
  exit.join();
  // Two failures are expected: the restart's 0.5.0 and then the exit's 0.6.0. Both ran, and the
  // slot and the installing count end empty.
  EXPECT_EQ(lines, (std::vector<std::string>{"update install failed: Exec format error (os error 8)",
                                             "update install failed: Exec format error (os error 8)"}));
  EXPECT_FALSE(pending_.slot);
  EXPECT_EQ(pending_.installing, 0);

  // An install that never settles.
  lines.clear();
  // Marks an install as begun without any thread to finish it, so the exit can only return after
  // its 1-second wait, with the timeout line.
  pending_.installing = 1;
  auto started = std::chrono::steady_clock::now();
  apply_pending_update(pending_, build, false, std::chrono::seconds(1), nullptr, report);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(lines, std::vector<std::string>{"update install failed: the installer was not started within 1 s"});
}

}  // namespace
}  // namespace orv
