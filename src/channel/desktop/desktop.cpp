/*
 * Turns kernel output into front-end events and runs the permission and question round trips for
 * the desktop channel. Every outbound path goes through WriteEvent, which builds an AgentEvent and
 * hands it to Emit. Emit copies the current emitter under a shared lock and drops the event when
 * none is installed. StreamSend gathers tool-call fragments by stream index. It announces each
 * call once as pending and, for render_ui, re-sends the growing argument text at most once per
 * configured interval, plus once at stream end. Confirm and AskQuestion register a one-shot reply
 * under a fresh request id, emit the request, and block until RespondPermission or RespondQuestion
 * sets the reply or the context ends.
 */
#include "channel/desktop/desktop.h"

#include <optional>
#include <utility>
#include <vector>

#include "agent/event/payloads.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace orvello::channel::desktop {
namespace {

using agent::event::AssistantDeltaPayload;
using agent::event::MessagePayload;
using agent::event::ModePayload;
using agent::event::PermissionPayload;
using agent::event::QuestionOptionPayload;
using agent::event::QuestionPayload;
using agent::event::TeamContextPayload;
using agent::event::ToolCallPayload;

// Returns nullopt when the request has no team context, so the payload's team_context stays empty;
// otherwise copies the seven fields one for one.
std::optional<TeamContextPayload> CopyTeamContext(const std::optional<TeamContext>& t) {
  if (!t) return std::nullopt;
  return TeamContextPayload{t->team_id,    t->team_run_id, t->agent_id, t->agent_name,
                            t->agent_role, t->phase,       t->task_id};
}

// One streamed tool call, accumulated for the length of one StreamSend.
struct StreamingToolCall {
  // The id from the stream, or the "idx-<n>" key when none has arrived; a later non-empty id
  // overwrites it, but events already sent keep the old one.
  std::string id;
  std::string name;
  // Argument fragments concatenated in arrival order; only render_ui calls ever send them to the
  // page.
  std::string args;
  // Set when the pending event goes out, on the first fragment after a name is known; after that
  // only render_ui emits again.
  bool emitted = false;
  // render_ui only: the argument length last sent and when.
  size_t sent_args = 0;
  std::chrono::steady_clock::time_point sent_at{};
};

}  // namespace

// Every class not listed, including an empty or unknown one, counts as session-approvable. Both
// Confirm and RespondPermission consult it, so a listed class is neither remembered nor
// auto-approved.
bool SessionApprovalAllowed(std::string_view permission_class) {
  return permission_class != "destructive" && permission_class != "shell_write" &&
         permission_class != "write_workspace" && permission_class != "shared_state";
}

DesktopChannel::DesktopChannel(DesktopOptions options) : options_(options) {}
DesktopChannel::~DesktopChannel() = default;

// Takes the exclusive side of emitter_mu_ while Emit reads under the shared side, so each Emit
// sees either the old or the new emitter; passing nullptr turns emission off again.
void DesktopChannel::SetEmitter(std::shared_ptr<Emitter> emitter) {
  std::unique_lock lock(emitter_mu_);
  emitter_ = std::move(emitter);
}

// fetch_add returns the previous value, so ids of one channel end in 1, 2, 3 and so on, e.g. the
// first is "desktop-<unix ns>-1".
std::string DesktopChannel::NewID() {
  const uint64_t n = next_id_.fetch_add(1) + 1;
  return "desktop-" + std::to_string(Now().UnixNano()) + "-" + std::to_string(n);
}

// A failure of the random source fails the request; no id is produced without the random suffix.
Result<std::string> DesktopChannel::NewRequestID() {
  auto random = RandomHex(16);
  if (!random) return Fail(Wrap(random.error(), "make request id"));
  return NewID() + *random;
}

// Copies the shared_ptr under the shared lock and emits outside it, so a slow emitter never holds
// emitter_mu_; the copy keeps a replaced emitter alive until this call ends.
void DesktopChannel::Emit(const agent::event::AgentEvent& event) {
  std::shared_ptr<Emitter> emitter;
  {
    std::shared_lock lock(emitter_mu_);
    emitter = emitter_;
  }
  if (!emitter) return;
  auto text = json::Encode(event);
  if (!text) return;  // an envelope of encoded texts always encodes
  emitter->Emit(kEventName, std::move(*text));
}

// A payload that agent::event::New cannot turn into an event is returned as an error, and nothing
// is emitted.
template <class T>
Status DesktopChannel::WriteEvent(std::string type, std::string id, std::string parent_id,
                                  const T& payload) {
  auto event = agent::event::New(std::move(type), std::move(id), std::move(parent_id), payload);
  if (!event) return Fail(event.error());
  Emit(*event);
  return Ok();
}

