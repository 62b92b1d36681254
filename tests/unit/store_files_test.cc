// The console's files on a shared desktop, on real files: who may read
// them (modes under the usual umask 022), links planted where a writer
// goes, another user's file where a session log goes, temporary files left
// by writers that died, a known_hosts.json repaired or removed while the
// program runs, FIFOs at a store's name, a full descriptor table, and a
// lock held by a copy of the program that stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "console-core/audit.h"
#include "console-core/creds.h"
#include "console-core/known_hosts.h"
#include "console-core/log.h"
#include "console-core/profiles.h"
#include "console-core/ssh_hostkey.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "src/console/event_sink.h"
#include "src/console/log_commands.h"
#include "tests/support/recording_host.h"
#include "tests/support/stores_files.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_bytes;
using test::write_bytes;

// The permission bits of the file itself (a link is not followed).
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An ed25519 host-key blob made from one byte: a distinct key per byte.
std::vector<std::uint8_t> key_blob(std::uint8_t n) {
  std::vector<std::uint8_t> blob = {0, 0, 0, 11};
  for (char c : std::string("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : {0, 0, 0, 32}) blob.push_back(b);
  for (int i = 0; i < 32; ++i) blob.push_back(static_cast<std::uint8_t>(n + i));
  return blob;
}

// The console of one run of the program on a data folder that does not
// exist yet (two levels of it are missing) and the session-log folder
// beside it.
class ConsoleFiles : public ::testing::Test {
 public:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  test::StoreDir root;
  fs::path data = root / "app" / "console";
  std::shared_ptr<Console> console = [this] {
    auto c = test::make_test_console(data);
    c->logs_dir = root / "Documents" / "KELVO Console Logs";
    return c;
  }();
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>(console);

  // A new run of the program on the data folder, as it is now.
  void start_again() {
    console = test::make_test_console(data);
    host = std::make_shared<test::RecordingHost>(console);
  }

  test::CallOutcome call(std::string name, json args = json::object()) {
    auto out = test::invoke(host, std::move(name), std::move(args));
    EXPECT_TRUE(out.handled && out.replied) << name;
    return out;
  }
  // A first connection to `name` presenting key `n`, through the host-key check.
  bool connect(const std::string& name, std::uint8_t n, std::shared_ptr<KnownHosts> store = nullptr) {
    SshHandler h{name, 22, store ? store : console->known_hosts, nullptr, std::make_shared<HandshakeState>()};
    return h.check_host_key(key_blob(n));
  }
  bool save_profile(const std::string& name) {
    auto out = call("console_profile_save",
                    {{"profile", {{"id", ""}, {"name", name}, {"kind", "telnet"}, {"host", "10.0.0.1"}, {"port", 23}}}});
    EXPECT_TRUE(out.ok) << out.error;
    return out.ok;
  }
  Result<void> add_name(const std::string& name) {
    return change_credential_index(console->credential_index_ref(), name);
  }
  // An activity entry, written (or dropped) by the time this returns.
  void activity() {
    call("console_log_stop", {{"id", 99}});
    EXPECT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }

 private:
  mode_t old_umask_ = 0;
};

// ---- who may read the files ----

TEST_F(ConsoleFiles, FoldersAndFilesTheProgramCreatesAreTheUsersAlone) {
  ASSERT_TRUE(connect("switch1", 1));
  ASSERT_TRUE(save_profile("core"));
  ASSERT_TRUE(add_name("ssh-password:admin@switch1:22"));
  activity();
  auto log = call("console_log_start", {{"id", 1}, {"label", "switch1:22"}});
  ASSERT_TRUE(log.ok) << log.error;

  for (const fs::path& folder : {root / "app", data, root / "Documents", console->logs_dir})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  std::vector<fs::path> files = {log.value.get<std::string>()};
  for (const auto& e : fs::directory_iterator(data)) files.push_back(e.path());
  EXPECT_EQ(files.size(), 1u + 4 + 3) << test::folder_listing(data);  // four stores, three lock files
  for (const auto& f : files) EXPECT_EQ(mode_of(f), 0600u) << f;
}

// A data folder and store files that an earlier version left readable to
// everyone are narrowed to the user at the first write; the session-log
// folder, which lives among the user's documents and may have been made
// (or shared) by the user on purpose, keeps its modes, but every log the
// program writes in it is the user's alone.
TEST_F(ConsoleFiles, WiderModesAreTightenedAtTheFirstWrite) {
  fs::create_directories(data);
  fs::create_directories(console->logs_dir);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(console->logs_dir.c_str(), 0750), 0);
  write_bytes(data / "audit.jsonl", "");
  write_bytes(data / "profiles.json", "[]");
  ASSERT_EQ(::chmod((data / "audit.jsonl").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((data / "profiles.json").c_str(), 0664), 0);
  const fs::path old_log = console->logs_dir / "kelvo-console-switch1-22-1700000000.log";
  write_bytes(old_log, "earlier\n");
  ASSERT_EQ(::chmod(old_log.c_str(), 0644), 0);

  activity();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "audit.jsonl"), 0600u);
  ASSERT_TRUE(save_profile("core"));
  EXPECT_EQ(mode_of(data / "profiles.json"), 0600u);

  auto log = call("console_log_start", {{"id", 1}, {"label", "switch1:22"}});
  ASSERT_TRUE(log.ok) << log.error;
  EXPECT_EQ(mode_of(log.value.get<std::string>()), 0600u);
  EXPECT_EQ(mode_of(console->logs_dir), 0750u);
  // A log of the same name is continued, and is the user's alone from then on.
  auto again = open_append_stream(old_log);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(*again);
  std::fclose(**again);
  EXPECT_EQ(mode_of(old_log), 0600u);
  EXPECT_EQ(read_bytes(old_log), "earlier\n");
}

