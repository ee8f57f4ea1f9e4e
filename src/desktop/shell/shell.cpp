/*
 * Turns SIGINT and SIGTERM into a quit request, reads the shell's flags, and runs the shell either
 * in a window or in browser mode. SignalWatcher gets the quit signals from two sources. A signalfd
 * catches them in threads that block them. A process-wide handler that writes an eventfd catches
 * them in threads that do not. The watcher's thread calls on_signal for either source and exits
 * once the destructor writes stop_fd_. Shell::Run builds the Runtime before the optional watcher,
 * so the watcher is destroyed, and the old handlers restored, while the Runtime it quits still
 * exists.
 */
#include "desktop/shell/shell.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/log.h"
#include "desktop/shell/browser.h"
#include "desktop/shell/runtime.h"
#include "desktop/shell/signals.h"

namespace orvello::desktop::shell {

namespace internal {

namespace {
// The one set shared by the signalfd and BlockQuitSignals, so the signals that are blocked are
// exactly the ones the signalfd reads.
sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

namespace {
// The eventfd of the live watcher, for the handler (which may only make async-signal-safe
// calls).
std::atomic<int> handler_fd{-1};
// The handlers in place before the watcher's, restored by the destructor.
struct sigaction previous_int, previous_term;

// Runs in whatever thread the signal reaches, so it only does an atomic load and a write. It saves
// and restores errno so the interrupted code does not see the write's errno.
void OnQuitSignal(int) {
  int saved = errno;
  int fd = handler_fd.load();
  uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  errno = saved;
}
}  // namespace

SignalWatcher::SignalWatcher(std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigset_t set = QuitSignals();
  signal_fd_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  handler_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  stop_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signal_fd_.Valid() || !handler_fd_.Valid() || !stop_fd_.Valid()) {
    log::Error("shell: cannot watch signals", {{"errno", errno}});
    return;
  }
  // Published before the handler is installed, so a signal that arrives right after sigaction
  // already finds the eventfd.
  handler_fd.store(handler_fd_.Get());
  struct sigaction action {};
  action.sa_handler = &OnQuitSignal;
  action.sa_flags = SA_RESTART;
  // Every signal is blocked while the handler runs, so it cannot interrupt itself.
  sigfillset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_int);
  ::sigaction(SIGTERM, &action, &previous_term);
  // If any descriptor failed, the constructor has already returned without starting this thread.
  // The destructor then sees a thread that is not joinable and restores nothing.
  thread_ = std::jthread([this] {
    for (;;) {
      pollfd fds[3] = {{signal_fd_.Get(), POLLIN, 0},
                       {handler_fd_.Get(), POLLIN, 0},
                       {stop_fd_.Get(), POLLIN, 0}};
      // Waits with no timeout. A signal arriving in this thread interrupts poll with EINTR, so the
      // loop retries. Any other poll failure ends the thread.
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the signal sources, so a stop request wins even when a signal is pending at
      // the same moment.
      if (fds[2].revents != 0) return;
      signalfd_siginfo info{};
      // The signalfd is non-blocking, so this loop drains every queued signal and calls on_signal
      // once for each, stopping when read fails.
      while (::read(signal_fd_.Get(), &info, sizeof info) == sizeof info) {
        log::Info("shell: quit signal", {{"signal", static_cast<int>(info.ssi_signo)}});
        on_signal_();
      }
      uint64_t count = 0;
      // One read empties the eventfd counter, so three caught signals since the last wake lead to
      // a single on_signal call.
      if (::read(handler_fd_.Get(), &count, sizeof count) == sizeof count) {
        log::Info("shell: quit signal", {{"signal", "caught"}});
        on_signal_();
      }
    }
  });
}

// Wakes the thread through stop_fd_ and joins it. Only then does it restore the old handlers and
// clear handler_fd, so the handler never writes to a descriptor that is about to close.
SignalWatcher::~SignalWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_.Get(), &one, sizeof one);
    thread_.join();
    ::sigaction(SIGINT, &previous_int, nullptr);
    ::sigaction(SIGTERM, &previous_term, nullptr);
    handler_fd.store(-1);
  }
}

}  // namespace internal

void BlockQuitSignals() {
  sigset_t set = internal::QuitSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Only an argument starting with "--" is split at '='. For example "--port=8080" gives the name
// "--port" and the value "8080", while "--port 8080" takes the next argument as its value.
Status ApplyFlags(const std::vector<std::string>& args, ShellOptions& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // Takes the inline value if there is one, otherwise consumes the next argument by advancing i.
    // A flag at the end of args with no inline value fails.
    auto value = [&]() -> Result<std::string_view> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Fail("flag needs a value: " + std::string(name));
      return std::string_view(args[++i]);
    };
    // "--browser=x" and "--test-hooks=x" carry a value, so they fall through to "unknown flag".
    if (name == "--browser" && !inline_value) {
      options.mode = ShellMode::kBrowser;
    } else if (name == "--test-hooks" && !inline_value) {
      options.test_hooks = std::make_shared<TestHooks>();
    } else if (name == "--port") {
      auto v = value();
      if (!v) return Fail(v.error());
      int port = -1;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      // from_chars rejects "+80". "80x" leaves p short of the end, and "-1" parses but fails port
      // < 0. An empty value, as in "--port=", is also an invalid port.
      if (v->empty() || ec != std::errc() || p != v->data() + v->size() || port < 0 ||
          port > 65535) {
        return Fail("invalid port: " + std::string(*v));
      }
      options.port = port;
    } else if (name == "--url-file") {
      auto v = value();
      if (!v) return Fail(v.error());
      if (v->empty()) return Fail("flag needs a value: --url-file");
      options.url_file = std::string(*v);
    } else {
      return Fail("unknown flag: " + std::string(arg));
    }
  }
  return Ok();
}

Status Shell::Run(const ShellOptions& options, const Bindings& bindings, StartupFn startup,
                  ShutdownFn shutdown) {
  if (options.assets == nullptr) return Fail("shell: no assets");
  internal::Runtime runtime(options, bindings, std::move(startup), std::move(shutdown));
  // Declared after runtime, so it is destroyed first and the Quit callback never outlives runtime.
  std::optional<internal::SignalWatcher> signals;
  if (options.handle_signals) signals.emplace([&runtime] { runtime.Quit(); });

  // If the display connects, the window's own status is returned. If Connect fails, the failure is
  // only logged and the run goes on in browser mode.
  if (options.mode != ShellMode::kBrowser && options.window) {
    if (auto st = options.window->Connect(); st) return options.window->Run(runtime);
    else log::Info("shell: no display, using browser mode", {{"reason", st.error()}});
  }
  internal::BrowserBackend browser(runtime);
  if (auto st = browser.Start(); !st) return st;
  runtime.Serve(browser);
  return Ok();
}

}  // namespace orvello::desktop::shell
