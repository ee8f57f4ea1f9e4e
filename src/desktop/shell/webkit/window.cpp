/*
 * Hosts the app's page in a GTK window with one WebKit view, serves it from the orvello scheme,
 * and links it to the runtime through an injected relay script. Page messages arrive in
 * OnScriptMessage and are checked for the launch token in HandleMessage. Calls then run on the
 * runtime's pool. Their replies, the runtime's events and tasks from other threads enter one
 * mutex-guarded queue, which an idle callback drains on the main thread in arrival order, putting
 * a call's events ahead of its reply and batching both into calls of the relay's deliver function.
 * Run builds all of this, calls runtime.Serve, and tears it down when Serve returns.
 */
#include "desktop/shell/webkit/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "desktop/shell/runtime.h"
#include "storage/storage.h"

namespace orvello::desktop::shell::webkit {

namespace {

// kScheme is the URI scheme registered on the web context. kOrigin is the only origin the page may
// navigate within. kStartURI is loaded first, and again after a crashed page process.
constexpr const char* kScheme = "orvello";
constexpr std::string_view kOrigin = "orvello://app";
constexpr const char* kStartURI = "orvello://app/";
// kWorld is the script world shared by the relay script, the message handler and each delivery, so
// the page's own scripts reach none of them. kHandler is the handler name the relay posts to.
constexpr const char* kWorld = "orvello-bridge";
constexpr const char* kHandler = "orvello";
// One call to the relay carries at most about this much.
constexpr size_t kDeliverBytes = 4 << 20;
// Upper bound on events taken from the log per read. Each read becomes one 'e' detail: a JSON
// array of up to 512 events, plus a gap marker if there is one.
constexpr size_t kEventsPerRead = 512;

// The relay: the page's CustomEvents go to the handler with the token; what the shell sends
// comes in as two arguments (the kinds and the details, all JSON texts) and leaves as
// CustomEvents. %TOKEN% is replaced by the launch's token (hexadecimal digits).
constexpr std::string_view kRelaySource = R"JS((() => {
  'use strict';
  const token = '%TOKEN%';
  const handler = window.webkit.messageHandlers.orvello;
  const send = (message) => {
    message.token = token;
    handler.postMessage(JSON.stringify(message)).catch(() => {});
  };
  window.addEventListener('orvello:call', (e) => {
    if (typeof e.detail === 'string') send({ op: 'call', call: e.detail });
  });
  window.addEventListener('orvello:listen', (e) => {
    if (typeof e.detail === 'string') send({ op: 'listen', listen: e.detail });
  });
  globalThis.__orvelloDeliver = (kinds, details) => {
    for (let i = 0; i < kinds.length; i++) {
      const name = kinds[i] === 'r' ? 'orvello:reply' : 'orvello:emit';
      window.dispatchEvent(new CustomEvent(name, { detail: details[String(i)] }));
    }
    return true;
  };
})();
)JS";

// Body of the function run for each delivery. kinds and details are the two keys of the dictionary
// from TakeArguments, and the guard skips documents where the relay has not run.
constexpr const char* kDeliverBody =
    "if (globalThis.__orvelloDeliver) globalThis.__orvelloDeliver(kinds, details);";

// Unset variables read as empty, so callers treat unset and empty alike.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// <XDG_DATA_HOME or ~/.local/share>/orvello/webview, and the same under the cache folder; ""
// when neither the variable nor HOME names an absolute folder.
std::string UserFolder(const char* xdg, const char* fallback) {
  // Example: with XDG_DATA_HOME unset or relative and HOME=/home/u, the result is
  // /home/u/.local/share/orvello/webview.
  std::string base = EnvOr(xdg);
  if (base.empty() || base.front() != '/') {
    std::string home = EnvOr("HOME");
    if (home.empty() || home.front() != '/') return "";
    base = path::Join(home, fallback);
  }
  return path::Join(base, "orvello/webview");
}

bool OnAppOrigin(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/';
}

