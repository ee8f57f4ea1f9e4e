// Compaction of a session's context into a summary on the tape.
#include "agent/compact.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "agent/agent.h"
#include "agent/context.h"
#include "agent/prompts.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "config/normalize.h"
#include "tape/tape.h"

namespace orvello::agent {
namespace {

// Written into every compact payload as summary_version.
constexpr int kSummaryVersion = 2;
constexpr std::string_view kPartSeparator = "\n\n";
constexpr std::string_view kMiddleOmitted = "[older middle messages omitted]";

// Joins the parts with a blank line between them and nothing before the first or after the last.
// An empty list gives "".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += kPartSeparator;
    out += p;
  }
  return out;
}

// When no store is configured this succeeds without writing anything. Errors from building the
// entry or appending it are returned to the caller.
Status AppendCompactEvent(const Equipment& eq, const ContextPtr& ctx, const std::string& session_id,
                          std::string name, types::JsonMap data) {
  if (!eq.store) return Ok();
  Result<tape::Entry> entry = tape::NewEventEntry(std::move(name), std::move(data));
  if (!entry) return Fail(entry.error());
  return eq.store->Append(ctx, session_id, *entry);
}

Result<std::string> GenerateCompactSummary(const Equipment& eq, const ContextPtr& ctx,
                                           const std::vector<types::MessagePtr>& messages,
                                           std::string_view focus, const config::Environment& env) {
  config::ModelConfig model = compactModelConfig(eq);
  TokenCounter counter = NewTokenCounter(model.model);
  std::string transcript = compactTranscript(eq, messages, counter, model);
  Result<std::string> prompt = compactPrompt(model, env);
  if (!prompt) return Fail(prompt.error());
  if (!focus.empty()) {
    *prompt += "\n\nAdditional focus from the user: ";
    *prompt += focus;
  }
  auto user = std::make_shared<types::Message>();
  user->role = "user";
  user->content = std::move(transcript);
  provider::Request request{.messages = {user},
                            .system_prompt = std::move(*prompt),
                            .max_tokens = compactMaxTokens(model.max_tokens),
                            .temperature = model.temperature};
  provider::Completion done = eq.provider->Complete(ctx, request);
  if (done.err) return Fail(*done.err);
  std::string_view summary;
  if (done.response && done.response->message) {
    summary = text::TrimSpace(done.response->message->content);
  }
  if (summary.empty()) return Fail("compact: provider returned an empty summary");
  return std::string(summary);
}

}  // namespace

// Keeps max_tokens only when it lies in [1, kCompactMaxTokens). Zero, a negative value, or
// anything at or above the cap gives the cap itself.
int64_t compactMaxTokens(int64_t max_tokens) {
  return max_tokens >= 1 && max_tokens < kCompactMaxTokens ? max_tokens : kCompactMaxTokens;
}

// Uses the configured model, or the default model when there is no configuration. A max_tokens
// below 1 becomes kFallbackMaxTokens.
config::ModelConfig compactModelConfig(const Equipment& eq) {
  config::ModelConfig model = eq.cfg ? eq.cfg->model : config::Default().model;
  if (model.max_tokens < 1) model.max_tokens = kFallbackMaxTokens;
  return model;
}

// Tries three sources in order. First comes the prompt file, when a path is set: a failure to
// expand or read it is returned as an error rather than skipped, but a blank file falls through.
// Then comes the inline compact_prompt, and finally the default prompt.
Result<std::string> compactPrompt(const config::ModelConfig& model,
                                  const config::Environment& env) {
  std::string_view file = text::TrimSpace(model.compact_prompt_file);
  if (!file.empty()) {
    Result<std::string> path = config::ExpandPath(file, env);
    if (!path) return Fail(path.error());
    Result<std::string> content = internal::ReadRegularFile(*path);
    if (!content) return Fail(content.error());
    if (std::string_view text = text::TrimSpace(*content); !text.empty()) return std::string(text);
  }
  if (std::string_view text = text::TrimSpace(model.compact_prompt); !text.empty()) {
    return std::string(text);
  }
  return std::string(defaultCompactPrompt());
}

