/*
 * Tests the API error record, the classifiers and the retry timing. ClientRecord stands in for an
 * API client's error detail; it implements both APIErrorFields and ResponseCarrier, so one fake
 * sets the fields and a Retry-After header. ExchangeError builds the HTTP client's URL wrapper
 * around a network cause. RecordingSleeper replaces the wait in WithRetry and records each delay
 * without sleeping. HTTP dates are checked against a fake process clock.
 */
#include "provider/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/syserr.h"
#include "base/time.h"
#include "net/errors.h"
#include "provider/http.h"

namespace orvello::provider {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An API client's own error record, as the OpenAI-compatible client reports an HTTP status.
struct ClientRecord : ErrorDetail, APIErrorFields, ResponseCarrier {
  // Left at 0 with empty texts, the record has no field set and APIErrorFromError skips it.
  int status = 0;
  std::string code, type, message;
  std::optional<net::Headers> header;

  int StatusCode() const override { return status; }
  std::string_view Code() const override { return code; }
  std::string_view Type() const override { return type; }
  std::string_view Message() const override { return message; }
  // Null unless a Retry-After value was given.
  const net::Headers* ResponseHeader() const override { return header ? &*header : nullptr; }
};

// The error's own text holds only the URL and the status, so anything the classifiers find must
// come from the detail's fields.
Error ClientError(int status, std::string message = "", std::string retry_after = "",
                  std::string code = "", std::string type = "") {
  auto rec = std::make_shared<ClientRecord>();
  rec->status = status;
  rec->code = std::move(code);
  rec->type = std::move(type);
  rec->message = std::move(message);
  if (!retry_after.empty()) rec->header = net::Headers{{"Retry-After", retry_after}};
  return Error("POST \"http://127.0.0.1/v1/chat/completions\": " + std::to_string(status))
      .WithDetail(rec);
}

// A failed exchange as the HTTP client reports it: the URL wrapper around a network cause.
Error ExchangeError(const Error& cause, std::string url = "http://127.0.0.1:1/x") {
  // The wrapper's text includes the URL, which lets the tests check that the address is never
  // matched as a phrase.
  auto detail = std::make_shared<net::URLError>();
  detail->op = "Post";
  detail->url = url;
  return WrapText(cause, "Post \"" + url + "\": " + cause.Message()).WithDetail(detail);
}

TEST(APIError, Text) {
  // Status only: the status form, with empty quoted code and type.
  EXPECT_EQ(APIError(502, "", "", "").Text(), "provider api error: status=502 code=\"\" type=\"\"");
  // Quote escapes the embedded double quote.
  EXPECT_EQ(APIError(0, "bad\"code", "", "").Text(),
            "provider api error: status=0 code=\"bad\\\"code\" type=\"\"");
  EXPECT_EQ(APIError(400, "x", "y", "the message").Text(), "the message");
  EXPECT_EQ(APIError(0, "", "", "", Error("cause text")).Text(), "cause text");
  EXPECT_EQ(APIError().Text(), "provider api error");
}

TEST(WrapAPIError, TextChainAndCause) {
  Error plain("plain failure");
  // No record in any form: the very same error comes back.
  EXPECT_TRUE(WrapAPIError(plain).SameAs(plain));

  // Found through a client's fields: the copy gets the given error as its cause.
  Error client = ClientError(429, "Rate limit reached", "3");
  Error wrapped = WrapAPIError(client);
  // The record read from the fields is built with a status of 429 and the message "Rate limit
  // reached", which becomes its Text.
  EXPECT_EQ(wrapped.Message(), "provider API error: Rate limit reached");
  EXPECT_TRUE(Is(wrapped, client));
  const APIError* a = As<APIError>(wrapped);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status_code, 429);
  ASSERT_TRUE(a->err);
  EXPECT_TRUE(a->err->SameAs(client));

  // Wrapping again keeps the text.
  Error twice = WrapAPIError(wrapped);
  // The record found now sits on the inner error, not on twice's argument itself. The copy
  // therefore takes wrapped as its cause, and the text stays the same.
  EXPECT_EQ(twice.Message(), "provider API error: Rate limit reached");
  EXPECT_TRUE(Is(twice, client));

  // The record itself: its own cause is kept, not the record nested in itself.
  Error cause("socket closed");
  Error record = ToError(APIError(500, "", "", "", cause));
  Error w = WrapAPIError(record);
  // The record has an empty message but status 500, so its Text is the status form, prefixed once
  // by the wrapper.
  EXPECT_EQ(w.Message(), "provider API error: provider api error: status=500 code=\"\" type=\"\"");
  ASSERT_TRUE(As<APIError>(w)->err);
  EXPECT_TRUE(As<APIError>(w)->err->SameAs(cause));
}

