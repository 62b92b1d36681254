#include "src/shell/config.h"

#include <brotli/encode.h>

#include <deque>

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

// The start page names the maker's origin as it was built; a test build
// that serves the origin on another port sends the page there too.
void point_start_page_at(std::vector<fw::Asset>& assets, const std::string& built, const std::string& origin) {
  auto page = fw::load_asset(assets, "/index.html");
  if (!page) return;
  const std::string from = built + "/", to = origin + "/";
  for (auto at = page->find(from); at != std::string::npos; at = page->find(from, at + to.size()))
    page->replace(at, from.size(), to);
  // The assets refer to their bytes for as long as the program runs.
  static std::deque<std::vector<unsigned char>> kept;
  auto& packed = kept.emplace_back(BrotliEncoderMaxCompressedSize(page->size()));
  std::size_t size = packed.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page->size(),
                             reinterpret_cast<const std::uint8_t*>(page->data()), &size, packed.data()))
    return;
  for (auto& a : assets)
    if (a.key == "/index.html") a = fw::Asset{a.key, packed.data(), size};
}

}  // namespace

fw::Context build_context() {
  fw::Context ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);
  ctx.identifier = settings::kAppIdentifier;

  ctx.plugins = nlohmann::json::object();
  ctx.plugins["updater"] = {
      {"endpoints", nlohmann::json::array({settings::update_endpoint()})},
      {"pubkey", settings::kUpdatePubkey},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };

  ctx.assets = embedded_assets();
  if (const std::string origin = settings::maker_origin(); origin != settings::kMakerOrigin)
    point_start_page_at(ctx.assets, settings::kMakerOrigin, origin);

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
