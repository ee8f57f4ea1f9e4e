// The least of a client for OpenAI-compatible Chat Completions endpoints that the adapter
// needs: posting a request body, decoding a whole answer or a stream of chunk records, and
// reporting a failed HTTP status as an error record with the status, the error object's code,
// type and message, and the response head. It never retries and never follows redirects (the
// bearer key stays with the configured origin); the adapter decides about retries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "net/headers.h"
#include "net/sse.h"
#include "provider/errors.h"
#include "provider/http.h"

namespace orvello::provider::openai {

// Decoded answer records. Members of the wrong type read as absent; `reasoning` is what the
// message or delta carries as "reasoning_content" or "reasoning" (see ReasoningFromRaw).
struct CompletionUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_tokens = 0;     // prompt_tokens_details.cached_tokens
  int64_t reasoning_tokens = 0;  // completion_tokens_details.reasoning_tokens
};

struct FunctionCall {
  std::string name;
  std::string arguments;
};

struct ChatToolCall {
  int index = 0;  // streamed fragments only
  std::string id;
  std::string type;
  FunctionCall function;
};

// A returned message, or a streamed delta.
struct ChatMessage {
  std::string content;
  std::string refusal;
  std::string reasoning;
  std::vector<ChatToolCall> tool_calls;
};

struct ChatChoice {
  ChatMessage message;  // the delta of a chunk record
  std::string finish_reason;
};

struct ChatCompletion {
  std::vector<ChatChoice> choices;
  CompletionUsage usage;
};

// One streamed chunk record.
using ChatCompletionChunk = ChatCompletion;

// The reasoning text of a message or delta given as raw JSON: "reasoning_content", else
// "reasoning", each a string or an object with a "content" or "text" string.
std::string ReasoningFromRaw(std::string_view raw);

// Decoding of answer bodies and chunk data.
Result<ChatCompletion> DecodeChatCompletion(std::string_view body);

// A failed call: an HTTP error status (with the response head), or an error object the
// endpoint sent inside an answer or a stream (status 0).
class APIErrorRecord final : public ErrorDetail, public APIErrorFields, public ResponseCarrier {
 public:
  int status_code = 0;
  std::string code;
  std::string type;
  std::string message;
  std::string param;
  std::optional<net::Headers> header;
  bool context_length_exceeded = false;  // see APIError::context_length_exceeded

  int StatusCode() const override { return status_code; }
  std::string_view Code() const override { return code; }
  std::string_view Type() const override { return type; }
  std::string_view Message() const override { return message; }
  bool ContextLengthExceeded() const override { return context_length_exceeded; }
  const net::Headers* ResponseHeader() const override { return header ? &*header : nullptr; }
};

// Replaces the response body before it is decoded; nullptr keeps the body as it is.
using BodyFilter =
    std::function<std::unique_ptr<net::Reader>(const net::Response& response, net::Reader& body)>;

// The chunk records of one streaming request. The request's failure, if any, shows at the
// first Next. Single consumer.
class ChunkStream {
 public:
  ~ChunkStream();
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // Advances to the next chunk record; false at the end or on failure (see Err).
  bool Next();
  const ChatCompletionChunk& Current() const { return current_; }
  // The failure, or nullopt at a clean end ("[DONE]" or the end of the body).
  const std::optional<Error>& Err() const { return err_; }
  // Ends the transfer.
  void Close();

  // A stream over an event-stream body that is no response of ours (the fuzz target reads
  // bodies with it); events without data are dropped as FilterEmptySSEEvents drops them.
  // `key` is kept out of error texts.
  static std::unique_ptr<ChunkStream> FromBody(std::unique_ptr<net::Reader> body, std::string key);

 private:
  friend class Client;
  ChunkStream() = default;

  std::unique_ptr<net::Response> response_;
  std::unique_ptr<net::Reader> body_;    // FromBody's body
  std::unique_ptr<net::Reader> filter_;  // over response_
  std::unique_ptr<net::SSEReader> events_;
  ChatCompletionChunk current_;
  std::optional<Error> err_;
  bool done_ = false;
  std::string key_;  // kept out of error texts
};

using provider::RedactKey;

struct ClientOptions {
  std::shared_ptr<net::Client> http;
  std::string api_key;   // sent as a bearer token when not empty
  std::string base_url;  // "chat/completions" is resolved under it
  net::Headers headers;  // sent with every request
};

class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  // POSTs body (a JSON request) and decodes the answer.
  Result<ChatCompletion> CreateChatCompletion(const ContextPtr& ctx, const std::string& body);
  // POSTs body (a JSON request with "stream": true); never fails here.
  std::unique_ptr<ChunkStream> CreateChatCompletionStream(const ContextPtr& ctx,
                                                          const std::string& body,
                                                          const BodyFilter& filter = {});

 private:
  Result<std::unique_ptr<net::Response>> Send(const ContextPtr& ctx, const std::string& body,
                                              bool stream);
  // The error record of a failed status; reads (and closes) the body.
  Error StatusError(net::Response& response);
  // Errors and texts never carry the key, even when an endpoint echoes it.
  std::string Redact(std::string text) const;

  ClientOptions options_;
};

}  // namespace orvello::provider::openai