// ---- links planted where a writer goes ----

// What may stand at a folder's name, and what each way of taking it
// leaves there: the stores' (tightened), the session logs' (kept) and the
// web views' (owned: anything but the user's own folder is refused, and the
// pages' storage is then kept in memory). Nothing but a folder of the
// user's own is ever changed, and a link is never followed to change what
// it leads to.
TEST(PrivateFolders, OnlyAFolderOfTheUsersOwnIsEverChanged) {
  struct Case {
    std::string what;
    bool needs_root;  // to make another account's folder
    std::function<void(const fs::path& name, const fs::path& elsewhere)> plant;
    // Per way (kept, tightened, owned): whether the folder is taken, and
    // the mode of the folder the name leads to afterwards.
    std::array<std::pair<bool, mode_t>, 3> after;
  };
  const auto open_folder = [](const fs::path& at, uid_t owner) {
    fs::create_directories(at);
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
    ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
  };
  const uid_t me = ::geteuid();
  const std::vector<Case> cases = {
      {"nothing", false, [](const fs::path&, const fs::path&) {}, {{{true, 0700}, {true, 0700}, {true, 0700}}}},
      {"the user's folder, open to all", false, [&](const fs::path& n, const fs::path&) { open_folder(n, me); },
       {{{true, 0755}, {true, 0700}, {true, 0700}}}},
      {"a link to the user's folder, open to all", false,
       [&](const fs::path& n, const fs::path& elsewhere) {
         open_folder(elsewhere, me);
         fs::create_symlink(elsewhere, n);
       },
       {{{true, 0755}, {true, 0755}, {false, 0755}}}},
      {"another account's folder, open to all", true, [&](const fs::path& n, const fs::path&) { open_folder(n, 65534); },
       {{{true, 0755}, {true, 0755}, {false, 0755}}}},
      {"a link to another account's folder", true,
       [&](const fs::path& n, const fs::path& elsewhere) {
         open_folder(elsewhere, 65534);
         fs::create_symlink(elsewhere, n);
       },
       {{{true, 0755}, {true, 0755}, {false, 0755}}}},
      {"a file", false, [](const fs::path& n, const fs::path&) { write_bytes(n, "precious\n"); },
       {{{false, 0644}, {false, 0644}, {false, 0644}}}},
  };
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("skipped: %s needs root\n", c.what.c_str());
      continue;
    }
    const std::array<std::pair<ExistingFolder, const char*>, 3> ways = {
        {{ExistingFolder::kept, "kept"}, {ExistingFolder::tightened, "tightened"}, {ExistingFolder::owned, "owned"}}};
    for (std::size_t i = 0; i < ways.size(); ++i) {
      SCOPED_TRACE(c.what + ", " + ways[i].second);
      test::StoreDir root;
      const fs::path name = root / "a" / "b";
      fs::create_directories(name.parent_path());
      c.plant(name, root / "elsewhere");
      const bool was_link = fs::is_symlink(name);
      const auto taken = create_private_folders(name, ways[i].first);
      EXPECT_EQ(bool(taken), c.after[i].first) << (taken ? "" : taken.error());
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.after[i].second);
      EXPECT_EQ(fs::is_symlink(name), was_link);
    }
  }
  ::umask(old_umask);
}


