/*
 * Tests the kernel's routing of inbound messages to session or default agents, its dispatch of
 * outbound messages to agents and channels, the session table, channel start, replacement and
 * removal, bounded shutdown, and stopping on a signal. RecordingChannel records sends and its
 * Start calls, and SinkChannel also keeps the event it receives. Running starts Kernel::Run on its
 * own thread and spins until HasRunCtx is true; on leaving scope it calls Stop and joins. Routing
 * happens on the kernel's own threads, so checks wait on FakeAgent turns or poll captured log
 * lines with WaitLog.
 */
#include "kernel/kernel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/event/event.h"
#include "base/chan.h"
#include "base/json.h"
#include "base/log.h"
#include "testing/fake_agent.h"

namespace orvello::kernel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

// A channel that records what it is sent; with events when `sink`.
class RecordingChannel : public virtual channel::Channel {
 public:
  explicit RecordingChannel(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // The message is recorded and waiters are woken before fail_send_ is checked, so a failing send
  // still counts for Sent and WaitSent.
  Status Send(const ContextPtr& ctx, const types::Message& msg) override {
    std::lock_guard lock(mu_);
    sent_.push_back(msg);
    cv_.notify_all();
    if (fail_send_) return Fail("send broke");
    return Ok();
  }
  // Start blocks until the kernel cancels the context it was given and then returns that context's
  // error. The channel therefore counts as started for exactly as long as the kernel keeps it, and
  // tests can observe the end by waiting on the published context.
  Status Start(const ContextPtr& ctx, std::shared_ptr<types::MessageQueue> inbound) override {
    started_++;
    start_ctx_.Set(ctx);
    ctx->Wait();
    return Fail(*ctx->Err());
  }
  // stopped_ counts every call, including calls that fail because fail_stop_ is set.
  Status Stop(const ContextPtr& ctx) override {
    stopped_++;
    if (fail_stop_) return Fail("stop broke");
    return Ok();
  }
  std::vector<types::Message> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Returns true only if at least n sends were recorded within 5 seconds.
  bool WaitSent(size_t n) {
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    std::unique_lock lock(mu_);
    bool ok = internal::WaitUntil(lock, cv_, ctx, [&] { return sent_.size() >= n; });
    lock.unlock();
    cancel();
    return ok;
  }
  // These fields are public so that tests can read the counters and switch on the failures
  // directly.
  std::atomic<int> started_{0}, stopped_{0};
  std::atomic<bool> fail_send_{false}, fail_stop_{false};
  // Lets a test block until Start has been called and then take the context Start received.
  OneShot<ContextPtr> start_ctx_;

 private:
  std::string name_;
  mutable std::mutex mu_;
  CondVar cv_;
  std::vector<types::Message> sent_;  // guarded by mu_
};

// Because it also implements EventSink, the kernel can deliver events to this channel.
// RoutesInboundMessages uses it as the channel that receives the error event.
class SinkChannel final : public RecordingChannel, public channel::EventSink {
 public:
  using RecordingChannel::RecordingChannel;
  Status AgentEvent(const ContextPtr& ctx, const agent::event::AgentEvent& e) override {
    events.Set(e);
    return Ok();
  }
  OneShot<agent::event::AgentEvent> events;
};

// The turn id "t1" and the client message id "c1" are fixed. RoutesInboundMessages expects them
// back in the error event's parent_id and payload.
types::MessagePtr Msg(std::string session, std::string channel, std::string id = "m1") {
  auto m = std::make_shared<types::Message>();
  m->id = std::move(id);
  m->turn_id = "t1";
  m->client_message_id = "c1";
  m->session_id = std::move(session);
  m->channel = std::move(channel);
  m->role = "user";
  return m;
}

// Runs a kernel on its own thread and stops it at the end of the scope.
struct Running {
  // The constructor busy-waits for HasRunCtx. Without this, calls made right after construction
  // could run before Run has set its context; SessionTable shows that RegisterSession then fails
  // with kNotRunning.
  explicit Running(std::shared_ptr<Kernel> k, KernelOptions = {}) : kernel(std::move(k)) {
    thread = std::thread([this] { result.Set(kernel->Run(Background())); });
    while (!kernel->HasRunCtx()) std::this_thread::yield();
  }
  // Stop comes before join, because Run blocks until the kernel is stopped.
  ~Running() {
    kernel->Stop();
    thread.join();
  }
  std::shared_ptr<Kernel> kernel;
  std::thread thread;
  // Holds the value Run returned, once the thread finishes.
  OneShot<Error> result;
};

// Polls up to 500 times at 10 ms intervals, so it gives up after about 5 seconds. Returns true
// once at least n captured lines carry exactly this message.
bool WaitLog(const log::CaptureForTest& cap, std::string_view msg, size_t n = 1) {
  for (int i = 0; i < 500; i++) {
    if (cap.WithMessage(msg).size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(KernelTest, RoutesInboundMessages) {
  log::CaptureForTest cap;
  auto desktop = std::make_shared<SinkChannel>("desktop");
  auto plain = std::make_shared<RecordingChannel>("plain");
  auto k = std::make_shared<Kernel>(
      std::map<std::string, channel::ChannelPtr>{{"desktop", desktop}, {"plain", plain}});
  auto session_agent = std::make_shared<FakeAgent>();
  auto default_agent = std::make_shared<FakeAgent>();
  Running run(k);
  ASSERT_TRUE(k->RegisterSession("s1", session_agent));
  auto ctx = Background();

  // Registered session: exactly its agent.
  ASSERT_TRUE(k->Inbox()->Send(ctx, Msg("s1", "desktop")));
  // The message for "s1" reaches only the agent registered for that session.
  ASSERT_TRUE(session_agent->WaitForTurns(1, 5s));
  EXPECT_EQ(session_agent->Turns()[0]->session_id, "s1");

  // No session id and no default agent: dropped with a warning.
  ASSERT_TRUE(k->Inbox()->Send(ctx, Msg("", "plain")));
  // A message without a session id is dropped with a warning until an agent is added under the
  // name "default"; after that it is routed to that agent.
  ASSERT_TRUE(WaitLog(cap, "no default agent registered"));
  k->AddAgent("default", default_agent);
  ASSERT_TRUE(k->Inbox()->Send(ctx, Msg("", "plain")));
  ASSERT_TRUE(default_agent->WaitForTurns(1, 5s));
  ASSERT_TRUE(WaitLog(cap, "kernel route inbound to default agent"));

  // Unregistered session: the channel that can take events gets one error event.
  ASSERT_TRUE(k->Inbox()->Send(ctx, Msg("nope", "desktop", "m9")));
  // The event arrives at the desktop channel because SinkChannel implements EventSink. Its id is
  // the message id "m9" and its parent_id is the turn id "t1".
  auto event = desktop->events.Wait(ctx);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, "error");
  EXPECT_EQ(event->id, "m9");
  EXPECT_EQ(event->parent_id, "t1");
  EXPECT_EQ(event->payload,
            R"({"session_id":"nope","turn_id":"t1","client_message_id":"c1","message":"session 未注册",)"
            R"("code":"session_not_registered","source":"kernel","severity":"error",)"
            R"("recoverable":true,"context":{"channel":"desktop","message_id":"m9"}})");
  ASSERT_TRUE(WaitLog(cap, "no agent registered for session; error event sent"));
  // "plain" cannot take events, so the kernel only logs the problem.
  ASSERT_TRUE(k->Inbox()->Send(ctx, Msg("nope", "plain")));
  ASSERT_TRUE(WaitLog(cap, "no agent registered for session and channel cannot receive error event"));
  // "gone" is not in the kernel's channel map.
  ASSERT_TRUE(k->Inbox()->Send(ctx, Msg("nope", "gone")));
  ASSERT_TRUE(WaitLog(cap, "no agent registered for session and channel is unavailable"));
  const auto unavailable = cap.WithMessage("no agent registered for session and channel is unavailable");
  // The log line ends with session_id, channel and message_id, in that order.
  EXPECT_EQ(unavailable[0].Line().substr(unavailable[0].Line().find("session_id")),
            "session_id=nope channel=gone message_id=m1");
  // None of the messages for unregistered sessions reached the session agent.
  EXPECT_EQ(session_agent->Turns().size(), 1u);
}

TEST(KernelTest, DispatchesOutboundMessages) {
  log::CaptureForTest cap;
  // Debug level is switched on for this test and set back to info at its end.
  log::SetLevel(log::Level::kDebug);
  auto desktop = std::make_shared<RecordingChannel>("desktop");
  auto k = std::make_shared<Kernel>(std::map<std::string, channel::ChannelPtr>{{"desktop", desktop}});
  auto helper = std::make_shared<FakeAgent>();
  k->AddAgent("x", helper);
  Running run(k);
  auto ctx = Background();
  // "agent/x" is delivered as a turn to the agent added under the name "x".
  ASSERT_TRUE(k->Outbox()->Send(ctx, Msg("s1", "agent/x")));
  ASSERT_TRUE(helper->WaitForTurns(1, 5s));
  // Both "agent/" (empty name) and "agent/unknown" log "unknown agent route", which gives the
  // count of 2 below. The route without the "agent/" prefix that names no channel logs "unknown
  // route" once.
  ASSERT_TRUE(k->Outbox()->Send(ctx, Msg("s1", "agent/")));
  ASSERT_TRUE(k->Outbox()->Send(ctx, Msg("s1", "agent/unknown")));
  ASSERT_TRUE(k->Outbox()->Send(ctx, Msg("s1", "nowhere")));
  // The send fails after it is recorded, so WaitSent still sees it and the kernel logs "channel
  // send failed".
  desktop->fail_send_ = true;
  ASSERT_TRUE(k->Outbox()->Send(ctx, Msg("s1", "desktop")));
  ASSERT_TRUE(desktop->WaitSent(1));
  ASSERT_TRUE(WaitLog(cap, "channel send failed"));
  EXPECT_EQ(cap.WithMessage("unknown agent route").size(), 2u);
  EXPECT_EQ(cap.WithMessage("unknown route").size(), 1u);
  log::SetLevel(log::Level::kInfo);
}

TEST(KernelTest, StoppedSessionWithFullInboxDoesNotHoldUpOthers) {
  auto k = std::make_shared<Kernel>();
  auto stuck = std::make_shared<FakeAgent>();
  stuck->BlockTurns(true);
  auto other = std::make_shared<FakeAgent>();
  Running run(k);
  ASSERT_TRUE(k->RegisterSession("stuck", stuck));
  ASSERT_TRUE(k->RegisterSession("other", other));
  auto ctx = Background();
  // One turn blocks; 16 fill the inbox; the 18th holds the router.
  for (int i = 0; i < 18; i++) ASSERT_TRUE(k->Inbox()->Send(ctx, Msg("stuck", "desktop")));
  ASSERT_TRUE(stuck->WaitForTurns(1, 5s));
  // For a known session, StopSession returns a handle whose Wait reports when the session has
  // ended.
  auto end = k->StopSession("stuck");
  ASSERT_NE(end, nullptr);
  // The other session's message must get through while the router is still held by the stuck
  // session's 18th message, so stopping a session has to free the router.
  ASSERT_TRUE(k->Inbox()->Send(ctx, Msg("other", "desktop")));
  EXPECT_TRUE(other->WaitForTurns(1, 5s));
  auto [wait_ctx, cancel] = WithTimeout(Background(), 5s);
  EXPECT_TRUE(end->Wait(wait_ctx));
  cancel();
  // Once the session is gone, stopping it again yields null.
  EXPECT_EQ(k->StopSession("stuck"), nullptr);
}

TEST(KernelTest, SessionTable) {
  auto k = std::make_shared<Kernel>();
  auto a = std::make_shared<FakeAgent>();
  struct Case {
    std::string id;
    AgentPtr agent;
    Sentinel want;
  };
  // Before Run, registration fails with kNotRunning and no run context exists.
  EXPECT_TRUE(Is(k->RegisterSession("s", a).error(), kNotRunning));
  EXPECT_FALSE(k->HasRunCtx());
  {
    Running run(k);
    EXPECT_TRUE(k->HasRunCtx());
    EXPECT_TRUE(Is(k->RegisterSession("", a).error(), kSessionIdEmpty));
    EXPECT_TRUE(Is(k->RegisterSession("s", nullptr).error(), kAgentNil));
    ASSERT_TRUE(k->RegisterSession("s", a));
    // A duplicate id is refused and the first registration is kept.
    EXPECT_EQ(k->RegisterSession("s", a).error().Message(), "session already registered");
    EXPECT_EQ(k->SessionAgent("s"), a);
    // CancelSessionTurn is true only for a known session that has a turn in progress.
    EXPECT_FALSE(k->CancelSessionTurn("s"));  // nothing running
    EXPECT_FALSE(k->CancelSessionTurn("unknown"));
    a->BlockTurns(true);
    ASSERT_TRUE(k->Inbox()->Send(Background(), Msg("s", "desktop")));
    ASSERT_TRUE(a->WaitForTurns(1, 5s));
    EXPECT_TRUE(k->CancelSessionTurn("s"));
    int visited = 0;
    k->VisitSessionAgents([&](const std::string& id, const AgentPtr&) {
      visited++;
      // The test checks that the visit completes when the visitor stops the visited session, and
      // that the session is gone afterwards.
      k->StopSession(id);  // the visitor may call back into the kernel
    });
    EXPECT_EQ(visited, 1);
    EXPECT_FALSE(k->HasSession("s"));
    // An id that has been stopped can be registered again.
    ASSERT_TRUE(k->RegisterSession("s", std::make_shared<FakeAgent>()));
    // A second run is refused at once.
    EXPECT_TRUE(Is(k->Run(Background()), kAlreadyRan));
  }
  // The run context stays set after the kernel has stopped.
  EXPECT_TRUE(k->HasRunCtx());
}

TEST(KernelTest, ChannelsStartReplaceAndStop) {
  log::CaptureForTest cap;
  auto first = std::make_shared<RecordingChannel>("c");
  auto k = std::make_shared<Kernel>(std::map<std::string, channel::ChannelPtr>{{"c", first}});
  // first's Stop will fail when it is called at the end of the test, and that failure is logged
  // exactly once.
  first->fail_stop_ = true;
  {
    Running run(k);
    // Waiting for the context that Start received guarantees the kernel has actually started
    // first.
    auto first_ctx = first->start_ctx_.Wait(Background());
    ASSERT_TRUE(first_ctx.has_value());
    auto second = std::make_shared<RecordingChannel>("c");
    // Adding a channel under the same name "c" replaces first: first's Start context is canceled,
    // but its Stop is not called, as the next lines check.
    k->AddChannel(second);
    (*first_ctx)->Wait();  // the replaced channel's Start ends
    EXPECT_EQ(first->stopped_, 0);
    ASSERT_TRUE(second->start_ctx_.Wait(Background()).has_value());
    // Removing "c" calls second's Stop. Removing the absent name "never" is tolerated without
    // failing.
    k->RemoveChannel("c");
    EXPECT_EQ(second->stopped_, 1);
    k->RemoveChannel("never");
    EXPECT_EQ(cap.WithMessage("kernel channel removed").size(), 2u);
    // first is added back, so the kernel's shutdown at the end of the scope calls its Stop. That
    // call fails and is logged as "channel stop failed".
    k->AddChannel(first);
  }
  EXPECT_EQ(first->stopped_, 1);
  EXPECT_EQ(cap.WithMessage("channel stop failed").size(), 1u);
}

TEST(KernelTest, StopIsBoundedWhenAnAgentIgnoresItsContext) {
  // The short timeouts bound Stop, even though the agent below never looks at its context.
  auto k = std::make_shared<Kernel>(std::map<std::string, channel::ChannelPtr>{},
                                    KernelOptions{.channel_stop_timeout = 100ms, .stop_wait = 300ms});
  auto stuck = std::make_shared<FakeAgent>();
  stuck->IgnoreContext();
  std::thread t([&] { k->Run(Background()); });
  while (!k->HasRunCtx()) std::this_thread::yield();
  ASSERT_TRUE(k->RegisterSession("s", stuck));
  while (!stuck->Running()) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  k->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The kernel still does not report completion, because the agent's turn has not returned.
  EXPECT_FALSE(k->Wait(10ms));
  t.join();
  k.reset();  // the straggler co-owns what it touches
  // Release lets the stuck turn end; the loop then polls for up to about 5 seconds until the agent
  // reports that it is no longer running.
  stuck->Release();
  for (int i = 0; i < 500 && stuck->Running(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(stuck->Running());
}

// Wait returns true only if fire is set before ctx ends.
class FakeSignals final : public SignalSource {
 public:
  bool Wait(const ContextPtr& ctx) override {
    auto r = fire.Wait(ctx);
    return r.has_value();
  }
  OneShot<bool> fire;
};

TEST(KernelTest, SignalStopsTheKernel) {
  auto signals = std::make_shared<FakeSignals>();
  auto k = std::make_shared<Kernel>(std::map<std::string, channel::ChannelPtr>{},
                                    KernelOptions{.signals = signals});
  OneShot<Error> result;
  std::thread t([&] { result.Set(k->Run(Background())); });
  while (!k->HasRunCtx()) std::this_thread::yield();
  // Firing the source ends Run with an error that matches kCanceled.
  signals->fire.Set(true);
  auto r = result.Wait(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(Is(*r, kCanceled));
  t.join();
}

// The process signal source reads SIGTERM through a signalfd: checked in a child process,
// whose signal mask is its own.
TEST(KernelTest, ProcessSignalSourceSeesSigterm) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Termination signals are blocked in the child before the source is made. A SIGTERM then stays
    // pending for the signalfd instead of killing the child.
    BlockTerminationSignals();
    auto source = NewProcessSignalSource();
    // The 50 ms delay lets source->Wait start before the signal is sent.
    std::thread raiser([] {
      std::this_thread::sleep_for(50ms);
      ::kill(::getpid(), SIGTERM);
    });
    const bool got = source->Wait(Background());
    raiser.join();
    ::_exit(got ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED is false if SIGTERM killed the child; exit status 0 means the source reported the
  // signal.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of the signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvello::kernel