// Replies and events bound for the relay, in the order they must arrive.
class Deliveries {
 public:
  bool Empty() const { return kinds_.empty(); }
  size_t Bytes() const { return bytes_; }
  // kinds_ holds one character per detail, 'r' for a reply and 'e' for an events array,
  // index-aligned with details_. bytes_ counts only detail text and drives the flush at
  // kDeliverBytes.
  void Add(char kind, std::string detail) {
    kinds_ += kind;
    bytes_ += detail.size();
    details_.push_back(std::move(detail));
  }
  // Arguments may hold only numbers, strings and string-keyed dictionaries: the details go
  // as a dictionary keyed "0", "1", ...
  GVariant* TakeArguments() {
    // Example: kinds "er" with two details becomes {"kinds": "er", "details": {"0": "[...]", "1":
    // "{...}"}}, and the relay reads details[String(i)] for each kind.
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    for (size_t i = 0; i < details_.size(); ++i) {
      g_variant_builder_add(&details, "{sv}", std::to_string(i).c_str(),
                            g_variant_new_string(details_[i].c_str()));
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "kinds", g_variant_new_string(kinds_.c_str()));
    g_variant_builder_add(&builder, "{sv}", "details", g_variant_builder_end(&details));
    // The builder ends in a floating reference that the caller hands on or sinks. Clearing the
    // members leaves the object ready to collect the next batch.
    GVariant* out = g_variant_builder_end(&builder);
    kinds_.clear();
    details_.clear();
    bytes_ = 0;
    return out;
  }

 private:
  std::string kinds_;
  std::vector<std::string> details_;
  size_t bytes_ = 0;
};

// One object serves as both the shell's window backend and the runtime's internal backend. The
// runtime drives it through Loop, the quit callbacks and the pickers, from its own threads.
class Window final : public WindowBackend, public internal::Backend {
 public:
  // Called before Run. When GTK cannot open a display, the error names WAYLAND_DISPLAY if set,
  // else DISPLAY, or says neither is set.
  Status Connect() override {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::string display = EnvOr("WAYLAND_DISPLAY");
      if (display.empty()) display = EnvOr("DISPLAY");
      return Fail(display.empty() ? "gtk: no display set" : "gtk: cannot open display " + display);
    }
    return Ok();
  }

  Status Run(internal::Runtime& runtime) override;

  // internal::Backend
  void Loop() override { gtk_main(); }
  // May be called on any thread. It only schedules a drain; Drain's final AppendEvents sends what
  // was appended.
  void EventsAppended() override {
    std::lock_guard lock(mu_);
    ScheduleLocked();
  }
  Result<std::string> PickDirectory(const PickOptions& options) override {
    auto picked = Pick(options, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false);
    if (!picked) return Fail(picked.error());
    // An empty list means the dialog was cancelled or never opened, and is reported as an empty
    // string.
    return picked->empty() ? std::string() : picked->front();
  }
  Result<std::vector<std::string>> PickFiles(const PickOptions& options) override {
    return Pick(options, GTK_FILE_CHOOSER_ACTION_OPEN, true);
  }
  // The clipboard is set later on the main thread; Ok only means the task was queued.
  Status SetClipboard(std::string text) override {
    PostTask([text = std::move(text)] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                             static_cast<gint>(text.size()));
    });
    return Ok();
  }
  void QuitStarted() override {
    // Hiding the window and answering open pickers with empty lists lets threads blocked in Pick
    // return while the quit proceeds. quitting_ also stops new dialogs and the crash reload.
    PostTask([this] {
      quitting_ = true;
      if (window_ != nullptr) gtk_widget_hide(window_);
      CancelDialogs();
    });
  }
  void QuitFinished() override {
    // Ends gtk_main, which returns from Loop.
    PostTask([] { gtk_main_quit(); });
  }

 private:
  // One FIFO entry: either a task to run, or a reply text with the last event seq that must reach
  // the page before it.
  struct Item {
    std::string reply;  // empty: a task
    uint64_t upto = 0;  // events emitted before the reply was made
    std::function<void()> task;
  };
  using PickResult = OneShot<Result<std::vector<std::string>>>;
  struct Dialog {
    GtkFileChooserNative* chooser;
    std::shared_ptr<PickResult> result;
  };

  // --- the FIFO into the main thread
  void PostTask(std::function<void()> fn) {
    // Tasks and replies share one queue, so their relative order is kept when Drain runs them.
    std::lock_guard lock(mu_);
    queue_.push_back(Item{.task = std::move(fn)});
    ScheduleLocked();
  }
  void PostReply(std::string reply, uint64_t upto) {
    std::lock_guard lock(mu_);
    queue_.push_back(Item{.reply = std::move(reply), .upto = upto});
    ScheduleLocked();
  }
  // Requires mu_. The flag keeps at most one idle source pending. Drain clears it under the same
  // lock before working, so anything posted during a drain schedules the next one.
  void ScheduleLocked() {
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Window::DrainThunk, this, nullptr);
  }
  // Returning G_SOURCE_REMOVE makes each idle source run once; ScheduleLocked adds a new one when
  // needed.
  static gboolean DrainThunk(gpointer self) {
    static_cast<Window*>(self)->Drain();
    return G_SOURCE_REMOVE;
  }
  void Drain();
  void AppendEvents(Deliveries& out, uint64_t upto);
  void Deliver(Deliveries& out);

  // --- page and bridge (main thread)
  void HandleMessage(const std::string& text);
  void StartCall(const std::string& call_text);
  void Navigate(const char* uri, bool new_window);

  // --- pickers
  Result<std::vector<std::string>> Pick(const PickOptions& options, GtkFileChooserAction action,
                                        bool multiple);
  void OpenDialog(const PickOptions& options, GtkFileChooserAction action, bool multiple,
                  std::shared_ptr<PickResult> result);
  void CancelDialogs();
  // Pick and Snapshot block their caller until the main thread answers, so they must not be called
  // on the main thread.
  Result<SnapshotInfo> Snapshot(const std::string& png_path);

  // --- GTK and WebKit signals
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

  // Constant while Run runs.
  internal::Runtime* runtime_ = nullptr;
  // 64 hexadecimal digits from 32 random bytes, set in Run before the relay text is built.
  std::string token_;

  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Reset on each committed load and when the page process ends, so events wait in the log until
  // the new document sends listen.
  bool listening_ = false;  // the current document asked for events
  uint64_t cursor_ = 0;     // the last seq handed to it
  bool quitting_ = false;
  // Open choosers, each with the result it must answer. An entry leaves on its response or in
  // CancelDialogs.
  std::vector<Dialog> dialogs_;

  std::mutex mu_;
  std::deque<Item> queue_;        // guarded by mu_
  bool drain_scheduled_ = false;  // guarded by mu_
};