// Stores the queue for Enqueue and Started, then blocks this thread until ctx ends and returns the
// context's error as a failure.
Status DesktopChannel::Start(const ContextPtr& ctx, std::shared_ptr<types::MessageQueue> inbound) {
  {
    std::lock_guard lock(inbox_mu_);
    inbox_ = std::move(inbound);
  }
  ctx->Wait();
  return Fail(*ctx->Err());
}

// Stays true after Start returns, since nothing clears inbox_.
bool DesktopChannel::Started() const {
  std::lock_guard lock(inbox_mu_);
  return inbox_ != nullptr;
}

// Copies the queue pointer under inbox_mu_ and sends outside the lock, so waiting on a full queue
// blocks only this caller, not Started or other Enqueue calls.
Status DesktopChannel::Enqueue(const ContextPtr& ctx, types::MessagePtr msg) {
  std::shared_ptr<types::MessageQueue> inbox;
  {
    std::lock_guard lock(inbox_mu_);
    inbox = inbox_;
  }
  if (!inbox) return Fail("desktop channel not started");
  return inbox->Send(ctx, std::move(msg));
}

// msg may be null, which leaves session id and content empty. Each done event gets a fresh id and
// has the turn as parent.
Status DesktopChannel::WriteAssistantDone(const types::Message* msg, const std::string& turn_id,
                                          const std::optional<types::Usage>& usage) {
  MessagePayload p;
  p.session_id = msg ? msg->session_id : "";
  p.turn_id = turn_id;
  p.role = "assistant";
  p.content = msg ? msg->content : "";
  p.usage = usage;
  return WriteEvent("assistant.done", NewID(), turn_id, p);
}

// A message already streamed with a turn id only gets the closing assistant.done, without its
// content. Without a turn id it falls through and is emitted as an assistant.message.
Status DesktopChannel::Send(const ContextPtr& ctx, const types::Message& msg) {
  if (msg.stream_finalized && !msg.turn_id.empty()) {
    return WriteAssistantDone(&msg, msg.turn_id, msg.usage);
  }
  MessagePayload p;
  p.session_id = msg.session_id;
  p.turn_id = msg.turn_id;
  p.client_message_id = msg.client_message_id;
  p.role = msg.role;
  p.usage = msg.usage;
  // A non-empty display_content replaces the shown content; an empty one is ignored, so the raw
  // content is sent.
  auto display = msg.metadata.find("display_content");
  p.content = display != msg.metadata.end() && !display->second.empty() ? display->second
                                                                        : msg.content;
  // Only role "user" maps to user.message; any other role, "tool" included, becomes
  // assistant.message. The message's own id is the event id.
  return WriteEvent(msg.role == "user" ? "user.message" : "assistant.message", msg.id, msg.turn_id,
                    p);
}

