// One turn of an agent: from the inbound message to the final answer, an error report, or
// nothing.
#include "agent/turn.h"

#include <utility>

#include "agent/event/event.h"
#include "agent/event/payloads.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "diagnostic/diagnostic.h"
#include "session/session.h"
#include "tape/tape.h"

namespace orvello::agent {

// A null message is dropped; otherwise the turn gets the equipment current at its start, a session
// id, the session-start hooks and a turn id, then runs under a cancellable child context before
// the done record and cancellation.
void Agent::processMessage(const ContextPtr& ctx, const types::MessagePtr& msg) {
  if (!msg) return;
  Turn turn(*this, Equipped(), msg);
  if (msg->session_id.empty()) {
    // Derived from workspace, channel and chat id, so messages of one chat share a session.
    msg->session_id = session::ID(turn.eq().workspace, msg->channel, msg->chat_id);
  }
  turn.runSessionStartHooks(ctx);
  // The id is assigned after the session-start hooks run and copied onto the message, which later
  // error reports read.
  turn.setTurnID(newTurnID());
  msg->turn_id = turn.turnID();

  auto [turn_ctx, cancel] = WithCancel(ctx);
  setCurrentTurnCancel(cancel);
  // ctx serves for persistence and reporting, turn_ctx for the work that cancel stops.
  Result<std::string> output = turn.run(ctx, turn_ctx);

  // On every way out: the turn-done record, then the end of the turn context.
  std::optional<Error> err;
  if (!output) err = output.error();
  // A failed turn records an output length of 0.
  turn.recordTurnDone(ctx, output ? int64_t(output->size()) : 0, err);
  cancel();
  clearCurrentTurnCancel();
}

Turn::Turn(Agent& agent, std::shared_ptr<const Equipment> eq, types::MessagePtr msg,
           std::string turn_id)
    : agent_(agent), eq_(std::move(eq)), msg_(std::move(msg)), turn_id_(std::move(turn_id)) {}

// Steps in order: slash commands end early; then the bootstrap anchor, id and timestamp, prompt
// hooks, context, compaction, long memory, ingestion, persisting the user message, the step loop,
// memory extraction and sending the answer.
Result<std::string> Turn::run(const ContextPtr& ctx, const ContextPtr& turn_ctx) {
  types::Message& m = *msg_;
  // A failed step ends the turn; it is reported unless it is a cancellation, or always.
  auto fail = [&](const Error& err, bool always) -> Result<std::string> {
    if (always || !isCancellation(err)) dispatchError(ctx, err);
    return Fail(err);
  };

  if (isSlashCommand(&m)) {
    if (Status st = handleSlashCommand(ctx); !st) return fail(st.error(), false);
    // A slash command yields empty output and never reaches the step loop.
    return std::string();
  }
  if (Status st = ensureBootstrapAnchor(*eq_, ctx, m.session_id); !st) {
    return fail(st.error(), false);
  }
  if (m.id.empty()) m.id = newID();
  if (m.created_at.IsZero()) m.created_at = Now();
  // Prompt-hook failures are reported even when they are cancellations.
  if (Status st = applyUserPromptHooks(ctx); !st) return fail(st.error(), true);

  Result<std::vector<types::MessagePtr>> context = buildContext(*eq_, ctx, m.session_id);
  if (!context) return fail(context.error(), false);
  // True only when the built context holds no user or assistant message; null entries are skipped.
  bool first_turn = true;
  for (const auto& c : *context) {
    if (c && (c->role == "user" || c->role == "assistant")) first_turn = false;
  }
  bool compaction_failed = false;
  Result<std::vector<types::MessagePtr>> messages =
      maybeAutoCompactContext(turn_ctx, *context, compaction_failed);
  if (!messages) return fail(messages.error(), false);
  std::vector<types::MessagePtr> working =
      withLongMemoryContext(turn_ctx, std::move(*messages), first_turn);
  if (Status st = ingestMessageContent(turn_ctx, m, "user_input"); !st) {
    return fail(st.error(), true);
  }

  // The user message is stored only after ingestion succeeds, so an earlier failure leaves no
  // record of it.
  Result<tape::Entry> entry = tape::NewMessageEntry(m);
  if (!entry) return fail(entry.error(), true);
  if (eq_->store) {
    if (Status st = eq_->store->Append(ctx, m.session_id, *entry); !st) {
      return fail(st.error(), false);
    }
  }
  // Runs after a successful append, or with no store at all.
  if (eq_->on_user_persisted) eq_->on_user_persisted(ctx, m);

  Result<LoopOutcome> loop = runLoopWithUsage(turn_ctx, std::move(working), compaction_failed);
  if (!loop) return fail(loop.error(), false);

  extractLongMemory(turn_ctx, loop->output);
  // Without an outbox the answer is still returned but never sent.
  if (agent_.outbox_) {
    auto answer = std::make_shared<types::Message>();
    answer->id = newID();
    answer->turn_id = turn_id_;
    answer->session_id = m.session_id;
    answer->channel = m.channel;
    answer->chat_id = m.chat_id;
    answer->role = "assistant";
    answer->content = loop->output;
    answer->usage = loop->usage;
    answer->stream_finalized = loop->streamed;
    answer->created_at = Now();
    answer->metadata = assistantMetadata();
    // The agent context: when the kernel stops, a full outbox nobody reads lets go.
    if (Status st = agent_.outbox_->Send(ctx, std::move(answer)); !st) {
      return fail(st.error(), false);
    }
  }
  return std::move(loop->output);
}

void Turn::recordTurnDone(const ContextPtr& ctx, int64_t output_len,
                          const std::optional<Error>& err) {
  // Turn-done hooks run even when there is no store to record into.
  runTurnDoneHooks(ctx, output_len, err);
  if (!eq_->store) return;
  types::JsonMap data{
      {"turn_id", json::QuoteString(turn_id_)},
      {"output_len", std::to_string(output_len)},
      {"error", json::QuoteString(errStr(err))},
  };
  if (err) {
    // Diagnostic fields are added only for a failed turn.
    if (auto fields = diagnosticFields(*err)) data.merge(*fields);
  }
  Result<tape::Entry> entry = tape::NewEventEntry("turn.done", std::move(data));
  // A failure to build the entry is dropped silently, like the append below.
  if (!entry) return;
  (void)eq_->store->Append(ctx, msg_->session_id, *entry);  // not reported, as every record
}

void Turn::dispatchError(const ContextPtr& ctx, const Error& err) {
  // Without an outbox nothing is reported, even when the channel could take events.
  if (!agent_.outbox_) return;
  const types::Message& m = *msg_;
  // A structured error event goes to a channel that is an event sink; the plain assistant message
  // below is used when it is not, or when the event cannot be built.
  if (auto sink = eventSink()) {
    event::ErrorPayload payload{
        .session_id = m.session_id, .turn_id = m.turn_id, .client_message_id = m.client_message_id};
    if (std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(err)) {
      // An empty diagnostic message falls back to the error's own text, an empty severity to
      // error.
      payload.message = d->message.empty() ? err.Message() : d->message;
      payload.code = d->code;
      payload.source = d->source;
      payload.severity =
          d->severity.empty() ? std::string(diagnostic::kSeverityError) : d->severity;
      payload.detail = d->detail;
      payload.recoverable = d->recoverable;
      payload.context = d->context;
      payload.cause = d->cause;
      payload.diagnostic = std::move(d);
    } else {
      payload.message = userFacingError(err);
    }
    if (Result<event::AgentEvent> ev = event::New("error", newID(), turn_id_, payload)) {
      // Not the turn context: a cancelled turn's error still reaches the user.
      (void)sink->AgentEvent(Background(), *ev);  // delivery is the channel's business
      return;
    }
  }
  auto out = std::make_shared<types::Message>();
  out->id = newID();
  out->turn_id = m.turn_id;
  out->session_id = m.session_id;
  out->channel = m.channel;
  out->chat_id = m.chat_id;
  out->role = "assistant";
  out->content = userFacingError(err);
  out->created_at = Now();
  (void)agent_.outbox_->Send(ctx, std::move(out));  // fails only when the agent is stopping
}

// Null when the message's channel is not equipped or does not implement EventSink.
std::shared_ptr<channel::EventSink> Turn::eventSink() const {
  auto it = eq_->channels.find(msg_->channel);
  if (it == eq_->channels.end()) return nullptr;
  return std::dynamic_pointer_cast<channel::EventSink>(it->second);
}

// Model metadata only when a config is present and its model name is not blank; the name is
// trimmed.
std::map<std::string, std::string> Turn::assistantMetadata() const {
  if (!eq_->cfg) return {};
  std::string_view model = text::TrimSpace(eq_->cfg->model.model);
  if (model.empty()) return {};
  return {{"model", std::string(model)}};
}

// Keeps an existing id and timestamp but always overwrites turn, session, channel, chat and role
// with this turn's values.
void Turn::normalizeAssistantMessage(types::Message& answer) const {
  if (answer.id.empty()) answer.id = newID();
  answer.turn_id = turn_id_;
  answer.session_id = msg_->session_id;
  answer.channel = msg_->channel;
  answer.chat_id = msg_->chat_id;
  answer.role = "assistant";
  if (answer.created_at.IsZero()) answer.created_at = Now();
}

// The id and timestamp are filled even without a store, in which case nothing is recorded and the
// result is success.
Status Turn::handleSlashCommand(const ContextPtr& ctx) {
  types::Message& m = *msg_;
  if (m.id.empty()) m.id = newID();
  if (m.created_at.IsZero()) m.created_at = Now();
  Result<tape::Entry> entry = tape::NewMessageEntry(m);
  if (!entry) return Fail(entry.error());
  if (!eq_->store) return Ok();
  return eq_->store->Append(ctx, m.session_id, *entry);
}

}  // namespace orvello::agent
