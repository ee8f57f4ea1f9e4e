// The desktop shell: one web page (the embedded front end) talking to the host through bound
// methods and named events, shown in a WebKitGTK window, or, in *browser mode*, served on
// 127.0.0.1 to the user's own browser with the same methods and events bridged over HTTP.
//
//   int main(int argc, char** argv) {
//     shell::BlockQuitSignals();                       // before any thread exists
//     shell::ShellOptions options{.title = "Orvello", .assets = &FrontendAssets()};
//     options.window = shell::webkit::NewWindowBackend();
//     options.handle_signals = true;
//     if (auto st = shell::ApplyFlags({argv + 1, argv + argc}, options); !st) { ... }
//     shell::Bindings bindings;
//     bindings.Bind("AppVersion", [&] { return app.AppVersion(); });
//     auto st = shell::Shell::Run(options, bindings,
//                                 [&](shell::ShellContext& ctx) { app.Startup(ctx); },
//                                 [&](shell::ShellContext& ctx) { app.Shutdown(ctx); });
//   }
//
// Mode: the window, unless `--browser` is given, there is no window backend, or GTK cannot
// open a display (logged: "shell: no display, using browser mode").
//
// Life of a run: the window (or the server) comes up; `startup` runs on a worker thread while
// calls may already arrive. Closing the window, ShellContext::Quit, SIGINT/SIGTERM (with
// handle_signals) or the browser-mode test hook start the ordered quit, once: the window hides,
// `shutdown` runs on a worker thread (the page may still call and receive events meanwhile),
// then Ctx() ends, the window (or server) goes away, and Run returns once `startup` has returned
// and every running call has ended (calls still running after ShellOptions::stop_bound are
// left behind and logged).
//
// ===========================================================================================
// The page protocol
//
// Calls and events carry the same JSON in both modes; only the transport differs.
//
// A call names a bound method and passes its arguments as a JSON array. Its outcome is
//   {"ok":true,"result":<JSON>}   or   {"ok":false,"error":"<text>"}
// where the text is the host's error text as it is, or one of the fixed rejections listed in
// bindings.h ("unknown method: X", "X: expects 2 arguments, got 3", ...). Calls run side by
// side and may complete in any order.
//
// An event is {"seq":N,"name":"<name>","value":<JSON>}. seq counts from 1 in each run of the
// program, one more per event, across all names. The host keeps recent events (a ring bounded
// by count and bytes), so a page that connects late, or reconnects, gets what it missed. When
// the events after the page's position were dropped already, the page gets in their place one
// event named "gap":
//   {"seq":M,"name":"gap","value":{"from":A,"to":M}}
// events A to M are lost, the next event is M+1; the page should reload what it shows from the
// host. An `after` beyond the newest seq (a page left over from an earlier run) counts as 0.
//
// Window mode. The page is served from orvello://app/ (secure, CORS-enabled; "/" is
// /index.html). Page and shell exchange DOM CustomEvents dispatched on `window`; every
// `detail` is a JSON *text* (a string), never an object.
//   page -> shell
//     "orvello:listen"  {"after":N}
//         Starts the event flow after seq N (0 on a fresh page). Dispatch it once the
//         "orvello:emit" listener is in place; dispatching it again restarts from the new N.
//         Before it, events wait in the ring.
//     "orvello:call"    {"id":ID,"method":"Name","args":[...]}
//         ID is a number or a string, unique among the page's calls in flight. A detail
//         that is not such an object is ignored (without an id there is nobody to answer).
//   shell -> page
//     "orvello:reply"   {"id":ID,"ok":true,"result":...} | {"id":ID,"ok":false,"error":"..."}
//     "orvello:emit"    [{"seq":N,"name":"...","value":...}, ...]
//         A batch of one or more events in seq order, possibly starting with a "gap".
//   Order: an event emitted before a call returned reaches the page before that call's reply.
//   Only the top frame is bridged; frames get nothing. The page never leaves orvello://app/
//   and never gets a second window: window.open(url) and navigating to an http(s) address
//   open it in the system browser instead; anything else is refused (file: addresses are
//   refused by the web view itself; the host opens folders with ShellContext::OpenURL).
//   Clipboard: navigator.clipboard.writeText.
//
// Browser mode. The program prints (or writes to --url-file) one line:
//   http://127.0.0.1:PORT/#t=TOKEN
// The page reads TOKEN from its fragment (then removes the fragment) and sends it in the
// header "X-Orvello-Token" with every /api/ request.
//   POST /api/call/<Name>      Content-Type: application/json; body: the arguments array.
//       200 with the call's outcome (a rejected call is a 200 too; a body that is not a JSON
//       array is rejected with "<Name>: arguments must be a JSON array").
//   GET /api/events?after=N    text/event-stream, read with fetch() (EventSource cannot send
//       the header). Each event is written as
//         id: <seq>
//         event: <name>
//         data: <value>          (one "data:" line per line of the value's text)
//         <empty line>
//       Lines starting with ":" are keep-alives. After a broken stream, reconnect with
//       after = the last id seen.
//   GET (or HEAD) any other path: an asset, or 404.
//   Refusals, with short text/plain bodies:
//     403  a Host header other than exactly 127.0.0.1:PORT; on POST an Origin other than
//          exactly http://127.0.0.1:PORT (a missing Origin and "null" included)
//     401  /api/ without the right token
//     404  unknown paths (also /api/call/ with a name that is not an identifier)
//     405  other methods, OPTIONS included (there is no CORS)
//     415  a POST whose Content-Type is not application/json
//     413  a body over 64 MiB
//     400  an `after` that is not a decimal number
//   Links and clipboard: the page opens links itself (window.open) and copies with
//   navigator.clipboard. Pickers fail with "folder and file pickers are not available in
//   browser mode" (except under test hooks).
//
// Test hooks (--test-hooks, browser mode; token, Origin and Content-Type as for calls):
//   POST /api/test/pickers   {"directories":["/a",""],"files":[["/x","/y"],[]]}
//       Queues picker answers, used once each in order; "" and [] answer a cancel.
//   GET  /api/test/recorded  -> {"open_url":[...],"clipboard":[...]}
//       What OpenURL and SetClipboard were asked to do (they do nothing else then).
//   POST /api/test/quit      (body {}) starts the ordered quit.
//
// Every response of either mode carries the Content-Security-Policy of assets.h,
// "X-Content-Type-Options: nosniff" and "Referrer-Policy: no-referrer".
// ===========================================================================================
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/bindings.h"
#include "desktop/shell/event_ring.h"
#include "desktop/shell/test_hooks.h"

