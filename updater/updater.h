// The application updater: release-manifest check, download, minisign
// verification and installer launch, over https only (libcurl, OpenSSL).
//
// Its plug-in reads the "updater" section of the built-in configuration and
// keeps the settings as managed state; its commands are granted to no
// window, and the program drives updates from native code only.
//
// The Linux installer kind: a self-contained executable that replaces the
// installed program's folder. It is started as
//   <installer> [--passive] --relaunch <program file> [<argument>...]
// and, once installed, starts the program file again with the arguments
// that follow it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "updater/http.h"

namespace orv {

// Looked up in this order in the manifest's platforms.
inline constexpr std::string_view kTargetKeys[] = {"linux-x86_64-run", "linux-x86_64"};

struct UpdateLimits {
  std::size_t manifest_bytes = 1 << 20;           // 1 MiB
  std::size_t installer_bytes = 256u << 20;       // 256 MiB
  std::size_t version_chars = 128;
  int manifest_depth = 32;                        // nesting of JSON arrays and objects
  long stall_seconds = 30;                        // below 1 KiB/s for this long
  long manifest_seconds = 60;
  long download_seconds = 30 * 60;
  // Writing and starting the installer; the exit waits this long for an
  // install that is under way.
  long install_seconds = 120;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  bool require_signed_version = false;
  std::string install_mode;
  // Test builds only: the one certificate trusted (the system's trust store
  // is not used then). Empty: the system's trust store.
  std::string ca_file;
  UpdateLimits limits;
};

// What a check reports for a newer release.
struct Update {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of a .minisig file
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
};

// Fails for settings the updater cannot work with (no endpoint, an endpoint
// that is not https, a missing public key).
Result<UpdaterSettings> read_updater_settings(const nlohmann::json& section);

// The release named by a manifest for this build's target keys. Fails for
// anything that is not such a manifest.
Result<Update> read_manifest(std::string_view body, const UpdateLimits& limits);

// The minisign checks of a download: `signature_b64` by `pubkey_b64`, and
// with require_signed_version the trusted comment's "version:" field equal
// to `version`.
Result<void> verify_installer(std::span<const std::uint8_t> bytes, std::string_view signature_b64,
                              std::string_view pubkey_b64, bool require_signed_version, std::string_view version);

class Updater {
 public:
  // `args`: the program's command line, program path first; the installer
  // is told to start the program again with the ones after it. `on_exit`
  // runs before the installer starts. `environment` ("NAME=value"
  // entries): the installer's; without it, this process's.
  static Result<Updater> build(UpdaterSettings settings, std::string current_version,
                               std::vector<std::string> args, std::function<void()> on_exit,
                               std::optional<std::vector<std::string>> environment = std::nullopt);

  // One GET of the endpoint. An update only for a version newer than the
  // current one.
  Result<std::optional<Update>> check() const;
  // The installer, verified.
  Result<std::vector<std::uint8_t>> download(const Update& update) const;
  // Writes the installer to a private file, runs the exit hook, starts the
  // installer and ends the process with code 0. Returns only on error, and
  // then leaves no file or folder behind.
  Result<void> install(const Update& update, std::span<const std::uint8_t> bytes) const;

  const UpdaterSettings& settings() const { return settings_; }

  const std::string& user_agent() const { return user_agent_; }

 private:
  UpdaterSettings settings_;
  std::string current_version_;
  std::vector<std::string> args_;
  std::function<void()> on_exit_;
  std::optional<std::vector<std::string>> environment_;
  std::string user_agent_;
};

// The folder installers are written under: $TMPDIR, or /tmp.
std::string installer_temp_dir();

// The installer's file: a new folder only the user may enter (0700) under
// `temp_dir`, holding one executable file (0700) with `bytes`, which has
// its name only once it is whole. Fails when writing takes longer than
// `limit`; a failed write leaves nothing behind, and a write cut off with
// the process leaves only its empty folder.
Result<std::string> write_private_installer(const std::string& temp_dir, std::span<const std::uint8_t> bytes,
                                            std::chrono::seconds limit = std::chrono::seconds(120));
// Removes the installer file and the folder write_private_installer made
// for it.
void remove_private_installer(const std::string& path);
// Removes what writes of installers cut off with their process left under
// `temp_dir`: this user's installer folders with no whole installer in
// them, unless an installer is being written there now. For the start of
// the program.
void remove_cut_off_installers(const std::string& temp_dir);

std::unique_ptr<fw::Plugin> make_updater_plugin();

}  // namespace orv
