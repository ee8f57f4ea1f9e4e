// Token counts, context windows and their status.
#include "agent/tokens.h"

#include <cmath>

#include "agent/agent.h"
#include "agent/context.h"
#include "base/text.h"
#include "config/config.h"
#include "tokenizer/tokenizer.h"

namespace orvello::agent {

// The name is trimmed once, and that trimmed copy is both the lookup key and the stored Model(),
// so a padded name finds the same encoding as the bare one. When the model has no encoding of its
// own, the shared fallback encoding is used and the counter is marked estimated. If that lookup
// also yields null, CountText falls back to estimateTextTokens.
TokenCounter NewTokenCounter(std::string_view model) {
  std::string name(text::TrimSpace(model));
  if (const tokenizer::Encoding* own = tokenizer::EncodingForModel(name)) {
    return TokenCounter(std::move(name), own, false);
  }
  return TokenCounter(std::move(name), tokenizer::GetEncoding("cl100k_base"), true);
}

int64_t TokenCounter::CountText(std::string_view text) const {
  // Empty text is 0 tokens on both paths, and the encoding is never consulted for it.
  if (text.empty()) return 0;
  if (encoding_ != nullptr) return int64_t(encoding_->CountOrdinary(text));
  return estimateTextTokens(text);
}

int64_t TokenCounter::CountMessages(std::string_view system_prompt,
                                    const std::vector<types::MessagePtr>& messages,
                                    const std::vector<types::ToolSpec>& tools) const {
  // Every part goes through CountText, so a single counter gives either exact or estimated numbers
  // throughout. With the estimate, a prompt "abcdef" (2) and one null message (4) total 6 before
  // any tool specs.
  int64_t total = CountText(system_prompt);
  for (const types::MessagePtr& m : messages) {
    // The per-message overhead is added before the null check, so a null entry still costs 4
    // tokens.
    total += kPerMessageTokens;
    if (!m) continue;
    total += CountText(m->role) + CountText(m->content);
    for (const types::Attachment& a : m->attachments) {
      total +=
          CountText(a.name) + CountText(a.mime_type) + CountText(a.content) + kPerAttachmentTokens;
    }
    for (const types::ToolCall& c : m->tool_calls) {
      total += CountText(c.name) + CountText(c.args) + kPerToolCallTokens;
    }
    if (m->tool_result) {
      total += CountText(m->tool_result->tool_name) + CountText(m->tool_result->content);
    }
  }
  for (const types::ToolSpec& spec : tools) {
    // Each spec is counted as its JSON encoding. A spec whose encoding fails adds nothing and does
    // not fail the count.
    if (Result<std::string> encoded = json::Encode(spec)) total += CountText(*encoded);
  }
  return total;
}

bool looksLikeBase64(std::string_view text) {
  // Shorter texts never take the base64 rate, so 255 base64 characters are estimated by the ASCII
  // rule.
  if (text.size() < 256) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n';
    // One character outside the alphabet and line ends, such as a space, sends the whole text to
    // the ASCII rule.
    if (!ok) return false;
  }
  return true;
}

int64_t estimateTextTokens(std::string_view text) {
  if (text.empty()) return 0;
  // Example: 300 base64 bytes give 300 / 1.3 = 230.8, rounded up to 231.
  if (looksLikeBase64(text)) return int64_t(std::ceil(double(text.size()) / 1.3));
  int64_t ascii = 0;
  int64_t other = 0;
  while (!text.empty()) {
    text::DecodedRune r = text::DecodeRune(text);
    // Only a single-byte rune below 0x80 counts as ASCII. A byte of 0x80 or above that DecodeRune
    // consumes alone fails the second test and is counted in other.
    if (r.size == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
      ++ascii;
    } else {
      ++other;  // a malformed byte counts as one such character
    }
    text.remove_prefix(r.size);
  }
  // This is ceiling division by 3. "hello world" has 11 ASCII characters, so (11 + 2) / 3 = 4.
  // "ab" plus two malformed bytes gives (2 + 2) / 3 + 2 = 3.
  return (ascii + 2) / 3 + other;
}

int64_t knownContextWindow(std::string_view model) {
  std::string name = text::ToLower(text::TrimSpace(model));
  // Prefixes are tested in this order after lower-casing and trimming, so capitals and padding
  // still match. A name matching none returns 0, which ContextWindowForModel treats as unknown.
  if (name.starts_with("gpt-4.1")) return 1047576;
  if (name.starts_with("gpt-5-codex")) return 400000;
  if (name.starts_with("gpt-5")) return 400000;
  if (name.starts_with("gpt-4o")) return 128000;
  return 0;
}

std::pair<int64_t, bool> ContextWindowForModel(const config::ModelConfig* model) {
  if (model == nullptr) return {kFallbackContextWindow, true};
  std::string name(text::TrimSpace(model->model));
  // An empty name skips the per-model map, so only the general setting, the known table or the
  // fallback can apply.
  if (!name.empty()) {
    // The key is the trimmed name with its case kept, so "My-Model" misses an entry for
    // "my-model". An entry of 0 or less falls through to the next source.
    if (auto it = model->context_windows.find(name);
        it != model->context_windows.end() && it->second > 0) {
      return {it->second, false};
    }
  }
  if (model->context_window > 0) return {model->context_window, false};
  // Only the final fallback reports estimated; every configured or known window counts as exact.
  if (int64_t known = knownContextWindow(name); known > 0) return {known, false};
  return {kFallbackContextWindow, true};
}

