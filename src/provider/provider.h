// How the rest of the program talks to a language model: a chat Request goes in, the answer
// comes back whole (Complete) or as a Stream of chunks. Model back ends implement one or both
// calls; New wraps an implementation so that both are always offered.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "types/types.h"

namespace orvello::provider {

// One chat request, built by the caller and only read by the provider.
struct Request {
  std::vector<types::MessagePtr> messages;  // roles "system", "user", "assistant", "tool"
  std::string system_prompt;                // sent ahead of all messages; empty means none
  std::string model;                        // blank: the provider's model, then the default
  std::vector<types::ToolSpec> tools;
  int64_t max_tokens = 0;  // 0 or less: the request sets no limit
  std::optional<float> temperature;
};

// One whole answer.
struct Response {
  types::MessagePtr message;  // always set by the adapters, also for an empty answer
  types::Usage usage;
  std::string finish_reason;  // as the back end reports it
};

// What Complete answers: a response, an error, or both (a refused answer carries its text and
// an error at the same time, and callers rely on getting both).
struct Completion {
  std::optional<Response> response;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
  static Completion Failed(Error e) { return Completion{std::nullopt, std::move(e)}; }
};

using StreamPtr = std::unique_ptr<types::Stream>;

class Completer {
 public:
  virtual ~Completer() = default;
  virtual Completion Complete(const ContextPtr& ctx, const Request& request) = 0;
};

class Streamer {
 public:
  virtual ~Streamer() = default;
  // The caller owns the stream and closes it on every way out.
  virtual Result<StreamPtr> Stream(const ContextPtr& ctx, const Request& request) = 0;
};

// What the rest of the program holds: both calls. Implementations are safe for concurrent
// calls.
class Provider : public Completer, public Streamer {};

using ProviderPtr = std::shared_ptr<Provider>;

namespace internal {
ProviderPtr NewAdapter(std::shared_ptr<Completer> completer, std::shared_ptr<Streamer> streamer);
}  // namespace internal

// Wraps an implementation that offers Complete, Stream or both; the missing call is made from
// the other one. An implementation that offers neither stops the program.
template <class Impl>
requires std::is_polymorphic_v<Impl> ProviderPtr New(std::shared_ptr<Impl> impl) {
  return internal::NewAdapter(std::dynamic_pointer_cast<Completer>(impl),
                              std::dynamic_pointer_cast<Streamer>(impl));
}

// Reads a stream to its end and closes it. A failure in the middle answers what was collected
// so far together with the error.
Completion CollectStream(StreamPtr stream);

// A stream of at most one chunk for a whole answer: nothing for an absent response or
// message; else the text, the reasoning, the usage and the finish reason ("stop" when empty).
// Tool calls are not carried.
StreamPtr WrapAsStream(const std::optional<Response>& response);

// Joins streamed tool-call fragments into tool calls. Fragments are matched by their index
// first, then by their id; the first non-empty id and name win and argument pieces are
// concatenated. One accumulator serves one stream; it is not locked.
class ToolCallAccumulator {
 public:
  // Merges one fragment; answers the call it joined, valid until the next Append. A null
  // fragment changes nothing and answers nullptr.
  types::ToolCall* Append(const types::ToolCallDelta* delta);
  types::ToolCall* Append(const types::ToolCallDelta& delta) { return Append(&delta); }

  // A copy of the calls in order of first appearance.
  std::vector<types::ToolCall> Calls() const { return calls_; }

 private:
  std::vector<types::ToolCall> calls_;
  std::map<std::string, size_t> indexes_;
};

}  // namespace orvello::provider
