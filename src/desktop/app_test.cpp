/*
 * Tests the App's start-up, shutdown, method gating and event delivery. A Fixture writes config
 * and stores sessions, a FakeWindow records emitted events, and a shared journal records which
 * parts were stopped and in what order. Several tests run Startup on its own thread and use a
 * PhaseLatch, installed as the on_phase hook, to pause it inside a named phase; they then probe
 * the bound methods or call Shutdown while it is paused. The Readiness tests check the gating
 * table directly, without a running App.
 */
#include "desktop/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "desktop/test_support.h"

namespace orvello::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using testsupport::Fixture;

// A bound only so that a fault fails a test instead of hanging it.
ContextPtr Bounded() { return WithTimeout(Background(), 120s).first; }

// Holds start-up when it enters one phase, until released.
struct PhaseLatch {
  // The only phase that blocks; the hook lets every other phase name pass straight through.
  std::string phase;
  OneShot<bool> reached;
  OneShot<bool> release;

  // Runs on the start-up thread: sets reached, then blocks until release is set. The wait is
  // bounded, so a test that never releases fails after 120s instead of hanging, and a test must
  // set release before joining the start-up thread.
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view p) {
      if (p != phase) return;
      reached.Set(true);
      (void)release.Wait(Bounded());
    };
  }
};

class AppTest : public ::testing::Test {
 protected:
  // Replaces stopping the background shell with a journal note "bash", so tests can check that
  // shutdown did it, how often, and after which other parts.
  AppOptions Options(Subsystems subsystems = DefaultSubsystems()) {
    AppOptions o;
    o.stack = fx_.Options(std::move(subsystems));
    o.stop_background_shell = [j = fx_.journal](const ContextPtr&) { j->Note("bash"); };
    return o;
  }

  // Calls a bound method with JSON arguments.
  static shell::CallResult Call(const shell::Bindings& b, std::string_view method,
                                std::string_view args = "[]") {
    return b.Call(method, args);
  }

  Fixture fx_;
  FakeWindow window_;
};

// Before Startup, status has an empty phase and is not ready, StartupError is an empty JSON
// string, and NotifyUser answers null without changing the status.
TEST_F(AppTest, BeforeStartUp) {
  App app(Options());
  shell::Bindings b;
  app.Bind(b);
  auto status = Call(b, "StartupStatus");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value, R"({"phase":"","ready":false})");
  EXPECT_EQ(Call(b, "StartupError").value, R"("")");
  EXPECT_EQ(Call(b, "AppVersion").value, R"("dev")");
  auto notify = Call(b, "NotifyUser", R"(["Title","Body"])");
  EXPECT_TRUE(notify.ok);
  EXPECT_EQ(notify.value, "null");
  EXPECT_EQ(Call(b, "StartupStatus").value, R"({"phase":"","ready":false})");  // no effect
}

TEST_F(AppTest, StartsSkippingAnUnbuildableSessionAndRunsATurn) {
  fx_.WriteConfig();
  const std::string good = fx_.StoreSession(fx_.Workspace());
  const std::string broken_ws = fx_.dir.Path("broken");
  // A directory named AGENT.md makes this workspace unbuildable. Start-up logs exactly one
  // "register session" entry for it and skips it, yet still reaches ready with the good session.
  std::filesystem::create_directories(broken_ws + "/AGENT.md");  // cannot be read as a file
  const std::string broken = fx_.StoreSession(broken_ws);
  // The turn's answer, and the title the session's first message asks for.
  fx_.model.Push({.content = "hello there"});
  // Two replies are queued because the first user message causes two model calls: the turn's
  // answer and the session-title request.
  fx_.model.Push({.content = "hello there"});

  log::CaptureForTest logs;
  App app(Options());
  app.Startup(window_);
  EXPECT_EQ(app.StartupStatus(), (views::StartupStatusView{.phase = "ready", .ready = true}));
  auto stack = app.host().stack;
  ASSERT_NE(stack, nullptr);
  EXPECT_TRUE(stack->kernel()->HasSession(good));
  EXPECT_FALSE(stack->kernel()->HasSession(broken));
  auto skipped = logs.WithMessage("desktop startup: register session");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].Get("session_id"), broken);

  // A message reaches the session's agent, and its answer reaches the window.
  auto msg = std::make_shared<types::Message>();
  msg->id = "ui-1";
  msg->session_id = good;
  msg->channel = "desktop";
  msg->role = "user";
  msg->content = "hi";
  ASSERT_TRUE(stack->desktop()->Enqueue(Bounded(), msg).has_value());
  ASSERT_TRUE(window_.WaitForEvent(Bounded(), "hello there"));
  // Every event the turn produced is either a session-title event or a general event.
  for (const auto& [name, value] : window_.Events()) {
    if (name != "orvello:session-title") EXPECT_EQ(name, "orvello:event");
  }

  app.Shutdown(window_);
  EXPECT_TRUE(stack->kernel()->Wait(5s));
  // Shutdown stopped the background shell once, and nothing else wrote to the journal.
  EXPECT_EQ(fx_.journal->Lines(), std::vector<std::string>{"bash"});
  window_.End();
  EXPECT_TRUE(app.Finish(5s));
}

