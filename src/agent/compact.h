// Compaction: the model writes a handoff summary of the session's current context window, and
// the summary goes on the tape as a "compact" entry, from which later contexts start (the
// most recent turns before it stay verbatim). The tape records "context/compact_started",
// then "context/compact_failed", or the entry and "context/compact_completed".
//
//   Result<agent::CompactResult> r =
//       agent::CompactSession(*agent, ctx, session_id, {.trigger = "manual", .focus = "the API"});
//
// Errors: "compact: agent store is not configured", "compact: provider is not configured",
// "compact: session has no history", "compact: provider returned an empty summary", and the
// errors of the tape, the context rebuild, the prompt file and the provider. A failure leaves
// the tape usable: at worst the events without a compact entry, or the entry without its
// completed event.
//
// Callable from any thread (the turn's, the host's, a slash command's), also while a turn of
// the session runs: the tape store orders the appends. Takes no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tokens.h"
#include "base/context.h"
#include "base/error.h"
#include "config/environment.h"
#include "types/types.h"

namespace orvello::config {
struct ModelConfig;
}

namespace orvello::agent {

struct Equipment;
class Agent;

inline constexpr int64_t kCompactMaxTokens = 2048;
inline constexpr int64_t kCompactBudgetFloor = 8000;
inline constexpr size_t kCollapseBytes = 500;

struct CompactOptions {
  std::string trigger;  // trimmed; "manual" when empty
  std::string focus;    // trimmed; what the user wants kept
};

struct CompactResult {
  ContextWindowStatus status_before;
  ContextWindowStatus status_after;  // of the context rebuilt after the entry was stored
  int64_t entries = 0;               // tape entries when compaction began
  std::string summary;               // trimmed
};

// Compacts the session with the equipment's store, provider, configuration, prompt and tools.
// The prompt file ("~" expanded against env's home folder) is read only when regular.
Result<CompactResult> CompactSession(const Equipment& eq, const ContextPtr& ctx,
                                     const std::string& session_id, CompactOptions options,
                                     const config::Environment& env = config::SystemEnvironment());
Result<CompactResult> CompactSession(const Agent& agent, const ContextPtr& ctx,
                                     const std::string& session_id, CompactOptions options);

// Package-internal parts, exposed for tests.

// The summary request's output limit: the max-tokens setting from 1 to 2,047, else 2,048.
int64_t compactMaxTokens(int64_t max_tokens);
// The model settings compaction uses: the configuration's (the built-in defaults without one),
// max_tokens 4096 when below 1.
config::ModelConfig compactModelConfig(const Equipment& eq);
// model.compact_prompt_file (when set), else model.compact_prompt, else the built-in prompt;
// trimmed.
Result<std::string> compactPrompt(const config::ModelConfig& model,
                                  const config::Environment& env = config::SystemEnvironment());
// "Conversation to compact:" and every message rendered in full when that fits the budget;
// else with tool output collapsed; else with the oldest middle messages left out.
std::string compactTranscript(const Equipment& eq, const std::vector<types::MessagePtr>& messages,
                              const TokenCounter& counter, const config::ModelConfig& model);
// The budget of the transcript: usable input tokens minus the summary limit and the output
// reserve, at least 8,000.
int64_t compactBudget(const Equipment& eq, const std::vector<types::MessagePtr>& messages,
                      const config::ModelConfig& model);
// "[007] assistant at 2025-01-02T03:04:05Z", a line feed, the trimmed content (a tool's
// collapsed when asked), "Tool calls:" lines and "Tool result: <name>".
std::string renderCompactMessage(int number, const types::Message* m, bool collapse);
// "[tool output: N chars, L lines]" and the text, or "[tool output collapsed: ...]" and its
// first 500 bytes; "[empty tool output]".
std::string summarizeToolContent(std::string_view text);
// The first and last part, and as many of the newest middle parts as fit the budget after the
// marker "[older middle messages omitted]"; fewer than four parts are joined whole.
std::string trimCompactTranscript(const std::vector<std::string>& parts,
                                  const TokenCounter& counter, int64_t budget);

}  // namespace orvello::agent