// A data folder the program did not make as the user's own: a link at its
// place, to a folder of the user's that others may enter (kept on another
// disk, say) or to another account's folder, or another account's folder
// itself. Every store writes there as before, and the folder is left as it
// was: no mode of a folder behind a link, or of a folder that is not the
// user's, is narrowed.
TEST_F(ConsoleFiles, ADataFolderThatIsALinkOrAnotherAccountsIsLeftAsItWas) {
  struct Case {
    std::string what;
    bool link;               // a link at the data folder's place, else the folder itself
    std::optional<uid_t> owner;  // another account's, else the user's
  };
  const std::vector<Case> cases = {
      {"a link to a folder of the user's", true, std::nullopt},
      {"a link to another account's folder", true, 65534},
      {"another account's folder", false, 65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner && ::geteuid() != 0) {
      std::printf("skipped: %s needs root\n", c.what.c_str());
      continue;
    }
    test::StoreDir outside;
    const fs::path folder = c.link ? outside / "shared" : data;
    fs::create_directories(folder);
    if (c.owner) {
      ASSERT_EQ(::chown(folder.c_str(), *c.owner, *c.owner), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    if (c.link) {
      fs::create_directories(data.parent_path());
      fs::create_symlink(folder, data);
    }

    EXPECT_TRUE(connect("switch1", 1));
    EXPECT_TRUE(save_profile("core"));
    EXPECT_TRUE(add_name("n"));
    activity();

    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, c.owner.value_or(::geteuid()));
    EXPECT_EQ(fs::is_symlink(data), c.link);
    EXPECT_EQ(read_profiles(folder / "profiles.json").size(), 1u);
    EXPECT_EQ(load_known_hosts(folder / "known_hosts.json").count("switch1"), 1u);
    EXPECT_EQ(load_credential_index(folder / "credential-index.json"), CredentialIndex{"n"});
    EXPECT_EQ(read_audit(folder / "audit.jsonl").size(), 1u);
    fs::remove_all(data);
    start_again();
  }
}

// Each row plants a link in the data folder and makes the write that would
// go through it. The link's target, outside the folder, is never written
// or created; a temporary name is made afresh, so the write succeeds, and
// an append or a new log fails as a failed write fails.
TEST_F(ConsoleFiles, NoWriterFollowsALinkOutOfTheFolder) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string link;  // its name in the data folder
    std::function<void(ConsoleFiles&)> write;
    std::function<void(ConsoleFiles&)> check;  // what the write left in the folder
  };
  const auto pinned = [](ConsoleFiles& t) {
    EXPECT_EQ(load_known_hosts(t.data / "known_hosts.json").count("switch1"), 1u);
  };
  const auto profile_saved = [](ConsoleFiles& t) { EXPECT_EQ(read_profiles(t.data / "profiles.json").size(), 1u); };
  const auto name_indexed = [](ConsoleFiles& t) {
    EXPECT_EQ(load_credential_index(t.data / "credential-index.json"), CredentialIndex{"n"});
  };
  const std::vector<Case> cases = {
      {"known_hosts.tmp", [](ConsoleFiles& t) { EXPECT_TRUE(t.connect("switch1", 1)); }, pinned},
      {"profiles.tmp", [](ConsoleFiles& t) { t.save_profile("core"); }, profile_saved},
      {"profiles." + pid + ".tmp", [](ConsoleFiles& t) { t.save_profile("core"); }, profile_saved},
      {"credential-index.tmp", [](ConsoleFiles& t) { EXPECT_TRUE(t.add_name("n")); }, name_indexed},
      {"credential-index." + pid + ".tmp", [](ConsoleFiles& t) { EXPECT_TRUE(t.add_name("n")); }, name_indexed},
      // The trim of a log over its cap goes through this process's name.
      {"audit." + pid + ".tmp",
       [](ConsoleFiles& t) {
         t.console->audit = std::make_shared<AuditLog>(AuditLog{t.data / "audit.jsonl", 2});
         for (int i = 0; i < 3; ++i) t.activity();
       },
       [](ConsoleFiles& t) { EXPECT_EQ(read_audit(t.data / "audit.jsonl").size(), 2u); }},
      {"audit.jsonl", [](ConsoleFiles& t) { t.activity(); },
       [](ConsoleFiles& t) { EXPECT_TRUE(fs::is_symlink(t.data / "audit.jsonl")); }},
      // A lock file that is a link fails the save; the pin holds for this run.
      {"known_hosts.json.lock", [](ConsoleFiles& t) { EXPECT_TRUE(t.connect("switch1", 1)); },
       [](ConsoleFiles& t) {
         EXPECT_FALSE(fs::exists(t.data / "known_hosts.json"));
         EXPECT_TRUE(t.connect("switch1", 1));
       }},
  };
  for (const auto& c : cases) {
    for (const bool target_exists : {true, false}) {
      SCOPED_TRACE(c.link + (target_exists ? " to a file" : " to no file"));
      test::StoreDir outside;
      const fs::path target = outside / "bashrc";
      if (target_exists) write_bytes(target, "precious\n");
      fs::create_directories(data);
      fs::create_symlink(target, data / c.link);
      c.write(*this);
      c.check(*this);
      if (target_exists)
        EXPECT_EQ(read_bytes(target), "precious\n");
      else
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      fs::remove_all(data);
      start_again();
    }
  }
}

