// The adapter for endpoints that speak the OpenAI Chat Completions API: the OpenAI API itself,
// compatible services and local servers. The default provider of the program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "provider/errors.h"
#include "provider/openai/client.h"
#include "provider/provider.h"
#include "types/types.h"

namespace orvello::provider::openai {

inline constexpr std::string_view kDefaultModel = "gpt-4o";
inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1/";
inline constexpr std::string_view kUserAgent = "orvello/1.0";

// The adapter's settings.
struct OpenAIConfig {
  std::string api_key;   // bearer key; empty means none is configured
  std::string api_base;  // base URL; empty means none is configured
  std::string model;     // default model name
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

// What the process supplies besides the settings; tests replace it.
struct Options {
  // Environment lookup (OPENAI_API_KEY, OPENAI_BASE_URL, OPENAI_ORG_ID, OPENAI_PROJECT_ID);
  // absent reads the process environment. An empty value counts as unset.
  std::function<std::optional<std::string>(std::string_view name)> lookup_env;
  // The wait between retries; absent waits for real (SleepRetry).
  Sleeper sleep;
};

class Provider final : public provider::Provider {
 public:
  Provider(OpenAIConfig config, Options options);

  // A refused answer comes back as the response and, at the same time, an error for which
  // IsRefusalError holds.
  Completion Complete(const ContextPtr& ctx, const Request& request) override;
  // Nothing is sent until the first Recv. Failures before the first chunk are retried.
  Result<StreamPtr> Stream(const ContextPtr& ctx, const Request& request) override;

  // The request's model, else the configured one, else kDefaultModel (each trimmed).
  std::string ModelName(const Request& request) const;

 private:
  std::shared_ptr<Client> client_;
  std::string model_;
  RetryConfig retry_;
  Sleeper sleep_;
};

// Never fails; a bad base URL shows on the first request.
std::shared_ptr<Provider> New(OpenAIConfig config, Options options = {});

// The Chat Completions request body for a request: model, messages (the system prompt
// first), max_tokens, temperature, tools with tool_choice "auto"; for a streaming request
// also "stream" and "stream_options" asking for usage.
Result<std::string> BuildParams(const Request& request, std::string_view model, bool stream);

// The response for a whole answer, with the refusal error when the model refused.
Completion ResponseFromChatCompletion(const ChatCompletion& completion);

types::Usage ConvertUsage(const CompletionUsage& usage);

// The stream of chunks read from an event-stream body that is no response of ours, as Stream
// reads a response's (the fuzz target reads bodies with it). `api_key` is kept out of errors.
StreamPtr NewEventStream(std::unique_ptr<net::Reader> body, std::string api_key, std::string model);

// The chunks for one streamed record; tool-call fragments pass through `calls` so each
// delivered fragment names its call.
std::vector<types::Chunk> ChunksFromSDKChunk(ToolCallAccumulator& calls,
                                             const ChatCompletionChunk& chunk);

}  // namespace orvello::provider::openai
