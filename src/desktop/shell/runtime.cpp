/*
 * Runtime is the shared shell state behind ShellContext. Emit validates a value, appends it to the
 * event ring, then notifies the backend. Dialogs and the clipboard go through the backend pointer,
 * which backend_mu_ guards against Serve clearing it. Serve installs the backend, runs startup on
 * its own thread alongside the backend's Loop, then joins threads, drains the pool and clears the
 * backend. Quit may come before Serve: quit_requested_ records it, and quit_begun_ under mu_ makes
 * the shutdown sequence start once.
 */
#include "desktop/shell/runtime.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "desktop/shell/open_url.h"

namespace orvello::desktop::shell::internal {

namespace {

bool ValidEventName(std::string_view name) {
  // "gap" is refused because GapEvent sends dropped ranges under that name.
  if (name.empty() || name.size() > 200 || name == "gap") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Runtime::Runtime(const ShellOptions& options, const Bindings& bindings, StartupFn startup,
                 ShutdownFn shutdown)
    : options_(options),
      bindings_(bindings),
      startup_(std::move(startup)),
      shutdown_(std::move(shutdown)),
      events_(options.events),
      pool_(WorkerPoolOptions{.max_workers = std::max<size_t>(options.max_workers, 32)}) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

Runtime::~Runtime() { cancel_(); }

Status Runtime::Emit(std::string_view name, std::string value) {
  if (!ValidEventName(name)) return Fail("emit: invalid event name");
  // AppendEventJson splices the value raw into the page's JSON, so it must parse; invalid UTF-8 is
  // repaired afterwards.
  if (auto st = json::Check(value); !st) {
    return Fail(Wrap(st.error(), "emit " + std::string(name)));
  }
  if (!text::ValidUTF8(value)) value = text::ToValidUTF8(value);
  events_.Append(std::string(name), std::move(value));
  // The shared lock keeps Serve from clearing backend_ during the notify.
  std::shared_lock lock(backend_mu_);
  if (backend_ != nullptr) backend_->EventsAppended();
  return Ok();
}

Result<std::string> Runtime::PickDirectory(const PickOptions& options) {
  if (TestHooks* hooks = Hooks()) return hooks->NextDirectory();
  std::shared_lock lock(backend_mu_);
  if (backend_ == nullptr) return Fail("shell is not running");
  Backend* backend = backend_;
  lock.unlock();  // a dialog waits for the user; the backend outlives it (Serve waits)
  return backend->PickDirectory(options);
}

Result<std::vector<std::string>> Runtime::PickFiles(const PickOptions& options) {
  if (TestHooks* hooks = Hooks()) return hooks->NextFiles();
  std::shared_lock lock(backend_mu_);
  if (backend_ == nullptr) return Fail("shell is not running");
  Backend* backend = backend_;
  lock.unlock();
  return backend->PickFiles(options);
}

Status Runtime::OpenURL(std::string_view url) {
  // Checked before the hooks, so a refused address is refused in tests too and the hooks record
  // the normalized text.
  auto target = CheckOpenTarget(url);
  if (!target) return Fail(target.error());
  if (TestHooks* hooks = Hooks()) {
    hooks->RecordOpenURL(*target);
    return Ok();
  }
  return OpenExternal(*target);
}

Status Runtime::SetClipboard(std::string text) {
  if (TestHooks* hooks = Hooks()) {
    hooks->RecordClipboard(std::move(text));
    return Ok();
  }
  std::shared_lock lock(backend_mu_);
  if (backend_ == nullptr) return Fail("shell is not running");
  return backend_->SetClipboard(std::move(text));
}

void Runtime::Quit() {
  // exchange lets only the first Quit proceed. mu_ is taken before backend_mu_, the same order
  // Serve uses.
  if (quit_requested_.exchange(true)) return;
  std::lock_guard lock(mu_);
  std::shared_lock backend_lock(backend_mu_);
  // Without a backend yet, Serve begins the quit as soon as it has one.
  if (backend_ != nullptr) BeginQuitLocked(backend_);
}

void Runtime::BeginQuitLocked(Backend* backend) {
  // Quit and Serve can both see the request and the backend; the quit begins once.
  if (quit_begun_) return;
  quit_begun_ = true;
  backend->QuitStarted();
  // The shutdown callback runs off the caller's thread. ctx_ is canceled only after it returns,
  // and before QuitFinished, which lets Loop return.
  shutdown_thread_ = std::jthread([this, backend] {
    if (shutdown_) shutdown_(*this);
    cancel_();
    backend->QuitFinished();
  });
}

CallResult Runtime::Call(std::string_view method, const nlohmann::json& args) const {
  return bindings_.Call(method, args);
}

CallResult Runtime::Call(std::string_view method, std::string_view args_json) const {
  return bindings_.Call(method, args_json);
}

void Runtime::Serve(Backend& backend) {
  {
    std::lock_guard lock(mu_);
    {
      std::unique_lock backend_lock(backend_mu_);
      backend_ = &backend;
    }
    // Started after backend_ is set, so startup's Emit and dialogs reach this backend.
    startup_thread_ = std::jthread([this] {
      if (startup_) startup_(*this);
    });
    if (quit_requested_.load()) BeginQuitLocked(&backend);
  }
  backend.Loop();

  std::jthread startup_thread, shutdown_thread;
  {
    std::lock_guard lock(mu_);
    startup_thread = std::move(startup_thread_);
    shutdown_thread = std::move(shutdown_thread_);
  }
  // Shutdown is joined before startup; then the pool gets up to stop_bound and reports how many
  // calls were still running.
  if (shutdown_thread.joinable()) shutdown_thread.join();
  if (startup_thread.joinable()) startup_thread.join();
  size_t stragglers = pool_.Shutdown(options_.stop_bound);
  if (stragglers > 0) {
    log::Warn("shell: calls still running at exit", {{"count", stragglers}});
  }
  // The exclusive lock waits out any Emit or SetClipboard still holding the shared lock.
  std::unique_lock backend_lock(backend_mu_);
  backend_ = nullptr;
}

// On success result.value is spliced in as JSON, and on failure it is escaped as a string. For
// example, id "7", ok and value "3" give {"id":7,"ok":true,"result":3}.
std::string FormatOutcome(const CallResult& result, std::string_view id_json) {
  std::string out = "{";
  if (!id_json.empty()) {
    out += "\"id\":";
    out += id_json;
    out += ',';
  }
  if (result.ok) {
    out += "\"ok\":true,\"result\":";
    out += result.value;
  } else {
    out += "\"ok\":false,\"error\":";
    json::AppendString(out, result.value);
  }
  out += '}';
  return out;
}

void AppendEventJson(std::string& out, const Event& event) {
  out += "{\"seq\":";
  out += std::to_string(event.seq);
  out += ",\"name\":";
  json::AppendString(out, event.name);
  out += ",\"value\":";
  out += event.value;
  out += '}';
}

// seq is the gap's end, matching the batch's next_after: gap 1..6 becomes seq 6 with value
// {"from":1,"to":6}.
Event GapEvent(const Gap& gap) {
  return Event{.seq = gap.to,
               .name = "gap",
               .value = "{\"from\":" + std::to_string(gap.from) +
                        ",\"to\":" + std::to_string(gap.to) + "}"};
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte is XORed and ORed in with no early exit, so the loop runs the full length whatever
  // differs; only the length check returns early.
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace orvello::desktop::shell::internal
