// The agent's small shared routines: identifiers, error texts, hook context.
#include <string>

#include "agent/turn.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "diagnostic/diagnostic.h"
#include "provider/errors.h"

namespace orvello::agent {
namespace {

// Asks the injected source for eight bytes, or RandomBytes when the source is empty. Only a
// successful answer of exactly eight bytes is used, giving sixteen lowercase hex characters. A
// failure or a wrong length falls back to the prefix followed by the current Unix time in
// nanoseconds, such as "turn-" and digits.
std::string RandomID(const RandomSource& random, std::string_view fallback_prefix) {
  Result<std::string> bytes = random ? random(8) : RandomBytes(8);
  if (bytes && bytes->size() == 8) return HexEncode(*bytes);
  return std::string(fallback_prefix) + std::to_string(Now().UnixNano());
}

// Plain case-sensitive substring search. userFacingError lower-cases the text first, so every
// needle passed here must be lower case. An empty needle list answers false.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string newID(const RandomSource& random) { return RandomID(random, "id-"); }
std::string newTurnID(const RandomSource& random) { return RandomID(random, "turn-"); }

bool isCancellation(const Error& err) { return Is(err, kCanceled); }

bool isContextLengthError(const std::optional<Error>& err) {
  return err && provider::IsContextLengthError(*err);
}

// Rules are tried in order and the first match wins. Cancellation is tested on the error itself
// before any text, so a cancelled error wrapped with "status 401" still reads "request cancelled".
// The auth rule comes before the rate rule, so "Unauthorized (429)" reports authentication.
// Context length is tried only after every text rule, and any other error keeps its own message.
std::string userFacingError(const Error& err) {
  if (isCancellation(err)) return "request cancelled";
  std::string lower = text::ToLower(err.Message());
  if (ContainsAny(lower, {"401", "unauthorized", "invalid api key", "incorrect api key"})) {
    return "authentication failed: check OPENAI_API_KEY or run `orvello onboard`";
  }
  if (ContainsAny(lower, {"429", "rate limit"})) {
    return "rate limit reached: wait a moment and try again";
  }
  if (ContainsAny(lower, {"connection refused", "no such host", "network is unreachable", "timeout",
                          "deadline exceeded"})) {
    return "network error: check your connection and API base URL";
  }
  if (isContextLengthError(err)) {
    return "context too long: history was truncated automatically; try /compact or /reset";
  }
  return err.Message();
}

// Answers an empty string for no error. A non-empty diagnostic message is preferred; otherwise the
// short text from userFacingError is used.
std::string errStr(const std::optional<Error>& err) {
  if (!err) return "";
  if (auto d = diagnostic::FromError(*err); d && !d->message.empty()) return d->message;
  return userFacingError(*err);
}

// Each value is already JSON text ready to embed: strings are quoted, recoverable is a bare true
// or false, and context is a JSON object or the literal null when it is empty. Answers nullopt
// when no diagnostic is attached.
std::optional<types::JsonMap> diagnosticFields(const Error& err) {
  std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(err);
  if (!d) return std::nullopt;
  std::string context = "null";
  if (!d->context.empty()) {
    json::Writer w;
    types::WriteJsonMap(w, d->context);
    context = w.Take();
  }
  return types::JsonMap{
      {"error_code", json::QuoteString(d->code)},
      {"error_source", json::QuoteString(d->source)},
      {"error_severity", json::QuoteString(d->severity)},
      {"error_detail", json::QuoteString(d->detail)},
      {"error_recoverable", d->recoverable ? "true" : "false"},
      {"error_context", context},
      {"error_cause", json::QuoteString(d->cause)},
  };
}

// A null message is never a command. Leading whitespace is ignored, so "  /compact" counts and
// "path /tmp" does not.
bool isSlashCommand(const types::Message* msg) {
  if (msg == nullptr) return false;
  std::string_view trimmed = text::TrimSpace(msg->content);
  return !trimmed.empty() && trimmed.front() == '/';
}

// Each context is trimmed and blank ones are dropped; the heading goes before the first kept one,
// and the rest follow after a blank line. With nothing kept, the text comes back untrimmed.
// Otherwise the text is trimmed and the block follows after a blank line, or the block stands
// alone when the text is blank. For example, " text " with {"a", "", " b "} gives
// "text\n\nAdditional context from hooks:\na\n\nb".
std::string appendHookContext(std::string_view text_in, const std::vector<std::string>& contexts) {
  std::string block;
  for (const std::string& c : contexts) {
    std::string_view kept = text::TrimSpace(c);
    if (kept.empty()) continue;
    block += block.empty() ? "Additional context from hooks:\n" : "\n\n";
    block += kept;
  }
  if (block.empty()) return std::string(text_in);
  std::string_view trimmed = text::TrimSpace(text_in);
  if (trimmed.empty()) return block;
  return std::string(trimmed) + "\n\n" + block;
}

}  // namespace orvello::agent