// Builds a fresh context on each run, in this order: token, data folders, context with the app
// scheme, bridge, view, window. It then serves until the quit and undoes the setup.
Status Window::Run(internal::Runtime& runtime) {
  runtime_ = &runtime;
  const ShellOptions& options = runtime.Options();
  auto token = RandomBytes(32);
  if (!token) return Fail(Wrap(token.error(), "shell: make token"));
  token_ = HexEncode(*token);

  // An explicit data_dir wins; the cache always goes under the user's cache folder.
  std::string data_dir = options.data_dir.empty()
                             ? UserFolder("XDG_DATA_HOME", ".local/share")
                             : options.data_dir;
  std::string cache_dir = UserFolder("XDG_CACHE_HOME", ".cache");
  if (data_dir.empty() || cache_dir.empty()) {
    return Fail("shell: no folder for website data: HOME is not set");
  }
  // Both folders are created private before WebKit writes into them; the relaunch test expects
  // mode 0700.
  for (const std::string& dir : {data_dir, cache_dir}) {
    if (auto st = storage::EnsurePrivateDir(dir); !st) {
      return Fail(Wrap(st.error(), "shell: website data folder"));
    }
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference, so dropping ours here leaves the manager alive.
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, &Window::OnSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal detail must match kHandler. The handler exists only in kWorld, so the page's main
  // world has no window.webkit.messageHandlers.orvello.
  g_signal_connect(content, "script-message-with-reply-received::orvello",
                   G_CALLBACK(&Window::OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         kWorld);
  std::string relay(kRelaySource);
  // 7 is the length of "%TOKEN%". The token is hex, so splicing it into the quoted JS string needs
  // no escaping.
  relay.replace(relay.find("%TOKEN%"), 7, token_);
  const char* allow[] = {"orvello://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  // The view now holds the content manager, so our reference can go.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // window.open must reach the policy decision below (which refuses the window and hands
  // web addresses to the system browser) even when a page calls it after an await.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page's console goes to our output only when debugging.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              log::Enabled(log::Level::kDebug));
  // Option channels run 0–255 and GdkRGBA takes 0–1. For example, 255 becomes 1.0 and 128 about
  // 0.502.
  GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0,
                     options.background.b / 255.0, options.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Window::OnCreate), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::OnLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Window::OnProcessTerminated),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::OnDelete), this);

  // Under test hooks, a snapshotter is registered while serving and cleared before the view is
  // destroyed.
  if (TestHooks* hooks = runtime.Hooks()) {
    hooks->SetSnapshotter([this](const std::string& png) { return Snapshot(png); });
  }
  webkit_web_view_load_uri(view_, kStartURI);
  gtk_widget_show_all(window_);

  // Returns only after the ordered quit; everything below runs with the loop stopped.
  runtime.Serve(*this);

  if (TestHooks* hooks = runtime.Hooks()) hooks->SetSnapshotter(nullptr);
  // Answers any picker still open before the window it is parented to is destroyed.
  CancelDialogs();
  gtk_widget_destroy(window_);  // takes the view with it
  window_ = nullptr;
  // With the pointers null, Deliver drops batches and Snapshot fails instead of touching destroyed
  // widgets.
  view_ = nullptr;
  // Let the web processes finish what the page left (storage writes) before the context goes.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_object_unref(context);
  runtime_ = nullptr;
  return Ok();
}

