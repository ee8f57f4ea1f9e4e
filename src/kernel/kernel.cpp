/*
 * Implements the kernel as a shared State that owns the queues, the three tables and a WaitGroup
 * counting detached task threads. Run records the run context, starts the channels, the router,
 * the dispatcher and the named agents, then blocks until that context ends. Registrations made
 * while running start their channel or agent immediately through RunCtx(). The router moves
 * messages from the inbox to session or default agents, and the dispatcher moves them from the
 * outbox to channels or named agents. Each task captures a shared reference to State, so the
 * Kernel object can be destroyed while tasks are still running.
 */
#include "kernel/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/event/event.h"
#include "agent/event/payloads.h"
#include "base/chan.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"

namespace orvello::kernel {
namespace {

// An outbound message whose channel starts with this prefix goes to the named agent given by the
// rest of the name, not to a channel.
constexpr std::string_view kAgentRoutePrefix = "agent/";

// The end of one session agent's task. Finish sets a one-shot value once the agent's Run returns,
// and Wait reports false if ctx ends before then.
class SessionEndImpl final : public SessionEnd {
 public:
  bool Wait(const ContextPtr& ctx) override { return done_.Wait(ctx).has_value(); }
  bool Done() const override { return done_.TryGet().has_value(); }
  void Finish() { done_.Set(true); }

 private:
  OneShot<bool> done_;
};

// Every Wait call creates its own signalfd and wake pipe, and both are closed when the call
// returns.
class SignalFdSource final : public SignalSource {
 public:
  bool Wait(const ContextPtr& ctx) override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    UniqueFd sfd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!sfd.Valid()) return false;
    // The context's end wakes the poll through an eventfd-like pipe.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    UniqueFd wake_r(pipefd[0]), wake_w(pipefd[1]);
    // When ctx ends, the callback writes one byte, which makes the pipe's read end readable and
    // releases the poll.
    ContextCallback on_done = ctx->OnDone([w = wake_w.Get()] { (void)::write(w, "x", 1); });
    for (;;) {
      pollfd fds[2] = {{sfd.Get(), POLLIN, 0}, {wake_r.Get(), POLLIN, 0}};
      // A timeout of -1 blocks until a descriptor is ready. A poll interrupted by a signal (EINTR)
      // is retried, and any other error answers false.
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        // A short or failed read does not count as a signal; the loop polls again.
        if (::read(sfd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return true;
      }
      // The signal is checked first, so when both descriptors are ready a signal still answers
      // true.
      if (fds[1].revents & POLLIN) return false;
    }
  }
};

}  // namespace

// pthread_sigmask changes only the calling thread's mask, and threads created afterwards inherit
// it.
void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::shared_ptr<SignalSource> NewProcessSignalSource() { return std::make_shared<SignalFdSource>(); }

// The shared state that both the Kernel object and every task thread point to. A task's
// shared_from_this reference keeps the state alive after the Kernel is destroyed.
struct Kernel::State : std::enable_shared_from_this<Kernel::State> {
  struct Session {
    AgentPtr agent;
    ContextPtr ctx;
    CancelFunc cancel;
    std::shared_ptr<SessionEndImpl> end;
  };

  KernelOptions options;
  std::shared_ptr<types::MessageQueue> inbox = std::make_shared<types::MessageQueue>(kQueueCapacity);
  std::shared_ptr<types::MessageQueue> outbox = std::make_shared<types::MessageQueue>(kQueueCapacity);

  mutable std::shared_mutex channel_mu;
  std::map<std::string, channel::ChannelPtr> channels;  // guarded by channel_mu
  std::map<std::string, CancelFunc> channel_cancels;    // guarded by channel_mu

  mutable std::shared_mutex agent_mu;
  std::map<std::string, AgentPtr> agents;  // guarded by agent_mu

  mutable std::shared_mutex session_mu;
  std::map<std::string, Session> sessions;  // guarded by session_mu
  // A non-null run_ctx means Run has been entered; registration and starting at once both depend
  // on it.
  ContextPtr run_ctx;                       // guarded by session_mu; set once by Run
  CancelFunc cancel;                        // guarded by session_mu

  WaitGroup wg;  // the kernel's counted tasks