// A log started where the log folder holds something else at the log's
// name starts under a fresh name instead: nothing is written to or through
// what stands there. The folder is shared on purpose (1777), as a log
// folder among the user's documents may be, so another user can make a
// file at the name a log of the next seconds will have; had the log gone
// on in it, the device's output would be in a file that user owns and
// reads.
TEST_F(ConsoleFiles, ALogGoesOnlyIntoAFileOfTheUsersOwn) {
  struct Case {
    std::string what;
    bool needs_root;  // to make a file of another user
    std::function<void(const fs::path& name)> plant;
    std::function<void(const fs::path& name)> unchanged;
  };
  test::StoreDir outside;
  const fs::path target = outside / "bashrc";
  const std::vector<Case> cases = {
      {"another user's file", true,
       [](const fs::path& n) {
         write_bytes(n, "");
         ASSERT_EQ(::chown(n.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(n.c_str(), 0666), 0);
       },
       [](const fs::path& n) {
         struct stat st {};
         ASSERT_EQ(::lstat(n.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 65534u);
         EXPECT_EQ(st.st_size, 0);
       }},
      {"a link", false, [&](const fs::path& n) { fs::create_symlink(target, n); },
       [&](const fs::path& n) { EXPECT_TRUE(fs::is_symlink(n)); }},
      {"a FIFO", false, [](const fs::path& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0666), 0); },
       [](const fs::path& n) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(n))); }},
      {"a folder", false, [](const fs::path& n) { fs::create_directory(n); },
       [](const fs::path& n) { EXPECT_TRUE(fs::is_empty(n)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("skipped: %s needs root\n", c.what.c_str());
      continue;
    }
    write_bytes(target, "precious\n");
    fs::create_directories(console->logs_dir);
    ASSERT_EQ(::chmod(console->logs_dir.c_str(), 01777), 0);
    // The name the log is about to get, for this second and the next few.
    const auto now = system_now();
    std::vector<fs::path> planted;
    for (int s = 0; s < 5; ++s) {
      planted.push_back(console->logs_dir / session_log_file_name("switch1:22", now + std::chrono::seconds(s)));
      c.plant(planted.back());
    }

    auto out = call("console_log_start", {{"id", 1}, {"label", "switch1:22"}});
    ASSERT_TRUE(out.ok) << out.error;
    const fs::path path = out.value.get<std::string>();
    EXPECT_EQ(path.parent_path(), console->logs_dir);
    EXPECT_EQ(std::count(planted.begin(), planted.end(), path), 0) << path;
    EXPECT_TRUE(path.filename().string().starts_with("kelvo-console-switch1-22-")) << path;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const auto sink = make_event_sink(host, "ssh", "switch1:22", console->logs, console->audit, 1);
    const std::string secret = "TOP-SECRET-42\r\n";
    (*sink)(ev::Data{std::vector<std::uint8_t>(secret.begin(), secret.end())});
    EXPECT_EQ(read_bytes(path), "TOP-SECRET-42\n");
    for (const auto& p : planted) c.unchanged(p);
    EXPECT_EQ(read_bytes(target), "precious\n");

    EXPECT_TRUE(call("console_log_stop", {{"id", 1}}).ok);
    fs::remove_all(console->logs_dir);
  }
}