namespace orvello::desktop::shell {

namespace internal {
class Runtime;
}

struct PickOptions {
  std::string title;
  // Where the dialog starts; "" leaves it to the dialog.
  std::string directory;
};

// The services of a running shell, handed to `startup` and `shutdown`. It lives until Run
// returns; nothing may use it afterwards (a call still running then included).
//
// Thread safety: thread-safe; every method may be called from any thread.
class ShellContext {
 public:
  // Answer of the pickers in browser mode without test hooks.
  static constexpr std::string_view kPickersUnavailable =
      "folder and file pickers are not available in browser mode";

  virtual ~ShellContext() = default;

  // Ends only after `shutdown` has returned.
  virtual const ContextPtr& Ctx() const = 0;

  // Queues an event for the page and returns at once; it never waits for the page or a
  // reader. `value` must be one JSON value (malformed UTF-8 inside it is replaced). Errors:
  //   "emit: invalid event name"   (empty, over 200 bytes, control characters, or "gap")
  //   "emit <name>: <syntax error>"
  virtual Status Emit(std::string_view name, std::string value) = 0;

  // A native dialog; blocks until the user answers (or the quit begins: a cancel). A cancel
  // answers "" / an empty list. Under test hooks the scripted answers are used instead.
  virtual Result<std::string> PickDirectory(const PickOptions& options) = 0;
  virtual Result<std::vector<std::string>> PickFiles(const PickOptions& options) = 0;