  // Starts a counted task that co-owns this state.
  void Go(std::function<void()> fn) {
    // Add is called before the thread starts, so a WaitTasks that begins right after Go already
    // counts this task.
    wg.Add();
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      fn();
      self->wg.Done();
    }).detach();
  }

  ContextPtr RunCtx() const {
    std::shared_lock lock(session_mu);
    return run_ctx;
  }

  // A null channel or one with an empty name is ignored. The child context's cancel is stored
  // under the name, so AddChannel or RemoveChannel can later end this Start.
  void StartChannel(const ContextPtr& ctx, const channel::ChannelPtr& ch) {
    if (!ch) return;
    const std::string name = ch->Name();
    if (name.empty()) return;
    auto [ch_ctx, ch_cancel] = WithCancel(ctx);
    {
      std::unique_lock lock(channel_mu);
      channel_cancels[name] = ch_cancel;
    }
    Go([this, ch, name, ch_ctx = ch_ctx] {
      log::Info("kernel channel starting", {{"channel", name}});
      auto st = ch->Start(ch_ctx, inbox);
      // An error after the context ended is the expected result of cancelling, so it is not logged
      // as a warning.
      if (!st && !ch_ctx->Done()) {
        log::Warn("channel start failed", {{"channel", name}, {"error", st.error()}});
      }
      log::Info("kernel channel stopped", {{"channel", name}});
    });
  }

  void StartAgent(const ContextPtr& ctx, const AgentPtr& agent) {
    Go([agent, ctx] { agent->Run(ctx); });
  }

  // The tables are copied under their locks and the tasks are started after release, so no channel
  // or agent is called with a lock held. The order is channels, router, dispatcher, then named
  // agents.
  void Start(const ContextPtr& ctx) {
    std::vector<channel::ChannelPtr> chans;
    {
      std::shared_lock lock(channel_mu);
      for (const auto& [name, ch] : channels) chans.push_back(ch);
    }
    for (const auto& ch : chans) StartChannel(ctx, ch);
    Go([this, ctx] { RunRouter(ctx); });
    Go([this, ctx] { RunDispatcher(ctx); });
    std::vector<AgentPtr> named;
    {
      std::shared_lock lock(agent_mu);
      for (const auto& [name, a] : agents) named.push_back(a);
    }
    for (const auto& a : named) StartAgent(ctx, a);
  }

  void RunRouter(const ContextPtr& ctx) {
    for (;;) {
      // Recv answers empty once ctx ends, which ends the router task.
      auto msg = inbox->Recv(ctx);
      if (!msg) return;
      Route(ctx, *msg);
    }
  }

  // A message with a session id goes only to that session's agent, never to "default". A message
  // without one goes to the named agent "default".
  void Route(const ContextPtr& ctx, const types::MessagePtr& msg) {
    if (!msg) return;
    if (!msg->session_id.empty()) {
      AgentPtr agent;
      ContextPtr session_ctx;
      {
        std::shared_lock lock(session_mu);
        if (auto it = sessions.find(msg->session_id); it != sessions.end()) {
          agent = it->second.agent;
          session_ctx = it->second.ctx;
        }
      }
      if (!agent) {
        NotifyUnregisteredSession(ctx, *msg);
        return;
      }
      log::Info("kernel route inbound to session",
                {{"channel", msg->channel}, {"session_id", msg->session_id}, {"role", msg->role}});
      // The session's own context: a session stopped while its inbox is full releases the
      // router instead of holding up every other session.
      (void)agent->Inbox()->Send(session_ctx, msg);  // dropped when the session or run ends
      return;
    }
    AgentPtr def;
    {
      std::shared_lock lock(agent_mu);
      if (auto it = agents.find("default"); it != agents.end()) def = it->second;
    }
    if (!def) {
      log::Warn("no default agent registered", {{"channel", msg->channel}});
      return;
    }
    const std::string channel = msg->channel, role = msg->role;
    // Send uses the run context, so a full default inbox blocks the router until space frees up or
    // the run ends. The message is logged only when the send succeeded.
    if (def->Inbox()->Send(ctx, msg)) {
      log::Info("kernel route inbound to default agent", {{"channel", channel}, {"role", role}});
    }
  }

  // Tells the channel the message came from that its session has no agent, using an error event
  // marked recoverable. The context values are JSON-quoted because the event's context holds JSON
  // texts.
  void NotifyUnregisteredSession(const ContextPtr& ctx, const types::Message& msg) {
    const log::Fields keys = {
        {"session_id", msg.session_id}, {"channel", msg.channel}, {"message_id", msg.id}};
    channel::ChannelPtr ch;
    {
      std::shared_lock lock(channel_mu);
      if (auto it = channels.find(msg.channel); it != channels.end()) ch = it->second;
    }
    if (!ch) {
      log::Warn("no agent registered for session and channel is unavailable", keys);
      return;
    }
    // Only channels that also implement EventSink can take the event; others only get a log line.
    auto sink = std::dynamic_pointer_cast<channel::EventSink>(ch);
    if (!sink) {
      log::Warn("no agent registered for session and channel cannot receive error event", keys);
      return;
    }
    agent::event::ErrorPayload payload;
    payload.session_id = msg.session_id;
    payload.turn_id = msg.turn_id;
    payload.client_message_id = msg.client_message_id;
    payload.message = "session 未注册";
    payload.code = "session_not_registered";
    payload.source = "kernel";
    payload.severity = "error";
    payload.recoverable = true;
    payload.context = {{"channel", json::QuoteString(msg.channel)},
                       {"message_id", json::QuoteString(msg.id)}};
    auto event = agent::event::New("error", msg.id, msg.turn_id, payload);
    if (!event) {
      log::Fields f = keys;
      f.emplace_back("error", event.error());
      log::Warn("build unregistered session error event failed", std::move(f));
      return;
    }
    auto st = sink->AgentEvent(ctx, *event);
    // A send error after ctx ended is expected and not reported as a send failure.
    if (!st && !ctx->Done()) {
      log::Fields f = keys;
      f.emplace_back("error", st.error());
      log::Warn("send unregistered session error event failed", std::move(f));
      return;
    }
    log::Warn("no agent registered for session; error event sent", keys);
  }

  void RunDispatcher(const ContextPtr& ctx) {
    for (;;) {
      auto msg = outbox->Recv(ctx);
      if (!msg) return;
      Dispatch(ctx, *msg);
    }
  }

  void Dispatch(const ContextPtr& ctx, const types::MessagePtr& msg) {
    if (!msg) return;
    // For example, "agent/planner" looks up the named agent "planner".
    if (std::string_view(msg->channel).starts_with(kAgentRoutePrefix)) {
      const std::string name = msg->channel.substr(kAgentRoutePrefix.size());
      AgentPtr agent;
      {
        std::shared_lock lock(agent_mu);
        // A bare "agent/" leaves an empty name and is treated as an unknown route.
        if (auto it = agents.find(name); !name.empty() && it != agents.end()) agent = it->second;
      }
      if (!agent) {
        log::Debug("unknown agent route", {{"channel", msg->channel}});
        return;
      }
      log::Info("kernel dispatch to agent", {{"channel", msg->channel}, {"role", msg->role}});
      (void)agent->Inbox()->Send(ctx, msg);  // dropped when the run ends first
      return;
    }
    channel::ChannelPtr ch;
    {
      std::shared_lock lock(channel_mu);
      if (auto it = channels.find(msg->channel); it != channels.end()) ch = it->second;
    }
    if (!ch) {
      log::Debug("unknown route", {{"channel", msg->channel}});
      return;
    }
    log::Info("kernel dispatch outbound to channel",
              {{"channel", msg->channel}, {"role", msg->role}, {"session_id", msg->session_id}});
    auto st = ch->Send(ctx, *msg);
    // A failed channel send is logged, and the message is not retried.
    if (!st && !ctx->Done()) {
      log::Warn("channel send failed", {{"channel", msg->channel}, {"error", st.error()}});
    }
  }

  // One deadline covers every Stop call in turn, so a slow channel leaves less time for the ones
  // after it. The context derives from Background because the run context has already ended.
  void StopChannels() {
    auto [stop_ctx, stop_cancel] = WithTimeout(Background(), options.channel_stop_timeout);
    std::vector<channel::ChannelPtr> chans;
    {
      std::shared_lock lock(channel_mu);
      for (const auto& [name, ch] : channels) chans.push_back(ch);
    }
    for (const auto& ch : chans) {
      if (auto st = ch->Stop(stop_ctx); !st) {
        log::Warn("channel stop failed", {{"channel", ch->Name()}, {"error", st.error()}});
      }
    }
    stop_cancel();
  }

  // A helper thread waits on the WaitGroup and sets the one-shot, while the caller waits with a
  // timeout. On a timeout the answer is false, and the helper keeps waiting and holds the state
  // until the tasks end.
  bool WaitTasks(Duration d) {
    auto done = std::make_shared<OneShot<bool>>();
    std::thread([self = shared_from_this(), done] {
      self->wg.Wait();
      done->Set(true);
    }).detach();
    auto [ctx, cancel] = WithTimeout(Background(), d);
    const bool ok = done->Wait(ctx).has_value();
    cancel();
    return ok;
  }
};

