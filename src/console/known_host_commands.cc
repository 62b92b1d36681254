#include "src/console/known_host_commands.h"

#include <mutex>
#include <vector>

#include "console-core/audit.h"
#include "console-core/json.h"
#include "console-core/known_hosts.h"
#include "src/console/console_state.h"

namespace orv {

void console_known_hosts(CommandContext& ctx) {
  auto console = ctx.enter();
  if (!console) return;
  struct Row {
    std::string host, algorithm, fingerprint;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(console->known_hosts->mutex);
    refresh_known_hosts(*console->known_hosts);
    for (const auto& [key, pin] : console->known_hosts->pins) rows.push_back({key, pin.algorithm, pin.fingerprint});
  }
  OrderedJson list = OrderedJson::array();
  for (auto& r : rows)
    list.push_back(OrderedJson{{"host", std::move(r.host)}, {"algorithm", std::move(r.algorithm)},
                               {"fingerprint", std::move(r.fingerprint)}});
  ctx.resolve_text(write_json(list));
}

void console_known_host_remove(CommandContext& ctx) {
  auto host = ctx.text("host");
  if (!host) return;
  auto port = ctx.u16("port");
  if (!port) return;
  auto console = ctx.enter();
  if (!console) return;
  KnownHosts& store = *console->known_hosts;
  const std::string key = known_host_key(*host, *port);
  bool removed = false;
  // Written in every case, also when there was no such pin. An unreadable
  // file holds pins nobody can see; writing the store over it would drop
  // every one of them, so then nothing is removed or written.
  const auto saved = change_known_hosts(store, [&](const PinMap& pins) {
    removed = pins.count(key) > 0;
    return std::optional<PinChange>(PinChange{key, std::nullopt});
  });
  if (!saved) return ctx.reject(saved.error());
  if (console->audit)
    (void)append_audit(*console->audit, AuditEntry{unix_time_text(), "host_key_removed", "ssh",
                                                   *host + ":" + std::to_string(*port), std::nullopt, std::nullopt,
                                                   std::nullopt});
  ctx.resolve(removed);
}

}  // namespace orv
