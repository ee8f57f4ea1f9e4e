// The adapter for the Anthropic Messages API: plain HTTP requests with JSON bodies, a whole
// answer (Complete) or an event stream (Stream).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/client.h"
#include "net/headers.h"
#include "net/url.h"
#include "provider/errors.h"
#include "provider/provider.h"
#include "types/types.h"

namespace orvello::provider::anthropic {

inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com/v1";
inline constexpr std::string_view kDefaultModel = "claude-sonnet-4-6";
inline constexpr std::string_view kAPIVersion = "2023-06-01";
inline constexpr int64_t kDefaultMaxTokens = 4096;
// Whole answers and error bodies are read up to this size and cut there.
inline constexpr int64_t kMaxResponseBody = 4 << 20;

// The adapter's settings.
struct AnthropicConfig {
  std::string api_key;     // sent as x-api-key, also when empty
  std::string api_base;    // blank: kDefaultBaseURL
  std::string model;       // blank: kDefaultModel
  int64_t max_tokens = 0;  // the configured output limit; 0 or less: 4096
  int max_retries = 0;
  Duration base_delay{0};
  Duration max_delay{0};
  Duration dial_timeout{0};             // 0 or less: 10 s
  Duration tls_handshake_timeout{0};    // 0 or less: 10 s
  Duration response_header_timeout{0};  // 0 or less: 60 s
  Duration expect_continue_timeout{0};  // 0 or less: 1 s
  std::string app_name;                 // blank: "orvello"
  std::string version;                  // blank: not sent
  std::string distribution;             // blank: not sent
  bool allow_local_endpoints = false;
};

// ---------------------------------------------------------------------------------------
// Request and answer records.

struct ContentBlock {
  std::string type;  // "text", "image", "tool_use", "tool_result"
  std::string text;
  // image
  std::string media_type;
  std::string data;
  // tool_use
  std::string id;
  std::string name;
  std::string input;  // raw JSON
  // tool_result
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
};

struct MessageParam {
  std::string role;
  // Either the content as one text (blocks_form false) or the blocks.
  bool blocks_form = false;
  std::string text;
  std::vector<ContentBlock> blocks;
};

struct ToolParam {
  std::string name;
  std::string description;
  std::string input_schema;  // raw JSON
};

struct MessageRequest {
  std::string model;
  int64_t max_tokens = 0;
  std::string system;
  std::vector<MessageParam> messages;  // written null when empty
  std::vector<ToolParam> tools;
  std::optional<float> temperature;
  bool stream = false;
};

// The answer's decoded members.
struct ResponseBlock {
  std::string type;
  std::string text;
  std::string thinking;
  std::string id;
  std::string name;
  std::string input;  // raw JSON as received
};

struct ResponseUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

struct MessageResponse {
  std::vector<ResponseBlock> content;
  std::string stop_reason;
  ResponseUsage usage;
};

// What the process supplies besides the settings; tests replace it.
struct Options {
  // The wait between retries; absent waits for real (SleepRetry).
  Sleeper sleep;
};

class Provider final : public provider::Provider {
 public:
  Provider(AnthropicConfig config, Options options);

  // Retried for 429, 5xx and transient network failures.
  Completion Complete(const ContextPtr& ctx, const Request& request) override;
  // Sends the request once, before returning; a failed send or an error status fails here.
  Result<StreamPtr> Stream(const ContextPtr& ctx, const Request& request) override;

  // The request's model, else the configured one, else kDefaultModel.
  std::string ModelName(const Request& request) const;
  // The request's limit, else the configured one, else 4096.
  int64_t MaxTokens(const Request& request) const;

 private:
  // Opens one POST of an encoded body; the answer's head has arrived when it returns.
  Result<std::unique_ptr<net::Response>> Send(const ContextPtr& ctx, net::URL url,
                                              const std::string& body, bool stream) const;
  // One whole-answer request: the decoded answer, or the failure.
  Result<MessageResponse> Do(const ContextPtr& ctx, const std::string& body) const;

  std::shared_ptr<net::Client> client_;
  std::string api_key_;
  std::string api_base_;
  std::string model_;
  int64_t max_out_ = 0;
  RetryConfig retry_;
  net::Headers headers_;
  Sleeper sleep_;
};

// Never fails; a bad base URL shows on the first request.
std::shared_ptr<Provider> New(AnthropicConfig config, Options options = {});

// ---------------------------------------------------------------------------------------
// Pieces shared by Complete, Stream and the tests.

// The URL of an operation under a base: "/v1" is appended to a path that does not end in it,
// then the operation. Query and fragment are dropped.
Result<net::URL> APIEndpoint(std::string_view base, std::string_view operation);

// The request body for a request (nullptr: just the model and the limit).
Result<MessageRequest> RequestBody(const Request* request, std::string_view model,
                                   int64_t max_tokens);
// The JSON text of a body; fails when a tool call's arguments are not valid JSON.
Result<std::string> EncodeRequest(const MessageRequest& body);

Result<MessageResponse> DecodeMessageResponse(std::string_view body);
Response ResponseFromMessage(const MessageResponse* message);

// The error for a failed status: the body's error.message, else the body, else the status's
// reason phrase. `header`, when given, rides along so that a Retry-After is honoured; the
// key, when given, is blotted out of the message should the endpoint echo it.
Error ParseAPIError(int status, std::string_view body, const net::Headers* header = nullptr,
                    std::string_view api_key = {});

// The stream of chunks read from an event-stream body that is no response of ours, as Stream
// reads a response's (the fuzz target reads bodies with it). `api_key` is kept out of errors.
StreamPtr NewEventStream(std::unique_ptr<net::Reader> body, std::string api_key);

}  // namespace orvello::provider::anthropic
