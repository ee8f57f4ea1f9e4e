// A fake OpenAI-compatible Chat Completions endpoint for tests, on FakeServer: scripted
// answers rendered as a whole completion or as a server-sent event stream (whichever the
// request asks for), error bodies with their statuses, and streams that break off.
//
//   FakeOpenAIServer fake;
//   fake.Push({.content = "Hello", .usage = FakeUsage{10, 2, 12}});
//   fake.PushReply(RateLimitError("1"));
//   ... point the adapter at fake.BaseURL() with local endpoints allowed ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.h"

namespace orvello::testing {

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string args;  // the arguments JSON text
};

struct FakeUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t reasoning_tokens = 0;
};

// One model answer.
struct FakeAnswer {
  std::string content;
  std::string reasoning;  // sent as "reasoning_content"
  std::vector<FakeToolCall> tool_calls;
  std::string refusal;
  // Empty: "tool_calls" when there are tool calls, else "stop".
  std::string finish_reason;
  std::optional<FakeUsage> usage;
};

// How an answer is streamed.
struct StreamShape {
  size_t text_piece = 4;  // bytes of content, reasoning or refusal per chunk (whole characters)
  size_t args_piece = 6;  // bytes of tool-call arguments per fragment
  // Fragments of different tool calls alternate instead of one call after the other.
  bool interleave_tool_calls = false;
  // Usage goes in a last record without choices (as include_usage asks).
  bool usage_record = true;
  bool done_marker = true;             // "data: [DONE]" at the end
  std::chrono::milliseconds delay{0};  // before each event
  // Only this many events are sent; then the connection is cut (or hangs, see `hang`).
  size_t break_after = std::numeric_limits<size_t>::max();
  bool hang = false;  // after the last event sent, keep the connection open and silent
};

// The JSON body of a whole answer; `model` is echoed.
std::string CompletionBody(const FakeAnswer& answer, std::string_view model = "fake-model");
// The server-sent events of a streamed answer, one complete event per element.
std::vector<std::string> StreamEvents(const FakeAnswer& answer, const StreamShape& shape = {},
                                      std::string_view model = "fake-model");

FakeReply CompletionReply(const FakeAnswer& answer, std::string_view model = "fake-model");
FakeReply StreamReply(const FakeAnswer& answer, const StreamShape& shape = {},
                      std::string_view model = "fake-model");
// A 200 event stream of the given events, cut off or hanging as the shape says.
FakeReply EventsReply(const std::vector<std::string>& events, const StreamShape& shape = {});

// {"error":{"message":...,"type":...,"param":null,"code":...}}; code and type null when empty.
std::string ErrorBody(std::string_view message, std::string_view type = {},
                      std::string_view code = {});
FakeReply ErrorReply(int status, std::string_view message, std::string_view type = {},
                     std::string_view code = {});
// The usual failures, with bodies shaped like the OpenAI API's.
FakeReply ContextLengthError();                               // 400 context_length_exceeded
FakeReply UnauthorizedError();                                // 401 invalid_api_key
FakeReply RateLimitError(std::string_view retry_after = {});  // 429, with Retry-After when set
FakeReply ServerError();                                      // 500
FakeReply UnavailableError();                                 // 503
// An event carrying an error object inside a 200 stream.
std::string StreamErrorEvent(std::string_view message, std::string_view type = {},
                             std::string_view code = {});

// Which requests a scripted answer is for; an empty match takes any request.
struct RequestMatch {
  std::optional<bool> stream;   // set: only requests streamed (true) or not (false)
  std::string system_contains;  // not empty: only requests whose system message holds this text
};

bool Matches(const RequestMatch& match, const RecordedRequest& req);

// Serves POST <base>/chat/completions from a queue: each request takes the first scripted item
// whose match it meets. Answers are streamed when the request body has "stream": true. With no
// item for a request the fallback answers (when set), else 400 "fake server: no scripted
// answer left".
class FakeOpenAIServer {
 public:
  using Fallback = std::function<FakeReply(const RecordedRequest&)>;

  FakeOpenAIServer();

  // "http://127.0.0.1:<port>/v1"
  std::string BaseURL() const;

  void Push(FakeAnswer answer, StreamShape shape = {}, RequestMatch match = {});
  void PushReply(FakeReply reply);
  void SetFallback(Fallback fallback);
  // Drops every scripted item and forgets the requests so far.
  void Reset();

  // Requests that reached chat/completions, in order.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  FakeServer& Server() { return server_; }

 private:
  struct Item {
    std::optional<FakeAnswer> answer;
    StreamShape shape;
    FakeReply reply;
    RequestMatch match;
  };
  FakeReply Next(const RecordedRequest& req);

  mutable std::mutex mu_;
  std::deque<Item> queue_;    // guarded by mu_
  Fallback fallback_;         // guarded by mu_
  size_t forgotten_ = 0;      // guarded by mu_: requests before the last Reset
  FakeServer server_;  // last: stops before the queue goes
};

}  // namespace orvello::testing
