// Token counting and the context window: how many tokens a request takes (the model's
// byte-pair encoding when the tokenizer has one, else "cl100k_base", else a character
// estimate), how large the configured model's window is, how much of it is left for input,
// and when the turn compacts automatically.
//
//   agent::ContextWindowStatus s = agent::ContextWindowStatusOf(*agent->Equipped(), messages);
//   // defaults ("gpt-4o", max_tokens 4096): context_window 128000, usable_input_tokens 115712,
//   // threshold_tokens 23143; state "critical" once 20% or less of the usable part is left.
//
// Counting never fails. Everything here is computed afresh from the configuration as it is at
// the call; the tokenizer's tables are shared read-only. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "types/types.h"

namespace orvello::config {
struct ModelConfig;
}
namespace orvello::tokenizer {
class Encoding;
}

namespace orvello::agent {

struct Equipment;
class Agent;

inline constexpr int64_t kPerMessageTokens = 4;
inline constexpr int64_t kPerAttachmentTokens = 12;
inline constexpr int64_t kPerToolCallTokens = 8;
inline constexpr int64_t kFallbackContextWindow = 200000;
inline constexpr int64_t kFallbackMaxTokens = 4096;
inline constexpr int64_t kMinCompactBufferTokens = 8192;
inline constexpr double kDefaultThresholdFraction = 0.2;

// Counts tokens for one model. Cheap to make; holds no state but the encoding it uses.
class TokenCounter {
 public:
  // encoding may be null: the counts are then estimated.
  TokenCounter(std::string model, const tokenizer::Encoding* encoding, bool estimated)
      : model_(std::move(model)), encoding_(encoding), estimated_(estimated) {}

  const std::string& Model() const { return model_; }
  // The counts are not those of the model's own encoding.
  bool Estimated() const { return estimated_; }

  // Tokens of the ordinary encoding of the text (special-token texts count as plain text).
  int64_t CountText(std::string_view text) const;
  // The system prompt, every message (4 each, also for a null one: role, content, attachments
  // at 12 each, tool calls at 8 each, a tool result's tool name and content) and the JSON of
  // every tool definition.
  int64_t CountMessages(std::string_view system_prompt,
                        const std::vector<types::MessagePtr>& messages,
                        const std::vector<types::ToolSpec>& tools) const;

 private:
  std::string model_;
  const tokenizer::Encoding* encoding_;
  bool estimated_;
};

// The model's own encoding, else "cl100k_base" (estimated), else none (estimated).
TokenCounter NewTokenCounter(std::string_view model);

// Without an encoding: a text of 256 bytes or more made only of base64 characters and line
// ends counts bytes / 1.3; any other text ASCII characters / 3 plus one per other character
// (a malformed byte counts as one), each rounded up.
int64_t estimateTextTokens(std::string_view text);
bool looksLikeBase64(std::string_view text);

// The window: model.context_windows[name] when above 0, else model.context_window when above
// 0, else the known window of the model family, else 200,000 (estimated; also without a
// configuration).
std::pair<int64_t, bool> ContextWindowForModel(const config::ModelConfig* model);
// "gpt-4.1…" 1,047,576; "gpt-5…" 400,000; "gpt-4o…" 128,000 (trimmed, any letter case); else 0.
int64_t knownContextWindow(std::string_view model);
// model.auto_compact_threshold: 0.2 without a configuration or when 0 or less, 1 above 1.
double ContextThreshold(const config::ModelConfig* model);
// The output reserve: the max-tokens setting, at least 8,192.
int64_t CompactBufferTokens(int64_t max_tokens);

// How full a context window is. remaining_percent is a fraction from 0 to 1.
struct ContextWindowStatus {
  std::string model;
  int64_t context_window = 0;
  int64_t used_tokens = 0;
  int64_t remaining_tokens = 0;
  double remaining_percent = 0;
  int64_t usable_input_tokens = 0;
  int64_t threshold_tokens = 0;
  bool auto_compact_enabled = false;
  bool estimated = false;
  std::string state;  // "normal", "warning" or "critical"

  friend bool operator==(const ContextWindowStatus&, const ContextWindowStatus&) = default;
};
// Every key, in the order above.
void WriteJson(json::Writer& w, const ContextWindowStatus& v);

// The status of a request of that many tokens under those settings (null: the name empty,
// max tokens 4,096, auto-compaction on, the fallback window).
ContextWindowStatus windowStatusForCount(const config::ModelConfig* model, int64_t used,
                                         bool count_estimated);
// The status of a request: the system prompt, the tool specifications and the messages.
ContextWindowStatus contextWindowStatus(const config::ModelConfig* model,
                                        std::string_view system_prompt,
                                        const std::vector<types::ToolSpec>& tools,
                                        const std::vector<types::MessagePtr>& messages);
// The messages counted with the equipment's system prompt (as equipped, without what a turn
// adds per step) and the specifications of its tool registry, under its model settings (the
// built-in defaults without a configuration).
ContextWindowStatus ContextWindowStatusOf(const Equipment& eq,
                                          const std::vector<types::MessagePtr>& messages);
// The status of the session's rebuilt context; the rebuild's error otherwise. Callable from
// any thread, also while a turn runs.
Result<ContextWindowStatus> ContextWindowStatusForSession(const Equipment& eq,
                                                          const ContextPtr& ctx,
                                                          const std::string& session_id);
Result<ContextWindowStatus> ContextWindowStatusForSession(const Agent& agent, const ContextPtr& ctx,
                                                          const std::string& session_id);

}  // namespace orvello::agent
