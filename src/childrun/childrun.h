// Contracts of child runs: work an agent starts on behalf of a parent session, a sub-agent
// run ("subagent") or an agent-team run ("team"). Topologies lay the work out and carry it
// out; a Runtime runs them.
//
// Note: the names Status and Result below are this package's records; the error-carrying
// templates are spelled orvello::Status and orvello::Result here.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent_fwd.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "channel/channel.h"

namespace orvello::childrun {

// A run's state; results use these four.
using Status = std::string;
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";
inline constexpr std::string_view kStatusTimeout = "timeout";

inline constexpr std::string_view kKindSubagent = "subagent";
inline constexpr std::string_view kKindTeam = "team";

// What to start.
struct Spec {
  std::string kind;  // "subagent" or "team"
  std::string parent_session_id;
  std::string parent_turn_id;
  std::string workspace;  // the parent's workspace folder
  std::string worktree;   // the git worktree asked for; may be empty
  std::string branch;     // may be empty
  Duration timeout{0};    // limit for the whole run
  std::any domain;        // the kind's own data: the sub-agent id, or the team run record
};

struct SessionPlan {
  std::string id;  // session id of one participating agent
  agent::AgentPtr agent;
};

struct WorktreePolicy {
  bool create = false;  // make a git worktree for the run
  std::string parent;   // the folder the worktree is made from
};

// How a topology lays the run out.
struct Plan {
  std::vector<SessionPlan> sessions;
  WorktreePolicy worktree;
};

// The stored state of a run.
struct Record {
  std::string id;
  std::string kind;
  std::string parent_session_id;
  std::string parent_turn_id;
  Status status;
  std::string workspace;
  std::string worktree;
  std::string branch;
  std::string worktree_parent;
  std::vector<std::string> sessions;
  Time started_at;
  Time updated_at;
  std::string error;

  friend bool operator==(const Record&, const Record&) = default;
};

// How a run ended.
struct Result {
  Status status;
  std::string summary;
  std::string error;
  std::string details;  // raw JSON of any value; empty when absent

  friend bool operator==(const Result&, const Result&) = default;
};

// A progress note of a run.
struct Event {
  std::string type;
  std::string note;

  friend bool operator==(const Event&, const Event&) = default;
};

void WriteJson(json::Writer& w, const Record& v);
void ReadJson(json::ObjectReader& r, Record& out);
void WriteJson(json::Writer& w, const Result& v);
void ReadJson(json::ObjectReader& r, Result& out);
void WriteJson(json::Writer& w, const Event& v);
void ReadJson(json::ObjectReader& r, Event& out);

// Set once when the run has ended; any number of waiters may wait on it.
using DoneSignal = OneShot<std::monostate>;

// What Start gives back.
struct Handle {
  std::string id;  // the run id
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  CancelFunc cancel;  // cancels the run's context

  // The completion signal, for waiting: Done()->Wait(ctx).
  const std::shared_ptr<DoneSignal>& Done() const { return done; }
};

// Given by the runtime to Execute.
class Hooks {
 public:
  virtual ~Hooks() = default;
  // Reports progress.
  virtual void Emit(const Event& event) = 0;
  // The agent planned for that session, or nullptr.
  virtual agent::AgentPtr SessionAgent(const std::string& session_id) = 0;
  // Changes the run's status, with a note.
  virtual void UpdateStatus(const childrun::Status& status, const std::string& note) = 0;
};

// Implemented by the sub-agent and team managers.
class Topology {
 public:
  virtual ~Topology() = default;
  // Carries out the run; record is the runtime's live record of it.
  virtual orvello::Result<childrun::Result> Execute(const ContextPtr& ctx, Record& record,
                                                    Hooks& hooks) = 0;
  // Lays the run out before it starts.
  virtual orvello::Result<childrun::Plan> Plan(const ContextPtr& ctx, const Spec& spec) = 0;
};

using EventSinkPtr = std::shared_ptr<channel::EventSink>;

// Runs topologies; the event sink receives the run's agent events.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual orvello::Result<Record> Cancel(const ContextPtr& ctx, const EventSinkPtr& sink,
                                         const std::string& run_id) = 0;
  virtual void Close(const ContextPtr& ctx) = 0;
  virtual std::vector<Record> List(const std::string& filter) = 0;
  virtual orvello::Status Recover(const ContextPtr& ctx) = 0;
  virtual orvello::Result<Handle> Start(const ContextPtr& ctx, const EventSinkPtr& sink,
                                        const Spec& spec,
                                        const std::shared_ptr<Topology>& topology) = 0;
  virtual orvello::Result<Record> Status(const std::string& run_id) = 0;
  virtual orvello::Result<Record> Wait(const ContextPtr& ctx, const std::string& run_id,
                                       Duration timeout) = 0;
};

}  // namespace orvello::childrun