// Swapping out the whole queue holds the lock only briefly and lets other threads post while this
// batch runs.
void Window::Drain() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mu_);
    items.swap(queue_);
    drain_scheduled_ = false;
  }
  Deliveries out;
  for (Item& item : items) {
    // A task runs only after everything queued before it has been delivered, so its effects follow
    // earlier replies.
    if (item.task) {
      Deliver(out);
      item.task();
      continue;
    }
    // Example: a call emitted seq 5 to 7 and then read LastSeq 7. Events up to 7 are appended
    // first, so the page sees them before the reply.
    AppendEvents(out, item.upto);
    out.Add('r', std::move(item.reply));
    if (out.Bytes() >= kDeliverBytes) Deliver(out);
  }
  // After the queue, every remaining event is sent. This is how EventsAppended and listen get
  // their events to the page.
  AppendEvents(out, UINT64_MAX);
  Deliver(out);
}

void Window::AppendEvents(Deliveries& out, uint64_t upto) {
  // Nothing is read until the document has sent listen; events stay in the log and cursor_ stays
  // put.
  if (!listening_ || runtime_ == nullptr) return;
  for (;;) {
    EventBatch batch = runtime_->Events().Read(cursor_, upto, kEventsPerRead);
    // A batch with neither a gap nor events ends the loop. upto bounds each read, so a reply is
    // never preceded by events emitted after it.
    if (!batch.gap && batch.events.empty()) return;
    std::string detail = "[";
    // The gap marker comes first in the array. Each later entry gets a comma whenever anything
    // already follows the opening bracket.
    if (batch.gap) internal::AppendEventJson(detail, internal::GapEvent(*batch.gap));
    for (const EventPtr& e : batch.events) {
      if (detail.size() > 1) detail += ',';
      internal::AppendEventJson(detail, *e);
    }
    detail += ']';
    // Moves past this batch, so the next read and the next drain continue after it.
    cursor_ = batch.next_after;
    out.Add('e', std::move(detail));
    if (out.Bytes() >= kDeliverBytes) Deliver(out);
  }
}

// Empty batches cost nothing. Otherwise the arguments are taken even without a view, so the batch
// is cleared.
void Window::Deliver(Deliveries& out) {
  if (out.Empty()) return;
  GVariant* args = out.TakeArguments();
  if (view_ == nullptr) {
    // Sinking the floating variant before unref frees it when no call will consume it.
    g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  // The body runs in kWorld with the arguments bound as kinds and details; no script text is built
  // from reply or event data.
  webkit_web_view_call_async_javascript_function(
      view_, kDeliverBody, -1, args, kWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          // The page was going away or not loaded yet; it asks again for events when it
          // listens, and replies for a page that left have nobody to go to.
          log::Debug("shell: delivery to the page failed", {{"error", error->message}});
          g_error_free(error);
        }
      },
      nullptr);
}

