// The bound methods of sessions and history, the message road (user messages, cancelling,
// prompt answers, the user-persisted callback and session titles) and the session commands.
#include <utility>

#include "agent/commands/commands.h"
#include "agent/compact.h"
#include "agent/plan_mode.h"
#include "agent/tokens.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "desktop/app.h"
#include "desktop/history.h"
#include "desktop/message_road.h"
#include "desktop/session_commands.h"

namespace orvello::desktop {

namespace {

inline constexpr std::string_view kNewChat = "New chat";
inline constexpr std::string_view kTitleEvent = "orvello:session-title";
inline constexpr std::string_view kFolderDialogTitle = "Choose workspace folder";

// The exact texts of these two errors are what callers see; the tests compare them word for word,
// for example `session "nope" not found`.
Error idRequired() { return Error("session id is required"); }
Error notFound(const std::string& id) { return Error("session " + text::Quote(id) + " not found"); }

// The window's context, or a background one when the window is not known (never during a
// bound call that needs the window or the stack and "ready").
ContextPtr windowCtx(const App::Host& h) { return h.window ? h.window->Ctx() : Background(); }

// The kernel's agent for the session as the agent type; none when it has none.
agent::AgentPtr liveAgent(const runtimeStack& stack, const std::string& session_id) {
  // The kernel hands back its own agent type; the cast gives null both when the session has no
  // live agent and when the agent is of another type, so callers treat either case as "no agent".
  return std::dynamic_pointer_cast<agent::Agent>(stack.kernel()->SessionAgent(session_id));
}

// Builds the payload of the session-title event, {"session_id":…,"title":…}; if the writer fails
// to finish, an empty object is sent instead of nothing.
std::string sessionTitleEvent(const std::string& session_id, const std::string& title) {
  json::Writer w;
  w.BeginObject().Field("session_id", session_id).Field("title", title).EndObject();
  Result<std::string> text = w.Finish();
  return text ? *text : "{}";
}

}  // namespace

// Registers every session, message and command method on the bindings; each plain entry goes
// through bindMethod with the host, while ConfirmPermission is bound by hand so it can check its
// argument before admit is asked for the host.
void App::bindSessions(shell::Bindings& b) {
  // Sessions and history.
  bindMethod(b, "ListSessions", [this](const Host& h) { return ListSessions(h); });
  bindMethod(b, "CreateSession",
             [this](const Host& h, std::string ws) { return CreateSession(h, ws); });
  bindMethod(b, "SetSessionWorkspace", [this](const Host& h, std::string id, std::string ws) {
    return SetSessionWorkspace(h, id, ws);
  });
  bindMethod(b, "DeleteSession", [this](const Host& h, std::string id) {
    return DeleteSession(h, id);
  });
  bindMethod(b, "DefaultWorkspace", [this](const Host& h) { return DefaultWorkspace(h); });
  bindMethod(b, "PickDirectory", [this](const Host& h) { return PickDirectory(h); });
  bindMethod(b, "LoadSessionWithStatus",
             [this](const Host& h, std::string id) { return LoadSessionWithStatus(h, id); });
  bindMethod(b, "LoadSession", [this](const Host& h, std::string id) {
    // The same load as LoadSessionWithStatus, answering only its message list and dropping the
    // status part.
    return LoadSessionWithStatus(h, id).messages;
  });

  // Messages and turns.
  bindMethod(b, "SendUserMessage",
             [this](const Host& h, std::string id, std::string text, std::string client_id) {
               return SendUserMessage(h, id, text, client_id);
             });
  bindMethod(b, "SendUserMessageWithAttachments",
             [this](const Host& h, std::string id, std::string text, std::string client_id,
                    std::vector<views::LocalFileAttachment> attachments) {
               return SendUserMessageWithAttachments(h, id, text, client_id, attachments);
             });
  bindMethod(b, "CancelCurrentTurn",
             [this](const Host& h, std::string id) { return CancelCurrentTurn(h, id); });
  // The scope is checked before readiness, so a bad scope is answered as such at any time.
  b.Bind("ConfirmPermission", [this, rule = mustRule("ConfirmPermission")](
                                  std::string request_id, bool approved,
                                  std::string scope) -> Status {
    if (scope != "once" && scope != "session") {
      return Fail("invalid scope " + text::Quote(scope) + ", want once or session");
    }
    // admit answers the host together with an optional refusal text; before start-up that text is
    // "desktop is not ready", which the test expects once the scope has passed.
    auto [h, refused] = admit(rule);
    if (refused) return Fail(*refused);
    return h.stack->desktop()->RespondPermission(request_id, approved, scope);
  });
  bindMethod(b, "RespondQuestion",
             [this](const Host& h, std::string request_id, channel::AskQuestionResponse r) {
               return RespondQuestion(h, request_id, r);
             });

  // Session commands.
  bindMethod(b, "RunSlashCommand", [this](const Host& h, std::string id, std::string text) {
    return RunSlashCommand(h, id, text);
  });
  bindMethod(b, "ListSlashCommands", [this](const Host& h) { return ListSlashCommands(h); });
  bindMethod(b, "GetContextWindowStatus",
             [this](const Host& h, std::string id) { return GetContextWindowStatus(h, id); });
  bindMethod(b, "CompactSession", [this](const Host& h, std::string id, std::string focus) {
    return CompactSession(h, id, focus);
  });
  bindMethod(b, "TogglePlanMode",
             [this](const Host& h, std::string id) { return TogglePlanMode(h, id); });
}

// ---------------------------------------------------------------------------------------
// Sessions and history

std::vector<views::SessionSummary> App::ListSessions(const Host& h) const {
  std::vector<views::SessionSummary> out;
  for (const session::Summary& s : h.stack->registry()->List()) {
    out.push_back(sessionSummaryView(s));
  }
  return out;
}

// Makes the registry entry first and then the kernel session for it; if the second step fails, the
// entry is deleted again so the list never shows a session without an agent (the test's folder
// with an unreadable AGENT.md ends with an empty list).
Result<views::SessionSummary> App::CreateSession(const Host& h, const std::string& workspace) {
  std::shared_ptr<session::Registry> registry = h.stack->registry();
  Result<session::Summary> created = registry->Create(workspace, std::string(kNewChat));
  if (!created) return Fail(created.error());
  if (Status st = registerSession(h.stack, created->id); !st) {
    // A failed roll-back is only logged; the caller still gets the registration error, not the
    // roll-back one.
    if (Status undo = registry->Delete(created->id); !undo) {
      log::Warn("desktop create session: roll back",
                {{"session_id", created->id}, {"error", undo.error().Message()}});
    }
    return Fail(st.error());
  }
  return sessionSummaryView(*created);
}

Status App::SetSessionWorkspace(const Host& h, const std::string& session_id,
                                const std::string& workspace) {
  if (session_id.empty()) return Fail(idRequired());
  std::shared_ptr<session::Registry> registry = h.stack->registry();
  // Checked before SetWorkspace so an unknown id is answered with the usual "not found" text
  // rather than the registry's own.
  if (!registry->Get(session_id)) return Fail(notFound(session_id));
  if (Status st = registry->SetWorkspace(session_id, workspace); !st) return st;
  agent::AgentPtr a = liveAgent(*h.stack, session_id);
  // A session with no live agent only needs its entry changed; the agent made later reads the new
  // workspace from the entry.
  if (!a) return Ok();
  // Read again after the change so the agent is configured with the workspace as the registry now
  // stores it, not with the raw argument.
  std::optional<session::RegistryEntry> entry = registry->Get(session_id);
  if (!entry) return Fail(notFound(session_id));
  return h.stack->configureAgent(a, entry->workspace);
}

// Stops the session's agent and waits, for a bounded time, until it has ended before the entry and
// its tape are removed; an id the registry does not know falls through to Delete, whose "not
// found" error becomes the answer.
Status App::DeleteSession(const Host& h, const std::string& session_id) {
  if (session_id.empty()) return Fail(idRequired());
  std::shared_ptr<kernel::SessionEnd> end = h.stack->kernel()->StopSession(session_id);
  {
    // The lock covers only the lookup in stopping_, not the wait below, so other calls that take
    // mu_ are not blocked while an agent winds down.
    std::lock_guard lock(mu_);
    if (!end) {
      // An agent an earlier call stopped and could not wait for.
      if (auto it = stopping_.find(session_id); it != stopping_.end()) end = it->second;
    }
  }
  if (end) {
    // A turn still finishing would append again and bring the tape back after the delete.
    auto [bound, cancel] = WithTimeout(Background(), options_.session_stop_wait);
    // The wait is bounded by options_.session_stop_wait; cancel releases the timer whether or not
    // the agent ended in time.
    const bool ended = end->Wait(bound);
    cancel();
    std::lock_guard lock(mu_);
    if (!ended) {
      // The end handle is kept so a retry can wait on the same agent, since the kernel will not
      // hand it out a second time.
      stopping_[session_id] = end;
      return Fail("session " + text::Quote(session_id) + " is still stopping; try again");
    }
    stopping_.erase(session_id);
  }
  // Auto-approval is cleared only once the agent has ended, so a turn still running could not have
  // picked up a stale grant after the clear.
  h.stack->desktop()->ClearAutoApprove(session_id);
  return h.stack->registry()->Delete(session_id);
}

// Answers the most recently used workspace; when no session has used one yet, it falls back to the
// configured workspace root.
std::string App::DefaultWorkspace(const Host& h) const {
  std::string last = h.stack->registry()->LastWorkspace();
  if (!last.empty()) return last;
  return h.stack->fields().workspace;
}

Result<std::string> App::PickDirectory(const Host& h) const {
  // Needs a window; the dialog's own answer or error is passed back unchanged (the test window
  // answers "no dialogs here").
  return h.window->PickDirectory({.title = std::string(kFolderDialogTitle)});
}

// Reads the history straight from the tape store, so it works whether or not the session has a
// live agent.
views::SessionLoadView App::LoadSessionWithStatus(const Host& h,
                                                  const std::string& session_id) const {
  std::shared_ptr<tape::TapeStore> store = h.stack->fields().store;
  return loadSessionView(windowCtx(h), store.get(), session_id);
}

// ---------------------------------------------------------------------------------------
// The message road

Status App::SendUserMessage(const Host& h, const std::string& session_id, const std::string& text,
                            const std::string& client_message_id) {
  return sendUserMessage(h, session_id, text, client_message_id, {}, {});
}

Status App::SendUserMessageWithAttachments(
    const Host& h, const std::string& session_id, const std::string& text_in,
    const std::string& client_message_id,
    const std::vector<views::LocalFileAttachment>& attachments) {
  // Whitespace-only text counts as empty here, so a message made only of attachments gets the
  // fixed attachment text that the model sees.
  std::string text(text::TrimSpace(text_in));
  Result<std::vector<types::Attachment>> kept = keptAttachments(attachments);
  // Attachments are checked before anything is sent, so an unconfirmed one is refused and nothing
  // reaches the tape.
  if (!kept) return Fail(kept.error());
  if (text.empty()) text = kAttachmentOnlyText;
  if (kept->empty()) return sendUserMessage(h, session_id, text, client_message_id, {}, {});
  // display_content is what the page shows (the text plus a summary of the files); the message
  // content, which the model gets, stays the plain text.
  std::map<std::string, std::string> extra{
      {"display_content", displayContentWithAttachments(text, *kept)}};
  return sendUserMessage(h, session_id, text, client_message_id, extra, std::move(*kept));
}

// Builds the user message and hands it to the desktop channel's queue; the turn itself runs later,
// so success here means only that the message was accepted.
Status App::sendUserMessage(const Host& h, const std::string& session_id, const std::string& text,
                            const std::string& client_message_id,
                            const std::map<std::string, std::string>& extra,
                            std::vector<types::Attachment> attachments) {
  if (session_id.empty()) return Fail(idRequired());
  std::optional<session::RegistryEntry> entry = h.stack->registry()->Get(session_id);
  if (!entry) return Fail(notFound(session_id));
  // A session can have an entry but no agent, for example after /quit or one made directly in the
  // registry; the agent is registered on demand before the message is queued.
  if (!h.stack->kernel()->HasSession(session_id)) {
    if (Status st = registerSession(h.stack, session_id); !st) return st;
  }
  auto msg = std::make_shared<types::Message>();
  msg->id = newMessageID();
  msg->session_id = session_id;
  msg->client_message_id = client_message_id;
  msg->channel = std::string(channel::desktop::kName);
  msg->chat_id = entry->chat_id;
  msg->role = "user";
  msg->content = text;
  msg->attachments = std::move(attachments);
  msg->created_at = Now();
  msg->metadata["workspace"] = entry->workspace;
  // Extras are written after the workspace, so an extra with the key "workspace" would replace it.
  for (const auto& [k, v] : extra) msg->metadata[k] = v;
  return h.stack->desktop()->Enqueue(windowCtx(h), std::move(msg));
}

Status App::CancelCurrentTurn(const Host& h, const std::string& session_id) {
  if (session_id.empty()) return Fail(idRequired());
  if (!h.stack->registry()->Get(session_id)) return Fail(notFound(session_id));
  (void)h.stack->kernel()->CancelSessionTurn(session_id);  // fine without a running turn
  return Ok();
}

Status App::RespondQuestion(const Host& h, const std::string& request_id,
                            const channel::AskQuestionResponse& r) {
  return h.stack->desktop()->RespondQuestion(request_id, r);
}

// Runs once a message has been persisted; for user messages it echoes the message to the page,
// bumps the entry's message count, and starts automatic titling for a session's first message.
void App::onUserPersisted(const std::weak_ptr<runtimeStack>& weak, const ContextPtr& ctx_in,
                          const types::Message& msg) {
  if (msg.role != "user") return;
  // The stack is held weakly, so a callback that arrives after the stack is gone does nothing.
  std::shared_ptr<runtimeStack> stack = weak.lock();
  if (!stack) return;
  const ContextPtr ctx = ctx_in ? ctx_in : Background();
  auto ack = msg.metadata.find("suppress_user_ack");
  // Messages submitted by slash commands carry suppress_user_ack="true" and get no echo; any other
  // value or no key at all means the message is echoed.
  if (ack == msg.metadata.end() || ack->second != "true") {
    if (Status st = stack->desktop()->Send(ctx, msg); !st) {
      log::Warn("desktop user ack failed",
                {{"session_id", msg.session_id}, {"error", st.error().Message()}});
    }
  }
  std::shared_ptr<session::Registry> registry = stack->registry();
  std::optional<session::RegistryEntry> entry = registry->Get(msg.session_id);
  if (!entry) return;
  // Decided before Touch raises the count: only the message seen at count 0 can start a title, so
  // a title that fails is never tried again (the second message sees count 1).
  const bool needs_title = entry->message_count == 0 && session::NeedsAutoTitle(entry->title);
  // The count is set to the entry's count read above plus one; for example, an entry at 0 becomes
  // 1.
  if (Status st = registry->Touch(msg.session_id, entry->message_count + 1); !st) {
    log::Warn("desktop session touch failed",
              {{"session_id", msg.session_id}, {"error", st.error().Message()}});
  }
  if (needs_title) {
    (void)Go([this, id = msg.session_id, text = msg.content](const ContextPtr& task) {
      autoTitleSession(task, id, text);
    });  // false only once shutdown has begun: then no title is wanted
  }
}

// Runs as a background task: asks a fresh provider for a title, renames the session, and tells the
// page through the session-title event.
void App::autoTitleSession(const ContextPtr& ctx, const std::string& session_id,
                           const std::string& text) {
  Host h = host();
  // Gives up when the host has no stack or no window, or when shutdown has begun, because then no
  // page would receive the event.
  if (!h.stack || h.window == nullptr || Closing()) return;
  std::shared_ptr<session::Registry> registry = h.stack->registry();
  std::optional<session::RegistryEntry> entry = registry->Get(session_id);
  // A title set by hand, or one already generated, is left alone.
  if (!entry || !session::NeedsAutoTitle(entry->title)) return;
  // The task's context ends at shutdown, when the window goes.
  provider::ProviderPtr p = h.stack->newProvider();
  Result<std::string> title = generateSessionTitle(ctx, *p, text);
  if (!title) {
    log::Debug("auto title failed",
               {{"session_id", session_id}, {"error", title.error().Message()}});
    return;
  }
  // An empty answer would leave the session without a visible name, so it is dropped.
  if (title->empty()) return;
  // Read again because the model call takes time and the title may have changed meanwhile; the
  // rename happens only if it still needs an automatic title.
  entry = registry->Get(session_id);
  if (!entry || !session::NeedsAutoTitle(entry->title)) return;
  if (Status st = registry->Rename(session_id, *title); !st) {
    log::Debug("rename session failed",
               {{"session_id", session_id}, {"error", st.error().Message()}});
    return;
  }
  // The rename is already stored when this emit runs, so an event that is not delivered loses only
  // the live update on the page.
  if (Status st = Emit(kTitleEvent, sessionTitleEvent(session_id, *title)); !st) {
    log::Debug("session title not delivered",
               {{"session_id", session_id}, {"error", st.error().Message()}});
  }
}

// ---------------------------------------------------------------------------------------
// Session commands

Result<views::SlashResult> App::RunSlashCommand(const Host& h, const std::string& session_id,
                                                const std::string& text) {
  // Checks run in this order, so an empty id is refused before the text is parsed, and text
  // without a leading slash is refused before the registry lookup.
  if (session_id.empty()) return Fail(idRequired());
  agent::commands::ParsedCommand cmd = agent::commands::ParseCommand(text);
  if (!cmd.is_command) return Fail("not a slash command");
  std::optional<session::RegistryEntry> entry = h.stack->registry()->Get(session_id);
  if (!entry) return Fail(notFound(session_id));
  // Answered here, before any runner exists, so /plan never changes the mode; plan mode changes
  // only through TogglePlanMode.
  if (cmd.name == "plan") return views::SlashResult{.output = std::string(kPlanDisabled)};
  runtimeStack::Fields f = h.stack->fields();
  // Help is built from the desktop's own command list (with the loaded skills) rather than the
  // runner's, and it always ends with a newline.
  if (cmd.name == "help" || cmd.name == "?") {
    return views::SlashResult{.output = desktopHelpText(desktopSlashCommands(&f.skills, true)) +
                                        "\n"};
  }
  agent::commands::CommandRunner runner{.store = f.store,
                                        .cfg = f.cfg,
                                        .session_id = session_id,
                                        .channel = std::string(channel::desktop::kName),
                                        .chat_id = entry->chat_id,
                                        .skills = f.skills};
  // The session is not registered for a command: without a live agent there is no provider
  // and no prompt, and the runner says what it misses.
  if (agent::AgentPtr a = liveAgent(*h.stack, session_id)) {
    std::shared_ptr<const agent::Equipment> eq = a->Equipped();
    runner.provider = eq->provider;
    runner.cfg = eq->cfg;
    runner.prompt = eq->prompt;
  }
  Result<agent::commands::CommandResult> r = runner.Run(windowCtx(h), cmd.name, cmd.args);
  if (!r) return Fail(r.error());
  // Only the kernel session is stopped; the registry entry and the tape are kept, so the tab can
  // close while the history can still be loaded.
  if (r->exit) (void)h.stack->kernel()->StopSession(session_id);  // entry and tape stay
  // A command that produces a prompt sends it as a user message without an echo; the page shows
  // the request itself, taken from display_content when the command gives one.
  if (!r->prompt.empty()) {
    std::map<std::string, std::string> extra{{"suppress_user_ack", "true"}};
    if (!r->request.empty()) extra["display_content"] = r->request;
    if (Status st = sendUserMessage(h, session_id, r->prompt, "", extra, {}); !st) return Fail(st.error());
  }
  return views::SlashResult{
      .output = r->output, .close_session = r->exit, .submitted_message = r->request};
}

// Works before start-up: without a started stack, the list is built with no skills and the flag
// set to false, and the test still finds brainstorm in it but not plan.
std::vector<views::CommandMetaView> App::ListSlashCommands(const Host& h) const {
  std::vector<agent::commands::CommandMeta> rows;
  if (h.stack && h.started) {
    runtimeStack::Fields f = h.stack->fields();
    rows = desktopSlashCommands(&f.skills, true);
  } else {
    rows = desktopSlashCommands(nullptr, false);
  }
  std::vector<views::CommandMetaView> out;
  for (const agent::commands::CommandMeta& row : rows) out.push_back(commandMetaView(row));
  return out;
}

// Makes sure a live agent exists for the session, registering one on demand the same way a message
// does; "not found" means the kernel still had no agent afterwards.
Result<agent::AgentPtr> App::sessionAgent(const Host& h, const std::string& session_id) {
  if (session_id.empty()) return Fail(idRequired());
  if (!h.stack->kernel()->HasSession(session_id)) {
    if (Status st = registerSession(h.stack, session_id); !st) return Fail(st.error());
  }
  agent::AgentPtr a = liveAgent(*h.stack, session_id);
  if (!a) return Fail(notFound(session_id));
  return a;
}

Result<agent::ContextWindowStatus> App::GetContextWindowStatus(const Host& h,
                                                               const std::string& session_id) {
  Result<agent::AgentPtr> a = sessionAgent(h, session_id);
  if (!a) return Fail(a.error());
  return agent::ContextWindowStatusForSession(**a, windowCtx(h), session_id);
}

Result<CompactSessionResultView> App::CompactSession(const Host& h, const std::string& session_id,
                                                     const std::string& focus) {
  Result<agent::AgentPtr> a = sessionAgent(h, session_id);
  if (!a) return Fail(a.error());
  // Marked as a manual compaction with the caller's focus text; the output line is built from the
  // used-token counts before and after, as in "History compacted: 1200 -> 300 context tokens.".
  Result<agent::CompactResult> r =
      agent::CompactSession(**a, windowCtx(h), session_id, {.trigger = "manual", .focus = focus});
  if (!r) return Fail(r.error());
  return CompactSessionResultView{
      .output = compactedOutput(r->status_before.used_tokens, r->status_after.used_tokens),
      .before = r->status_before,
      .after = r->status_after};
}

Result<std::string> App::TogglePlanMode(const Host& h, const std::string& session_id) {
  if (session_id.empty()) return Fail(idRequired());
  if (!h.stack->registry()->Get(session_id)) return Fail(notFound(session_id));
  const ContextPtr ctx = windowCtx(h);
  std::shared_ptr<tape::TapeStore> store = h.stack->fields().store;
  // The mode is toggled in the session's tape, not on an agent, so it works without a live agent.
  Result<agent::SessionMode> mode = agent::ToggleSessionMode(ctx, store.get(), session_id);
  if (!mode) return Fail(mode.error());
  // The empty argument leaves the event without a turn id; a failed emit is only logged, and the
  // new mode is still returned because it is already stored.
  if (Status st = h.stack->desktop()->EmitModeChanged(ctx, session_id, "", *mode); !st) {
    log::Warn("desktop mode change not delivered",
              {{"session_id", session_id}, {"error", st.error().Message()}});
  }
  return *mode;
}

}  // namespace orvello::desktop
