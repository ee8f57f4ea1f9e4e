// Conversation surfaces (the desktop window, WeChat, the capture channels of sub-agents and
// team members). Every surface is a Channel; further abilities are separate interfaces that a
// channel may also implement, discovered with std::dynamic_pointer_cast:
//   if (auto sink = std::dynamic_pointer_cast<channel::EventSink>(ch)) sink->AgentEvent(...);
// The abilities inherit Channel virtually, so one object can offer any number of them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/event/event.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "types/types.h"

namespace orvello::channel {

// What the surface can render.
struct Capabilities {
  bool render_ui = false;  // generative-UI views

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Which agent-team member is asking; absent for the user's own agent. Every key is omitted
// when empty.
struct TeamContext {
  std::string team_id;
  std::string team_run_id;
  std::string agent_id;
  std::string agent_name;
  std::string agent_role;
  std::string phase;
  std::string task_id;

  friend bool operator==(const TeamContext&, const TeamContext&) = default;
};

// One approval request, handed to the channel, which turns it into its own prompt.
struct ConfirmRequest {
  std::string session_id;
  std::string turn_id;
  std::string tool_name;
  std::string args;  // raw JSON: the call's arguments
  std::string permission_class;
  std::string reason;  // why confirmation is needed
  std::vector<std::string> affected_paths;
  std::string summary;  // one-line description of the call
  std::optional<TeamContext> team_context;

  friend bool operator==(const ConfirmRequest&, const ConfirmRequest&) = default;
};

struct QuestionOption {
  std::string id;
  std::string label;  // always written
  std::string description;
  bool recommended = false;

  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

// A multiple-choice question to the user. "question" and "options" are always written.
struct AskQuestionRequest {
  std::string session_id;
  std::string turn_id;
  std::string question;
  std::vector<QuestionOption> options;
  bool allow_free_text = false;
  std::optional<TeamContext> team_context;

  friend bool operator==(const AskQuestionRequest&, const AskQuestionRequest&) = default;
};

// The user's answer; "skipped" is always written.
struct AskQuestionResponse {
  std::string selected_option_id;
  std::string selected_label;
  std::string free_text;
  bool skipped = false;

  friend bool operator==(const AskQuestionResponse&, const AskQuestionResponse&) = default;
};

void WriteJson(json::Writer& w, const TeamContext& v);
void ReadJson(json::ObjectReader& r, TeamContext& out);
void WriteJson(json::Writer& w, const QuestionOption& v);
void ReadJson(json::ObjectReader& r, QuestionOption& out);
void WriteJson(json::Writer& w, const AskQuestionRequest& v);
void ReadJson(json::ObjectReader& r, AskQuestionRequest& out);
void WriteJson(json::Writer& w, const AskQuestionResponse& v);
void ReadJson(json::ObjectReader& r, AskQuestionResponse& out);

class Channel {
 public:
  virtual ~Channel() = default;

  // Agents keep their channels under this name; a message's channel field names one.
  virtual std::string Name() const = 0;
  // Delivers one outbound message to the surface.
  virtual Status Send(const ContextPtr& ctx, const types::Message& msg) = 0;
  // Runs the channel: puts the messages arriving from its surface on the kernel's inbound
  // queue and returns when ctx ends or the channel fails. The kernel runs it on its own
  // thread; the channel only sends on the queue.
  virtual Status Start(const ContextPtr& ctx, std::shared_ptr<types::MessageQueue> inbound) = 0;
  // Stops the channel; ctx carries the caller's deadline.
  virtual Status Stop(const ContextPtr& ctx) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

class SurfaceCapability : public virtual Channel {
 public:
  virtual Capabilities SurfaceCapabilities() const = 0;
};

class StreamingChannel : public virtual Channel {
 public:
  // Shows an assistant answer live, reading the stream until its end, an error or
  // cancellation; msg gives the session and turn. The caller keeps and closes the stream.
  virtual Status StreamSend(const ContextPtr& ctx, const types::Message& msg,
                            types::Stream& stream) = 0;
};

class Confirmer : public virtual Channel {
 public:
  // Asks the user to approve one tool call and waits for the answer (true: approved).
  virtual Result<bool> Confirm(const ContextPtr& ctx, const ConfirmRequest& req) = 0;
};

class Questioner : public virtual Channel {
 public:
  // Asks the user a multiple-choice question and waits for the answer.
  virtual Result<AskQuestionResponse> AskQuestion(const ContextPtr& ctx,
                                                  const AskQuestionRequest& req) = 0;
};

class EventSink : public virtual Channel {
 public:
  // Delivers one agent event to the surface.
  virtual Status AgentEvent(const ContextPtr& ctx, const agent::event::AgentEvent& event) = 0;
};

// What the named channel can render: nothing when enabled is false, when no channel has that
// name or when it does not tell; else its own answer.
Capabilities ResolveCapabilities(const std::map<std::string, ChannelPtr>& channels,
                                 const std::string& name, bool enabled);

}  // namespace orvello::channel
