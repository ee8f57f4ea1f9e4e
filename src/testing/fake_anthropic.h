// A fake Anthropic Messages endpoint for tests, on FakeServer: scripted answers rendered as a
// whole message or as the event stream (whichever the request asks for), error bodies with
// their statuses (400, 401, 429, 529 overloaded), and streams that break off.
//
//   FakeAnthropicServer fake;
//   fake.Push({.content = {AnthropicText("Hello")}, .usage = {10, 2}});
//   fake.PushReply(AnthropicOverloadedError());
//   ... point the adapter at fake.BaseURL() with local endpoints allowed ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.h"

namespace orvello::testing {

// One content block of an answer: "text", "thinking" or "tool_use".
struct AnthropicBlock {
  std::string type;
  std::string text;   // the text, or the thinking text
  std::string id;     // tool_use
  std::string name;   // tool_use
  std::string input;  // tool_use: the input JSON text
};

AnthropicBlock AnthropicText(std::string text);
AnthropicBlock AnthropicThinking(std::string text);
AnthropicBlock AnthropicToolUse(std::string id, std::string name, std::string input);

struct AnthropicUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

struct AnthropicAnswer {
  std::vector<AnthropicBlock> content;
  // Empty: "tool_use" when a block is a tool call, else "end_turn".
  std::string stop_reason;
  AnthropicUsage usage;
};

// How an answer is streamed.
struct AnthropicStreamShape {
  size_t text_piece = 4;  // bytes of text or thinking per delta (whole characters)
  size_t json_piece = 6;  // bytes of tool input per input_json_delta
  bool ping = true;       // a ping event after message_start
  bool message_stop = true;
  std::chrono::milliseconds delay{0};  // before each event
  // Only this many events are sent; then the connection is cut.
  size_t break_after = std::numeric_limits<size_t>::max();
};

// The JSON body of a whole answer; `model` is echoed.
std::string AnthropicMessageBody(const AnthropicAnswer& answer,
                                 std::string_view model = "fake-model");
// The events of a streamed answer, each a complete "event:"/"data:" frame.
std::vector<std::string> AnthropicStreamEvents(const AnthropicAnswer& answer,
                                               const AnthropicStreamShape& shape = {},
                                               std::string_view model = "fake-model");
FakeReply AnthropicMessageReply(const AnthropicAnswer& answer,
                                std::string_view model = "fake-model");
FakeReply AnthropicStreamReply(const AnthropicAnswer& answer,
                               const AnthropicStreamShape& shape = {},
                               std::string_view model = "fake-model");
// A 200 event stream of the given raw pieces, as they are.
FakeReply AnthropicRawEventsReply(std::vector<std::string> pieces);

// {"type":"error","error":{"type":...,"message":...}}
std::string AnthropicErrorBody(std::string_view type, std::string_view message);
FakeReply AnthropicErrorReply(int status, std::string_view type, std::string_view message);
FakeReply AnthropicInvalidRequestError(std::string_view message = "max_tokens: field required");
FakeReply AnthropicAuthenticationError();                              // 401
FakeReply AnthropicRateLimitError(std::string_view retry_after = {});  // 429
FakeReply AnthropicOverloadedError();                                  // 529
// An "error" event inside a 200 stream.
std::string AnthropicStreamErrorEvent(std::string_view type, std::string_view message);

// Serves POST /v1/messages from a queue: each request takes the next scripted item. Answers
// are streamed when the request body has "stream": true. With the queue empty the answer is a
// 400 "fake server: no scripted answer left".
class FakeAnthropicServer {
 public:
  FakeAnthropicServer();

  // "http://127.0.0.1:<port>" (the adapter adds "/v1").
  std::string BaseURL() const;

  void Push(AnthropicAnswer answer, AnthropicStreamShape shape = {});
  void PushReply(FakeReply reply);

  // Requests that reached /v1/messages, in order.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  FakeServer& Server() { return server_; }

 private:
  struct Item {
    std::optional<AnthropicAnswer> answer;
    AnthropicStreamShape shape;
    FakeReply reply;
  };
  FakeReply Next(const RecordedRequest& req);

  mutable std::mutex mu_;
  std::deque<Item> queue_;  // guarded by mu_
  FakeServer server_;  // last: stops before the queue goes
};

}  // namespace orvello::testing