// Parses the relay's envelope. Malformed input and unknown ops are dropped silently; a wrong or
// missing token is dropped with a warning.
void Window::HandleMessage(const std::string& text) {
  auto message = json::Parse(text);
  if (!message || !message->is_object()) return;
  auto token = message->find("token");
  // The token is checked before op is read.
  if (token == message->end() || !token->is_string() ||
      !internal::SecretsEqual(token->get_ref<const std::string&>(), token_)) {
    log::Warn("shell: bridge message without the launch token");
    return;
  }
  auto op = message->find("op");
  if (op == message->end() || !op->is_string()) return;
  if (*op == "listen") {
    auto listen = message->find("listen");
    if (listen == message->end() || !listen->is_string()) return;
    auto detail = json::Parse(listen->get_ref<const std::string&>());
    // A missing, malformed or non-unsigned "after" counts as 0, so reading starts from seq 0.
    uint64_t after = 0;
    if (detail && detail->is_object()) {
      auto a = detail->find("after");
      if (a != detail->end() && a->is_number_unsigned()) after = a->get<uint64_t>();
    }
    listening_ = true;
    // An "after" beyond the log's last seq is treated as stale and reading starts over from 0.
    // Example: with LastSeq 40, after 90 gives 0 and after 30 gives 30.
    cursor_ = after > runtime_->Events().LastSeq() ? 0 : after;
    // Scheduling a drain sends the backlog now instead of waiting for the next event or reply.
    std::lock_guard lock(mu_);
    ScheduleLocked();
  } else if (*op == "call") {
    auto call = message->find("call");
    if (call != message->end() && call->is_string()) StartCall(call->get_ref<const std::string&>());
  }
}

// A call without a usable id is dropped, since no reply could be matched to it. Past that point,
// every path posts a reply or hands the call to a task that posts one.
void Window::StartCall(const std::string& call_text) {
  auto call = json::Parse(call_text);
  if (!call || !call->is_object()) return;
  auto id = call->find("id");
  if (id == call->end() || !(id->is_number() || id->is_string())) return;
  // The id is kept as JSON text, so FormatOutcome echoes it unchanged, whether number or string.
  auto id_json = json::Marshal(*id);
  if (!id_json) return;
  auto method = call->find("method");
  auto args = call->find("args");
  if (method == call->end() || !method->is_string()) {
    PostReply(internal::FormatOutcome(CallResult::Reject("invalid call: no method name"), *id_json),
              0);
    return;
  }
  // Missing or null args become an empty array. Any other value is passed on as is, for
  // Runtime::Call to judge.
  nlohmann::json arguments = args == call->end() || args->is_null() ? nlohmann::json::array()
                                                                    : std::move(*args);
  // The call runs on a pool thread, so the main thread keeps draining. The job copies the id and
  // name and moves the arguments.
  bool queued = runtime_->Pool().Submit(
      [this, id_json = *id_json, name = method->get<std::string>(),
       arguments = std::move(arguments)] {
        CallResult result = runtime_->Call(name, arguments);
        // Read after the call: every event it emitted is at or below this seq.
        uint64_t upto = runtime_->Events().LastSeq();
        PostReply(internal::FormatOutcome(result, id_json), upto);
      });
  // When Submit refuses the job, the page still gets a rejection for its id.
  if (!queued) {
    PostReply(internal::FormatOutcome(CallResult::Reject("shell: quitting"), *id_json), 0);
  }
}

void Window::Navigate(const char* uri, bool new_window) {
  std::string target = uri != nullptr ? uri : "";
  // The scheme is the text before the first ':'. With no ':' it is the whole string, which matches
  // none of the allowed schemes; a null uri gives "".
  std::string scheme = target.substr(0, target.find(':'));
  if (scheme != "http" && scheme != "https" && scheme != "file") {
    log::Info("shell: navigation refused", {{"scheme", scheme}, {"new_window", new_window}});
    return;
  }
  // OpenURL runs on the pool, off the main thread. The job captures the runtime pointer rather
  // than the window.
  runtime_->Pool().Submit([runtime = runtime_, target = std::move(target), scheme] {
    if (auto st = runtime->OpenURL(target); !st) {
      log::Info("shell: navigation refused", {{"scheme", scheme}, {"error", st.error()}});
    }
  });
}