// An unknown provider does not fail start-up. Its error only surfaces as an event at the first
// turn, and the quotes are escaped because the text sits inside a JSON event payload.
TEST_F(AppTest, AnUnsupportedProviderStartsAndTellsAtTheFirstTurn) {
  fx_.WriteConfig(testsupport::kMysteryProvider);
  const std::string id = fx_.StoreSession(fx_.Workspace());
  App app(Options());
  app.Startup(window_);
  ASSERT_EQ(app.StartupStatus().phase, "ready");
  auto msg = std::make_shared<types::Message>();
  msg->session_id = id;
  msg->channel = "desktop";
  msg->role = "user";
  msg->content = "hi";
  ASSERT_TRUE(app.host().stack->desktop()->Enqueue(Bounded(), msg).has_value());
  EXPECT_TRUE(window_.WaitForEvent(Bounded(), R"(unsupported provider \"mystery\")"));
  app.Shutdown(window_);
}

TEST_F(AppTest, WhileRegisteringOnlyStackMethodsRun) {
  fx_.WriteConfig();
  fx_.StoreSession(fx_.Workspace());
  PhaseLatch latch{.phase = "registering"};
  AppOptions o = Options();
  o.on_phase = latch.Hook();
  App app(o);
  shell::Bindings b;
  app.Bind(b);
  // Probes through the same wrapper, under the names whose classes they stand for.
  shell::Bindings probes;
  // Probes are bound through bindMethod under real method names, so gating follows those names'
  // readiness classes. The lambdas run only when admitted.
  app.bindMethod(probes, "SendUserMessage", [](const App::Host& h, std::string text) { return text; });
  app.bindMethod(probes, "LoadSessionWithStatus",
                 [](const App::Host& h, std::string id) { return h.stack != nullptr; });
  app.bindMethod(probes, "PickDirectory",
                 [](const App::Host& h) { return std::string("picked"); });

  // Before start-up: only what needs nothing.
  EXPECT_EQ(Call(probes, "SendUserMessage", R"(["x"])").value, "desktop is not ready");
  EXPECT_EQ(Call(probes, "LoadSessionWithStatus", R"(["x"])").value, "desktop is not ready");
  EXPECT_EQ(Call(probes, "PickDirectory").value, "desktop is not ready");

  std::jthread startup([&] { app.Startup(window_); });
  // Paused in registering, the stack exists but start-up has not finished. SendUserMessage is
  // refused with ok false, while LoadSessionWithStatus sees a non-null stack and PickDirectory now
  // runs.
  ASSERT_TRUE(latch.reached.Wait(Bounded()).has_value());
  auto send = Call(probes, "SendUserMessage", R"(["x"])");
  EXPECT_FALSE(send.ok);
  EXPECT_EQ(send.value, "desktop is not ready");
  auto load = Call(probes, "LoadSessionWithStatus", R"(["x"])");
  EXPECT_TRUE(load.ok);
  EXPECT_EQ(load.value, "true");
  EXPECT_EQ(Call(probes, "PickDirectory").value, R"("picked")");
  EXPECT_EQ(Call(b, "StartupStatus").value, R"({"phase":"registering","ready":false})");

  latch.release.Set(true);
  startup.join();
  // Once start-up completes, SendUserMessage is admitted and its string result comes back
  // JSON-encoded.
  send = Call(probes, "SendUserMessage", R"(["x"])");
  EXPECT_TRUE(send.ok);
  EXPECT_EQ(send.value, R"("x")");
  app.Shutdown(window_);
}