TEST(APIErrorFromError, FieldsNeedOneValue) {
  // Status 0 with every field empty: the detail is present but yields no record.
  EXPECT_FALSE(APIErrorFromError(ClientError(0)));
  std::optional<APIError> a = APIErrorFromError(Wrap(ClientError(401, "bad key"), "call"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status_code, 401);
  EXPECT_EQ(a->message, "bad key");
  // A record read from fields carries no cause.
  EXPECT_FALSE(a->err);
}

TEST(Classify, ContextLength) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {ToError(APIError(413, "", "", "")), true},
      {ToError(APIError(400, "CONTEXT_LENGTH_EXCEEDED", "", "")), true},
      {ToError(APIError(400, "string_above_max_length", "", "")), true},
      {ToError(APIError(400, "model_maximum_context_hit", "", "")), true},
      {ToError(APIError(400, "", "Context_Length_Error", "")), true},
      {ToError(APIError(400, "invalid_request_error", "", "bad request")), false},
      {Error("The Prompt Is Too Long for this model"), true},
      {Error("request failed: Reduce The Length Of The Messages"), true},
      // A fixed wrapper text hides a cause's phrase unless the cause is a matching APIError.
      {Wrap(Error("maximum context length is 8192"), "complete"), true},
      {WrapText(Error("maximum context length is 8192"), "request failed"), false},
      {WrapText(ToError(APIError(400, "context_length_exceeded", "", "")), "request failed"), true},
      {WrapText(ClientError(400, "", "", "context_length_exceeded"), "request failed"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsContextLengthError(c.err), c.want) << c.err.Message();
  }
}