// The header reports the trimmed text's size in bytes and its line count, which is newlines + 1.
// It says "collapsed" only when the text is longer than kCollapseBytes, and only the first
// kCollapseBytes bytes follow it. For example, "a\nb" gives "[tool output: 3 chars, 2
// lines]\na\nb".
std::string summarizeToolContent(std::string_view text) {
  std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return "[empty tool output]";
  int64_t lines = int64_t(std::count(trimmed.begin(), trimmed.end(), '\n')) + 1;
  std::string out =
      trimmed.size() <= kCollapseBytes ? "[tool output: " : "[tool output collapsed: ";
  out += std::to_string(trimmed.size()) + " chars, " + std::to_string(lines) + " lines]\n";
  out += trimmed.substr(0, kCollapseBytes);
  return out;
}

// Produces a header like "[007] assistant at <time>", then a line break, then the trimmed content.
// The number is zero-padded to three digits, and a null message renders as "[001] empty".
// Collapsing affects only messages whose role is "tool". Tool calls and the tool result's name are
// added after the content.
std::string renderCompactMessage(int number, const types::Message* m, bool collapse) {
  char head[32];
  std::snprintf(head, sizeof head, "[%03d] ", number);
  std::string out = head;
  if (m == nullptr) return out + "empty";
  out += m->role.empty() ? "unknown" : m->role;
  if (!m->created_at.IsZero()) out += " at " + FormatRFC3339(m->created_at);
  out += '\n';
  std::string_view content = text::TrimSpace(m->content);
  if (collapse && m->role == "tool") {
    out += summarizeToolContent(content);
  } else {
    out += content;
  }
  if (!m->tool_calls.empty()) {
    out += "\nTool calls:";
    for (const types::ToolCall& c : m->tool_calls) {
      out += "\n- " + c.name + " " + std::string(text::TrimSpace(c.args));
    }
  }
  if (m->tool_result && !m->tool_result->tool_name.empty()) {
    out += "\nTool result: " + m->tool_result->tool_name;
  }
  return out;
}

// The first and last parts are always kept. The middle parts are tried from newest to oldest, and
// each is added only if the whole candidate (first, marker, kept parts, last) still fits the
// budget. The walk stops at the first one that doesn't fit. With five parts it tries parts[3],
// then [2], then [1]. If no middle part fits, only the first and last parts remain, without the
// marker. Fewer than four parts are joined unchanged, even when they exceed the budget.
std::string trimCompactTranscript(const std::vector<std::string>& parts,
                                  const TokenCounter& counter, int64_t budget) {
  if (parts.size() < 4) return Join(parts);
  std::vector<std::string> kept;  // the newest middle parts, oldest first
  for (size_t i = parts.size() - 2; i >= 1; --i) {
    std::vector<std::string> candidate{parts.front(), std::string(kMiddleOmitted), parts[i]};
    candidate.insert(candidate.end(), kept.begin(), kept.end());
    candidate.push_back(parts.back());
    if (counter.CountText(Join(candidate)) > budget) break;
    kept.insert(kept.begin(), parts[i]);
  }
  std::vector<std::string> out{parts.front()};
  if (!kept.empty()) {
    out.emplace_back(kMiddleOmitted);
    out.insert(out.end(), kept.begin(), kept.end());
  }
  out.push_back(parts.back());
  return Join(out);
}

// Takes the usable input tokens from the context-window status of these messages. From that it
// subtracts the reply's token reserve and the compaction buffer, and it never returns less than
// kCompactBudgetFloor.
int64_t compactBudget(const Equipment& eq, const std::vector<types::MessagePtr>& messages,
                      const config::ModelConfig& model) {
  int64_t max_tokens = model.max_tokens < 1 ? kFallbackMaxTokens : model.max_tokens;
  int64_t budget = ContextWindowStatusOf(eq, messages).usable_input_tokens -
                   compactMaxTokens(max_tokens) - CompactBufferTokens(max_tokens);
  return budget < kCompactBudgetFloor ? kCompactBudgetFloor : budget;
}

// Tries three forms, each checked against the same budget: the full transcript, then tool outputs
// collapsed to metadata, then collapsed with the middle trimmed. The heading tells the model which
// form it received. Numbers are assigned before trimming, so omitted messages show up as gaps in
// the numbering.
std::string compactTranscript(const Equipment& eq, const std::vector<types::MessagePtr>& messages,
                              const TokenCounter& counter, const config::ModelConfig& model) {
  const int64_t budget = compactBudget(eq, messages, model);
  auto render = [&](bool collapse) {
    std::vector<std::string> parts;
    parts.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      parts.push_back(renderCompactMessage(int(i + 1), messages[i].get(), collapse));
    }
    return parts;
  };
  std::string full = Join(render(false));
  if (counter.CountText(full) <= budget) return "Conversation to compact:\n\n" + full;
  std::vector<std::string> collapsed = render(true);
  std::string joined = Join(collapsed);
  if (counter.CountText(joined) <= budget) {
    return "Conversation to compact. Older tool outputs were collapsed to metadata:\n\n" + joined;
  }
  return "Conversation to compact. The oldest middle messages were omitted to fit the compact "
         "request:\n\n" +
         trimCompactTranscript(collapsed, counter, budget);
}