// Channels passed here are only registered; they start when Run starts.
Kernel::Kernel(std::map<std::string, channel::ChannelPtr> channels, KernelOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->channels = std::move(channels);
}

// Only the run context is cancelled here. Running tasks keep their own reference to the state.
Kernel::~Kernel() {
  CancelFunc cancel;
  {
    std::shared_lock lock(state_->session_mu);
    cancel = state_->cancel;
  }
  if (cancel) cancel();
}

std::shared_ptr<types::MessageQueue> Kernel::Inbox() const { return state_->inbox; }
std::shared_ptr<types::MessageQueue> Kernel::Outbox() const { return state_->outbox; }

void Kernel::AddAgent(const std::string& name, AgentPtr agent) {
  if (name.empty() || !agent) return;
  {
    std::unique_lock lock(state_->agent_mu);
    state_->agents[name] = agent;
  }
  // Once the kernel runs, the agent's Run starts at once under the run context. Before Run, Start
  // picks it up from the table.
  if (ContextPtr ctx = state_->RunCtx()) state_->StartAgent(ctx, agent);
}

bool Kernel::HasAgent(const std::string& name) const {
  std::shared_lock lock(state_->agent_mu);
  return state_->agents.contains(name);
}

// The replaced channel's cancel is taken under the lock but called after it. StartChannel then
// stores the new channel's cancel under the same name.
void Kernel::AddChannel(channel::ChannelPtr ch) {
  if (!ch) return;
  const std::string name = ch->Name();
  if (name.empty()) return;
  CancelFunc replaced;
  {
    std::unique_lock lock(state_->channel_mu);
    if (auto it = state_->channel_cancels.find(name); it != state_->channel_cancels.end()) {
      replaced = it->second;
    }
    state_->channels[name] = ch;
  }
  if (replaced) replaced();
  log::Info("kernel channel registered", {{"channel", name}});
  if (ContextPtr ctx = state_->RunCtx()) state_->StartChannel(ctx, ch);
}

