#include "src/console/activity_commands.h"

#include "console-core/audit.h"
#include "console-core/json.h"
#include "console-core/usb_adapters.h"
#include "settings.h"
#include "src/console/console_state.h"

namespace orv {

namespace {

Json entry_json(const AuditEntry& e) {
  Json j = {{"at", e.at}, {"action", e.action}, {"kind", e.kind}, {"target", e.target}};
  if (e.bytes_in) j["bytes_in"] = *e.bytes_in;
  if (e.bytes_out) j["bytes_out"] = *e.bytes_out;
  if (e.note) j["note"] = *e.note;
  return j;
}

}  // namespace

bool link_allowed(std::string_view url, std::string_view maker_origin) {
  for (const auto& vendor : kUsbVendors)
    if (url == vendor.driver_url) return true;
  return url.size() > maker_origin.size() && url.substr(0, maker_origin.size()) == maker_origin &&
         url[maker_origin.size()] == '/';
}

void console_audit(CommandContext& ctx) {
  auto console = ctx.enter();
  if (!console) return;
  Json list = Json::array();
  if (console->audit)
    for (const auto& e : read_audit_newest(console->audit->path, kAuditReplyLimit)) list.push_back(entry_json(e));
  ctx.resolve(std::move(list));
}

void console_open_url(CommandContext& ctx) {
  auto url = ctx.text("url");
  if (!url) return;
  auto console = ctx.enter();
  if (!console) return;
  if (!link_allowed(*url, settings::kMakerOrigin)) return ctx.reject(std::string(kLinkRefused));
  if (auto opened = ctx.host()->open_with_system(*url); !opened) return ctx.reject(opened.error());
  ctx.resolve(nullptr);
}

}  // namespace orv