// Steps, in order: count the tape, build the current context, write the started event, ask the
// model, append the compact entry, rebuild the context, and write the completed event.
// compacted_to is the entry count taken before anything is written, so it excludes the started
// event.
Result<CompactResult> CompactSession(const Equipment& eq, const ContextPtr& ctx,
                                     const std::string& session_id, CompactOptions options,
                                     const config::Environment& env) {
  if (!eq.store) return Fail("compact: agent store is not configured");
  if (!eq.provider) return Fail("compact: provider is not configured");
  std::string trigger(text::TrimSpace(options.trigger));
  if (trigger.empty()) trigger = "manual";
  const std::string focus(text::TrimSpace(options.focus));

  Result<std::vector<tape::Entry>> entries = eq.store->Load(ctx, session_id);
  if (!entries) return Fail(entries.error());
  if (entries->empty()) return Fail("compact: session has no history");
  const int64_t n = int64_t(entries->size());
  // Only the count is needed from here on; the context is built separately below.
  entries->clear();

  Result<std::vector<types::MessagePtr>> before = buildContext(eq, ctx, session_id);
  if (!before) return Fail(before.error());
  ContextWindowStatus status_before = ContextWindowStatusOf(eq, *before);
  if (Status st = AppendCompactEvent(eq, ctx, session_id, "context/compact_started",
                                     {{"trigger", json::QuoteString(trigger)},
                                      {"focus", json::QuoteString(focus)},
                                      {"tokens", std::to_string(status_before.used_tokens)}});
      !st) {
    return Fail(st.error());
  }

  Result<std::string> summary = GenerateCompactSummary(eq, ctx, *before, focus, env);
  if (!summary) {
    (void)AppendCompactEvent(eq, ctx, session_id, "context/compact_failed",  // the error is told
                             {{"trigger", json::QuoteString(trigger)},
                              {"error", json::QuoteString(summary.error().Message())}});
    return Fail(summary.error());
  }

  // tokens_after in the payload estimates the summary on its own, as one assistant message. The
  // completed event instead reports the context rebuilt after the append.
  auto alone = std::make_shared<types::Message>();
  alone->role = "assistant";
  alone->content = "[Compact]: " + *summary;
  const int64_t tokens_alone = ContextWindowStatusOf(eq, {alone}).used_tokens;
  Result<tape::Entry> entry = tape::NewCompactEntryWithPayload({
      .summary = *summary,
      .compacted_to = n,
      .tokens_before = status_before.used_tokens,
      .tokens_after = tokens_alone,
      .trigger = trigger,
      .focus = focus,
      .model = status_before.model,
      .context_window = status_before.context_window,
      .summary_version = kSummaryVersion,
  });
  if (!entry) return Fail(entry.error());
  if (Status st = eq.store->Append(ctx, session_id, *entry); !st) return Fail(st.error());

  // Rebuilt after the append so status_after shows the context the next turn would get.
  Result<std::vector<types::MessagePtr>> after = buildContext(eq, ctx, session_id);
  if (!after) return Fail(after.error());
  ContextWindowStatus status_after = ContextWindowStatusOf(eq, *after);
  if (Status st =
          AppendCompactEvent(eq, ctx, session_id, "context/compact_completed",
                             {{"trigger", json::QuoteString(trigger)},
                              {"tokens_before", std::to_string(status_before.used_tokens)},
                              {"tokens_after", std::to_string(status_after.used_tokens)},
                              {"context_window", std::to_string(status_before.context_window)}});
      !st) {
    return Fail(st.error());
  }
  return CompactResult{.status_before = std::move(status_before),
                       .status_after = std::move(status_after),
                       .entries = n,
                       .summary = std::move(*summary)};
}

// Uses the agent's equipment, and the environment parameter takes its default.
Result<CompactResult> CompactSession(const Agent& agent, const ContextPtr& ctx,
                                     const std::string& session_id, CompactOptions options) {
  return CompactSession(*agent.Equipped(), ctx, session_id, std::move(options));
}

}  // namespace orvello::agent