TEST_F(AppTest, AFailedStartUpKeepsItsErrorAndShutsDownWhatExists) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, AppOptions&)> setup;
    views::StartupStatusView want;
    bool stack;
  };
  // The parse failure leaves no stack. The kernel case builds a stack but waits only 50ms, polling
  // every 1ms, for the kernel to become ready.
  const Case cases[] = {
      {"config does not parse",
       [](Fixture& fx, AppOptions&) { fx.WriteRawConfig("model: [unclosed\n"); },
       {.phase = "failed"},
       false},
      {"kernel never runs",
       [](Fixture& fx, AppOptions& o) {
         fx.WriteConfig();
         o.kernel_wait = 50ms;
         o.kernel_poll = 1ms;
         // The kernel blocks until cancelled and returns the cancellation error, so it never
         // becomes ready and start-up reports the timeout.
         o.run_kernel = [](kernel::Kernel&, const ContextPtr& ctx) {
           ctx->Wait();
           return *ctx->Err();
         };
       },
       {.phase = "failed", .error = "timeout waiting for kernel runCtx"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture& fx = fx_;
    AppOptions o = Options();
    c.setup(fx, o);
    log::CaptureForTest logs;
    App app(o);
    shell::Bindings b;
    app.Bind(b);
    // ListSkills is bound as a probe of a stack-only method; ListSessions, bound by Bind, must
    // stay refused after a failure.
    app.bindMethod(b, "ListSkills", [](const App::Host&) { return true; });
    app.Startup(window_);
    views::StartupStatusView got = app.StartupStatus();
    EXPECT_EQ(got.phase, c.want.phase);
    EXPECT_FALSE(got.ready);
    // An empty expected error marks the parse case, whose message starts with a fixed prefix and
    // which logs one "build stack" entry.
    if (c.want.error.empty()) {
      EXPECT_TRUE(got.error.starts_with("load config: parse config ")) << got.error;
      EXPECT_EQ(logs.WithMessage("desktop startup: build stack").size(), 1u);
    } else {
      EXPECT_EQ(got.error, c.want.error);
      EXPECT_EQ(logs.WithMessage("desktop startup: kernel did not become ready").size(), 1u);
    }
    EXPECT_EQ(app.StartupError(), got.error);
    EXPECT_EQ(app.host().stack != nullptr, c.stack);
    // Stack-only methods work once the stack exists; the others keep refusing.
    EXPECT_EQ(Call(b, "ListSkills").ok, c.stack);
    EXPECT_EQ(Call(b, "ListSessions").value, "desktop is not ready");

    std::vector<std::string> before = fx.journal->Lines();
    app.Shutdown(window_);
    std::vector<std::string> after = fx.journal->Lines();
    // Even after a failed start-up, Shutdown adds exactly one journal entry, the background shell.
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back(), "bash");
    EXPECT_EQ(app.StartupStatus(), got);  // failed stays failed
    EXPECT_TRUE(app.Finish(5s));
  }
}

TEST_F(AppTest, ShutdownStopsThePartsInOrder) {
  // Enabling memory and an auto-started wechat channel gives shutdown an outbox, subagents, teams
  // and a channel to stop, all recorded by fakes.
  fx_.WriteConfig(
      "memory:\n  enabled: true\nwechat:\n  enabled: true\n  auto_start: true\n"
      "channels:\n  wechat:\n    enabled: true\n");
  fx_.StoreSession(fx_.Workspace());
  Subsystems s = fx_.FakeSubsystems();
  s.new_wechat_channel = [j = fx_.journal](const WeChatChannelParams&)
      -> Result<channel::ChannelPtr> { return std::make_shared<testsupport::FakeWeChat>(j); };
  App app(Options(s));
  app.Startup(window_);
  ASSERT_EQ(app.StartupStatus().phase, "ready");
  app.Shutdown(window_);
  // The outbox starts during start-up and is the first part stopped. Subagents, teams and wechat
  // follow, and the background shell comes last.
  EXPECT_EQ(fx_.journal->Lines(),
            (std::vector<std::string>{"outbox.start", "outbox.stop", "subagents.close",
                                      "teams.close", "wechat.stop", "bash"}));
  EXPECT_TRUE(app.host().stack->kernel()->Wait(5s));
  EXPECT_TRUE(app.Finish(5s));
}