// Both entries are removed under one lock. The Start is then cancelled and Stop is called with a
// deadline of its own; an unknown name only logs.
void Kernel::RemoveChannel(const std::string& name) {
  if (name.empty()) return;
  channel::ChannelPtr ch;
  CancelFunc cancel;
  {
    std::unique_lock lock(state_->channel_mu);
    if (auto it = state_->channels.find(name); it != state_->channels.end()) {
      ch = it->second;
      state_->channels.erase(it);
    }
    if (auto it = state_->channel_cancels.find(name); it != state_->channel_cancels.end()) {
      cancel = it->second;
      state_->channel_cancels.erase(it);
    }
  }
  if (cancel) cancel();
  log::Info("kernel channel removed", {{"channel", name}});
  if (!ch) return;
  auto [stop_ctx, stop_cancel] = WithTimeout(Background(), state_->options.channel_stop_timeout);
  if (auto st = ch->Stop(stop_ctx); !st) {
    log::Warn("channel stop failed", {{"channel", ch->Name()}, {"error", st.error()}});
  }
  stop_cancel();
}

Error Kernel::Run(const ContextPtr& ctx) {
  ContextPtr run_ctx;
  {
    std::unique_lock lock(state_->session_mu);
    // A second Run is refused because run_ctx has already been set.
    if (state_->run_ctx) return Error(kAlreadyRan);
    auto [c, cancel] = WithCancel(ctx);
    state_->run_ctx = c;
    state_->cancel = cancel;
    run_ctx = c;
  }
  // The watcher thread is not added to the WaitGroup, so Wait and Stop do not wait for it.
  if (auto signals = state_->options.signals) {
    // Not counted: it ends with the run context or stops the kernel on a signal.
    std::thread([self = state_, signals, run_ctx] {
      if (signals->Wait(run_ctx)) {
        CancelFunc cancel;
        {
          std::shared_lock lock(self->session_mu);
          cancel = self->cancel;
        }
        // cancel is never empty here, because Run set it before starting this thread.
        cancel();
        self->WaitTasks(self->options.stop_wait);
      }
    }).detach();
  }
  state_->Start(run_ctx);
  // Blocks until the caller's ctx ends or Stop, the destructor or the signal watcher cancels.
  run_ctx->Wait();
  state_->StopChannels();
  // Answers the context's own error, or kCanceled when it reports none.
  return run_ctx->Err().value_or(Error(kCanceled));
}

