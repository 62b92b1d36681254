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
  std::shared_ptr<KnownHosts> store = console->known_hosts;
  const std::string key = known_host_key(*host, *port);
  // The user confirmed the removal: it holds from now on for everything
  // that comes after it, a connect in the same breath included, however
  // long the file write waits for another copy's lock. An unreadable file
  // holds pins nobody can see; then nothing is removed or written.
  const auto removed = forget_pin(*store, key);
  if (!removed) return ctx.reject(removed.error());
  const std::string target = *host + ":" + std::to_string(*port);
  // Written in every case, also when there was no such pin, in the order
  // the removals came.
  post_to_store(Store::known_hosts, ctx.take_reply(),
                [store, key, target, audit = console->audit, removed = *removed](Reply& reply) {
                  if (auto saved = save_pin_of(*store, key); !saved) return reply.reject(saved.error());
                  post_audit(audit, AuditEntry{unix_time_text(), "host_key_removed", "ssh", target, std::nullopt,
                                               std::nullopt, std::nullopt});
                  reply.resolve(removed);
                });
}

}  // namespace orv
