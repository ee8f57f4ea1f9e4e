// orvello-desktop: the desktop program. One window (or, without a display or with --browser,
// the same page served to the user's browser on 127.0.0.1) whose page talks to App.
//
//   orvello-desktop [--browser] [--port N] [--url-file PATH]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "desktop/app.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/webkit/window.h"
#include "desktop_frontend/desktop_frontend.h"
#include "version/version.h"

namespace shell = orvello::desktop::shell;
namespace log = orvello::log;

int main(int argc, char** argv) {
  shell::BlockQuitSignals();  // before any thread: SIGINT and SIGTERM start the ordered quit
  orvello::version::Set(std::string(orvello::version::BuildVersion()));

  shell::ShellOptions options;
  options.title = "Orvello";
  options.width = 1280;
  options.height = 800;
  options.background = {244, 246, 248, 255};
  options.assets = &orvello::desktop::FrontendAssets();
  options.window = shell::webkit::NewWindowBackend();
  options.handle_signals = true;
  if (auto st = shell::ApplyFlags({argv + 1, argv + argc}, options); !st) {
    std::fprintf(stderr, "orvello-desktop: %s\n", st.error().Message().c_str());
    return 2;
  }

  orvello::desktop::App app;
  shell::Bindings bindings;
  app.Bind(bindings);
  auto st = shell::Shell::Run(
      options, bindings, [&](shell::ShellContext& ctx) { app.Startup(ctx); },
      [&](shell::ShellContext& ctx) { app.Shutdown(ctx); });
  if (!st) log::Error("desktop shell failed", {{"error", st.error().Message()}});

  if (!app.Finish(std::chrono::seconds(5))) {
    // Threads are still running: static destructors must not race them.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  return 0;
}