// Before Run, cancel is empty, so Stop only waits for whatever tasks already exist.
void Kernel::Stop() {
  CancelFunc cancel;
  {
    std::shared_lock lock(state_->session_mu);
    cancel = state_->cancel;
  }
  if (cancel) cancel();
  (void)state_->WaitTasks(state_->options.stop_wait);  // stragglers are the caller's to report
}

bool Kernel::Wait(Duration d) { return state_->WaitTasks(d); }

Status Kernel::RegisterSession(const std::string& session_id, AgentPtr agent) {
  // The checks run in a fixed order: empty id, missing agent, not running, duplicate id. The first
  // failing check decides the error.
  if (session_id.empty()) return Fail(kSessionIdEmpty);
  if (!agent) return Fail(kAgentNil);
  ContextPtr session_ctx;
  std::shared_ptr<SessionEndImpl> end;
  {
    std::unique_lock lock(state_->session_mu);
    if (!state_->run_ctx) return Fail(kNotRunning);
    if (state_->sessions.contains(session_id)) return Fail(kSessionRegistered);
    // The session context is a child of the run context, so ending the run also ends every session
    // agent.
    auto [c, cancel] = WithCancel(state_->run_ctx);
    end = std::make_shared<SessionEndImpl>();
    state_->sessions[session_id] = {agent, c, cancel, end};
    session_ctx = c;
  }
  // Finish runs only after Run returns, so SessionEnd reports done only when the agent has
  // actually stopped.
  state_->Go([agent, session_ctx, end] {
    agent->Run(session_ctx);
    end->Finish();
  });
  return Ok();
}

std::shared_ptr<SessionEnd> Kernel::StopSession(const std::string& session_id) {
  State::Session entry;
  {
    std::unique_lock lock(state_->session_mu);
    auto it = state_->sessions.find(session_id);
    // An unknown id answers null rather than an error.
    if (it == state_->sessions.end()) return nullptr;
    entry = std::move(it->second);
    state_->sessions.erase(it);
  }
  // The context is cancelled after the entry is removed and the lock released. From that point,
  // Route treats messages for this id as unregistered.
  if (entry.cancel) entry.cancel();
  return entry.end;
}

bool Kernel::HasRunCtx() const { return state_->RunCtx() != nullptr; }

bool Kernel::HasSession(const std::string& session_id) const {
  std::shared_lock lock(state_->session_mu);
  return state_->sessions.contains(session_id);
}

AgentPtr Kernel::SessionAgent(const std::string& session_id) const {
  std::shared_lock lock(state_->session_mu);
  auto it = state_->sessions.find(session_id);
  return it == state_->sessions.end() ? nullptr : it->second.agent;
}

bool Kernel::CancelSessionTurn(const std::string& session_id) {
  AgentPtr agent = SessionAgent(session_id);
  // An unknown session answers false without calling any agent.
  return agent ? agent->CancelCurrentTurn() : false;
}

void Kernel::VisitSessionAgents(
    const std::function<void(const std::string&, const AgentPtr&)>& fn) {
  if (!fn) return;
  // fn runs on a copy taken under the lock, so it may register or stop sessions without
  // deadlocking on session_mu.
  std::vector<std::pair<std::string, AgentPtr>> snapshot;
  {
    std::shared_lock lock(state_->session_mu);
    for (const auto& [id, s] : state_->sessions) snapshot.emplace_back(id, s.agent);
  }
  for (const auto& [id, agent] : snapshot) fn(id, agent);
}

}  // namespace orvello::kernel
