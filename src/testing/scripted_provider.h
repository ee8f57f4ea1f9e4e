// A model for agent tests: every request takes the next step of a script. A step answers a
// whole response, an error, a stream of chunks (ending normally or with an error), or blocks
// until the request's context ends. Whichever call the agent makes, the step is delivered in
// that form: Complete collects a chunk script, Stream cuts a response into chunks (text, one
// fragment per tool call, then finish reason and usage). Requests are recorded with copies of
// their messages.
//
//   auto model = std::make_shared<testing::ScriptedProvider>();
//   model->Push(testing::ScriptedProvider::Text("Hello"));
//   model->Push(testing::ScriptedProvider::Blocking());
//   ... the agent calls it ...
//   model->WaitForRequests(ctx, 2);   // the second request is now blocked
//
// Thread safety: thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "provider/provider.h"
#include "types/types.h"

namespace orvello::testing {

class ScriptedProvider final : public provider::Provider {
 public:
  struct Step {
    // A whole answer; with `err` too, both come back (a refusal).
    std::optional<provider::Response> response;
    std::optional<Error> err;
    // Used instead of `response` when not empty, or when `chunked` is set.
    std::vector<types::Chunk> chunks;
    bool chunked = false;
    // What Recv answers after the chunks instead of the end of the stream.
    std::optional<Error> stream_err;
    // Waits until the request's context ends (Complete, or the stream's first Recv), then
    // answers the context's error.
    bool block = false;
    // When set, the step waits until the gate is set (or the context ends, whose error it then
    // answers) before it answers as above.
    std::shared_ptr<OneShot<bool>> gate;
  };

  // An assistant answer with this text (finish reason "stop") and usage.
  static Step Text(std::string content, types::Usage usage = {});
  // An assistant answer calling tools (finish reason "tool_calls").
  static Step ToolCalls(std::vector<types::ToolCall> calls, std::string content = {});
  static Step Failure(Error err);
  static Step Chunks(std::vector<types::Chunk> chunks, std::optional<Error> stream_err = {});
  static Step Blocking();

  void Push(Step step);

  // With the script used up: the error "scripted provider: no step left".
  provider::Completion Complete(const ContextPtr& ctx, const provider::Request& request) override;
  Result<provider::StreamPtr> Stream(const ContextPtr& ctx,
                                     const provider::Request& request) override;

  std::vector<provider::Request> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests have arrived, or ctx ends (its error).
  Status WaitForRequests(const ContextPtr& ctx, size_t n) const;

 private:
  Step Take(const provider::Request& request);

  mutable std::mutex mu_;
  mutable CondVar cv_;
  std::deque<Step> script_;                  // guarded by mu_
  std::vector<provider::Request> requests_;  // guarded by mu_
};

}  // namespace orvello::testing