// --- pickers

Result<std::vector<std::string>> Window::Pick(const PickOptions& options,
                                              GtkFileChooserAction action, bool multiple) {
  // Shared, so the main-thread task and this waiting thread both hold the result until it is set.
  auto result = std::make_shared<PickResult>();
  PostTask([this, options, action, multiple, result] {
    OpenDialog(options, action, multiple, result);
  });
  // Blocks until a dialog response, CancelDialogs or OpenDialog answers, or until the runtime
  // context ends the wait with an error.
  auto answer = result->Wait(runtime_->Ctx());
  if (!answer) return Fail(answer.error());
  return *answer;
}

void Window::OpenDialog(const PickOptions& options, GtkFileChooserAction action, bool multiple,
                        std::shared_ptr<PickResult> result) {
  // During the quit, or without a window, the pick ends at once as if cancelled.
  if (quitting_ || window_ == nullptr) {
    result->Set(std::vector<std::string>{});
    return;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title.c_str(), GTK_WINDOW(window_), action,
      action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (!options.directory.empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.directory.c_str());
  }
  // Recorded before the dialog is shown, so CancelDialogs can answer and destroy it.
  dialogs_.push_back({chooser, result});
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response,
                                                        gpointer self) {
                     auto* w = static_cast<Window*>(self);
                     std::vector<std::string> picked;
                     // Any response other than accept yields an empty list.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* n = names; n != nullptr; n = n->next) {
                         picked.emplace_back(static_cast<char*>(n->data));
                         g_free(n->data);
                       }
                       g_slist_free(names);
                     }
                     // Finds this chooser's entry, answers its waiter and drops the entry, so the
                     // waiter is answered only once.
                     for (auto it = w->dialogs_.begin(); it != w->dialogs_.end(); ++it) {
                       if (GTK_NATIVE_DIALOG(it->chooser) != dialog) continue;
                       it->result->Set(std::move(picked));
                       w->dialogs_.erase(it);
                       break;
                     }
                     // Drops the reference from gtk_file_chooser_native_new, as CancelDialogs does
                     // for the choosers it takes.
                     g_object_unref(dialog);
                   }),
                   this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Window::CancelDialogs() {
  std::vector<Dialog> dialogs;
  // dialogs_ is emptied before any chooser is destroyed, so it never holds a chooser this loop has
  // released.
  dialogs.swap(dialogs_);
  for (Dialog& d : dialogs) {
    d.result->Set(std::vector<std::string>{});
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d.chooser));
    g_object_unref(d.chooser);
  }
}

Result<SnapshotInfo> Window::Snapshot(const std::string& png_path) {
  // Shared by the posted task, the snapshot callback and the waiting thread, which can outlive one
  // another's frames.
  struct Pending {
    OneShot<Result<SnapshotInfo>> result;
    std::string png_path;
  };
  auto pending = std::make_shared<Pending>();
  pending->png_path = png_path;
  PostTask([this, pending] {
    if (view_ == nullptr) {
      pending->result.Set(Fail("snapshot: no window"));
      return;
    }
    // A heap copy of the shared pointer travels through the C callback's data pointer. The
    // callback adopts it into a unique_ptr, so it is freed on every return path.
    auto* held = new std::shared_ptr<Pending>(pending);
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (surface == nullptr) {
            (*p)->result.Set(Fail(std::string("snapshot: ") + (error ? error->message : "failed")));
            if (error != nullptr) g_error_free(error);
            return;
          }
          cairo_surface_flush(surface);
          SnapshotInfo info;
          info.width = cairo_image_surface_get_width(surface);
          info.height = cairo_image_surface_get_height(surface);
          const unsigned char* data8 = cairo_image_surface_get_data(surface);
          int stride = cairo_image_surface_get_stride(surface);
          if (data8 != nullptr && info.width > 0 && info.height > 0) {
            // The top-left pixel is the reference, and pixels_unlike_corner counts pixels that
            // differ from it. A page in one colour counts 0.
            uint32_t corner = *reinterpret_cast<const uint32_t*>(data8);
            for (int y = 0; y < info.height; ++y) {
              // Rows are stride bytes apart, which can exceed width times 4.
              const auto* row = reinterpret_cast<const uint32_t*>(data8 + y * stride);
              for (int x = 0; x < info.width; ++x) {
                if (row[x] != corner) ++info.pixels_unlike_corner;
              }
            }
          }
          // An empty path skips the PNG; only the size and count are returned.
          if (!(*p)->png_path.empty()) {
            cairo_surface_write_to_png(surface, (*p)->png_path.c_str());
          }
          cairo_surface_destroy(surface);
          (*p)->result.Set(info);
        },
        held);
  });
  // Same blocking rule as Pick: the caller waits for the main thread.
  auto answer = pending->result.Wait(runtime_->Ctx());
  if (!answer) return Fail(answer.error());
  return *answer;
}

