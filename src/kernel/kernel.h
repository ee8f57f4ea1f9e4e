// The message kernel: the one message bus of the desktop program.
//
// Three tables (channels by name, named agents, one agent per session id) and two queues of 16
// messages. Channels put user messages on the inbound queue; the router hands each to the
// agent registered for its session id, or to the named agent "default" when it carries none.
// Agents put replies on the outbound queue; the dispatcher hands each to the channel it names,
// or to a named agent for a channel "agent/<name>". The kernel also runs each channel's
// Start, each agent's Run and, when given a signal source, a watcher that stops it on an
// interrupt or terminate signal.
//
//   auto k = std::make_shared<kernel::Kernel>(channels);
//   std::jthread run([&] { k->Run(window_ctx); });
//   ... k->RegisterSession(id, agent) once HasRunCtx() ...
//   k->Stop();                       // cancels, waits up to 30 s for the kernel's tasks
//
// Tasks: one per started channel, the router, the dispatcher, one per named agent, one per
// session agent. They are detached threads that co-own the state they touch, so a task that
// outlives Stop's bound never touches freed memory; Wait/Stop count them.
//
// Errors of RegisterSession (fixed values, see kSessionIdEmpty …).
//
// Thread safety: thread-safe. Three locks (channels, named agents, sessions), never nested and
// never held while a channel (other than its Name), an agent, a cancel function, a visitor or
// the logger is called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "channel/channel.h"
#include "types/types.h"

namespace orvello::kernel {

inline constexpr Sentinel kSessionIdEmpty{"session id is empty"};
inline constexpr Sentinel kAgentNil{"agent is nil"};
inline constexpr Sentinel kNotRunning{"kernel is not running"};
inline constexpr Sentinel kSessionRegistered{"session already registered"};
inline constexpr Sentinel kAlreadyRan{"kernel has already run"};

inline constexpr size_t kQueueCapacity = 16;

// What the kernel needs of an agent.
class Agent {
 public:
  virtual ~Agent() = default;
  // Takes messages from the agent's own inbox one at a time until ctx ends.
  virtual void Run(const ContextPtr& ctx) = 0;
  // The agent's inbox (capacity 16), into which the kernel writes.
  virtual std::shared_ptr<types::MessageQueue> Inbox() const = 0;
  // Cancels the running turn; true when one was running.
  virtual bool CancelCurrentTurn() = 0;
};
using AgentPtr = std::shared_ptr<Agent>;

// Tells the kernel's watcher about an interrupt or terminate signal.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // Blocks until a signal arrives (true) or ctx ends (false).
  virtual bool Wait(const ContextPtr& ctx) = 0;
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later, so
// that only a signalfd reads them. Call first thing in main, before any thread exists.
void BlockTerminationSignals();
// SIGINT and SIGTERM through a signalfd. REQUIRES: BlockTerminationSignals() ran before any
// thread started, else a signal may end the process instead.
std::shared_ptr<SignalSource> NewProcessSignalSource();

struct KernelOptions {
  // The shared deadline for stopping every channel when Run ends, and RemoveChannel's.
  Duration channel_stop_timeout = std::chrono::seconds(5);
  // How long Stop waits for the kernel's tasks.
  Duration stop_wait = std::chrono::seconds(30);
  // None: no signal watcher (the desktop program runs its own ordered shutdown).
  std::shared_ptr<SignalSource> signals;
};

// The end of one session agent's task, handed back by StopSession.
class SessionEnd {
 public:
  virtual ~SessionEnd() = default;
  // True once the agent's Run has returned; false when ctx ended first.
  virtual bool Wait(const ContextPtr& ctx) = 0;
  virtual bool Done() const = 0;
};

class Kernel {
 public:
  explicit Kernel(std::map<std::string, channel::ChannelPtr> channels = {},
                  KernelOptions options = {});
  // Cancels the run context; does not wait for the tasks (Stop does).
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  std::shared_ptr<types::MessageQueue> Inbox() const;
  std::shared_ptr<types::MessageQueue> Outbox() const;

  // Registers or replaces a named agent (ignored for an empty name or none); when the kernel
  // runs, its Run starts at once. A replaced agent runs on until the run context ends.
  void AddAgent(const std::string& name, AgentPtr agent);
  bool HasAgent(const std::string& name) const;

  // Registers or replaces a channel under its Name(); the replaced channel's Start ends (its
  // Stop is not called). When the kernel runs, the channel starts at once.
  void AddChannel(channel::ChannelPtr ch);
  // Unregisters a channel, ends its Start and stops it with the channel stop deadline.
  void RemoveChannel(const std::string& name);

  // Runs until ctx ends or Stop is called, then stops every channel under one deadline and
  // answers the cause with which the run context ended. Does not wait for the kernel's tasks.
  // A kernel runs once: a second Run answers kAlreadyRan at once.
  Error Run(const ContextPtr& ctx);
  // Cancels the run context, then waits up to stop_wait for the kernel's tasks.
  void Stop();
  // Waits up to d for every kernel task; true when they all ended in time.
  bool Wait(Duration d);

  // Binds a session id to its agent and runs the agent under a context of its own (a child
  // of the run context). Errors: kSessionIdEmpty, kAgentNil, kNotRunning, kSessionRegistered.
  Status RegisterSession(const std::string& session_id, AgentPtr agent);
  // Removes the session's agent and cancels its context; answers the end of the agent's task
  // (to wait for before removing what the agent writes to), or none for an unknown session.
  std::shared_ptr<SessionEnd> StopSession(const std::string& session_id);

  bool HasRunCtx() const;
  bool HasSession(const std::string& session_id) const;
  AgentPtr SessionAgent(const std::string& session_id) const;
  // The session agent's CancelCurrentTurn(); false for an unknown session.
  bool CancelSessionTurn(const std::string& session_id);
  // Calls fn for each (session id, agent) of a snapshot of the session table; fn may call any
  // kernel operation.
  void VisitSessionAgents(const std::function<void(const std::string&, const AgentPtr&)>& fn);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvello::kernel
