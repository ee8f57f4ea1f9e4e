// The step loop of a turn, the automatic compaction before it, and the long-term memory seams
// around it.
#include <utility>

#include "agent/compact.h"
#include "agent/event/payloads.h"
#include "agent/prompts.h"
#include "agent/turn.h"
#include "base/text.h"
#include "config/config.h"
#include "diagnostic/diagnostic.h"
#include "tape/tape.h"

namespace orvello::agent {
namespace {

// Fallbacks for when neither the equipment nor the config gives a positive value. maxSteps,
// truncateKeepRecent and configuredMaxTokens fall through to these.
constexpr int64_t kDefaultMaxSteps = 96;
constexpr int64_t kDefaultTruncateKeepRecent = 20;
constexpr int64_t kDefaultMaxTokens = 4096;
// The turn's output when a hook ends the turn after a tool call and every tool result is blank.
constexpr std::string_view kTerminationOutput = "Hook requested termination after this tool call.";
// Added once as a user note when the step loop comes within three steps of its limit. The tests
// match it by its exact text.
constexpr std::string_view kMaxStepsSoftLanding =
    "即将达到步数上限，请停止开新任务，总结当前进度、未完成项与建议后直接给出最终回复";
// Appended to a final answer that the provider cut off for length, after trailing blanks are
// trimmed.
constexpr std::string_view kLengthTruncatedSuffix = "\n\n[输出因长度限制被截断]";

// Without a config the request carries no temperature. Otherwise the model's configured value
// passes through, and that value may itself be nullopt.
std::optional<float> configuredTemperature(const config::Config* cfg) {
  return cfg != nullptr ? cfg->model.temperature : std::nullopt;
}

// Strips only spaces, newlines and tabs from the end, so "cut here \n\t " becomes "cut here".
// Carriage returns and other whitespace are kept.
std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Precedence is a positive equipment value, then a positive config value, then 96. For example,
// equipment 0 with config 4 gives 4, and zero in both gives 96.
int64_t maxSteps(const Equipment& eq) {
  if (eq.max_steps > 0) return eq.max_steps;
  if (eq.cfg && eq.cfg->agent.max_steps > 0) return eq.cfg->agent.max_steps;
  return kDefaultMaxSteps;
}

// Uses the same precedence as maxSteps, with 20 as the last fallback. The result is how many
// recent messages a context-length truncation keeps.
int64_t truncateKeepRecent(const Equipment& eq) {
  if (eq.truncate_keep_recent > 0) return eq.truncate_keep_recent;
  if (eq.cfg && eq.cfg->agent.truncate_keep_recent > 0) return eq.cfg->agent.truncate_keep_recent;
  return kDefaultTruncateKeepRecent;
}

// A missing config, or a max_tokens of zero or less, yields 4096.
int64_t configuredMaxTokens(const config::Config* cfg) {
  return cfg != nullptr && cfg->model.max_tokens > 0 ? cfg->model.max_tokens : kDefaultMaxTokens;
}

// Only plan mode changes the prompt: the base is trimmed and the plan text follows after a blank
// line, and a blank base gives the plan text alone. Any other mode returns the prompt untouched
// and untrimmed.
std::string systemPromptForMode(std::string_view prompt, std::string_view mode) {
  if (mode != kModePlan) return std::string(prompt);
  std::string_view trimmed = text::TrimSpace(prompt);
  if (trimmed.empty()) return std::string(planModePrompt());
  std::string out(trimmed);
  out += "\n\n";
  out += planModePrompt();
  return out;
}

// Removes every spec named render_ui and keeps the others in their order.
std::vector<types::ToolSpec> filterOutRenderUI(std::vector<types::ToolSpec> specs) {
  std::erase_if(specs, [](const types::ToolSpec& s) { return s.name == "render_ui"; });
  return specs;
}

// Scans from the last result backward and returns the first content that is not blank, untrimmed,
// so {" last ", "\n "} gives " last ". If no result has such content, or there are no results, it
// returns the fixed termination text.
std::string terminalToolOutput(const std::vector<types::ToolResult>& results) {
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (!text::TrimSpace(it->content).empty()) return it->content;
  }
  return std::string(kTerminationOutput);
}

// Returns the turn's working list, which is the given context with the turn's message appended.
// Only when auto_compact is on and the context is at its threshold does this compact the session
// and read the context again. compaction_failed is reset first and set only when compaction fails,
// so a later context-length error ends the turn instead of truncating.
Result<std::vector<types::MessagePtr>> Turn::maybeAutoCompactContext(
    const ContextPtr& turn_ctx, const std::vector<types::MessagePtr>& messages,
    bool& compaction_failed) {
  compaction_failed = false;
  std::vector<types::MessagePtr> working = messages;
  working.push_back(msg_);
  if (!eq_->cfg || !eq_->cfg->model.auto_compact) return working;
  ContextWindowStatus status = ContextWindowStatusOf(*eq_, working);
  // Compaction runs once the remaining tokens fall to the threshold or below it. With a threshold
  // of 2000, a remaining 2000 compacts and a remaining 2001 does not.
  if (status.threshold_tokens < status.remaining_tokens) return working;
  if (!CompactSession(*eq_, turn_ctx, msg_->session_id, {.trigger = "auto"})) {
    // The turn goes on with the whole context; the step loop knows it could not be shrunk.
    compaction_failed = true;
    return working;
  }
  // The pre-compaction list is discarded and the context is built again from the session. A build
  // error fails the turn, and the turn's message is appended anew.
  Result<std::vector<types::MessagePtr>> rebuilt = buildContext(*eq_, turn_ctx, msg_->session_id);
  if (!rebuilt) return Fail(rebuilt.error());
  rebuilt->push_back(msg_);
  return rebuilt;
}

std::vector<types::MessagePtr> Turn::withLongMemoryContext(const ContextPtr&,
                                                           std::vector<types::MessagePtr> messages,
                                                           bool) {
  return messages;
}

void Turn::extractLongMemory(const ContextPtr&, const std::string&) {}

Result<std::optional<Turn::LoopOutcome>> Turn::renderUIFinal(const ContextPtr&,
                                                             const std::vector<types::ToolCall>&,
                                                             const std::vector<types::ToolResult>&,
                                                             const std::optional<types::Usage>&) {
  return std::nullopt;
}

Result<bool> Turn::stopGate(const ContextPtr&, turnControl&, std::vector<types::MessagePtr>&) {
  return true;
}

// Archives the content first and then appends the message as a tape entry. ingestMessageContent
// takes answer by reference, and the tests see the offload projection in both the stored and the
// delivered content. Without a store the entry is still built, so an encoding error still fails.
// Archive failures and tape failures are wrapped under different codes.
Status Turn::persistAssistantMessage(const ContextPtr& ctx, types::Message& answer) {
  const diagnostic::ContextMap where =
      diagnostic::Context("session_id", msg_->session_id, "turn_id", turn_id_);
  if (Status st = ingestMessageContent(ctx, answer, "assistant_message"); !st) {
    return Fail(diagnostic::Wrap(st.error(), "agent.memory_store_failed", "agent/memory",
                                 "failed to archive assistant message", where));
  }
  Status stored = [&]() -> Status {
    Result<tape::Entry> entry = tape::NewMessageEntry(answer);
    if (!entry) return Fail(entry.error());
    if (!eq_->store) return Ok();
    return eq_->store->Append(ctx, msg_->session_id, *entry);
  }();
  if (!stored) {
    return Fail(diagnostic::Wrap(stored.error(), "agent.store_failed", "agent/store",
                                 "failed to persist assistant message", where));
  }
  return Ok();
}

// Sets the turn id on any result that lacks one and archives results from index ingested onward;
// the earlier ones were archived when they were built. Each result is then appended to the tape in
// order. The first failure returns at once, so later results are not stored.
Status Turn::persistToolResults(const ContextPtr& ctx, std::vector<types::ToolResult>& results,
                                size_t ingested) {
  const diagnostic::ContextMap where =
      diagnostic::Context("session_id", msg_->session_id, "turn_id", turn_id_);
  for (size_t i = 0; i < results.size(); ++i) {
    types::ToolResult& r = results[i];
    if (r.turn_id.empty()) r.turn_id = turn_id_;
    if (i >= ingested) {
      if (Status st = ingestToolResultContent(ctx, r); !st) {
        return Fail(diagnostic::Wrap(st.error(), "agent.memory_store_failed", "agent/memory",
                                     "failed to archive tool result", where));
      }
    }
    Status stored = [&]() -> Status {
      Result<tape::Entry> entry = tape::NewToolResultEntry(r);
      if (!entry) return Fail(entry.error());
      if (!eq_->store) return Ok();
      return eq_->store->Append(ctx, msg_->session_id, *entry);
    }();
    if (!stored) {
      return Fail(diagnostic::Wrap(stored.error(), "agent.store_failed", "agent/store",
                                   "failed to persist tool result", where));
    }
  }
  return Ok();
}

// Makes at most maxSteps provider calls. In each step a request is built from working, after the
// context hooks run, and the answer either starts a tool round, whose answer and results join
// working, or becomes the final candidate. A candidate returns only after the before-final hook
// and stopGate let it through and it has been stored. Using up every step fails with
// agent.max_steps_reached.
Result<Turn::LoopOutcome> Turn::runLoopWithUsage(const ContextPtr& turn_ctx,
                                                 std::vector<types::MessagePtr> working,
                                                 bool compaction_failed) {
  const types::Message& m = *msg_;
  const diagnostic::ContextMap where =
      diagnostic::Context("session_id", m.session_id, "turn_id", turn_id_);
  const config::Config* cfg = eq_->cfg.get();

  // The session mode is read from the store on every turn. A failure to read it is reported as a
  // context build failure.
  Result<SessionMode> mode = SessionModeFor(turn_ctx, eq_->store.get(), m.session_id);
  if (!mode) {
    return Fail(diagnostic::Wrap(mode.error(), "agent.context_build_failed", "agent/context",
                                 "failed to build model context", where));
  }
  turnControl control{.mode = *mode};
  const int64_t limit = maxSteps(*eq_);
  // notice_sent limits the step notice to one copy. truncated allows a single truncation retry per
  // turn.
  bool notice_sent = false;
  bool truncated = false;
  // Stays nullopt until some response reports nonzero usage, so a turn whose usage is all zero
  // returns none.
  std::optional<types::Usage> turn_usage;

  // A message the model reads in later steps of this turn only; never stored.
  auto note = [&](std::string content) {
    // The note carries the turn's session, turn, channel and chat, and the user role makes the
    // model read it as input.
    auto n = std::make_shared<types::Message>();
    n->session_id = m.session_id;
    n->turn_id = turn_id_;
    n->channel = m.channel;
    n->chat_id = m.chat_id;
    n->role = "user";
    n->content = std::move(content);
    working.push_back(std::move(n));
  };

  for (int64_t step = 0; step < limit; ++step) {
    // Fires at step limit-3, or at step 0 when the limit is 3 or less. With a limit of 5, requests
    // 0 and 1 lack the note and requests 2 to 4 carry it, because the note stays in working.
    if (!notice_sent && step >= limit - 3) {
      note(std::string(kMaxStepsSoftLanding));
      notice_sent = true;
    }

    // The request: context hooks, then tools and prompt for the channel, then provider hooks.
    std::vector<types::MessagePtr> messages = working;
    if (hooks::HooksPtr bus = agent_.CurrentHooks().bus) {
      hooks::ContextOutcome hooked = bus->RunContext(turn_ctx, {.session_id = m.session_id,
                                                                .turn_id = turn_id_,
                                                                .workspace = eq_->workspace,
                                                                .channel = m.channel,
                                                                .messages = working});
      recordHookErrors(turn_ctx, m.session_id, hooks::kContext, hooked.errors);
      // Hook edits apply only to this step's request; working is left as it was.
      if (hooked.messages) messages = std::move(*hooked.messages);
    }
    // render_ui is offered only when the config enables it and the channel's capabilities allow
    // it. Otherwise both its spec and the render_ui text in the prompt are stripped.
    const bool can_render =
        channel::ResolveCapabilities(eq_->channels, m.channel,
                                     cfg != nullptr && cfg->tools.render_ui.enabled)
            .render_ui;
    auto request = std::make_shared<provider::Request>();
    request->messages = std::move(messages);
    request->system_prompt = systemPromptForMode(eq_->prompt, control.mode);
    request->tools = eq_->tools.Specs();
    if (!can_render) {
      request->tools = filterOutRenderUI(std::move(request->tools));
      request->system_prompt = stripRenderUIFromPrompt(request->system_prompt);
    }
    request->max_tokens = configuredMaxTokens(cfg);
    request->temperature = configuredTemperature(cfg);
    // The before-provider hook may replace the whole request. The built request is handed over
    // through a const pointer.
    std::shared_ptr<const provider::Request> sent = request;
    if (hooks::HooksPtr bus = agent_.CurrentHooks().bus) {
      hooks::BeforeProviderRequestOutcome hooked =
          bus->RunBeforeProviderRequest(turn_ctx, {.session_id = m.session_id,
                                                   .turn_id = turn_id_,
                                                   .workspace = eq_->workspace,
                                                   .channel = m.channel,
                                                   .request = sent});
      recordHookErrors(turn_ctx, m.session_id, hooks::kBeforeProviderRequest, hooked.errors);
      if (hooked.request) sent = std::move(hooked.request);
    }

    Result<providerCall> call = callProvider(turn_ctx, *sent);
    if (!call) {
      const Error& err = call.error();
      // After a failed compaction, a context-length error ends the turn at once, with no
      // truncation, and the provider's error is not attached as a cause.
      if (isContextLengthError(err) && compaction_failed) {
        return Fail(diagnostic::New(
            "agent.context_compact_failed", "agent/context",
            "Context is too long and automatic compact failed. Try `/compact <what to "
            "preserve>` or `/clear`, then send the request again.",
            where));
      }
      // On the first context-length error, keeps the recent messages plus the turn's message,
      // records the counts and retries. For example, 4 messages with a keep of 1 leave only the
      // user message: dropped 3, kept 1. A second such error falls through to the generic provider
      // failure.
      if (isContextLengthError(err) && !truncated) {
        std::vector<types::MessagePtr> cut =
            truncateMessages(working, truncateKeepRecent(*eq_), msg_);
        if (eq_->store) {
          Result<tape::Entry> event = tape::NewEventEntry(
              "context/truncated",
              {{"turn_id", json::QuoteString(turn_id_)},
               {"dropped", std::to_string(int64_t(working.size()) - int64_t(cut.size()))},
               {"kept", std::to_string(cut.size())}});
          if (!event) return Fail(event.error());
          if (Status st = eq_->store->Append(turn_ctx, m.session_id, *event); !st) {
            return Fail(st.error());
          }
        }
        working = std::move(cut);
        truncated = true;
        continue;  // the retry takes a step of the limit
      }
      diagnostic::ContextMap context = where;
      // The context records streaming as true only when the channel streams and streaming is
      // enabled.
      context["streaming"] = isStreamingChannel() && streamingEnabled() ? "true" : "false";
      return Fail(diagnostic::Wrap(err, "agent.provider_call_failed", "agent/provider",
                                   "provider call failed", context));
    }
    // A content-filter stop fails the turn before anything from this response is stored.
    if (call->finish_reason == "content_filter") {
      return Fail(diagnostic::New("agent.content_filter", "agent/provider",
                                  "provider stopped the response due to content filtering", where));
    }

    const provider::Response& response = *call->response;
    // A response without a message gives an empty assistant message instead of a failure.
    auto answer = response.message ? std::make_shared<types::Message>(*response.message)
                                   : std::make_shared<types::Message>();
    // Only nonzero usage counts. The total starts from zero and sums the prompt, completion and
    // total tokens only, so 10+20, 2+3 and 12+23 give 30, 5 and 35, and cached prompt tokens are
    // not carried.
    if (response.usage != types::Usage{}) {
      types::Usage& sum = turn_usage.emplace(turn_usage.value_or(types::Usage{}));
      sum.prompt_tokens += response.usage.prompt_tokens;
      sum.completion_tokens += response.usage.completion_tokens;
      sum.total_tokens += response.usage.total_tokens;
      answer->usage = response.usage;
    }
    normalizeAssistantMessage(*answer);

    // Calls lacking ids get one from newID, and the answer keeps only executable.calls. The
    // invalid and blocked calls get results in the round below.
    PreparedToolCalls prepared = prepareToolCalls(answer->tool_calls, [this] { return newID(); });
    ExecutableToolCalls executable =
        prepareExecutableToolCalls(turn_ctx, prepared.full, prepared.valid);
    answer->tool_calls = std::move(executable.calls);
    // The truncation marker goes only on a final answer. A length-cut answer that has tool calls
    // keeps its content as it came.
    if (call->finish_reason == "length" && answer->tool_calls.empty()) {
      answer->content =
          std::string(TrimRightBlanks(answer->content)) + std::string(kLengthTruncatedSuffix);
    }

    if (!answer->tool_calls.empty()) {
      // Tool round. The calling message is stored before any result.
      if (Status st = persistAssistantMessage(turn_ctx, *answer); !st) return Fail(st.error());
      // Results are ordered with invalid calls first, then blocked calls, then executed calls.
      std::vector<types::ToolResult> results;
      // Each invalid call gets an error result carrying its permission assessment, and an error
      // event is emitted only for a call that has a name. These results are archived here, which
      // is why persistToolResults skips the first ingested entries.
      for (invalidToolCall& invalid : prepared.invalid) {
        tools::PermissionAssessment assessment = assessTool(invalid.call);
        if (!invalid.call.name.empty()) {
          emitToolCallEvent(turn_ctx, event::kToolStatusError, invalid.call, assessment);
        }
        types::ToolResult& r = results.emplace_back(std::move(invalid.result));
        r.tool_name = invalid.call.name;
        r.turn_id = turn_id_;
        r.permission_class = assessment.permission_class;
        r.affected_paths = assessment.affected_paths;
        if (Status st = ingestToolResultContent(turn_ctx, r); !st) {
          return Fail(diagnostic::Wrap(st.error(), "agent.memory_store_failed", "agent/memory",
                                       "failed to archive tool result", where));
        }
        EnvelopeSummary summary = summarizeToolEnvelope(r.content);
        // The envelope summary can set the truncated flag but never clears it.
        r.truncated = r.truncated || summary.truncated;
        r.duration_ms = summary.duration_ms;
        r.exit_code = summary.exit_code;
        emitToolResultDiagnosticEvent(turn_ctx, r.tool_call_id, invalid.diagnostic,
                                      event::kToolStatusError, r.content, assessment, summary);
      }
      // Marks where the already archived results end. The blocked and executed results after this
      // index are archived by persistToolResults.
      const size_t ingested = results.size();
      std::move(executable.blocked.begin(), executable.blocked.end(), std::back_inserter(results));
      bool stop = false;
      if (!executable.prepared.empty()) {
        ToolRound round = executePreparedToolsWithControl(turn_ctx, executable.prepared, &control);
        // Once a round observes verification, the flag stays set on control for the rest of the
        // turn.
        if (round.verification) control.verificationObserved = true;
        stop = round.terminate;
        std::move(round.results.begin(), round.results.end(), std::back_inserter(results));
      }
      if (Status st = persistToolResults(turn_ctx, results, ingested); !st) {
        return Fail(st.error());
      }
      // A hook-requested termination takes effect only after the results are stored. The turn's
      // output is then the last non-blank result.
      if (stop) {
        return LoopOutcome{.output = terminalToolOutput(results), .usage = turn_usage};
      }
      // If renderUIFinal yields an outcome, the turn ends with it. Otherwise the answer and each
      // result's projected message join working for the next step.
      Result<std::optional<LoopOutcome>> view =
          renderUIFinal(turn_ctx, answer->tool_calls, results, turn_usage);
      if (!view) return Fail(view.error());
      if (*view) return std::move(**view);
      working.push_back(answer);
      for (const types::ToolResult& r : results) working.push_back(projectedToolResultMessage(r));
      continue;
    }

    // Final candidate.
    if (hooks::HooksPtr bus = agent_.CurrentHooks().bus) {
      hooks::BeforeFinalOutcome hooked =
          bus->RunBeforeFinal(turn_ctx, {.session_id = m.session_id,
                                         .turn_id = turn_id_,
                                         .workspace = eq_->workspace,
                                         .channel = m.channel,
                                         .content = answer->content});
      recordHookErrors(turn_ctx, m.session_id, hooks::kBeforeFinal, hooked.errors);
      // A block discards the candidate unstored and adds a note with the trimmed reason, or a
      // default reason when it is blank. The extra step counts against the limit.
      if (hooked.block) {
        std::string_view reason = text::TrimSpace(hooked.block_reason);
        note("Before-final hook blocked the final response.\nReason: " +
             std::string(reason.empty()
                             ? std::string_view("Before-final hook requested more work before "
                                                "responding.")
                             : reason));
        continue;
      }
    }
    Result<bool> allowed = stopGate(turn_ctx, control, working);
    if (!allowed) return Fail(allowed.error());
    // A false from stopGate takes another step without storing the candidate, and it may have
    // added to working.
    if (!*allowed) continue;
    // The final answer is stored only at this point, so refused candidates never reach the tape.
    if (Status st = persistAssistantMessage(turn_ctx, *answer); !st) return Fail(st.error());
    return LoopOutcome{.output = answer->content, .usage = turn_usage, .streamed = call->streamed};
  }
  // Reached only when every step was used; the diagnostic reports the limit.
  diagnostic::ContextMap context = where;
  context["max_steps"] = std::to_string(limit);
  return Fail(diagnostic::New("agent.max_steps_reached", "agent/loop",
                              "agent stopped after reaching the maximum step count", context));
}

}  // namespace orvello::agent