// Two logs of one label started in the same second go on in one file,
// also when that second's name is taken and the first log went to the
// next name.
TEST_F(ConsoleFiles, LogsOfOneLabelAndSecondShareOneFile) {
  const auto now = system_now();
  for (const bool name_taken : {false, true}) {
    SCOPED_TRACE(name_taken ? "the second's name taken" : "the second's name free");
    fs::create_directories(console->logs_dir);
    if (name_taken) {
      ASSERT_EQ(::mkfifo((console->logs_dir / session_log_file_name("switch1:22", now)).c_str(), 0600), 0);
    }
    auto first = open_session_log(console->logs_dir, "switch1:22", now);
    ASSERT_TRUE(first) << first.error();
    std::fputs("first\n", first->first.get());
    auto second = open_session_log(console->logs_dir, "switch1:22", now);
    ASSERT_TRUE(second) << second.error();
    std::fputs("second\n", second->first.get());
    EXPECT_EQ(second->second, first->second);
    EXPECT_EQ(first->second, console->logs_dir / session_log_file_name("switch1:22", now, name_taken ? 2 : 1));
    EXPECT_EQ(read_bytes(first->second), "first\nsecond\n");
    fs::remove_all(console->logs_dir);
  }
}

// ---- temporary files left by writers that died ----

