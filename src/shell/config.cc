#include "src/shell/config.h"

#include "framework/assets.h"
#include "settings.h"

namespace orv {

// Generated at build time from ui/ and icons/.
std::vector<fw::Asset> embedded_assets();
std::vector<fw::Asset> window_icon_assets();

namespace {

std::vector<unsigned char> window_icon_png() {
  const auto png = fw::load_asset(window_icon_assets(), "/128x128.png");
  if (!png) return {};  // the window keeps the desktop's default icon
  return {png->begin(), png->end()};
}

}  // namespace

fw::Context build_context() {
  fw::Context ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);
  ctx.identifier = settings::kAppIdentifier;

  ctx.plugins = nlohmann::json::object();
  ctx.plugins["updater"] = {
      {"endpoints", nlohmann::json::array({settings::kUpdateEndpoint})},
      {"pubkey", settings::kUpdatePubkey},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };

  ctx.assets = embedded_assets();

  // The permission definitions come from the framework and its plug-ins;
  // the program adds none of its own.
  // Both windows get the core set, for pages of the local origin only.
  // Nothing of the link opener or the updater is granted to any window.
  ctx.capabilities.push_back({"default", {"main", "console"}, true, {"core:default"}});

  ctx.window_icon_png = window_icon_png();
  if (*settings::kTestTrustedCert) {
    ctx.test_trusted_cert_file = settings::kTestTrustedCert;
    ctx.test_trusted_host = settings::kMakerHost;
  }
  return ctx;
}

}  // namespace orv