// --- signals

void Window::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::optional<std::string> path;
  if (uri != nullptr && OnAppOrigin(uri)) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    path = DecodeURLPath(raw != nullptr ? raw : "");
  }
  AssetResponse asset = ServeAsset(*w->runtime_->Options().assets, path ? *path : "");
  // Methods other than GET and HEAD get 405 with a plain-text body in place of the asset. A null
  // method is let through.
  if (method != nullptr && std::string_view(method) != "GET" &&
      std::string_view(method) != "HEAD") {
    asset.status = 405;
    asset.mime = "text/plain; charset=utf-8";
    asset.body = "method not allowed";
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset.body.data(), asset.body.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, asset.status, nullptr);
  std::string mime(asset.mime);
  // The type is set on the response and also appended to the header list below.
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : asset.headers) {
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean Window::OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // Non-string messages are ignored but still acknowledged.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    size_t size = text != nullptr ? std::strlen(text) : 0;
    // The limit is the runtime's call limit plus 4096 bytes, leaving room for the token and op the
    // relay wraps around the call text.
    if (size <= w->runtime_->Options().max_call_bytes + 4096) {
      w->HandleMessage(std::string(text != nullptr ? text : "", size));
    } else {
      log::Warn("shell: call too large", {{"bytes", size}});
    }
    g_free(text);
  }
  // Replying true every time resolves the relay's postMessage promise, whatever became of the
  // message.
  JSCValue* ack = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
  webkit_script_message_reply_return_value(reply, ack);
  g_object_unref(ack);
  return TRUE;
}

gboolean Window::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // Only navigation and new-window decisions are judged here; other decision types keep WebKit's
  // default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Top navigations within the app origin load. Every new-window request is refused, even for app
  // URIs.
  if (!new_window && uri != nullptr && OnAppOrigin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The decision does not tell frames apart; frames cannot load other origins to begin with
  // (the page's Content-Security-Policy), so what comes here leaves the top document.
  w->Navigate(uri, new_window);
  return TRUE;
}

// window.open comes here directly (links with a target pass the policy decision first, which
// refuses them there): the page never gets a second view.
GtkWidget* Window::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // Returning null creates no view; the target still goes through Navigate as a new window.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  static_cast<Window*>(self)->Navigate(uri, true);
  return nullptr;
}

// Commit marks a new document; other load events leave the flag alone.
void Window::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: it has not asked for events yet.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(self)->listening_ = false;
}

gboolean Window::OnProcessTerminated(WebKitWebView* view,
                                     WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<Window*>(self);
  log::Warn("shell: page process ended", {{"reason", static_cast<int>(reason)}});
  // A new process means a new document, which must send listen again.
  w->listening_ = false;
  // Crashes reload the start page. Terminations requested through WebKit's API, and any during the
  // quit, do not.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && !w->quitting_) {
    webkit_web_view_load_uri(view, kStartURI);
  }
  return TRUE;
}

// Closing asks the runtime to quit; QuitStarted then hides the window.
gboolean Window::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Window*>(self)->runtime_->Quit();
  return TRUE;  // the quit hides the window; it is destroyed when the quit has ended
}

}  // namespace

// Run, Connect and every signal handler use this one object; the handlers receive it as the raw
// pointer self.
std::shared_ptr<WindowBackend> NewWindowBackend() { return std::make_shared<Window>(); }

}  // namespace orvello::desktop::shell::webkit