// At a clean end it flushes held-back render_ui text, then writes assistant.done only if no tool
// call was seen. A context end or a stream error returns at once with no flush and no done event.
Status DesktopChannel::StreamSend(const ContextPtr& ctx, const types::Message& msg,
                                  types::Stream& stream) {
  const std::string& turn_id = msg.turn_id;
  // Keyed by "idx-<index>" so fragments of one call, which share the stream index, meet even when
  // the id comes late or never.
  std::map<std::string, StreamingToolCall> calls;
  // The map orders keys as strings ("idx-10" before "idx-2"), so the final flush walks this list
  // to go in arrival order.
  std::vector<std::string> order;  // keys in the order first seen
  bool tool_call_seen = false;
  // Usage from the latest chunk that carried one; a later one replaces an earlier one.
  std::optional<types::Usage> usage;

  // first selects pending for the announcement and running for render_ui updates. Only render_ui
  // with non-empty args sends args, quoted as a JSON string of the raw text, so a call named
  // before any args announces without args. The sent length and time feed the interval check.
  auto emit_call = [&](StreamingToolCall& call, bool first) -> Status {
    ToolCallPayload p;
    p.session_id = msg.session_id;
    p.turn_id = turn_id;
    p.tool_call_id = call.id;
    p.name = call.name;
    if (call.name == "render_ui" && !call.args.empty()) p.args = json::QuoteString(call.args);
    p.status = std::string(first ? agent::event::kToolStatusPending
                                 : agent::event::kToolStatusRunning);
    call.sent_args = call.args.size();
    call.sent_at = std::chrono::steady_clock::now();
    return WriteEvent("tool.call", NewID(), turn_id, p);
  };

  // A render_ui call whose latest text was held back by the interval gets it now.
  auto flush_render_ui = [&]() -> Status {
    for (const std::string& key : order) {
      StreamingToolCall& call = calls[key];
      // Only announced render_ui calls whose text grew since the last send; one whose last
      // fragment already went out gets no duplicate event.
      if (call.name == "render_ui" && call.emitted && call.sent_args != call.args.size()) {
        if (auto st = emit_call(call, false); !st) return st;
      }
    }
    return Ok();
  };

  for (;;) {
    // Checked before every Recv, so a cancellation that happens while a chunk is received lets
    // that chunk's events out and stops before the next.
    if (ctx->Done()) return Fail(*ctx->Err());
    auto chunk = stream.Recv();
    if (!chunk) {
      // Only kEndOfStream counts as a normal end; any other receive error is returned as is.
      if (!Is(chunk.error(), kEndOfStream)) return Fail(chunk.error());
      if (auto st = flush_render_ui(); !st) return st;
      if (tool_call_seen) return Ok();
      return WriteAssistantDone(&msg, turn_id, usage);
    }
    if (chunk->usage) usage = chunk->usage;
    if (const auto& d = chunk->tool_call_delta) {
      tool_call_seen = true;
      // E.g. fragments with index 1 arriving before any of index 0 stay apart, and calls are
      // announced in the order they get a name.
      const std::string key = "idx-" + std::to_string(d->index);
      auto [it, inserted] = calls.try_emplace(key);
      if (inserted) order.push_back(key);
      StreamingToolCall& call = it->second;
      if (!d->id.empty()) call.id = d->id;
      if (!d->name.empty()) call.name = d->name;
      call.args += d->args;
      if (call.id.empty()) call.id = key;
      // Nothing is emitted until a name is known, since args may arrive first.
      if (!call.name.empty()) {
        // The first named fragment announces the call. After that only render_ui re-sends, and
        // only when its text has grown and render_ui_interval has passed since the last send;
        // anything else waits for a later fragment or the final flush.
        if (!call.emitted) {
          call.emitted = true;
          if (auto st = emit_call(call, true); !st) return st;
        } else if (call.name == "render_ui" && call.sent_args != call.args.size() &&
                   std::chrono::steady_clock::now() - call.sent_at >= options_.render_ui_interval) {
          if (auto st = emit_call(call, false); !st) return st;
        }
      }
    }
    // Empty text deltas are dropped, so a chunk that carries only usage or a tool fragment adds no
    // assistant.delta.
    if (!chunk->delta.empty()) {
      AssistantDeltaPayload p{msg.session_id, turn_id, chunk->delta};
      if (auto st = WriteEvent("assistant.delta", NewID(), turn_id, p); !st) return st;
    }
  }
}

// Passes the event through unchanged. A missing emitter or an encode failure is dropped silently,
// so this always reports success.
Status DesktopChannel::AgentEvent(const ContextPtr& ctx, const agent::event::AgentEvent& event) {
  Emit(event);
  return Ok();
}

Status DesktopChannel::EmitModeChanged(const ContextPtr& ctx, const std::string& session_id,
                                       const std::string& turn_id, const std::string& mode) {
  // The parent is the turn id; the test shows empty ids left out of the encoded payload.
  return WriteEvent("mode.changed", NewID(), turn_id, ModePayload{session_id, turn_id, mode});
}

// Returns true without asking when the class is session-approvable and this tool is approved for
// this session. Otherwise it registers a pending reply, emits permission.request with the request
// id as event id, and waits. allow_session tells the page whether a session-scoped answer will be
// kept.
Result<bool> DesktopChannel::Confirm(const ContextPtr& ctx, const ConfirmRequest& req) {
  const bool allow_session = SessionApprovalAllowed(req.permission_class);
  {
    std::lock_guard lock(permission_mu_);
    if (allow_session) {
      if (auto it = auto_approve_.find(req.session_id);
          it != auto_approve_.end() && it->second.contains(req.tool_name)) {
        return true;
      }
    }
  }
  auto id = NewRequestID();
  if (!id) return Fail(id.error());
  auto reply = std::make_shared<OneShot<bool>>();
  {
    std::lock_guard lock(permission_mu_);
    permissions_[*id] = {reply, {req.session_id, req.tool_name, req.permission_class}};
  }
  // Erases the pending entry on every return, cancellation included, so a late RespondPermission
  // fails with not pending. The referenced id is declared earlier, so it outlives this guard.
  struct Remove {
    DesktopChannel* self;
    const std::string& id;
    ~Remove() {
      std::lock_guard lock(self->permission_mu_);
      self->permissions_.erase(id);
    }
  } remove{this, *id};

  PermissionPayload p;
  p.request_id = *id;
  p.session_id = req.session_id;
  p.turn_id = req.turn_id;
  p.tool_name = req.tool_name;
  p.args = req.args;
  p.permission_class = req.permission_class;
  p.allow_session = allow_session;
  p.reason = req.reason;
  p.affected_paths = req.affected_paths;
  p.summary = req.summary;
  p.team_context = CopyTeamContext(req.team_context);
  if (auto st = WriteEvent("permission.request", *id, req.turn_id, p); !st) return Fail(st.error());
  // Blocks until RespondPermission sets the reply or ctx ends; in the latter case the context's
  // error is returned.
  auto answer = reply->Wait(ctx);
  if (!answer) return Fail(answer.error());
  return *answer;
}

