#include "updater/updater.h"

namespace orv {

Result<UpdaterSettings> read_updater_settings(const nlohmann::json& section) {
  using R = Result<UpdaterSettings>;
  if (!section.is_object()) return R::fail("updater: settings must be an object");
  UpdaterSettings s;
  auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty())
    return R::fail("updater: at least one endpoint is required");
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return R::fail("updater: endpoints must be strings");
    auto text = e.get<std::string>();
    if (text.rfind("https://", 0) != 0) return R::fail("updater: endpoint is not https: " + text);
    s.endpoints.push_back(text);
  }
  auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
    return R::fail("updater: a public key is required");
  s.pubkey = pubkey->get<std::string>();
  if (auto it = section.find("requireSignedVersion"); it != section.end() && it->is_boolean())
    s.require_signed_version = it->get<bool>();
  if (auto it = section.find("windows"); it != section.end() && it->is_object())
    s.install_mode = it->value("installMode", "");
  return s;
}

namespace {

class UpdaterPlugin final : public fw::Plugin {
 public:
  std::string name() const override { return "updater"; }
  Result<void> init(fw::App& app, const nlohmann::json& config) override {
    auto s = read_updater_settings(config);
    if (!s) return Result<void>::fail(s.error());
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
