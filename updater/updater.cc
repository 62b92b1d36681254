/*
 * Turns the updater configuration into settings, fetches and validates a release manifest,
 * downloads and minisign-checks the installer, then writes it to a private temporary file and
 * hands the process over to it. Control runs Updater::build, then check, download and install in
 * that order; each later step takes the Update that check returned, and install ends the process
 * when it succeeds. The file helpers share the folder prefix, the installer and part names and a
 * lock on the folder, so remove_cut_off_installers can tell an abandoned write from one under way.
 * The plug-in only registers the settings and a permission set.
 */
#include "updater/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "updater/minisign.h"
#include "updater/semver.h"

// The process's own environment block, given to the installer when no environment was passed to
// build.
extern char** environ;

namespace orv {

Result<UpdaterSettings> read_updater_settings(const nlohmann::json& section) {
  using R = Result<UpdaterSettings>;
  if (!section.is_object()) return R::fail("updater: settings must be an object");
  UpdaterSettings s;
  // Updater::build repeats the https check on whatever settings it is given.
  auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty())
    return R::fail("updater: at least one endpoint is required");
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return R::fail("updater: endpoints must be strings");
    auto text = e.get<std::string>();
    if (!is_https_url(text)) return R::fail("updater: endpoint is not https: " + text);
    s.endpoints.push_back(text);
  }
  auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
    return R::fail("updater: a public key is required");
  s.pubkey = pubkey->get<std::string>();
  // A missing or non-boolean requireSignedVersion keeps the default false; installMode is read
  // only from a 'windows' object and stays empty otherwise.
  if (auto it = section.find("requireSignedVersion"); it != section.end() && it->is_boolean())
    s.require_signed_version = it->get<bool>();
  if (auto it = section.find("windows"); it != section.end() && it->is_object())
    s.install_mode = it->value("installMode", "");
  return s;
}

namespace {

// Deepest nesting of arrays and objects, strings skipped; the parser is not
// asked to build what would be too deep to take apart again.
int json_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Backslash escapes are followed so that an escaped quote does not end a string, and brackets
    // inside string text are never counted.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Stops at the first level past the limit, so a huge nested body is not scanned to its end.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

Result<std::string> string_member(const nlohmann::json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return Result<std::string>::fail(where + " has no " + key + " text");
  return it->get<std::string>();
}

std::optional<std::string> optional_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string target_list() {
  std::string out;
  // With the current keys this gives 'linux-x86_64-run or linux-x86_64'.
  for (auto k : kTargetKeys) out += (out.empty() ? "" : " or ") + std::string(k);
  return out;
}

}  // namespace

Result<Update> read_manifest(std::string_view body, const UpdateLimits& limits) {
  using R = Result<Update>;
  // Depth is checked on the raw text before parsing, so the parser never builds a tree deeper than
  // the limit.
  if (json_depth(body, limits.manifest_depth) > limits.manifest_depth)
    return R::fail("the release manifest is nested too deeply");
  // With exceptions turned off, a parse error comes back as a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return R::fail("the release manifest is not valid JSON");
  if (!doc.is_object()) return R::fail("the release manifest is not a JSON object");
  Update u;
  auto version = string_member(doc, "version", "the release manifest");
  if (!version) return R::fail(version.error());
  if (version->size() > limits.version_chars)
    return R::fail("the release version is longer than " + std::to_string(limits.version_chars) + " characters");
  // The text is kept as given; check parses it again and relies on this test having passed.
  if (!SemVer::parse(*version)) return R::fail("the release version is not a semantic version");
  u.version = std::move(*version);
  u.pub_date = optional_string(doc, "pub_date");
  u.notes = optional_string(doc, "notes");

  const nlohmann::json* entry = nullptr;
  std::string where;
  // With a platforms object, the first of kTargetKeys present wins even if a later key is also
  // there; without one, url and signature are read from the manifest's top level.
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return R::fail("the release manifest's platforms is not an object");
    for (auto key : kTargetKeys) {
      if (auto it = platforms->find(std::string(key)); it != platforms->end()) {
        entry = &*it;
        where = "the manifest's entry " + std::string(key);
        break;
      }
    }
    if (!entry) return R::fail("the release manifest has no entry for " + target_list());
    if (!entry->is_object()) return R::fail(where + " is not an object");
  } else {
    entry = &doc;
    where = "the release manifest";
  }
  auto url = string_member(*entry, "url", where);
  if (!url) return R::fail(url.error());
  auto signature = string_member(*entry, "signature", where);
  if (!signature) return R::fail(signature.error());
  u.url = std::move(*url);
  u.signature = std::move(*signature);
  return u;
}

