// The link-opening plug-in: opens addresses and folders with the system's
// handler, and turns new-window link clicks into its open command.
#include <filesystem>

#include "framework/framework.h"

namespace fw {
namespace {

// Runs in every frame. The bubbling listener on window runs after the
// page's own handlers, so a click they cancelled is left alone.
constexpr std::string_view kOpenerScript = R"JS((function () {
  "use strict";
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === "function" ? e.composedPath() : [e.target];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && n.nodeType === 1 && n.localName === "a") { link = n; break; }
    }
    if (!link || !link.hasAttribute("href")) return;
    var href = typeof link.href === "string" ? link.href : link.href && link.href.baseVal;
    if (!href) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(href, document.baseURI); } catch (err) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    // Sub-frames have no bridge: there the click is only cancelled.
    var ipc = window.__ORV_IPC__;
    if (!ipc) return;
    ipc.invoke("plugin:opener|open_url", { url: url.href }).catch(function (err) {
      console.error(err);
    });
  });
})();
)JS";

// Serves two commands: open_url, which the page script also sends when it cancels a new-window
// click on an http, https, mailto or tel link, and reveal_item_in_dir.
class OpenerPlugin final : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  Result<void> init(App&, const nlohmann::json&) override { return {}; }
  std::string page_script() const override { return std::string(kOpenerScript); }

  // opener:default holds no commands itself, only including the other two permissions, so it
  // grants both commands through them.
  std::vector<PermissionDef> permission_defs() const override {
    return {
        {"opener:allow-open-url", {"plugin:opener|open_url"}, {}},
        {"opener:allow-reveal-item-in-dir", {"plugin:opener|reveal_item_in_dir"}, {}},
        {"opener:default", {}, {"opener:allow-open-url", "opener:allow-reveal-item-in-dir"}},
    };
  }

  bool handle(App& app, std::string_view command, Invoke& call) override {
    // Chooses the argument each command reads: "url" for open_url and "path" for
    // reveal_item_in_dir; any other command returns false without a reply.
    const char* key = command == "open_url" ? "url" : command == "reveal_item_in_dir" ? "path" : nullptr;
    if (!key) return false;
    auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
    // A missing, non-object or non-string argument is rejected here, and true is still returned
    // because the call has been answered.
    if (!call.args.is_object() || it == call.args.end() || !it->is_string()) {
      call.responder.reject("invalid args `" + std::string(key) + "` for command `" + call.command +
                            "`: expected a string");
      return true;
    }
    std::string target = it->get<std::string>();
    // Opens the item's folder rather than the item itself: "/home/u/a.txt" opens "/home/u", and a
    // bare "a.txt" has an empty parent, so "." is opened.
    if (command == "reveal_item_in_dir") {
      auto parent = std::filesystem::path(target).parent_path();
      target = parent.empty() ? "." : parent.string();
    }
    // Success resolves the page's promise with null; failure rejects it with the error text.
    auto r = app.open_with_system(target);
    if (r)
      call.responder.resolve(nullptr);
    else
      call.responder.reject(r.error());
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace fw
