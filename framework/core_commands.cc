// The framework's own commands (app name and version, event subscriptions
// and emits) and the dispatch of every command call: permissions first for
// "plugin:" names, then the core, the plug-ins, and the program's handler.
#include "framework/app_impl.h"

namespace fw {
namespace {

// Example: key "event" on "plugin:event|listen" gives "invalid args `event` for command
// `plugin:event|listen`: expected a string".
std::string invalid_args(const Invoke& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(reason);
}

// On failure the call is rejected here and null is returned. Callers then just return true,
// because the responder has already answered.
const nlohmann::json* arg(Invoke& call, std::string_view key) {
  if (!call.args.is_object()) {
    call.responder.reject(invalid_args(call, key, "the arguments are not an object"));
    return nullptr;
  }
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    call.responder.reject(
        invalid_args(call, key, "command " + call.command + " missing required key " + std::string(key)));
    return nullptr;
  }
  return &*it;
}

std::optional<std::string> string_arg(Invoke& call, std::string_view key) {
  const nlohmann::json* v = arg(call, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    call.responder.reject(invalid_args(call, key, "expected a string"));
    return std::nullopt;
  }
  return v->get<std::string>();
}

// Only JSON integers pass: 1.5 or "7" is rejected, not rounded or parsed.
std::optional<long long> id_arg(Invoke& call, std::string_view key) {
  const nlohmann::json* v = arg(call, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) {
    call.responder.reject(invalid_args(call, key, "expected an integer"));
    return std::nullopt;
  }
  return v->get<long long>();
}

// JSON writers, here and in the page, recurse once per level: a payload
// nested deeper than this is refused before anything writes it.
constexpr std::size_t kMaxPayloadDepth = 128;

// An explicit stack replaces recursion, so a hostile nesting depth cannot overflow the native
// stack while it is measured. Each array or object adds a level and scalars add none. With a limit
// of 1, [1] passes and [[1]] is refused, because the inner array would sit at depth 1.
bool nested_deeper_than(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    auto [v, depth] = open.back();
    open.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *v) open.emplace_back(&child, depth + 1);
  }
  return false;
}

// The payload as JSON text (null when absent); nothing when it was refused.
std::optional<std::string> payload_of(Invoke& call) {
  static const nlohmann::json kNull;
  const nlohmann::json* payload = &kNull;
  // A missing payload, or arguments that are not an object, become the JSON null.
  if (call.args.is_object())
    if (auto it = call.args.find("payload"); it != call.args.end()) payload = &*it;
  if (nested_deeper_than(*payload, kMaxPayloadDepth)) {
    call.responder.reject(
        invalid_args(call, "payload", "nested more than " + std::to_string(kMaxPayloadDepth) + " levels deep"));
    return std::nullopt;
  }
  // Invalid UTF-8 in strings is replaced, so dump does not throw.
  return payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Returns true whenever the command is a core one, whether it was resolved or rejected. false lets
// dispatch go on to the plug-ins.
bool App::Impl::core_command(Invoke& call) {
  const std::string& c = call.command;
  Responder& r = call.responder;
  if (c == "plugin:app|name") {
    r.resolve(context.product_name);
  } else if (c == "plugin:app|version") {
    r.resolve(context.version);
  } else if (c == "plugin:event|listen") {
    auto event = string_arg(call, "event");
    if (!event) return true;
    auto id = id_arg(call, "handler");
    if (!id) return true;
    // The page picks the handler id itself, and resolving with it echoes that id back.
    call.webview.impl()->events.listen(*event, *id);
    r.resolve(*id);
  } else if (c == "plugin:event|unlisten") {
    auto event = string_arg(call, "event");
    if (!event) return true;
    auto id = id_arg(call, "eventId");
    if (!id) return true;
    call.webview.impl()->events.unlisten(*event, *id);
    r.resolve(nullptr);
  } else if (c == "plugin:event|emit") {
    auto event = string_arg(call, "event");
    if (!event) return true;
    auto payload = payload_of(call);
    if (!payload) return true;
    // A null label means no target label is given to emit.
    emit(nullptr, *event, std::move(*payload));
    r.resolve(nullptr);
  } else if (c == "plugin:event|emit_to") {
    const nlohmann::json* target = arg(call, "target");
    if (!target) return true;
    std::string label;
    // The target is either a bare label string or an object whose "label" is a string. Any other
    // shape is rejected before the event is even read.
    if (target->is_string()) {
      label = target->get<std::string>();
    } else if (target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    } else {
      r.reject(invalid_args(call, "target", "expected a window label"));
      return true;
    }
    auto event = string_arg(call, "event");
    if (!event) return true;
    auto payload = payload_of(call);
    if (!payload) return true;
    emit(&label, *event, std::move(*payload));
    r.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

void App::Impl::dispatch(const std::shared_ptr<Webview::Impl>& view, IpcMessage msg, Responder responder) {
  Invoke call{std::move(msg.command), Webview(view), view->label, view->origin, std::move(msg.args), responder};
  // Every "plugin:" command, core ones included, must pass the permission check for this view's
  // label and current origin before anything runs.
  if (call.command.starts_with("plugin:")) {
    if (auto ok = permissions.check(view->label, view->origin, call.command); !ok) {
      responder.reject(ok.error());
      return;
    }
    if (core_command(call)) return;
    // Drops the 7 characters of "plugin:". Example: "plugin:fs|read" gives name "fs" and command
    // "read". A name without '|' is never offered to a plug-in.
    std::string_view rest = std::string_view(call.command).substr(7);
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      std::string_view name = rest.substr(0, bar), command = rest.substr(bar + 1);
      App app = handle();
      // Plug-ins are asked in registration order. Several may share a name, and the first whose
      // handle returns true ends the search.
      for (const auto& p : plugins)
        if (p->name() == name && p->handle(app, command, call)) return;
    }
    responder.reject("command " + call.command + " is not implemented");
    return;
  }
  // Commands without the "plugin:" prefix skip the permission check and go only to the program's
  // handler.
  if (invoke_handler && invoke_handler(call)) return;
  responder.reject(unknown_command_error(call.command));
}

}  // namespace fw