Result<void> verify_installer(std::span<const std::uint8_t> bytes, std::string_view signature_b64,
                              std::string_view pubkey_b64, bool require_signed_version, std::string_view version) {
  using R = Result<void>;
  // The key and the signature are each Base64 of a whole minisign file, decoded before parsing.
  auto key_file = decode_base64(pubkey_b64);
  if (!key_file) return R::fail("the public key is not Base64");
  auto key = parse_minisign_key(*key_file);
  if (!key) return R::fail(key.error());
  auto sig_file = decode_base64(signature_b64);
  if (!sig_file) return R::fail("the signature is not Base64");
  auto sig = parse_minisign_signature(*sig_file);
  if (!sig) return R::fail(sig.error());
  if (auto r = verify_minisign(*key, *sig, bytes); !r) return r;
  // The match is an exact text comparison with the manifest's version; without the setting, any
  // signature by the key over these bytes passes.
  if (require_signed_version) {
    auto signed_for = signed_version(*sig);
    if (!signed_for) return R::fail("the signature names no version");
    if (*signed_for != version) return R::fail("the signature was made for another version");
  }
  return {};
}

Result<Updater> Updater::build(UpdaterSettings settings, std::string current_version, std::vector<std::string> args,
                               std::function<void()> on_exit,
                               std::optional<std::vector<std::string>> environment) {
  using R = Result<Updater>;
  if (settings.endpoints.empty()) return R::fail("no update endpoint is configured");
  for (const auto& e : settings.endpoints)
    if (!is_https_url(e)) return R::fail("the update endpoint is not https: " + e);
  // The key is parsed here only to fail early; settings_ keeps the Base64 text, and
  // verify_installer decodes and parses it again on each download.
  auto key_file = decode_base64(settings.pubkey);
  if (!key_file) return R::fail("the public key is not Base64");
  if (auto key = parse_minisign_key(*key_file); !key) return R::fail(key.error());
  if (!SemVer::parse(current_version)) return R::fail("the program's version is not a semantic version");
  Updater u;
  u.user_agent_ = "orvanel-updater/" + current_version;
  u.settings_ = std::move(settings);
  u.current_version_ = std::move(current_version);
  u.args_ = std::move(args);
  u.on_exit_ = std::move(on_exit);
  u.environment_ = std::move(environment);
  return u;
}

Result<std::optional<Update>> Updater::check() const {
  using R = Result<std::optional<Update>>;
  const auto& l = settings_.limits;
  // Only the first endpoint is asked; size and time limits for the manifest come from the
  // settings.
  HttpRequest req{settings_.endpoints.front(), "application/json", user_agent_, settings_.ca_file,
                  HttpLimits{l.manifest_bytes, l.stall_seconds, 1024, 30, l.manifest_seconds}};
  auto resp = https_get(req);
  if (!resp) return R::fail(resp.error());
  // 204 No Content means no release is on offer, which is not an error.
  if (resp->status == 204) return std::optional<Update>{};
  if (resp->status < 200 || resp->status > 299)
    return R::fail("the update service answered with status " + std::to_string(resp->status));
  std::string_view body(reinterpret_cast<const char*>(resp->body.data()), resp->body.size());
  auto update = read_manifest(body, l);
  if (!update) return R::fail(update.error());
  // Both parses succeed because read_manifest and build already checked these texts; an equal or
  // older release gives an empty result.
  if (compare_precedence(*SemVer::parse(update->version), *SemVer::parse(current_version_)) <= 0)
    return std::optional<Update>{};
  return std::optional<Update>{std::move(*update)};
}