TEST(Classify, Retryable) {
  // Each case is judged by its error alone, whatever the state of this context.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"429", ClientError(429), true},
      {"500", ClientError(500), true},
      {"503", ClientError(503), true},
      {"400", ClientError(400), false},
      {"401", ClientError(401), false},
      {"404", ClientError(404), false},
      {"413", ClientError(413), false},
      {"refusal", ToError(APIError(0, "", "refusal", "no")), false},
      {"cancelled 503",
       WrapText(Error(kCanceled), "x").WithDetail(std::make_shared<APIError>(503, "", "", "")),
       false},
      {"deadline", Wrap(Error(kDeadlineExceeded), "read body"), false},
      {"refused connection behind the client's wrapper",
       ExchangeError(net::WithNetDetail(Error("Failed to connect"), net::NetError::Kind::kConnect,
                                        ECONNREFUSED)),
       true},
      {"time-out",
       ExchangeError(net::WithNetDetail(Error("too slow"), net::NetError::Kind::kTimeout)), true},
      {"wrapper judged by its inner cause only",
       ExchangeError(net::WithNetDetail(Error("certificate rejected"), net::NetError::Kind::kTLS)),
       false},
      {"an address that reads like a network failure is not judged",
       ExchangeError(net::WithNetDetail(Error("certificate rejected"), net::NetError::Kind::kTLS),
                     "http://127.0.0.1:1/connection reset"),
       false},
      {"text alone", Error("dial tcp: connection refused"), true},
      {"unexpected eof text", Error("read: Unexpected EOF"), true},
      {"end of input", Wrap(Error(kEndOfStream), "read"), true},
      {"broken pipe errno", PathError("write", "/x", EPIPE), true},
      {"other", Error("no such host"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRetryableError(c.err), c.want) << c.name;
}

TEST(Redact, KeysOfEveryLength) {
  struct Case {
    std::string text, key, want;
  };
  // The cases show keys of up to seven bytes left in place, and an eight-byte key replaced at
  // every occurrence, back-to-back ones included.
  const Case cases[] = {
      {"tokens for key a", "a", "tokens for key a"},  // too short to be a secret
      {"tokens for key k", "k", "tokens for key k"},
      {"seven77 seven77", "seven77", "seven77 seven77"},
      {"x [redacted] y", "[redacted]", "x [redacted] y"},
      {"redacted, redacted", "redacted", "[redacted], [redacted]"},
      {"k3y-8bytk3y-8byt.", "k3y-8byt", "[redacted][redacted]."},
      {"", "k3y-8byt", ""},
      {"no key", "", "no key"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactKey(c.text, c.key), c.want) << c.key;
}

TEST(Redact, VerdictsAreTakenBeforeTheKeyIsHidden) {
  // The key hides the phrase the classifier reads.
  APIError a = RedactAPIError(APIError(400, "", "invalid_request_error", "prompt is too long"),
                              "is too long");
  EXPECT_EQ(a.message, "prompt [redacted]");
  EXPECT_TRUE(IsContextLengthError(ToError(a)));
  // The verdict survives WrapAPIError's copy and an outer wrapper.
  EXPECT_TRUE(IsContextLengthError(Wrap(WrapAPIError(ToError(a)), "complete")));

  APIError coded =
      RedactAPIError(APIError(400, "context_length_exceeded", "", ""), "context_length");
  EXPECT_EQ(coded.code, "[redacted]_exceeded");
  EXPECT_TRUE(IsContextLengthError(ToError(coded)));

  // The message holds a key but no phrase, so hiding the key changes nothing.
  EXPECT_FALSE(IsContextLengthError(
      ToError(RedactAPIError(APIError(400, "", "", "bad key sk-0123456789"), "sk-0123456789"))));
}

TEST(Classify, Refusal) {
  // Type "Refusal" matches case-insensitively through a wrapper.
  EXPECT_TRUE(IsRefusalError(Wrap(ToError(APIError(0, "", "Refusal", "no")), "complete")));
  // Here "refusal" is the message, not the type, so it does not count.
  EXPECT_FALSE(IsRefusalError(ClientError(400, "refusal")));
  EXPECT_FALSE(IsRefusalError(Error("refusal")));
}

TEST(RetryDelay, RetryAfterWinsExactlyAndUncapped) {
  // max_delay is 1 s, yet Retry-After values above it are returned as given.
  RetryConfig cfg = NormalizeRetryConfig({.max_delay = seconds(1)});
  EXPECT_EQ(RetryDelay(cfg, 0, WrapAPIError(ClientError(429, "slow down", "2"))), seconds(2));
  // Spaces are trimmed and the plus sign accepted.
  EXPECT_EQ(RetryDelay(cfg, 0, ClientError(429, "", " +7 ")), seconds(7));
  // Too large for the duration type: the longest wait rather than an overflow.
  EXPECT_EQ(RetryDelay(cfg, 0, ClientError(429, "", "99999999999999999")), kMaxDuration);
}

TEST(RetryDelay, UnusableRetryAfterFallsBackOrMovesOn) {
  RetryConfig cfg = NormalizeRetryConfig({});
  // With the defaults, attempt 0 falls in [250 ms, 500 ms]. "0" and "-5" give no wait, "soon" does
  // not parse, and the 1994 date is in the past.
  for (const char* header : {"0", "-5", "soon", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
    Duration d = RetryDelay(cfg, 0, ClientError(503, "", header));
    EXPECT_GE(d, milliseconds(250)) << header;
    EXPECT_LE(d, milliseconds(500)) << header;
  }
  // A useless value moves the search on to the cause.
  Error inner = ClientError(503, "", "4");
  auto outer = std::make_shared<ClientRecord>();
  outer->status = 503;
  outer->header = net::Headers{{"Retry-After", "later"}};
  // The outer "later" does not parse, so the cause's 4 s is used.
  EXPECT_EQ(RetryDelay(cfg, 0, WrapText(inner, "outer").WithDetail(outer)), seconds(4));
}

TEST(RetryDelay, HTTPDatesAgainstTheProcessClock) {
  // Now is 2024-03-01 12:00:00 UTC, so each date below is that many seconds ahead.
  FakeClock clock(Date(2024, 3, 1, 12, 0, 0));
  ScopedProcessClock scoped(clock);
  RetryConfig cfg = NormalizeRetryConfig({});
  EXPECT_EQ(RetryDelay(cfg, 0, ClientError(429, "", "Fri, 01 Mar 2024 12:00:09 GMT")), seconds(9));
  // The two-digit year "24" reads as 2024; 12:01:00 is 60 s ahead.
  EXPECT_EQ(RetryDelay(cfg, 0, ClientError(429, "", "Friday, 01-Mar-24 12:01:00 GMT")),
            seconds(60));
  // Asctime with the day written as a space and one digit.
  EXPECT_EQ(RetryDelay(cfg, 0, ClientError(429, "", "Fri Mar  1 12:00:03 2024")), seconds(3));
  // 31 February fails the day check.
  EXPECT_FALSE(internal::ParseHTTPDateUnix("Fri, 31 Feb 2024 12:00:00 GMT"));
}

TEST(RetryDelay, BackOffRanges) {
  RetryConfig cfg = NormalizeRetryConfig({});
  struct Case {
    int attempt;
    Duration lo, hi;
  };
  // With a 500 ms base, attempt n caps at 500 ms × 2^n. Attempt 6 would reach 32 s, above the 30 s
  // cap, so the wait lies in [15 s, 30 s]; larger attempts stay there.
  const Case cases[] = {{0, milliseconds(250), milliseconds(500)},
                        {1, milliseconds(500), seconds(1)},
                        {2, seconds(1), seconds(2)},
                        {3, seconds(2), seconds(4)},
                        {6, seconds(15), seconds(30)},
                        {200, seconds(15), seconds(30)},
                        {1 << 30, seconds(15), seconds(30)}};
  for (const Case& c : cases) {
    for (int i = 0; i < 50; ++i) {
      Duration d = RetryDelay(cfg, c.attempt, Error("x"));
      ASSERT_GE(d, c.lo) << c.attempt;
      ASSERT_LE(d, c.hi) << c.attempt;
    }
  }
  // An unnormalised zero config gives no wait.
  EXPECT_EQ(RetryDelay(RetryConfig{0, Duration(0), Duration(0)}, 0, Error("x")), Duration(0));
}

TEST(RetryConfig, Normalize) {
  RetryConfig d = NormalizeRetryConfig({});
  EXPECT_EQ(d.max_retries, 3);
  EXPECT_EQ(d.base_delay, milliseconds(500));
  EXPECT_EQ(d.max_delay, seconds(30));
  EXPECT_EQ(NormalizeRetryConfig({.max_retries = -1}).max_retries, 0);
  EXPECT_EQ(NormalizeRetryConfig({.max_retries = 5, .base_delay = -seconds(1)}).base_delay,
            milliseconds(500));
}

struct RecordingSleeper {
  std::vector<Duration> waits;
  // Waits no time but still checks the context. The lambda captures this, so the sleeper must
  // outlive the call it is passed to.
  Sleeper Fn() {
    return [this](const ContextPtr& ctx, Duration d) {
      waits.push_back(d);
      return SleepRetry(ctx, Duration::zero());
    };
  }
};

TEST(WithRetry, AttemptCounts) {
  struct Case {
    int max_retries;
    Error err;
    int want_calls;
  };
  // A max_retries of 0 normalises to 3, giving 4 calls; -1 becomes 0, giving one call; a 400 is
  // not retried.
  const Case cases[] = {{0, ClientError(503), 4},
                        {-1, ClientError(503), 1},
                        {2, ClientError(500), 3},
                        {5, ClientError(400, "bad"), 1}};
  for (const Case& c : cases) {
    RecordingSleeper sleeper;
    int calls = 0;
    Result<int> r = WithRetry<int>(
        Background(), RetryConfig{.max_retries = c.max_retries},
        [&]() -> Result<int> {
          ++calls;
          return Fail(c.err);
        },
        sleeper.Fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(calls, c.want_calls) << c.max_retries;
    // One wait between each pair of calls.
    EXPECT_EQ(sleeper.waits.size(), static_cast<size_t>(c.want_calls - 1));
    EXPECT_TRUE(Is(r.error(), c.err));
    EXPECT_NE(As<APIError>(r.error()), nullptr);  // came back through WrapAPIError
  }
}

TEST(WithRetry, WaitsFollowBackOffAndRetryAfterThenSucceeds) {
  RecordingSleeper sleeper;
  int calls = 0;
  Result<std::string> r = WithRetry<std::string>(
      Background(), RetryConfig{.max_retries = 3, .base_delay = milliseconds(100)},
      [&]() -> Result<std::string> {
        ++calls;
        if (calls == 1) return Fail(ClientError(429, "", "2"));
        if (calls == 2) return Fail(ClientError(502));
        return std::string("ok");
      },
      sleeper.Fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ok");
  ASSERT_EQ(sleeper.waits.size(), 2u);
  // Retry-After on the first failure is used exactly.
  EXPECT_EQ(sleeper.waits[0], seconds(2));
  // Attempt 1 doubles the 100 ms base to a 200 ms cap.
  EXPECT_GE(sleeper.waits[1], milliseconds(100));  // attempt 1: [100 ms, 200 ms]
  EXPECT_LE(sleeper.waits[1], milliseconds(200));
}

TEST(WithRetry, ContextEndsDuringWaitOrBeforeAttempt) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(30));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The first wait is at least 10 s, and the cancel after 30 ms ends it early with the context's
  // error.
  Result<int> r = WithRetry<int>(ctx, RetryConfig{.base_delay = seconds(20)},
                                 []() -> Result<int> { return Fail(ClientError(503)); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));

  // Already ended: the context's error, not the operation's.
  int calls = 0;
  Result<int> r2 = WithRetry<int>(ctx, RetryConfig{}, [&]() -> Result<int> {
    ++calls;
    return 1;
  });
  ASSERT_FALSE(r2);
  // The context is already cancelled, so op is never called.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(r2.error().Message(), "context canceled");
}

TEST(SleepRetry, ZeroDurationAnswersAtOnce) {
  EXPECT_TRUE(SleepRetry(Background(), Duration::zero()));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // A zero wait still reports an ended context.
  Status st = SleepRetry(ctx, Duration::zero());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  // A short real wait on a live context succeeds.
  EXPECT_TRUE(SleepRetry(Background(), milliseconds(1)));
}

}  // namespace
}  // namespace orvello::provider
