/*
 * Implements the provider behind the shared Complete and Stream interface. The constructor takes
 * client settings from environment variables and lets non-empty configured values replace them.
 * Complete builds the request body once, sends it with retries and converts the answer. Stream
 * returns a RetryingStream that opens a ChatStream lazily through an opener holding its own copy
 * of the client. The opener can reopen the stream while nothing has been delivered. ChatStream
 * turns each upstream record into zero or more chunks through a queue, counting what it delivers
 * for error diagnostics.
 */
#include <cstdlib>
#include <deque>

#include "base/text.h"
#include "diagnostic/diagnostic.h"
#include "provider/http.h"
#include "provider/openai/openai.h"
#include "provider/openai/sse_filter.h"

namespace orvello::provider::openai {
namespace {

// An injected lookup_env replaces the process environment entirely. An empty value counts as
// unset, so an empty OPENAI_BASE_URL still yields the default URL.
std::optional<std::string> LookupEnv(const Options& options, std::string_view name) {
  std::optional<std::string> value;
  if (options.lookup_env) {
    value = options.lookup_env(name);
  } else if (const char* v = std::getenv(std::string(name).c_str())) {
    value = std::string(v);
  }
  if (value && value->empty()) value.reset();
  return value;
}

Error BuildFailed(const Error& err, std::string_view message, const std::string& model) {
  return diagnostic::Wrap(err, "provider.openai.request_build_failed", "provider/openai/request",
                          std::string(message), diagnostic::Context("model", model));
}

// The chunks of one opened streaming request.
class ChatStream final : public types::Stream {
 public:
  ChatStream(std::unique_ptr<ChunkStream> upstream, std::string model)
      : upstream_(std::move(upstream)), model_(std::move(model)) {}

  // One upstream record can produce zero, one or several chunks. The loop pulls records until the
  // queue holds one, skipping records that produce nothing. When upstream ends without an error,
  // the result is kEndOfStream. When it ends with an error, that error is wrapped with counts of
  // what was already delivered.
  Result<types::Chunk> Recv() override {
    while (pending_.empty()) {
      if (!upstream_->Next()) {
        if (!upstream_->Err()) return Fail(kEndOfStream);
        return Fail(diagnostic::Wrap(
            WrapAPIError(*upstream_->Err()), "provider.openai.stream.recv_failed",
            "provider/openai/stream", "OpenAI stream receive failed",
            diagnostic::Context("model", model_, "chunk_count", chunks_, "delta_count", deltas_,
                                "reasoning_delta_count", reasoning_deltas_, "tool_delta_count",
                                tools_, "last_finish_reason", finish_)));
      }
      // calls_ lives as long as the stream, so later tool-call fragments can be completed with the
      // id and name from earlier ones.
      for (types::Chunk& c : ChunksFromSDKChunk(calls_, upstream_->Current())) {
        pending_.push_back(std::move(c));
      }
    }
    // Counters move only for chunks actually handed out, not for queued ones.
    types::Chunk chunk = std::move(pending_.front());
    pending_.pop_front();
    ++chunks_;
    if (!chunk.delta.empty()) ++deltas_;
    if (!chunk.reasoning_delta.empty()) ++reasoning_deltas_;
    if (chunk.tool_call_delta) ++tools_;
    if (!chunk.finish_reason.empty()) finish_ = chunk.finish_reason;
    return chunk;
  }

  Status Close() override {
    upstream_->Close();
    return Ok();
  }

 private:
  std::unique_ptr<ChunkStream> upstream_;
  std::deque<types::Chunk> pending_;
  ToolCallAccumulator calls_;
  std::string model_;
  int64_t chunks_ = 0, deltas_ = 0, reasoning_deltas_ = 0, tools_ = 0;
  std::string finish_;
};

// Opens the streaming request on the first Recv and opens it again after a retryable failure
// as long as nothing has been delivered.
class RetryingStream final : public types::Stream {
 public:
  using Opener = std::function<std::unique_ptr<ChatStream>()>;

  RetryingStream(ContextPtr ctx, RetryConfig retry, Opener open, std::string model, Sleeper sleep)
      : ctx_(std::move(ctx)),
        retry_(retry),
        open_(std::move(open)),
        model_(std::move(model)),
        sleep_(std::move(sleep)) {}

  // Retries happen only while nothing has been emitted, because reopening would replay the answer
  // from the start. They also need a retryable error and remaining attempts. Example with
  // max_retries 2: failures at attempt_ 0 and 1 reopen the stream, and the third failure is
  // returned, so at most three opens happen.
  Result<types::Chunk> Recv() override {
    for (;;) {
      if (closed_) return Fail(kEndOfStream);
      // Opening is deferred to the first Recv and repeated after each retry.
      if (!current_) current_ = open_();
      Result<types::Chunk> chunk = current_->Recv();
      if (chunk) {
        emitted_ = true;
        return chunk;
      }
      const Error& err = chunk.error();
      // The end of the stream is never retried, and any failure after the first delivered chunk is
      // passed straight through.
      if (Is(err, kEndOfStream) || emitted_) return chunk;
      RetryConfig cfg = NormalizeRetryConfig(retry_);
      if (attempt_ >= cfg.max_retries || !IsRetryableError(err)) return chunk;
      (void)current_->Close();
      current_.reset();
      Duration delay = RetryDelay(cfg, attempt_, err);
      // An injected sleeper replaces SleepRetry. A failed wait ends Recv with the wait's error
      // instead of the stream's.
      Status waited = sleep_ ? sleep_(ctx_, delay) : SleepRetry(ctx_, delay);
      if (!waited) return Fail(waited.error());
      ++attempt_;
    }
  }