// A process of the test's own that runs until the test ends, holding a
// lock on `held` (when given) as a writer holds its temporary file.
class LiveProcess {
 public:
  explicit LiveProcess(const fs::path& held = {}) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!held.empty()) {
        const int fd = ::open(held.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      }
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~LiveProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Each store, at its next write, removes the temporary files of its own
// that no running process holds: the shared name, and the names of
// processes that have died. One of a running process, or one that a
// running process holds locked, stays; so does everything else.
TEST_F(ConsoleFiles, StaleTemporaryFilesGoAtTheStoresNextWrite) {
  struct Case {
    std::string stem;
    std::function<void(ConsoleFiles&)> write;
  };
  const std::vector<Case> cases = {
      {"known_hosts", [](ConsoleFiles& t) { EXPECT_TRUE(t.connect("switch1", 1)); }},
      {"profiles", [](ConsoleFiles& t) { t.save_profile("core"); }},
      {"credential-index", [](ConsoleFiles& t) { EXPECT_TRUE(t.add_name("n")); }},
      {"audit", [](ConsoleFiles& t) { t.activity(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    fs::create_directories(data);
    const auto temp = [&](auto pid) { return data / (c.stem + "." + std::to_string(pid) + ".tmp"); };
    const fs::path crashed = temp(dead_pid());
    const fs::path crashed_but_held = temp(dead_pid());
    const fs::path shared = data / (c.stem + ".tmp");
    const fs::path other = data / (c.stem + ".json.20240131T120000Z.bak");
    for (const auto& f : {crashed, crashed_but_held, shared, other}) write_bytes(f, "half of a file");
    LiveProcess holder(crashed_but_held);
    LiveProcess running;
    const fs::path in_use = temp(running.pid());
    write_bytes(in_use, "half of a file");

    c.write(*this);
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_FALSE(fs::exists(shared));
    EXPECT_TRUE(fs::exists(crashed_but_held));
    EXPECT_TRUE(fs::exists(in_use));
    EXPECT_TRUE(fs::exists(other));
    fs::remove_all(data);
  }
}

// ---- a known_hosts.json repaired or removed while the program runs ----

// An unreadable file keeps every host-key check closed; repairing it,
// removing it, or another copy of the program finishing its write opens
// the checks again at the next connection, with what the file now holds.
TEST_F(ConsoleFiles, UnreadablePinsAreReadAgainAtEachCheck) {
  const fs::path path = data / "known_hosts.json";
  const std::string good = known_hosts_json({{"router", Pin{"ssh-ed25519", "SHA256:r", "", "1"}}});
  struct Case {
    std::string name;
    std::function<void()> mend;
    std::vector<std::string> pins_after;  // once switch1 is pinned
  };
  const std::vector<Case> cases = {
      {"repaired", [&] { write_bytes(path, good); }, {"router", "switch1"}},
      {"removed", [&] { fs::remove(path); }, {"switch1"}},
      {"written whole by another copy", [&] { ASSERT_TRUE(save_known_hosts(path, {})); }, {"switch1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data);
    write_bytes(path, good.substr(0, good.size() / 2));
    auto store = open_known_hosts(path);
    ASSERT_TRUE(store->unreadable);
    console->known_hosts = store;
    EXPECT_FALSE(connect("switch1", 1, store));
    EXPECT_FALSE(call("console_known_host_remove", {{"host", "router"}, {"port", 22}}).ok);
    EXPECT_EQ(read_bytes(path), good.substr(0, good.size() / 2));

    c.mend();
    EXPECT_EQ(call("console_known_hosts").value.size(), c.pins_after.size() - 1);
    EXPECT_TRUE(connect("switch1", 1, store));
    EXPECT_FALSE(store->unreadable);
    std::vector<std::string> keys;
    for (const auto& [key, pin] : load_known_hosts(path)) keys.push_back(key);
    EXPECT_EQ(keys, c.pins_after);
    EXPECT_FALSE(connect("switch1", 2, store));  // a changed key is refused again
    fs::remove_all(data);
  }
}

// ---- a FIFO at a store's name ----

// Runs `work` on a thread of its own and tells whether it ended within
// `limit`. Work still waiting then is set free (each of `fifos` is opened
// for writing and closed again, which ends a wait to open it for reading)
// so that the test goes on and fails instead of hanging.
bool ends_within(std::chrono::milliseconds limit, const std::function<void()>& work,
                 const std::vector<fs::path>& fifos) {
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  const bool in_time = ended.wait_for(limit) == std::future_status::ready;
  while (ended.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    for (const auto& f : fifos) {
      const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  worker.join();
  return in_time;
}

bool has_set_aside_file(const fs::path& dir) {
  return test::folder_listing(dir).find(".bak") != std::string::npos;
}

// Each store with a FIFO at its name, made before the program starts (the
// stores are read as a start reads them) or while it runs: every read of
// it is a read of an unreadable file, at once, never a wait for a writer.
// The pinned keys fail closed, profiles and the index read as empty and
// are not written over, the activity log reads as empty and its appends
// fail; the FIFO stays where it is.
TEST_F(ConsoleFiles, AFifoAtAStoresNameIsAnUnreadableFileAndNeverAWait) {
  struct Case {
    std::string name;
    std::function<void(ConsoleFiles&, const fs::path&)> at_start;  // what the start read
    std::function<void(ConsoleFiles&, const fs::path&)> in_use;
  };
  const std::string not_a_file = io_error_text(EINVAL);
  const std::vector<Case> cases = {
      {"known_hosts.json",
       [](ConsoleFiles& t, const fs::path&) {
         EXPECT_TRUE(t.console->known_hosts->unreadable);
         EXPECT_TRUE(t.console->known_hosts->pins.empty());
       },
       [](ConsoleFiles& t, const fs::path& fifo) {
         EXPECT_FALSE(t.connect("switch1", 1));
         EXPECT_EQ(t.call("console_known_hosts").value, json::array());
         EXPECT_EQ(t.call("console_known_host_remove", {{"host", "switch1"}, {"port", 22}}).error,
                   unreadable_known_hosts_text(fifo));
       }},
      {"profiles.json", [](ConsoleFiles&, const fs::path& fifo) { EXPECT_TRUE(read_profiles(fifo).empty()); },
       [&](ConsoleFiles& t, const fs::path&) {
         EXPECT_EQ(t.call("console_profiles").value, json::array());
         auto saved = t.call("console_profile_save", {{"profile", {{"id", ""}, {"name", "core"}, {"kind", "telnet"},
                                                                    {"host", "10.0.0.1"}, {"port", 23}}}});
         EXPECT_EQ(saved.error, not_a_file);
       }},
      {"credential-index.json",
       [](ConsoleFiles&, const fs::path& fifo) { EXPECT_TRUE(load_credential_index(fifo).empty()); },
       [&](ConsoleFiles& t, const fs::path&) {
         auto added = t.add_name("n");
         ASSERT_FALSE(added);
         EXPECT_EQ(added.error(), not_a_file);
       }},
      {"audit.jsonl", [](ConsoleFiles&, const fs::path& fifo) { EXPECT_TRUE(read_audit(fifo).empty()); },
       [](ConsoleFiles& t, const fs::path&) {
         EXPECT_EQ(t.call("console_audit").value, json::array());
         EXPECT_FALSE(append_audit(*t.console->audit, AuditEntry{"1", "a", "k", "t", {}, {}, {}}));
         EXPECT_TRUE(t.call("console_log_stop", {{"id", 1}}).ok);
         // Its entry fails at the FIFO and is dropped; until then it would
         // be listed, or written into the next case's fresh folder.
         EXPECT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(4)));
       }},
  };
  for (const auto& c : cases) {
    for (const bool before_start : {true, false}) {
      SCOPED_TRACE(c.name + (before_start ? ", made before the start" : ", made during the run"));
      const fs::path fifo = data / c.name;
      fs::create_directories(data);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      const bool in_time = ends_within(
          std::chrono::seconds(5),
          [&] {
            if (before_start) {
              start_again();
              c.at_start(*this, fifo);
            }
            c.in_use(*this, fifo);
          },
          {fifo});
      EXPECT_TRUE(in_time) << "waited for a writer of the FIFO";
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
      EXPECT_FALSE(has_set_aside_file(data)) << test::folder_listing(data);
      fs::remove_all(data);
      start_again();
    }
  }
}

// ---- a full descriptor table ----

// Uses up the process's descriptor table but for `free` descriptors until
// the object goes.
class FullDescriptorTable {
 public:
  explicit FullDescriptorTable(int free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < free && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~FullDescriptorTable() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// A write whose read of the store fails for want of a descriptor fails
// with that error and leaves the file where it is, as it is: only a file
// whose content does not read as the store is set aside. Once descriptors
// are free again the next write keeps what the file held and the change
// that could not be written.
TEST_F(ConsoleFiles, AReadThatFailsFailsTheWriteAndLeavesTheFile) {
  struct Case {
    std::string file;
    std::function<void(ConsoleFiles&)> fill;
    std::function<void(ConsoleFiles&)> change;  // with one descriptor free
    std::function<void(ConsoleFiles&)> again;   // with descriptors free
  };
  const std::string too_many = io_error_text(EMFILE);
  const std::vector<Case> cases = {
      {"profiles.json",
       [](ConsoleFiles& t) {
         for (int i = 1; i <= 5; ++i) t.save_profile("old-" + std::to_string(i));
       },
       [&](ConsoleFiles& t) {
         auto saved = t.call("console_profile_save", {{"profile", {{"id", ""}, {"name", "new"}, {"kind", "telnet"},
                                                                    {"host", "10.0.0.1"}, {"port", 23}}}});
         EXPECT_EQ(saved.error, too_many);
       },
       [](ConsoleFiles& t) {
         EXPECT_EQ(t.call("console_profiles").value.size(), 5u);
         t.save_profile("new");
         EXPECT_EQ(read_profiles(t.data / "profiles.json").size(), 6u);
       }},
      {"credential-index.json",
       [](ConsoleFiles& t) {
         ASSERT_TRUE(t.add_name("a"));
         ASSERT_TRUE(t.add_name("b"));
       },
       [&](ConsoleFiles& t) {
         auto added = t.add_name("c");
         ASSERT_FALSE(added);
         EXPECT_EQ(added.error(), too_many);
       },
       [](ConsoleFiles& t) {
         ASSERT_TRUE(t.add_name("d"));
         EXPECT_EQ(load_credential_index(t.data / "credential-index.json"), (CredentialIndex{"a", "b", "c", "d"}));
       }},
      {"known_hosts.json", [](ConsoleFiles& t) { ASSERT_TRUE(t.connect("router", 1)); },
       // The pin holds for the run though its save failed.
       [](ConsoleFiles& t) { EXPECT_TRUE(t.connect("switch1", 2)); },
       [](ConsoleFiles& t) {
         EXPECT_TRUE(t.connect("switch3", 3));
         EXPECT_EQ(load_known_hosts(t.data / "known_hosts.json").size(), 3u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    c.fill(*this);
    const fs::path path = data / c.file;
    const std::string before = read_bytes(path);
    {
      FullDescriptorTable full(1);
      c.change(*this);
    }
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_FALSE(has_set_aside_file(data)) << test::folder_listing(data);
    c.again(*this);
    fs::remove_all(data);
    start_again();
  }
}

// A read of known_hosts.json that fails for want of a descriptor, after
// another copy rewrote the file, says nothing about what the file holds:
// the pins stay listed as last read, a removal fails with the read's
// error and advises nothing that would lose the pins, and a key is not
// judged but refused with the same reason. Once descriptors are free the
// file, untouched, is read again and the pinned key passes.
TEST_F(ConsoleFiles, PinsThatCannotBeReadForWantOfADescriptorAreNeitherLostNorJudged) {
  ASSERT_TRUE(connect("switch1", 1));
  const fs::path path = data / "known_hosts.json";
  const std::string text = read_bytes(path);
  ASSERT_TRUE(replace_file(path, text));
  const std::string why = "can't be read: " + io_error_text(EMFILE);
  {
    FullDescriptorTable full(0);
    const json listed = call("console_known_hosts").value;
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["host"], "switch1");
    const std::string refused = call("console_known_host_remove", {{"host", "switch1"}, {"port", 22}}).error;
    EXPECT_NE(refused.find(why), std::string::npos) << refused;
    EXPECT_EQ(refused.find("remove it"), std::string::npos) << refused;
    auto state = std::make_shared<HandshakeState>();
    SshHandler h{"switch1", 22, console->known_hosts, nullptr, state};
    EXPECT_FALSE(h.check_host_key(key_blob(1)));
    ASSERT_TRUE(state->unchecked);
    EXPECT_NE(state->unchecked->find(why), std::string::npos) << *state->unchecked;
  }
  EXPECT_EQ(read_bytes(path), text);
  EXPECT_FALSE(has_set_aside_file(data)) << test::folder_listing(data);
  EXPECT_TRUE(connect("switch1", 1));
  EXPECT_EQ(call("console_known_hosts").value.size(), 1u);
}

// ---- a log folder the user may not write in ----

// Runs `fn` in a child process that has dropped every capability, so that
// the folder's modes hold for it as they hold for a user's program (the
// tests run as root, whose file-access override would pass them); what
// `fn` returned.
std::string without_capabilities(const std::function<std::string()>& fn) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
    const std::string text = fn();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not drop its capabilities";
  return text;
}

// A folder the user may not write in (or not even enter) fails a log's
// start with the system's own text, not as a hundred names taken.
TEST_F(ConsoleFiles, ALogFolderTheUserMayNotWriteInFailsWithItsError) {
  for (const mode_t mode : {0555, 0000}) {
    SCOPED_TRACE(mode);
    fs::create_directories(console->logs_dir);
    ASSERT_EQ(::chmod(console->logs_dir.c_str(), mode), 0);
    const std::string text = without_capabilities([&] {
      auto opened = open_session_log(console->logs_dir, "switch1:22", system_now());
      return opened ? std::string("opened") : opened.error();
    });
    EXPECT_EQ(text, io_error_text(EACCES));
    ASSERT_EQ(::chmod(console->logs_dir.c_str(), 0700), 0);
    EXPECT_EQ(test::folder_listing(console->logs_dir), "");
    fs::remove_all(console->logs_dir);
  }
}

// ---- a lock held by a copy of the program that stopped ----

// A first connection that waits for known_hosts.json's lock, held by a
// copy of the program that is stopped, holds no lock of this process
// meanwhile: the list of pinned keys answers at once. When the copy goes
// on, the pin is saved.
TEST_F(ConsoleFiles, AHostKeyCheckWaitingForTheFileLockBlocksNoList) {
  fs::create_directories(data);
  const fs::path lock = store_lock_path(data / "known_hosts.json");
  write_bytes(lock, "");
  auto holder = std::make_unique<LiveProcess>(lock);
  auto check = std::async(std::launch::async, [&] { return connect("switch1", 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("console_known_hosts").value, json::array());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  holder.reset();
  EXPECT_TRUE(check.get());
  EXPECT_EQ(load_known_hosts(data / "known_hosts.json").count("switch1"), 1u);
}

}  // namespace
}  // namespace orv
