#include "src/shell/run.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "console-core/audit.h"
#include "framework/framework.h"
#include "platform/thread.h"
#include "src/shell/app_host.h"
#include "src/shell/config.h"
#include "src/shell/setup.h"
#include "src/shell/update.h"
#include "updater/updater.h"

namespace orv {

namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

void on_run_event(fw::App& app, const fw::RunEvent& event) {
  if (event.kind != fw::RunEventKind::Exit) return;
  // Activity entries still on their way to the log (a session closed just
  // now) get the lock's wait they were promised; an entry waits at most
  // that long from its post, so this ends within it.
  (void)wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(11));
  apply_pending_update(app, false);
}

}  // namespace

void run(int argc, char** argv) {
  fw::init_process(argc, argv);

  fw::Builder builder;
  builder.plugin(fw::make_opener_plugin());
  builder.plugin(make_updater_plugin());
  builder.manage(std::make_shared<Pending>());

  // The handler exists before the app does; it finds the app through this.
  auto host = std::make_shared<std::shared_ptr<const ConsoleHost>>();
  builder.invoke_handler([host](fw::Invoke& call) { return *host && shell_invoke_handler(*host, call); });
  builder.setup([](fw::App& app) { return setup_app(app); });

  std::optional<fw::Context> context;
  bool config_failed = false;
  auto started = run_on_thread_with_stack(kConfigStackBytes, [&] {
    try {
      context = build_context();
    } catch (...) {
      config_failed = true;
    }
  });
  if (!started) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    std::exit(101);
  }
  if (config_failed || !context) {
    std::cerr << "the generated configuration failed during creation" << std::endl;
    std::exit(101);
  }

  auto app = builder.build(std::move(*context));
  if (!app) {
    std::cerr << "error while building Orvanel: " << app.error() << std::endl;
    std::exit(101);
  }
  *host = std::make_shared<AppConsoleHost>(*app);
  app->run(on_run_event);
}

}  // namespace orv
