// A small program that runs the shell the way the desktop program does, with a few bound
// methods and the test page, for the shell's own end-to-end tests. Every finding is printed as
// one JSON line {"report":NAME,"value":VALUE} on standard output.
//
//   shell_test_app [--phase=first|relaunch] [--snapshot=PNG] [shell flags]
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/ids.h"
#include "base/json.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/webkit/window.h"
#include "desktop_shell_test_page/desktop_shell_test_page.h"

namespace shell = orvello::desktop::shell;
using orvello::Result;
using orvello::Status;

namespace {

// Report lines come from binding threads, emitter threads and main at the same time.
std::mutex out_mu;  // serialises the report lines on stdout

// Builds the whole line first, then writes it under the lock and flushes. Lines never interleave,
// and a test reading the pipe sees each line as soon as it is printed.
void Print(std::string_view name, std::string_view value_json) {
  std::string line = "{\"report\":";
  orvello::json::AppendString(line, name);
  line += ",\"value\":";
  line += value_json;
  line += "}\n";
  std::lock_guard lock(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before any thread exists, as handle_signals requires.
  shell::BlockQuitSignals();

  std::string phase = "first";
  std::string snapshot_path;
  std::vector<std::string> shell_args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--phase=")) {
      // 8 is the length of "--phase=", and 11 below is the length of "--snapshot=". Every other
      // argument goes to ApplyFlags.
      phase = a.substr(8);
    } else if (a.starts_with("--snapshot=")) {
      snapshot_path = a.substr(11);
    } else {
      shell_args.emplace_back(a);
    }
  }

  shell::ShellOptions options;
  options.title = "Shell test";
  options.width = 800;
  options.height = 600;
  options.background = {244, 246, 248, 255};
  options.assets = &shell::testapp::TestPageAssets();
  options.window = shell::webkit::NewWindowBackend();
  options.handle_signals = true;
  if (auto st = shell::ApplyFlags(shell_args, options); !st) {
    std::fprintf(stderr, "shell_test_app: %s\n", st.error().Message().c_str());
    // Exit status 2 marks bad flags, and 1 marks a failed Run.
    return 2;
  }

  // Set by startup; calls may arrive before it runs, so they wait for it.
  orvello::OneShot<shell::ShellContext*> ctx;
  // Blocks the calling worker until startup has stored the context.
  auto context = [&]() -> shell::ShellContext& { return **ctx.Wait(orvello::Background()); };

  shell::Bindings b;
  b.Bind("Phase", [&] { return phase; });
  b.Bind("Nonce", [] { return orvello::NewRandomID(); });
  // Returns a two-element JSON array. For example, Echo("a", {"x":1}) answers ["a",{"x":1}].
  b.Bind("Echo", [](std::string text, shell::RawJSON raw) {
    std::string out = "[";
    orvello::json::AppendString(out, text);
    out += "," + raw.text + "]";
    return shell::RawJSON{out};
  });
  b.Bind("Fail", []() -> Status { return orvello::Fail("the host says no"); });
  b.Bind("Report", [](std::string name, shell::RawJSON value) { Print(name, value.text); });
  // Emits from several threads at once. For example, 4 threads with 250 each queue 1000 "burst"
  // events.
  b.Bind("EmitBurst", [&](int threads, int per_thread) -> Result<int> {
    std::vector<std::jthread> emitters;
    for (int t = 0; t < threads; ++t) {
      emitters.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          auto st = context().Emit(
              "burst", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
          if (!st) Print("emit_error", orvello::json::QuoteString(st.error().Message()));
        }
      });
    }
    // Destroying the jthreads joins them, so every event is queued before the count is returned.
    // It also keeps the reference captures of per_thread and context valid for the whole time the
    // emitters run.
    emitters.clear();
    return threads * per_thread;
  });
  b.Bind("Opened", [&]() -> std::vector<std::string> {
    // Reads the hooks object directly, not through the context. Without --test-hooks the answer is
    // an empty list.
    shell::TestHooks* hooks = options.test_hooks.get();
    return hooks ? hooks->OpenedURLs() : std::vector<std::string>{};
  });
  b.Bind("OpenURL", [&](std::string url) { return context().OpenURL(url); });
  b.Bind("Copy", [&](std::string text) { return context().SetClipboard(std::move(text)); });
  b.Bind("PickDirectory", [&] { return context().PickDirectory({.title = "Pick a folder"}); });
  b.Bind("PickFiles", [&] { return context().PickFiles({.title = "Pick files"}); });
  b.Bind("Quit", [&] { context().Quit(); });
  b.Bind("Done", [&] {
    // A snapshot is taken only when both --snapshot and --test-hooks are given. The quit then
    // starts either way.
    if (!snapshot_path.empty() && options.test_hooks) {
      auto shot = options.test_hooks->Snapshot(snapshot_path);
      if (shot) {
        Print("snapshot", "{\"width\":" + std::to_string(shot->width) +
                              ",\"height\":" + std::to_string(shot->height) +
                              ",\"unlike_corner\":" + std::to_string(shot->pixels_unlike_corner) +
                              "}");
      } else {
        Print("snapshot_error", orvello::json::QuoteString(shot.error().Message()));
      }
    }
    context().Quit();
  });

  auto st = shell::Shell::Run(
      options, b,
      [&](shell::ShellContext& c) {
        // Set first, so calls that are already waiting in context() can go ahead.
        ctx.Set(&c);
        // An event sent before the page listens; the test reads what arrives, not this result.
        (void)c.Emit("hello", "{\"early\":true}");
        Print("startup", "true");
      },
      [&](shell::ShellContext&) { Print("shutdown", "true"); });
  if (!st) {
    std::fprintf(stderr, "shell_test_app: %s\n", st.error().Message().c_str());
    return 1;
  }
  // Printed only after Run has returned successfully, so it always comes after the "shutdown"
  // line.
  Print("exit", "true");
  return 0;
}
