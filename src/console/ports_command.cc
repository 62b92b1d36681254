/*
 * Turns a serial-port listing into JSON whose members keep a fixed order, and runs that listing on
 * the blocking pool. console_ports takes the reply out of the command context and posts the scan.
 * The posted task then sends the finished JSON text through resolve_json, or rejects with the
 * exception's message if the scan or the conversion throws.
 */
#include "src/console/ports_command.h"

#include <exception>
#include <memory>

#include <asio/post.hpp>

#include "platform/async_runtime.h"

namespace orv {

OrderedJson chip_hint_to_json(const ChipHint& chip) {
  OrderedJson j = OrderedJson::object();
  j["vendor"] = chip.vendor;
  j["family"] = chip.family;
  j["driver_url"] = chip.driver_url;
  j["windows_update"] = chip.windows_update;
  return j;
}

OrderedJson port_listing_to_json(const PortListing& listing) {
  OrderedJson ports = OrderedJson::array();
  for (const auto& p : listing.ports) {
    OrderedJson j = OrderedJson::object();
    j["name"] = p.name;
    j["friendly"] = p.friendly;
    // An absent VID:PID or chip becomes JSON null rather than a missing key, so every port object
    // carries all four members.
    j["vid_pid"] = p.vid_pid ? OrderedJson(*p.vid_pid) : OrderedJson();
    j["chip"] = p.chip ? chip_hint_to_json(*p.chip) : OrderedJson();
    ports.push_back(std::move(j));
  }
  OrderedJson hints = OrderedJson::array();
  for (const auto& h : listing.hints) {
    OrderedJson j = OrderedJson::object();
    j["name"] = h.name;
    j["vid_pid"] = h.vid_pid;
    j["chip"] = chip_hint_to_json(h.chip);
    j["message"] = h.message;
    hints.push_back(std::move(j));
  }
  OrderedJson reply = OrderedJson::object();
  reply["ports"] = std::move(ports);
  reply["hints"] = std::move(hints);
  return reply;
}

void console_ports(CommandContext& ctx) {
  if (!ctx.enter()) return;
  // The reply goes out from the blocking pool once the listing is done; the
  // context stays with the command body, so its reply is handed over.
  auto reply = std::make_shared<Reply>(ctx.take_reply());
  asio::post(blocking_pool(), [reply] {
    try {
      // resolve_json takes text because a json value would re-sort the members by key and lose the
      // fixed order.
      reply->resolve_json(write_json(port_listing_to_json(list_ports())));
    } catch (const std::exception& e) {
      reply->reject(std::string("port listing failed: ") + e.what());
    }
  });
}

}  // namespace orv