Result<std::vector<std::uint8_t>> Updater::download(const Update& update) const {
  using R = Result<std::vector<std::uint8_t>>;
  // The manifest's url is checked here, since read_manifest accepts any string for it.
  if (!is_https_url(update.url)) return R::fail("the download address is not https");
  const auto& l = settings_.limits;
  HttpRequest req{update.url, "application/octet-stream", user_agent_, settings_.ca_file,
                  HttpLimits{l.installer_bytes, l.stall_seconds, 1024, 30, l.download_seconds}};
  auto resp = https_get(req);
  if (!resp) return R::fail(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return R::fail("Download request failed with status: " + std::to_string(resp->status));
  // The body is returned only after its signature verifies, so this method never hands out
  // unverified bytes.
  if (auto r = verify_installer(resp->body, update.signature, settings_.pubkey, settings_.require_signed_version,
                                update.version);
      !r)
    return R::fail(r.error());
  return std::move(resp->body);
}

namespace {

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Folders are this prefix plus the six characters mkdtemp fills in; remove_cut_off_installers
// matches on exactly that length.
constexpr const char* kFolderPrefix = "orvanel-update-";
constexpr const char* kInstallerName = "installer.run";
// Where an installer is written on a file system that cannot make a file
// without a name; it takes its name once it is whole.
constexpr const char* kPartName = "installer.run.part";

// Owns a file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // A negative fd means nothing to close, which lets code that closes by hand hand the descriptor
  // off by setting it to -1.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string installer_temp_dir() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  // temp_directory_path follows TMPDIR; on any error /tmp is used instead.
  return ec ? std::string("/tmp") : temp.string();
}

void remove_private_installer(const std::string& path) {
  // Each removal may fail harmlessly: the installer or part file may not exist, and rmdir leaves a
  // folder that is not empty.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  ::unlink(path.c_str());
  ::unlink((folder / kPartName).c_str());
  ::rmdir(folder.c_str());
}

// The installer is written without a name (O_TMPFILE) and named only once
// it is whole: a process ended during the write (SIGTERM, SIGKILL, a crash)
// takes the bytes with it, and only its empty folder is left, which the
// next start removes (remove_cut_off_installers). The folder is locked
// while the installer is written, so that a start of another copy leaves
// a write under way alone.
Result<std::string> write_private_installer(const std::string& temp_dir, std::span<const std::uint8_t> bytes,
                                            std::chrono::seconds limit) {
  using R = Result<std::string>;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string pattern = (std::filesystem::path(temp_dir) / (std::string(kFolderPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (!mkdtemp(pattern.data())) return R::fail(os_error(errno));
  std::string path = pattern + "/" + kInstallerName;
  // Up to 256 MiB must not stay behind in the temporary folder when it
  // cannot be used.
  auto fail = [&](int e) {
    remove_private_installer(path);
    return R::fail(os_error(e));
  };
  Fd folder(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd < 0) return fail(errno);
  // The exclusive lock lasts as long as folder's descriptor, which closes on every return, so it
  // covers both the write and the naming.
  if (::flock(folder.fd, LOCK_EX) != 0) return fail(errno);
  bool named = false;
  // An unnamed file in the folder; file systems without O_TMPFILE answer with one of the three
  // errors tested below, and then a part file made with O_EXCL is used instead.
  int fd = ::openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    named = true;
    fd = ::openat(folder.fd, kPartName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  }
  if (fd < 0) return fail(errno);
  Fd file(fd);
  // The umask may have taken the execute bits away.
  if (::fchmod(file.fd, 0700) != 0) return fail(errno);
  // In pieces, so that a disk slow enough to hold the exit up is noticed.
  constexpr std::size_t kPiece = 4u << 20;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The deadline is checked only between pieces, so one 4 MiB write can run past it.
    if (std::chrono::steady_clock::now() > deadline) {
      remove_private_installer(path);
      return R::fail("writing the installer took longer than " + std::to_string(limit.count()) + " s");
    }
    ssize_t n = ::write(file.fd, bytes.data() + done, std::min(kPiece, bytes.size() - done));
    // An interrupted write is retried without counting; a zero-byte write becomes EIO so the loop
    // cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The part file is renamed; the unnamed file is linked in through its /proc/self/fd entry, with
  // AT_SYMLINK_FOLLOW so linkat links the file itself rather than the proc link.
  const int given = named ? ::renameat(folder.fd, kPartName, folder.fd, kInstallerName)
                          : ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(file.fd)).c_str(), folder.fd,
                                     kInstallerName, AT_SYMLINK_FOLLOW);
  if (given != 0) return fail(errno);
  // Closed by hand so that a close error fails the write; the exchange keeps the destructor from
  // closing it a second time.
  const int closed = ::close(std::exchange(file.fd, -1));
  if (closed != 0) return fail(errno);
  return path;
}

void remove_cut_off_installers(const std::string& temp_dir) {
  Fd temp(::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (temp.fd < 0) return;
  // fdopendir takes ownership of a duplicate, so temp.fd stays open for the openat and unlinkat
  // calls after closedir.
  const int listed = ::fcntl(temp.fd, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!listing) {
    if (listed >= 0) ::close(listed);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    // Only names of the exact mkdtemp shape are collected, and all of them before any removal, so
    // removing folders cannot disturb the listing.
    if (name.size() == std::strlen(kFolderPrefix) + 6 && name.starts_with(kFolderPrefix)) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    Fd folder(::openat(temp.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // A folder is skipped unless it opens without following a link and belongs to this effective
    // user.
    if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || st.st_uid != ::geteuid()) continue;
    // Locked: an installer is being written there now.
    if (::flock(folder.fd, LOCK_EX | LOCK_NB) != 0) continue;
    ::unlinkat(folder.fd, kPartName, 0);
    // A whole installer stays: it may be running.
    ::unlinkat(temp.fd, name.c_str(), AT_REMOVEDIR);
  }
}

Result<void> Updater::install(const Update&, std::span<const std::uint8_t> bytes) const {
  using R = Result<void>;
  std::error_code ec;
  // install_seconds bounds only the write; spawning is bounded by the retry loop below.
  auto path = write_private_installer(installer_temp_dir(), bytes, std::chrono::seconds(settings_.limits.install_seconds));
  if (!path) return R::fail(path.error());

  // With args_ {'orvanel', '-x'} and passive mode, the installer gets: <path> --passive --relaunch
  // <program file> -x.
  std::vector<std::string> argv_text{*path};
  if (settings_.install_mode == "passive") argv_text.push_back("--passive");
  argv_text.push_back("--relaunch");
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The running file comes from /proc/self/exe; if that cannot be read, args_'s first entry is
  // used, or 'orvanel' when args_ is empty.
  argv_text.push_back(ec ? (args_.empty() ? std::string("orvanel") : args_.front()) : exe.string());
  for (std::size_t i = 1; i < args_.size(); ++i) argv_text.push_back(args_[i]);
  std::vector<char*> argv;
  // These pointers point into argv_text and env_text, which must stay alive until posix_spawn
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The exit hook runs before spawning, so it has also run when spawning then fails.
  if (on_exit_) on_exit_();

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the installer outlives this process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The installer's standard input is /dev/null; its output and error are inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = 0;
  // A child forked elsewhere in the process may briefly hold the file open
  // for writing.
  for (int attempt = 0; attempt < 20; ++attempt) {
    rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environment_ ? envp.data() : environ);
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    remove_private_installer(*path);
    return R::fail(os_error(rc));
  }
  // stdio buffers are flushed by hand because _Exit skips atexit handlers, static destructors and
  // stdio flushing.
  std::fflush(nullptr);
  std::_Exit(0);
}

namespace {

// handle answers false for every command, so this plug-in only supplies settings and permission
// names.
class UpdaterPlugin final : public fw::Plugin {
 public:
  std::string name() const override { return "updater"; }
  Result<void> init(fw::App& app, const nlohmann::json& config) override {
    auto s = read_updater_settings(config);
    if (!s) return Result<void>::fail(s.error());
    // When the settings cannot be read, init fails before anything is managed.
    app.manage(std::make_shared<UpdaterSettings>(std::move(*s)));
    return {};
  }
  std::vector<fw::PermissionDef> permission_defs() const override {
    return {{"updater:default",
             {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
              "plugin:updater|download_and_install"},
             {}}};
  }
  bool handle(fw::App&, std::string_view, fw::Invoke&) override { return false; }
};

}  // namespace

std::unique_ptr<fw::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace orv