double ContextThreshold(const config::ModelConfig* model) {
  if (model == nullptr || model->auto_compact_threshold <= 0) return kDefaultThresholdFraction;
  // Example: a configured 1.5 gives 1.0, so the threshold equals the whole usable input.
  return model->auto_compact_threshold > 1 ? 1.0 : model->auto_compact_threshold;
}

int64_t CompactBufferTokens(int64_t max_tokens) {
  // Examples: 4,096 gives 8,192, and 16,384 stays 16,384.
  return max_tokens > kMinCompactBufferTokens ? max_tokens : kMinCompactBufferTokens;
}

void WriteJson(json::Writer& w, const ContextWindowStatus& v) {
  w.BeginObject()
      .Field("model", v.model)
      .Field("context_window", v.context_window)
      .Field("used_tokens", v.used_tokens)
      .Field("remaining_tokens", v.remaining_tokens)
      .Field("remaining_percent", v.remaining_percent)
      .Field("usable_input_tokens", v.usable_input_tokens)
      .Field("threshold_tokens", v.threshold_tokens)
      .Field("auto_compact_enabled", v.auto_compact_enabled)
      .Field("estimated", v.estimated)
      .Field("state", v.state)
      .EndObject();
}

ContextWindowStatus windowStatusForCount(const config::ModelConfig* model, int64_t used,
                                         bool count_estimated) {
  ContextWindowStatus s;
  int64_t max_tokens = kFallbackMaxTokens;
  s.auto_compact_enabled = true;
  if (model != nullptr) {
    s.model = std::string(text::TrimSpace(model->model));
    max_tokens = model->max_tokens;
    s.auto_compact_enabled = model->auto_compact;
  }
  auto [window, window_estimated] = ContextWindowForModel(model);
  s.context_window = window;
  s.used_tokens = used;
  // Zero and negative settings both behave as 4,096.
  if (max_tokens < 1) max_tokens = kFallbackMaxTokens;
  // With the defaults, 128,000 - 4,096 - 8,192 = 115,712. With 16,384 max tokens the reserve rises
  // too: 128,000 - 16,384 - 16,384 = 95,232.
  int64_t usable = window - max_tokens - CompactBufferTokens(max_tokens);
  // A window too small for the reserves, such as 10,000, is used whole instead of going negative.
  if (usable < 1) usable = window;
  s.usable_input_tokens = usable;
  // Usage above the usable part clamps to 0 remaining, which then reads as critical.
  s.remaining_tokens = usable - used > 0 ? usable - used : 0;
  s.remaining_percent = usable < 1 ? 0 : double(s.remaining_tokens) / double(usable);
  // The threshold is rounded up: 115,712 × 0.2 = 23,142.4 gives 23,143.
  s.threshold_tokens = int64_t(std::ceil(double(usable) * ContextThreshold(model)));
  // The status is estimated when the window came from the fallback or when the tokens were not
  // counted with the model's own encoding.
  s.estimated = window_estimated || count_estimated;
  // The bounds are inclusive. With 10,000 usable, 4,000 left (0.4) is warning and 4,001 is normal,
  // while 2,000 left (0.2) is critical.
  s.state = s.remaining_percent <= 0.2   ? "critical"
            : s.remaining_percent <= 0.4 ? "warning"
                                         : "normal";
  return s;
}

ContextWindowStatus contextWindowStatus(const config::ModelConfig* model,
                                        std::string_view system_prompt,
                                        const std::vector<types::ToolSpec>& tools,
                                        const std::vector<types::MessagePtr>& messages) {
  // Without settings the counter is made from an empty name, and its estimated flag passes
  // straight into the status.
  TokenCounter counter = NewTokenCounter(model != nullptr ? model->model : "");
  return windowStatusForCount(model, counter.CountMessages(system_prompt, messages, tools),
                              counter.Estimated());
}

ContextWindowStatus ContextWindowStatusOf(const Equipment& eq,
                                          const std::vector<types::MessagePtr>& messages) {
  // Built once, on the first call without a configuration, and reused afterwards.
  static const config::ModelConfig defaults = config::Default().model;
  const config::ModelConfig* model = eq.cfg ? &eq.cfg->model : &defaults;
  return contextWindowStatus(model, eq.prompt, eq.tools.Specs(), messages);
}

Result<ContextWindowStatus> ContextWindowStatusForSession(const Equipment& eq,
                                                          const ContextPtr& ctx,
                                                          const std::string& session_id) {
  // A rebuild error is returned unchanged, and no status is computed.
  Result<std::vector<types::MessagePtr>> messages = buildContext(eq, ctx, session_id);
  if (!messages) return Fail(messages.error());
  return ContextWindowStatusOf(eq, *messages);
}

Result<ContextWindowStatus> ContextWindowStatusForSession(const Agent& agent, const ContextPtr& ctx,
                                                          const std::string& session_id) {
  return ContextWindowStatusForSession(*agent.Equipped(), ctx, session_id);
}

}  // namespace orvello::agent
