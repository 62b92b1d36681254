/*
 * Answers the activity command with a JSON array built from the newest audit entries, and the link
 * command by opening a URL in the system browser only after link_allowed admits it. Both run the
 * window check through enter() before doing anything.
 */
#include "src/console/activity_commands.h"

#include "console-core/audit.h"
#include "console-core/json.h"
#include "console-core/usb_adapters.h"
#include "settings.h"
#include "src/console/console_state.h"

namespace orv {

bool link_allowed(std::string_view url, std::string_view maker_origin) {
  for (const auto& vendor : kUsbVendors)
    if (url == vendor.driver_url) return true;
  // With an origin of "ab", "ab/c" passes, while "ab" and "abc" fail: the byte right after the
  // origin must be '/'.
  return url.size() > maker_origin.size() && url.substr(0, maker_origin.size()) == maker_origin &&
         url[maker_origin.size()] == '/';
}

void console_audit(CommandContext& ctx) {
  auto console = ctx.enter();
  if (!console) return;
  // Each entry in its writer's form, its members in the record's order.
  std::string list = "[";
  // A console without an audit log still answers "[]".
  if (console->audit)
    for (const auto& e : read_audit_newest_with_posted(console->audit->path, kAuditReplyLimit)) {
      // The list holds only "[" until the first entry, so a comma goes before every entry but the
      // first.
      if (list.size() > 1) list += ',';
      list += audit_entry_to_json(e);
    }
  list += ']';
  ctx.resolve_text(std::move(list));
}

void console_open_url(CommandContext& ctx) {
  auto url = ctx.text("url");
  if (!url) return;
  auto console = ctx.enter();
  if (!console) return;
  if (!link_allowed(*url, settings::maker_origin())) return ctx.reject(std::string(kLinkRefused));
  if (auto opened = ctx.host()->open_with_system(*url); !opened) return ctx.reject(opened.error());
  ctx.resolve(nullptr);
}

}  // namespace orv