  // Marks the stream closed so later Recv calls report the end without reopening anything.
  Status Close() override {
    closed_ = true;
    if (!current_) return Ok();
    Status st = current_->Close();
    current_.reset();
    return st;
  }

 private:
  ContextPtr ctx_;
  RetryConfig retry_;
  Opener open_;
  std::unique_ptr<ChatStream> current_;
  bool emitted_ = false;
  int attempt_ = 0;
  std::string model_;
  bool closed_ = false;
  Sleeper sleep_;
};

}  // namespace

// The retry settings and sleeper are kept for both Complete and Stream. Non-empty configured key
// and base URL override the environment values. Product headers are set after the organisation and
// project headers.
Provider::Provider(OpenAIConfig config, Options options)
    : model_(config.model),
      retry_{config.max_retries, config.base_delay, config.max_delay},
      sleep_(std::move(options.sleep)) {
  ClientOptions co;
  co.http = NewHTTPClient(HTTPSettings{
      config.dial_timeout, config.tls_handshake_timeout, config.response_header_timeout,
      config.expect_continue_timeout, config.allow_local_endpoints});
  // The environment gives the defaults; configured settings replace them.
  co.api_key = LookupEnv(options, "OPENAI_API_KEY").value_or("");
  co.base_url = LookupEnv(options, "OPENAI_BASE_URL").value_or(std::string(kDefaultBaseURL));
  if (auto org = LookupEnv(options, "OPENAI_ORG_ID")) co.headers.Set("OpenAI-Organization", *org);
  if (auto project = LookupEnv(options, "OPENAI_PROJECT_ID")) {
    co.headers.Set("OpenAI-Project", *project);
  }
  if (!config.api_key.empty()) co.api_key = config.api_key;
  if (!config.api_base.empty()) co.base_url = config.api_base;
  net::Headers product = ProductHeaders(config.app_name, config.version, config.distribution);
  for (const net::HeaderField& f : product.Fields()) co.headers.Set(f.name, f.value);
  client_ = std::make_shared<Client>(std::move(co));
}

std::shared_ptr<Provider> New(OpenAIConfig config, Options options) {
  return std::make_shared<Provider>(std::move(config), std::move(options));
}

// Uses the trimmed request model, else the trimmed configured model, else the default. For
// example, "  deepseek-chat " becomes "deepseek-chat".
std::string Provider::ModelName(const Request& request) const {
  if (std::string_view m = text::TrimSpace(request.model); !m.empty()) return std::string(m);
  if (std::string_view m = text::TrimSpace(model_); !m.empty()) return std::string(m);
  return std::string(kDefaultModel);
}

// A body that fails to build is reported at once; only the API call itself is retried.
Completion Provider::Complete(const ContextPtr& ctx, const Request& request) {
  std::string model = ModelName(request);
  Result<std::string> body = BuildParams(request, model, false);
  if (!body) {
    return Completion::Failed(
        BuildFailed(body.error(), "failed to build OpenAI complete request", model));
  }
  Result<ChatCompletion> done = WithRetry<ChatCompletion>(
      ctx, retry_, [&] { return client_->CreateChatCompletion(ctx, *body); }, sleep_);
  if (!done) {
    return Completion::Failed(diagnostic::Wrap(
        WrapAPIError(done.error()), "provider.openai.complete_failed", "provider/openai/complete",
        "OpenAI complete request failed", diagnostic::Context("model", model)));
  }
  return ResponseFromChatCompletion(*done);
}

// The body is built once with streaming on, and every reopen sends the same bytes. Each opened
// stream goes through FilterEmptySSEEvents, so blank and keep-alive events never reach the
// decoder.
Result<StreamPtr> Provider::Stream(const ContextPtr& ctx, const Request& request) {
  std::string model = ModelName(request);
  Result<std::string> body = BuildParams(request, model, true);
  if (!body) return Fail(BuildFailed(body.error(), "failed to build OpenAI stream request", model));
  // The stream may outlive the provider; it keeps the client.
  auto open = [client = client_, ctx, body = std::move(*body), model] {
    return std::make_unique<ChatStream>(
        client->CreateChatCompletionStream(ctx, body, FilterEmptySSEEvents), model);
  };
  return std::make_unique<RetryingStream>(ctx, retry_, std::move(open), model, sleep_);
}

// Wraps an already-open event body in a ChatStream without any retry layer.
StreamPtr NewEventStream(std::unique_ptr<net::Reader> body, std::string api_key,
                         std::string model) {
  return std::make_unique<ChatStream>(ChunkStream::FromBody(std::move(body), std::move(api_key)),
                                      std::move(model));
}

}  // namespace orvello::provider::openai