// Does not check the permission class, but Confirm only consults the set for session-approvable
// classes; adding a tool twice changes nothing.
void DesktopChannel::ApproveForSession(const std::string& session_id,
                                       const std::string& tool_name) {
  std::lock_guard lock(permission_mu_);
  auto_approve_[session_id].insert(tool_name);
}

// Forgets every tool approved for the session; a session with none is a no-op.
void DesktopChannel::ClearAutoApprove(const std::string& session_id) {
  std::lock_guard lock(permission_mu_);
  auto_approve_.erase(session_id);
}

// Copies the reply and metadata under the lock, then records any session approval and sets the
// reply outside it. Only an approval with scope "session", a known session and tool, and a
// session-approvable class is remembered; any other scope answers just this request.
Status DesktopChannel::RespondPermission(const std::string& request_id, bool approved,
                                         std::string_view scope) {
  std::shared_ptr<OneShot<bool>> reply;
  PermissionMeta meta;
  {
    std::lock_guard lock(permission_mu_);
    auto it = permissions_.find(request_id);
    if (it == permissions_.end()) {
      return Fail("permission request " + text::Quote(request_id) + " not pending");
    }
    reply = it->second.reply;
    meta = it->second.meta;
  }
  if (approved && scope == "session" && !meta.session_id.empty() && !meta.tool_name.empty() &&
      SessionApprovalAllowed(meta.permission_class)) {
    ApproveForSession(meta.session_id, meta.tool_name);
  }
  // When Set refuses the value it is reported as a full reply channel; a session approval recorded
  // above stays in place.
  if (!reply->Set(approved)) return Fail("permission reply channel full");
  return Ok();
}

// Same round trip as Confirm but with no shortcut: every call emits question.request and waits for
// RespondQuestion or the end of ctx.
Result<AskQuestionResponse> DesktopChannel::AskQuestion(const ContextPtr& ctx,
                                                        const AskQuestionRequest& req) {
  auto id = NewRequestID();
  if (!id) return Fail(id.error());
  auto reply = std::make_shared<OneShot<AskQuestionResponse>>();
  {
    std::lock_guard lock(question_mu_);
    questions_[*id] = reply;
  }
  struct Remove {
    DesktopChannel* self;
    const std::string& id;
    ~Remove() {
      std::lock_guard lock(self->question_mu_);
      self->questions_.erase(id);
    }
  } remove{this, *id};

  QuestionPayload p;
  p.request_id = *id;
  p.session_id = req.session_id;
  p.turn_id = req.turn_id;
  p.question = req.question;
  for (const auto& o : req.options) {
    // Options are copied in order; with none the payload still carries an empty options list.
    p.options.push_back(QuestionOptionPayload{o.id, o.label, o.description, o.recommended});
  }
  p.allow_free_text = req.allow_free_text;
  p.team_context = CopyTeamContext(req.team_context);
  if (auto st = WriteEvent("question.request", *id, req.turn_id, p); !st) return Fail(st.error());
  auto answer = reply->Wait(ctx);
  if (!answer) return Fail(answer.error());
  return *answer;
}

// Once AskQuestion returns, its guard has erased the id, so an answer after that fails with not
// pending.
Status DesktopChannel::RespondQuestion(const std::string& request_id,
                                       const AskQuestionResponse& response) {
  std::shared_ptr<OneShot<AskQuestionResponse>> reply;
  {
    std::lock_guard lock(question_mu_);
    auto it = questions_.find(request_id);
    if (it == questions_.end()) {
      return Fail("question request " + text::Quote(request_id) + " not pending");
    }
    reply = it->second;
  }
  if (!reply->Set(response)) return Fail("question reply channel full");
  return Ok();
}

}  // namespace orvello::channel::desktop