  // Opens an http(s) address in the system browser or a file: address of an existing folder
  // in the file manager (xdg-open, detached); see open_url.h for the refusals. Recorded
  // instead under test hooks.
  virtual Status OpenURL(std::string_view url) = 0;

  // Puts text on the clipboard (the window's; browser mode has none: "clipboard is not
  // available in browser mode"). Recorded instead under test hooks. Returns at once.
  virtual Status SetClipboard(std::string text) = 0;

  // Starts the ordered quit (see the file comment) and returns at once. Later calls do
  // nothing.
  virtual void Quit() = 0;
};

using StartupFn = std::function<void(ShellContext&)>;
using ShutdownFn = std::function<void(ShellContext&)>;

struct Rgba {
  uint8_t r = 255;
  uint8_t g = 255;
  uint8_t b = 255;
  uint8_t a = 255;
};

enum class ShellMode {
  kAuto,     // the window when there is a display, else browser mode
  kBrowser,  // browser mode
};

// A window implementation (webkit::NewWindowBackend()).
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // Opens the display; an error when there is none (browser mode is used then). Called on the
  // thread that will run the window.
  virtual Status Connect() = 0;
  // Shows the window and serves the runtime until the ordered quit has ended
  // (internal::Runtime::Serve). Called after Connect succeeded, on the same thread.
  virtual Status Run(internal::Runtime& runtime) = 0;
};

struct ShellOptions {
  std::string title;
  int width = 1280;
  int height = 800;
  Rgba background;
  // REQUIRED: the only files served. Must outlive Run.
  const AssetTable* assets = nullptr;

  ShellMode mode = ShellMode::kAuto;
  std::shared_ptr<WindowBackend> window;
  // Browser mode: the port on 127.0.0.1; 0 picks a free one.
  int port = 0;
  // Browser mode: the page's URL is written to this file (mode 0600) instead of standard
  // output.
  std::string url_file;
  // Set: the test hooks are on (see test_hooks.h).
  std::shared_ptr<TestHooks> test_hooks;
  // Window: the folder of the page's persistent website data (local storage and the like);
  // "" is <XDG_DATA_HOME, else ~/.local/share>/orvello/webview. Created 0700.
  std::string data_dir;

  // SIGINT and SIGTERM start the ordered quit. REQUIRES: BlockQuitSignals() ran in main
  // before any thread was started.
  bool handle_signals = false;

  EventRingOptions events;
  // Threads for calls (and browser-mode connections).
  size_t max_workers = 256;
  // Largest call (request body in browser mode, call message in the window).
  size_t max_call_bytes = 64 << 20;
  // How long Run waits for calls still running once the quit has ended.
  Duration stop_bound = std::chrono::seconds(10);
};

// Reads the shell's command-line flags into options:
//   --browser          browser mode
//   --port N           browser-mode port (0-65535); also --port=N
//   --url-file PATH    also --url-file=PATH
//   --test-hooks       makes options.test_hooks
// Errors: "unknown flag: X", "flag needs a value: --port", "invalid port: X".
Status ApplyFlags(const std::vector<std::string>& args, ShellOptions& options);

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later. Call
// it first in main when ShellOptions::handle_signals is used. (Threads that libraries started
// before main are covered by a handler while the shell runs.)
void BlockQuitSignals();

class Shell {
 public:
  // Runs the page until the ordered quit has ended; see the file comment. Errors: "shell: no
  // assets"; browser mode: "shell: listen on 127.0.0.1:N: <cause>", "shell: write url file:
  // <cause>"; the window backend's own.
  static Status Run(const ShellOptions& options, const Bindings& bindings, StartupFn startup,
                    ShutdownFn shutdown);
};

}  // namespace orvello::desktop::shell
