// Failed model API calls: one record (APIError) found in any error chain, the questions the
// callers ask of a failure (context overflow, refusal, worth another try), and retries with
// back-off that honour the endpoint's Retry-After.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/headers.h"

namespace orvello::provider {

// One failed model API call; attached to an error as its detail (see ToError).
struct APIError : ErrorDetail {
  int status_code = 0;  // 0 when there was no HTTP status (a refusal, a stream error event)
  std::string code;
  std::string type;  // "refusal" marks a refused answer
  std::string message;
  std::optional<Error> err;  // the cause
  // The fields said, before a key was hidden in them (RedactAPIError), that the request did
  // not fit the context window.
  bool context_length_exceeded = false;

  APIError() = default;
  APIError(int status_code, std::string code, std::string type, std::string message,
           std::optional<Error> err = std::nullopt)
      : status_code(status_code),
        code(std::move(code)),
        type(std::move(type)),
        message(std::move(message)),
        err(std::move(err)) {}

  // The message when set; else "provider api error: status=%d code=%q type=%q" when any of
  // those is set; else the cause's text; else "provider api error".
  std::string Text() const;
};

// An error whose text is a.Text(), carrying a as its detail and wrapping a.err.
Error ToError(APIError a);

// a with the key hidden (RedactKey of provider/http.h) in its code, type and message. What the
// classifiers read in those texts is judged first and kept in the record, so that hiding a key
// never changes whether the error counts as a context overflow. (Refusals and retries are
// judged by the type "refusal" and the status, which a hidden key of 8 bytes or more cannot
// change.)
APIError RedactAPIError(APIError a, std::string_view key);

// Implemented by the error details of API clients that describe a failed call. When a chain
// holds no APIError, APIErrorFromError reads the first such detail along the chain.
class APIErrorFields {
 public:
  virtual ~APIErrorFields() = default;
  virtual int StatusCode() const = 0;
  virtual std::string_view Code() const = 0;
  virtual std::string_view Type() const = 0;
  virtual std::string_view Message() const = 0;
  // See APIError::context_length_exceeded.
  virtual bool ContextLengthExceeded() const { return false; }
};

// Implemented by error details that can hand out the head of the HTTP response they came
// from (read for Retry-After).
class ResponseCarrier {
 public:
  virtual ~ResponseCarrier() = default;
  // nullptr when there was no response.
  virtual const net::Headers* ResponseHeader() const = 0;
};

// Retry settings; the zero value means the defaults.
struct RetryConfig {
  int max_retries = 0;
  Duration base_delay{0};
  Duration max_delay{0};
};

// A copy with the defaults applied: max_retries below 0 becomes 0 and exactly 0 becomes 3;
// a base delay of 0 or less 500 ms; a max delay of 0 or less 30 s.
RetryConfig NormalizeRetryConfig(RetryConfig config);

// The APIError of err: the one in its chain, else one read from the first APIErrorFields
// detail along the chain that has any field set (without a cause).
std::optional<APIError> APIErrorFromError(const Error& err);

// err with its APIError in front: "provider API error: <api error text>", wrapping a copy of
// the APIError whose cause is err. An error without APIError is returned unchanged.
Error WrapAPIError(const Error& err);
std::optional<Error> WrapAPIError(const std::optional<Error>& err);

bool IsRefusalError(const Error& err);
// The request did not fit the model's context window.
bool IsContextLengthError(const Error& err);
// Another attempt may succeed: status 429 or 5xx, or a transient network failure; never
// when the chain holds a context's cancellation or deadline.
bool IsRetryableError(const Error& err);

// The wait before the next attempt (attempt counted from 0): the endpoint's Retry-After when
// it gives more than 0, else base*2^attempt capped at max_delay, drawn evenly from its upper
// half. Pass a normalised configuration.
Duration RetryDelay(const RetryConfig& config, int attempt, const Error& err);

// Waits d unless the context ends first; then answers the context's error.
Status SleepRetry(const ContextPtr& ctx, Duration d);

// How retries wait; SleepRetry unless a test supplies its own.
using Sleeper = std::function<Status(const ContextPtr& ctx, Duration d)>;

// Runs op until it succeeds, with up to max_retries retries (normalised) of retryable
// failures. Errors come back through WrapAPIError; a context that ends before an attempt or
// during a wait answers the context's error.
template <class T, class Op>
Result<T> WithRetry(const ContextPtr& ctx, RetryConfig config, Op&& op, const Sleeper& sleep = {}) {
  RetryConfig cfg = NormalizeRetryConfig(config);
  for (int attempt = 0;; ++attempt) {
    if (auto ended = ctx->Err()) return Fail(*ended);
    Result<T> result = op();
    if (result) return result;
    Error wrapped = WrapAPIError(result.error());
    if (attempt >= cfg.max_retries || !IsRetryableError(wrapped)) return Fail(std::move(wrapped));
    Duration delay = RetryDelay(cfg, attempt, wrapped);
    Status waited = sleep ? sleep(ctx, delay) : SleepRetry(ctx, delay);
    if (!waited) return Fail(waited.error());
  }
}

namespace internal {
// The Retry-After of the first carried response along the chain that gives a usable value;
// 0 when none does. Seconds beyond the duration range give the largest duration.
Duration RetryAfterDelay(const Error& err);
// An HTTP date in one of RFC 9110's three forms.
std::optional<int64_t> ParseHTTPDateUnix(std::string_view text);
}  // namespace internal

}  // namespace orvello::provider