TEST_F(AppTest, ShutdownDuringEachPhaseEndsStartUpCleanly) {
  struct Case {
    const char* phase;
    bool stack;
    bool kernel_ran;
    bool registered;
  };
  // Each case gives the state expected once Shutdown lands while start-up is paused in that phase:
  // whether a stack exists, whether the kernel got a run context, and whether the stored session
  // was registered.
  const Case cases[] = {
      {"building", true, false, false},
      {"kernel_wait", true, false, false},
      {"registering", true, true, false},
      {"ready", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    Fixture fx;
    fx.WriteConfig();
    const std::string id = fx.StoreSession(fx.Workspace());
    PhaseLatch latch{.phase = c.phase};
    AppOptions o;
    o.stack = fx.Options();
    o.stop_background_shell = [j = fx.journal](const ContextPtr&) { j->Note("bash"); };
    o.on_phase = latch.Hook();
    FakeWindow window;
    App app(o);

    std::jthread startup([&] { app.Startup(window); });
    ASSERT_TRUE(latch.reached.Wait(Bounded()).has_value());
    std::jthread shutdown([&] { app.Shutdown(window); });
    while (!app.Closing()) std::this_thread::yield();
    latch.release.Set(true);
    startup.join();
    shutdown.join();

    EXPECT_EQ(app.StartupStatus().phase, c.phase);
    auto stack = app.host().stack;
    ASSERT_EQ(stack != nullptr, c.stack);
    // The stack is dereferenced unguarded because every case expects one.
    EXPECT_EQ(stack->kernel()->HasRunCtx(), c.kernel_ran);
    EXPECT_EQ(stack->kernel()->HasSession(id), c.registered);
    EXPECT_TRUE(stack->kernel()->Wait(5s));
    // Only the background shell is stopped here, because the default options start nothing else
    // that journals.
    EXPECT_EQ(fx.journal->Lines(), std::vector<std::string>{"bash"});
    window.End();
    EXPECT_TRUE(app.Finish(5s));
  }
}

// A Shutdown before Startup makes Startup do nothing: no phase and no stack, though the background
// shell is still stopped.
TEST_F(AppTest, ShutdownBeforeStartUpMeansNoStartUp) {
  fx_.WriteConfig();
  App app(Options());
  app.Shutdown(window_);
  app.Startup(window_);
  EXPECT_EQ(app.StartupStatus().phase, "");
  EXPECT_EQ(app.host().stack, nullptr);
  EXPECT_EQ(fx_.journal->Lines(), std::vector<std::string>{"bash"});
}

TEST_F(AppTest, BackgroundTasksAreJoinedAfterShutdown) {
  App app(Options());
  OneShot<bool> running;
  // Go reports whether the task was started. Its context is cancelled by Shutdown, which ends this
  // task's wait.
  ASSERT_TRUE(app.Go([&](const ContextPtr& ctx) {
    running.Set(true);
    ctx->Wait();
  }));
  ASSERT_TRUE(running.Wait(Bounded()).has_value());
  app.Shutdown(window_);
  // Once closing, Go refuses new tasks.
  EXPECT_FALSE(app.Go([](const ContextPtr&) {}));  // nothing starts once closing
  EXPECT_TRUE(app.Finish(5s));

  // A task that ignores its context is reported, not waited for.
  App stubborn(Options());
  auto release = std::make_shared<OneShot<bool>>();
  ASSERT_TRUE(stubborn.Go([release](const ContextPtr&) { (void)release->Wait(Bounded()); }));
  EXPECT_FALSE(stubborn.Finish(10ms));
  release->Set(true);
}

TEST(WebviewEmitterTest, HandsNameAndValueOnUnchanged) {
  FakeWindow window;
  // The emitter writes through a shared windowRef; Clear detaches the window.
  auto ref = std::make_shared<windowRef>(&window);
  webviewEmitter emitter(ref);
  // Names and payloads, including non-ASCII text, reach the window unchanged.
  emitter.Emit("orvello:event", R"({"type":"assistant.delta","payload":{"delta":"é"}})");
  emitter.Emit("orvello:session-title", R"({"session_id":"s","title":"T"})");
  EXPECT_EQ(window.Events(),
            (std::vector<std::pair<std::string, std::string>>{
                {"orvello:event", R"({"type":"assistant.delta","payload":{"delta":"é"}})"},
                {"orvello:session-title", R"({"session_id":"s","title":"T"})"}}));
  // Once the window is gone, nothing reaches it.
  ref->Clear();
  emitter.Emit("orvello:event", "{}");
  EXPECT_EQ(window.Events().size(), 2u);
  // After Clear, the emitter drops events, and a direct Emit on the ref returns a "window is
  // closed" error.
  EXPECT_EQ(ref->Emit("orvello:event", "{}").error().Message(), "window is closed");
}

TEST_F(AppTest, EventsReachTheWindowUntilShutdownEnds) {
  App app(Options());
  // Before Startup no window is attached, so Emit fails.
  EXPECT_EQ(app.Emit("orvello:session-title", "{}").error().Message(), "window is closed");
  fx_.WriteConfig();
  app.Startup(window_);
  ASSERT_TRUE(app.Emit("orvello:session-title", R"({"title":"T"})").has_value());
  app.Shutdown(window_);
  // After Shutdown Emit fails again, so only the one event sent between start-up and shutdown
  // reached the window.
  EXPECT_FALSE(app.Emit("orvello:session-title", "{}").has_value());
  EXPECT_EQ(window_.Events().size(), 1u);
}

TEST(ReadinessTest, ClassesAdmitByState) {
  struct Case {
    Readiness readiness;
    HostState state;
    bool want;
  };
  using enum Readiness;
  // HostState flags a stack, a finished start-up and an attached window; these four combinations
  // drive the table.
  const HostState none{};
  const HostState stack{.stack = true};
  const HostState ready{.stack = true, .started = true};
  const HostState window{.window = true};
  // kStackAndReady needs stack and started; kStackOnly needs a stack, and a window alone is not
  // enough; kWindowOnly needs a window and refuses a ready host without one; kFallsBack and
  // kAlways admit an empty state.
  const Case cases[] = {
      {kStackAndReady, none, false},   {kStackAndReady, stack, false},
      {kStackAndReady, ready, true},   {kStackOnly, none, false},
      {kStackOnly, stack, true},       {kStackOnly, window, false},
      {kWindowOnly, none, false},      {kWindowOnly, window, true},
      {kWindowOnly, ready, false},     {kFallsBack, none, true},
      {kAlways, none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.readiness));
    EXPECT_EQ(Admits(c.readiness, c.state), c.want);
  }
  // ReadinessOf looks a method up by name and gives nullopt for an unknown one.
  EXPECT_EQ(ReadinessOf("SendUserMessage")->readiness, kStackAndReady);
  EXPECT_EQ(ReadinessOf("GetConfig")->readiness, kFallsBack);
  EXPECT_EQ(ReadinessOf("SelectSkillDirectory")->readiness, kWindowOnly);
  EXPECT_EQ(ReadinessOf("CheckForUpdate")->readiness, kAlways);
  // Some methods carry their own refusal text.
  EXPECT_EQ(ReadinessOf("ImportDailyMemoryToOstrel")->refusal, "long memory is not enabled");
  EXPECT_FALSE(ReadinessOf("NoSuchMethod").has_value());
}

TEST(ReadinessTest, AMethodsOwnRefusalIsAnswered) {
  // With a default-constructed App, the method is refused and its own refusal text is answered
  // instead of the generic one.
  App app;
  shell::Bindings b;
  app.bindMethod(b, "ImportDailyMemoryToOstrel", [](const App::Host&) { return 1; });
  EXPECT_EQ(b.Call("ImportDailyMemoryToOstrel", "[]").value, "long memory is not enabled");
}

}  // namespace
}  // namespace orvello::desktop
