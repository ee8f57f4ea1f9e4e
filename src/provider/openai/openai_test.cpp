// The adapter against the fake OpenAI-compatible server.
#include "provider/openai/openai.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "diagnostic/diagnostic.h"
#include "netpolicy/policy.h"
#include "provider/http.h"
#include "testing/echoed_key.h"
#include "testing/fake_openai.h"

namespace orvello::provider::openai {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeAnswer;
using testing::FakeOpenAIServer;
using testing::FakeToolCall;
using testing::FakeUsage;
using testing::StreamShape;

// The configured key for every test that does not set its own; the redaction tests search whole
// error chains for this exact text, so it must not appear in any fixture reply except where a test
// echoes it on purpose.
constexpr const char* kKey = "sk-test-0123456789abcdef";

// Builds a shared user message whose content is the given text; the tests only ever need one user
// turn.
types::MessagePtr UserMsg(std::string text) {
  auto m = std::make_shared<types::Message>();
  m->role = "user";
  m->content = std::move(text);
  return m;
}

// The request carries no model, so ModelName falls back to the fixture's configured "fake-model",
// which is why recorded bodies and diagnostics name that model.
Request Ask(std::string text) {
  Request r;
  r.messages = {UserMsg(std::move(text))};
  return r;
}

// A body that fails to parse records a test failure and yields an empty json value, so the test
// can go on and report its field checks instead of stopping here.
nlohmann::json BodyOf(const testing::RecordedRequest& r) {
  Result<nlohmann::json> j = json::Parse(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : nlohmann::json();
}

// Reads chunks until Recv fails. kEndOfStream counts as a normal end and is never stored. Any
// other error is written to *err when a slot was given and is otherwise dropped. The chunks
// received before the failure are returned either way.
std::vector<types::Chunk> Drain(types::Stream& s, std::optional<Error>* err = nullptr) {
  std::vector<types::Chunk> out;
  for (;;) {
    Result<types::Chunk> c = s.Recv();
    if (!c) {
      if (!Is(c.error(), kEndOfStream) && err != nullptr) *err = c.error();
      return out;
    }
    out.push_back(std::move(*c));
  }
}

// The error a diagnostic was put in front of.
const Error& Inner(const Error& err) {
  // Unwraps at most one layer: when the error carries a DiagnosticDetail with a non-null inner
  // error, that inner error is returned, otherwise the error itself.
  const auto* d = As<diagnostic::DiagnosticDetail>(err);
  return d != nullptr && d->err() != nullptr ? *d->err() : err;
}

// Each test gets its own fake server, environment map and record of retry waits, so counts and
// headers from one test never reach another.
class OpenAITest : public ::testing::Test {
 protected:
  // allow_local_endpoints is set because the fake listens on a local address; the local-endpoint
  // test shows the request is blocked without it. max_retries stays 0, which StreamAttemptCounts
  // shows means three retries.
  OpenAIConfig Config() {
    OpenAIConfig c;
    c.api_key = kKey;
    c.api_base = fake_.BaseURL();
    c.model = "fake-model";
    c.allow_local_endpoints = true;
    return c;
  }
  // The environment lookup reads only env_, so the real process environment cannot supply keys or
  // bases. The sleeper records the delay the provider asked for and then passes zero to
  // SleepRetry, so retries run at once while their timing stays checkable through waits_.
  Options Opts() {
    Options o;
    o.lookup_env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.sleep = [this](const ContextPtr& ctx, Duration d) {
      waits_.push_back(d);
      return SleepRetry(ctx, Duration::zero());
    };
    return o;
  }
  // Every provider made here shares the fixture's env_ and waits_, so environment changes made
  // after construction are still seen.
  std::shared_ptr<Provider> Make(OpenAIConfig c) { return New(std::move(c), Opts()); }
  std::shared_ptr<Provider> Make() { return Make(Config()); }

  FakeOpenAIServer fake_;
  std::map<std::string, std::string> env_;
  std::vector<Duration> waits_;
};

TEST_F(OpenAITest, CompleteSendsHeadersAndMapsTheAnswer) {
  // The five FakeUsage numbers come back as the five Usage fields in the same order, as the check
  // below shows.
  fake_.Push(FakeAnswer{.content = "Hello there",
                        .reasoning = "greet",
                        .tool_calls = {FakeToolCall{"call_1", "read", R"({"path":"a.txt"})"}},
                        .usage = FakeUsage{12, 5, 17, 4, 1}});
  // The organization id comes only from the environment and is sent as the OpenAI-Organization
  // header.
  env_["OPENAI_ORG_ID"] = "org-1";
  OpenAIConfig c = Config();
  // The surrounding spaces are trimmed before the X-Orvello-App header is sent.
  c.app_name = "  orvello-desktop ";
  c.version = "1.2.3";
  // A distribution of only whitespace counts as blank, so the X-Orvello-Distribution header is
  // left out entirely.
  c.distribution = " ";
  Completion got = Make(c)->Complete(Background(), Ask("hi"));
  ASSERT_TRUE(got.ok()) << got.err->Message();
  const types::Message& m = *got.response->message;
  EXPECT_EQ(m.content, "Hello there");
  EXPECT_EQ(m.reasoning_content, "greet");
  EXPECT_EQ(m.tool_calls,
            (std::vector<types::ToolCall>{{"call_1", "read", R"({"path":"a.txt"})"}}));
  // The response keeps the finish reason the fake reported for an answer that carries a tool call.
  EXPECT_EQ(got.response->finish_reason, "tool_calls");
  EXPECT_EQ(got.response->usage, (types::Usage{12, 5, 17, 4, 1}));

  ASSERT_EQ(fake_.RequestCount(), 1u);
  testing::RecordedRequest r = fake_.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.Header("User-Agent"), "orvello/1.0");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Orvello-App"), "orvello-desktop");
  EXPECT_EQ(r.Header("X-Orvello-Version"), "1.2.3");
  EXPECT_FALSE(r.HasHeader("X-Orvello-Distribution"));
  EXPECT_EQ(r.Header("OpenAI-Organization"), "org-1");
  // The whole body is compared: a request without max tokens, temperature or tools produces only
  // model and messages, and Complete adds no stream fields.
  EXPECT_EQ(r.body, R"({"model":"fake-model","messages":[{"role":"user","content":"hi"}]})");
}

TEST_F(OpenAITest, EnvironmentGivesKeyAndBaseWhenSettingsDoNot) {
  fake_.Push(FakeAnswer{.content = "a"});
  fake_.Push(FakeAnswer{.content = "b"});
  env_["OPENAI_API_KEY"] = "sk-from-env";
  // The environment's base is used even with a trailing slash.
  env_["OPENAI_BASE_URL"] = fake_.BaseURL() + "/";
  env_["OPENAI_PROJECT_ID"] = "proj-1";
  OpenAIConfig c = Config();
  // Clearing both settings makes the provider take the key and the base from the environment.
  c.api_key.clear();
  c.api_base.clear();
  ASSERT_TRUE(Make(c)->Complete(Background(), Ask("x")).ok());
  // A configured key and base replace the environment's.
  c.api_key = "sk-configured";
  c.api_base = fake_.BaseURL();
  // The environment base now points at an address that cannot answer, so the second call succeeds
  // only if the configured base wins over it.
  env_["OPENAI_BASE_URL"] = "http://127.0.0.1:1/unused";
  ASSERT_TRUE(Make(c)->Complete(Background(), Ask("x")).ok());
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-from-env");
  EXPECT_EQ(reqs[0].Header("OpenAI-Project"), "proj-1");
  // A blank app_name sends the default "orvello".
  EXPECT_EQ(reqs[0].Header("X-Orvello-App"), "orvello");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer sk-configured");
}

TEST_F(OpenAITest, RetriesHonourRetryAfterThenSucceed) {
  // The first wait must equal the rate-limit reply's one second, so a server-given delay replaces
  // the computed backoff.
  fake_.PushReply(testing::RateLimitError("1"));
  // This reply gives no delay, so the second wait is computed from base_delay and must fall
  // between 100 and 200 ms.
  fake_.PushReply(testing::ServerError());
  fake_.Push(FakeAnswer{.content = "finally"});
  OpenAIConfig c = Config();
  c.base_delay = milliseconds(100);
  Completion got = Make(c)->Complete(Background(), Ask("x"));
  ASSERT_TRUE(got.ok()) << got.err->Message();
  EXPECT_EQ(got.response->message->content, "finally");
  EXPECT_EQ(fake_.RequestCount(), 3u);
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[0], seconds(1));
  EXPECT_GE(waits_[1], milliseconds(100));
  EXPECT_LE(waits_[1], milliseconds(200));
  auto reqs = fake_.Requests();
  // A retry resends the identical body that the first attempt sent.
  EXPECT_EQ(reqs[0].body, reqs[2].body);
}

TEST_F(OpenAITest, FailuresCarryDiagnosticsAndClassify) {
  struct Case {
    const char* name;
    testing::FakeReply reply;
    int max_retries;
    size_t want_requests;
    bool context_length;
    std::string want_cause;
  };
  // Request counts follow max_retries: 2 allows three attempts on a retryable server error, and -1
  // allows one. An error object inside a 200 reply still fails. A non-JSON 502 yields a message
  // built from the status with an empty code and type.
  const Case cases[] = {
      {"context length", testing::ContextLengthError(), 0, 1, true,
       "provider API error: This model's maximum context length is 128000 tokens. However, your "
       "messages resulted in 130512 tokens. Please reduce the length of the messages."},
      {"unauthorized", testing::UnauthorizedError(), 0, 1, false,
       "provider API error: Incorrect API key provided."},
      {"server error retried", testing::ServerError(), 2, 3, false,
       "provider API error: The server had an error while processing your request."},
      {"unavailable once", testing::UnavailableError(), -1, 1, false,
       "provider API error: The engine is currently overloaded, please try again later."},
      {"error object in a 200 answer",
       testing::FakeReply::Json(200, testing::ErrorBody("upstream overloaded", "server_error")), 0,
       1, false, "provider API error: upstream overloaded"},
      {"html from a proxy", testing::FakeReply::Text(502, "<html>bad gateway</html>", "text/html"),
       -1, 1, false, "provider API error: provider api error: status=502 code=\"\" type=\"\""},
  };
  for (const Case& c : cases) {
    // Each case gets its own server, because Reply answers every request with the same failure and
    // the request counts must not mix between cases.
    FakeOpenAIServer fake;
    fake.Server().Reply("POST", "/v1/chat/completions", c.reply);
    OpenAIConfig cfg = Config();
    cfg.api_base = fake.BaseURL();
    cfg.max_retries = c.max_retries;
    Completion got = Make(cfg)->Complete(Background(), Ask("x"));
    ASSERT_FALSE(got.response) << c.name;
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_EQ(fake.RequestCount(), c.want_requests) << c.name;
    // The outer error text is fixed for every failure; the server's own message sits one layer
    // down under the diagnostic.
    EXPECT_EQ(got.err->Message(), "OpenAI complete request failed") << c.name;
    EXPECT_EQ(Inner(*got.err).Message(), c.want_cause) << c.name;
    // The context-length check is made on the outer error, so it has to see through the diagnostic
    // wrapper.
    EXPECT_EQ(IsContextLengthError(*got.err), c.context_length) << c.name;
    std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(*got.err);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->code, "provider.openai.complete_failed");
    EXPECT_EQ(d->source, "provider/openai/complete");
    // Diagnostic context values are stored JSON-encoded, hence the quotes around the model name.
    EXPECT_EQ(d->context.at("model"), "\"fake-model\"");
  }
}

// Error bodies as the major compatible servers send them (shapes kept, texts shortened). The
// agent sees the error Complete returns; below the diagnostic sits the "provider API error"
// wrapper, whose text holds the server's message.
TEST_F(OpenAITest, ClassifiesRealErrorBodies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code, type, message;  // what APIErrorFromError reads
    bool context_length;              // of the returned error
    bool context_length_inner;        // of the wrapper below its diagnostic
    bool retryable;
  };
  // Among these rows: a code given as a number reads as its decimal string. A body that is a JSON
  // array is read from its first element. An error with no "error" wrapper is read from top-level
  // fields. A 400 can count as context length with a generic code. The 413 HTML page counts as
  // context length with empty fields. 402 replies are not retryable.
  const Case cases[] = {
      {"openai context", 400,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, your messages resulted in 130000 tokens. Please reduce the length of the messages.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       "context_length_exceeded", "invalid_request_error",
       "This model's maximum context length is 128000 tokens. However, your messages resulted in "
       "130000 tokens. Please reduce the length of the messages.",
       true, true, false},
      {"openai rate limit", 429,
       R"({"error":{"message":"Rate limit reached for gpt-4o on tokens per min (TPM). Please try again in 2s.","type":"tokens","param":null,"code":"rate_limit_exceeded"}})",
       "rate_limit_exceeded", "tokens",
       "Rate limit reached for gpt-4o on tokens per min (TPM). Please try again in 2s.", false,
       false, true},
      {"openai quota", 429,
       R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})",
       "insufficient_quota", "insufficient_quota",
       "You exceeded your current quota, please check your plan and billing details.", false, false,
       true},
      {"openai server", 500,
       R"({"error":{"message":"The server had an error while processing your request. Sorry about that!","type":"server_error","param":null,"code":null}})",
       "", "server_error",
       "The server had an error while processing your request. Sorry about that!", false, false,
       true},
      {"deepseek context", 400,
       R"({"error":{"message":"This model's maximum context length is 65536 tokens. However, you requested 70000 tokens (70000 in the messages, 0 in the completion). Please reduce the length of the messages or completion.","type":"invalid_request_error","param":null,"code":"invalid_request_error"}})",
       "invalid_request_error", "invalid_request_error",
       "This model's maximum context length is 65536 tokens. However, you requested 70000 tokens "
       "(70000 in the messages, 0 in the completion). Please reduce the length of the messages or "
       "completion.",
       true, true, false},
      {"deepseek balance", 402,
       R"({"error":{"message":"Insufficient Balance","type":"unknown_error","param":null,"code":"invalid_request_error"}})",
       "invalid_request_error", "unknown_error", "Insufficient Balance", false, false, false},
      {"deepseek busy", 503,
       R"({"error":{"message":"Server overloaded, please try again later","type":"server_error","param":null,"code":"server_overloaded"}})",
       "server_overloaded", "server_error", "Server overloaded, please try again later", false,
       false, true},
      {"gemini invalid argument", 400,
       R"([{"error":{"code":400,"message":"The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}}])",
       "400", "",
       "The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).",
       false, false, false},
      {"gemini exhausted", 429,
       R"([{"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}}])",
       "429", "", "Resource has been exhausted (e.g. check quota).", false, false, true},
      {"gemini overloaded", 503,
       R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})",
       "503", "", "The model is overloaded. Please try again later.", false, false, true},
      {"openrouter context", 400,
       R"({"error":{"message":"This endpoint's maximum context length is 163840 tokens. However, you requested about 200000 tokens. Please reduce the length of either one.","code":400,"metadata":{"provider_name":null}}})",
       "400", "",
       "This endpoint's maximum context length is 163840 tokens. However, you requested about "
       "200000 tokens. Please reduce the length of either one.",
       true, true, false},
      {"openrouter credits", 402,
       R"({"error":{"message":"Insufficient credits. Add more using the billing page.","code":402}})",
       "402", "", "Insufficient credits. Add more using the billing page.", false, false, false},
      {"openrouter rate limit", 429,
       R"({"error":{"message":"Rate limit exceeded: free-models-per-day.","code":429,"metadata":{"headers":{"X-RateLimit-Limit":"50"}}}})",
       "429", "", "Rate limit exceeded: free-models-per-day.", false, false, true},
      {"vllm context", 400,
       R"({"object":"error","message":"This model's maximum context length is 4096 tokens. However, you requested 5000 tokens.","type":"BadRequestError","param":null,"code":400})",
       "400", "BadRequestError",
       "This model's maximum context length is 4096 tokens. However, you requested 5000 tokens.",
       true, true, false},
      {"proxy too large", 413, "<html><body>413 Request Entity Too Large</body></html>", "", "", "",
       true, true, false},
  };
  for (const Case& c : cases) {
    FakeOpenAIServer fake;
    fake.Server().Reply("POST", "/v1/chat/completions",
                        testing::FakeReply::Text(c.status, c.body, "application/json"));
    OpenAIConfig cfg = Config();
    cfg.api_base = fake.BaseURL();
    // With retries off, a retryable case makes a single request, and the classification checked is
    // that of the first reply.
    cfg.max_retries = -1;
    Completion got = Make(cfg)->Complete(Background(), Ask("x"));
    ASSERT_TRUE(got.err) << c.name;
    // APIErrorFromError finds the API error beneath the diagnostic and wrapper layers that
    // Complete puts on top.
    std::optional<APIError> a = APIErrorFromError(*got.err);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status_code, c.status) << c.name;
    EXPECT_EQ(a->code, c.code) << c.name;
    EXPECT_EQ(a->type, c.type) << c.name;
    EXPECT_EQ(a->message, c.message) << c.name;
    EXPECT_EQ(IsContextLengthError(*got.err), c.context_length) << c.name;
    EXPECT_EQ(IsContextLengthError(Inner(*got.err)), c.context_length_inner) << c.name;
    EXPECT_EQ(IsRetryableError(*got.err), c.retryable) << c.name;
  }
}

TEST_F(OpenAITest, KeyNeverAppearsInErrors) {
  std::string echoed = std::string("Incorrect API key provided: ") + kKey + ".";
  // Queued replies are used in order: the two Complete calls take this reply and the next, and the
  // Stream call takes the event reply.
  fake_.PushReply(testing::ErrorReply(401, echoed, "invalid_request_error", "invalid_api_key"));
  fake_.PushReply(testing::FakeReply::Text(401, std::string("bad key ") + kKey));
  fake_.PushReply(testing::EventsReply({testing::StreamErrorEvent(echoed)}));
  auto p = Make();
  // Joins the message of every error along the Cause chain, plus the API error's message, so the
  // key is searched for in every text a caller could print.
  auto chain_text = [](const Error& e) {
    std::string all;
    for (const Error* x = &e; x != nullptr; x = x->Cause()) all += x->Message() + "\n";
    if (auto a = APIErrorFromError(e)) all += a->message;
    return all;
  };
  for (int i = 0; i < 2; ++i) {
    Completion got = p->Complete(Background(), Ask("x"));
    ASSERT_TRUE(got.err);
    std::string all = chain_text(*got.err);
    EXPECT_EQ(all.find(kKey), std::string::npos) << all;
    // The key is not just dropped; the "[redacted]" marker shows where it stood.
    EXPECT_NE(all.find("[redacted]"), std::string::npos) << all;
  }
  Result<StreamPtr> s = p->Stream(Background(), Ask("x"));
  ASSERT_TRUE(s);
  std::optional<Error> err;
  Drain(**s, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(chain_text(*err).find(kKey), std::string::npos);
}

// Keys of every length, echoed wherever an error names them.
TEST_F(OpenAITest, EchoedKeysAreHiddenWhenLongEnough) {
  // The key is echoed in each field an error can carry, and also in an error event inside a 200
  // stream.
  enum class Place { kMessage, kType, kCode, kStreamEvent };
  const std::pair<Place, const char*> places[] = {{Place::kMessage, "message"},
                                                  {Place::kType, "type"},
                                                  {Place::kCode, "code"},
                                                  {Place::kStreamEvent, "stream error event"}};
  for (const testing::EchoedKey& k : testing::EchoedKeys()) {
    for (const auto& [place, place_name] : places) {
      SCOPED_TRACE("key " + k.key + " in the " + place_name);
      const std::string echoed = testing::EchoedKeyText(k.key);
      switch (place) {
        case Place::kMessage:
          fake_.PushReply(testing::ErrorReply(400, echoed, "invalid_request_error", "bad_key"));
          break;
        case Place::kType:
          fake_.PushReply(testing::ErrorReply(400, "rejected", echoed, "bad_key"));
          break;
        case Place::kCode:
          fake_.PushReply(testing::ErrorReply(400, "rejected", "invalid_request_error", echoed));
          break;
        case Place::kStreamEvent:
          fake_.PushReply(testing::EventsReply({testing::StreamErrorEvent(echoed)}));
          break;
      }
      OpenAIConfig c = Config();
      c.api_key = k.key;
      // Retries are off so that each case uses exactly the one reply queued for it and leaves none
      // for the next case.
      c.max_retries = -1;
      std::shared_ptr<Provider> p = Make(c);
      std::optional<Error> err;
      if (place == Place::kStreamEvent) {
        Result<StreamPtr> s = p->Stream(Background(), Ask("x"));
        ASSERT_TRUE(s) << s.error().Message();
        Drain(**s, &err);
      } else {
        err = p->Complete(Background(), Ask("x")).err;
      }
      ASSERT_TRUE(err);
      std::optional<APIError> a = APIErrorFromError(*err);
      ASSERT_TRUE(a);
      // The message and stream-event cases must still classify as context-length errors after
      // redaction, so hiding the key must leave the rest of the echoed text intact.
      switch (place) {
        case Place::kType:
          EXPECT_EQ(a->type, k.want);
          break;
        case Place::kCode:
          EXPECT_EQ(a->code, k.want);
          break;
        default:
          EXPECT_EQ(a->message, k.want);
          EXPECT_TRUE(IsContextLengthError(*err));
      }
      // Only keys of at least kMinRedactedKeyBytes must be hidden; shorter keys are allowed to
      // remain in the chain.
      if (k.key.size() >= kMinRedactedKeyBytes) {
        EXPECT_FALSE(testing::ChainShowsKey(*err, k.key)) << err->Message();
      }
    }
  }
}

TEST_F(OpenAITest, RefusalReturnsResponseAndError) {
  // A refusal returns its text as the message content, returns the refusal error alongside it, and
  // has no diagnostic attached.
  fake_.Push(FakeAnswer{.refusal = "I can't help with that."});
  Completion got = Make()->Complete(Background(), Ask("x"));
  ASSERT_TRUE(got.response && got.err);
  EXPECT_EQ(got.response->message->content, "I can't help with that.");
  EXPECT_TRUE(IsRefusalError(*got.err));
  EXPECT_FALSE(diagnostic::FromError(*got.err));
}

TEST_F(OpenAITest, LocalEndpointNeedsPermissionAndRedirectsAreNotFollowed) {
  OpenAIConfig c = Config();
  c.allow_local_endpoints = false;
  c.max_retries = -1;
  Completion refused = Make(c)->Complete(Background(), Ask("x"));
  ASSERT_TRUE(refused.err);
  // The policy refusal is found in the error under the diagnostic, and no request reaches the
  // fake.
  EXPECT_NE(Inner(*refused.err).Message().find(netpolicy::kErrBlockedAddress), std::string::npos)
      << Inner(*refused.err).Message();
  EXPECT_EQ(fake_.RequestCount(), 0u);

  // A redirect to another origin would carry the key along; it is reported, not followed.
  FakeOpenAIServer elsewhere;
  elsewhere.Push(FakeAnswer{.content = "stolen"});
  // The 307 comes back as an API error carrying that status, and the other server is never
  // contacted.
  fake_.PushReply(testing::FakeReply::Redirect(307, elsewhere.BaseURL() + "/chat/completions"));
  Completion got = Make()->Complete(Background(), Ask("x"));
  ASSERT_TRUE(got.err);
  EXPECT_EQ(APIErrorFromError(*got.err)->status_code, 307);
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST_F(OpenAITest, BadBaseShowsOnFirstRequest) {
  OpenAIConfig c = Config();
  c.api_base = "not a url";
  auto p = Make(c);
  Completion got = p->Complete(Background(), Ask("x"));
  ASSERT_TRUE(got.err);
  EXPECT_EQ(diagnostic::FromError(*got.err)->code, "provider.openai.complete_failed");
  // A base that is not a URL fails with the complete_failed diagnostic and is never retried, so no
  // wait is recorded.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(OpenAITest, BuildFailureHasItsDiagnostic) {
  Request bad;
  // A null message makes building the body fail. Stream builds the body before returning, so it
  // fails at once and sends nothing, unlike transport failures, which only show on Recv.
  bad.messages = {nullptr};
  Completion got = Make()->Complete(Background(), bad);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "failed to build OpenAI complete request");
  EXPECT_EQ(diagnostic::FromError(*got.err)->code, "provider.openai.request_build_failed");
  Result<StreamPtr> s = Make()->Stream(Background(), bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to build OpenAI stream request");
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

// ---------------------------------------------------------------------------------------
// Streaming

TEST_F(OpenAITest, StreamDeliversTextReasoningJoinedToolCallsAndUsage) {
  // The fake splits the text and the tool arguments into small pieces and interleaves the two
  // calls' fragments, so the joined results below depend on the adapter passing each fragment
  // through unchanged and in order.
  fake_.Push(
      FakeAnswer{.content = "Looking…",
                 .reasoning = "need files",
                 .tool_calls = {FakeToolCall{"call_a", "read", R"({"path":"src/main.cpp"})"},
                                FakeToolCall{"call_b", "grep", R"({"pattern":"TODO","n":3})"}},
                 .usage = FakeUsage{50, 30, 80}},
      StreamShape{.text_piece = 3, .args_piece = 5, .interleave_tool_calls = true});
  Result<StreamPtr> s = Make()->Stream(Background(), Ask("x"));
  ASSERT_TRUE(s);
  EXPECT_EQ(fake_.RequestCount(), 0u);  // nothing is sent before the first Recv
  std::vector<types::Chunk> chunks = Drain(**s);

  std::string text, reasoning;
  std::map<int, std::string> args;
  for (const types::Chunk& c : chunks) {
    text += c.delta;
    reasoning += c.reasoning_delta;
    if (c.tool_call_delta) {
      // Every fragment names its call, although only the first fragment carried id and name.
      const types::ToolCallDelta& d = *c.tool_call_delta;
      // The fragments are told apart by index only; the id and name are filled in from the
      // accumulator.
      EXPECT_EQ(d.id, d.index == 0 ? "call_a" : "call_b");
      EXPECT_EQ(d.name, d.index == 0 ? "read" : "grep");
      args[d.index] += d.args;
    }
  }
  EXPECT_EQ(text, "Looking…");
  EXPECT_EQ(reasoning, "need files");
  EXPECT_EQ(args[0], R"({"path":"src/main.cpp"})");
  EXPECT_EQ(args[1], R"({"pattern":"TODO","n":3})");
  ASSERT_GE(chunks.size(), 2u);
  // The finish reason arrives one chunk before the last, and the usage requested through
  // stream_options arrives in a final chunk of its own.
  EXPECT_EQ(chunks[chunks.size() - 2].finish_reason, "tool_calls");
  EXPECT_EQ(chunks.back().usage, (types::Usage{50, 30, 80}));
  ASSERT_TRUE((*s)->Close());

  testing::RecordedRequest r = fake_.Requests()[0];
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  nlohmann::json body = BodyOf(r);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
}

TEST_F(OpenAITest, CompleteThroughTheAdapterCollectsAStream) {
  fake_.Push(FakeAnswer{.content = "streamed whole",
                        .tool_calls = {FakeToolCall{"c1", "ls", R"({"path":"."})"}},
                        .usage = FakeUsage{1, 2, 3}});
  auto impl = Make();
  // Collect the adapter's own stream, as a caller of Complete-by-stream would.
  Result<StreamPtr> s = impl->Stream(Background(), Ask("x"));
  ASSERT_TRUE(s);
  // CollectStream joins text, tool calls, usage and finish reason into the same shape that
  // Complete returns.
  Completion got = CollectStream(std::move(*s));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.response->message->content, "streamed whole");
  EXPECT_EQ(got.response->message->tool_calls,
            (std::vector<types::ToolCall>{{"c1", "ls", R"({"path":"."})"}}));
  EXPECT_EQ(got.response->usage, (types::Usage{1, 2, 3}));
  EXPECT_EQ(got.response->finish_reason, "tool_calls");
}

TEST_F(OpenAITest, StreamRetriesBeforeTheFirstChunkOnly) {
  fake_.PushReply(testing::RateLimitError("1"));
  fake_.Push(FakeAnswer{.content = "after the wait"});
  Result<StreamPtr> s = Make()->Stream(Background(), Ask("x"));
  ASSERT_TRUE(s);
  std::optional<Error> err;
  std::vector<types::Chunk> chunks = Drain(**s, &err);
  ASSERT_FALSE(err) << err->Message();
  std::string text;
  for (const auto& c : chunks) text += c.delta;
  EXPECT_EQ(text, "after the wait");
  // The single wait is the one second named by the rate-limit reply, and the second request
  // succeeds.
  EXPECT_EQ(waits_, (std::vector<Duration>{seconds(1)}));
  EXPECT_EQ(fake_.RequestCount(), 2u);
}

TEST_F(OpenAITest, StreamBrokenAfterFirstChunkIsNotReopened) {
  // Role event, then two text events, then the connection is cut.
  fake_.Push(FakeAnswer{.content = "abcdefgh"}, StreamShape{.text_piece = 4, .break_after = 2});
  // This second answer stays queued; the request count of one proves that the broken stream was
  // not reopened.
  fake_.Push(FakeAnswer{.content = "never"});
  Result<StreamPtr> s = Make()->Stream(Background(), Ask("x"));
  ASSERT_TRUE(s);
  std::optional<Error> err;
  std::vector<types::Chunk> chunks = Drain(**s, &err);
  // Only the "abcd" chunk reaches the caller before the cut.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].delta, "abcd");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "OpenAI stream receive failed");
  // The error is retryable by kind, yet it is handed to the caller rather than retried, because a
  // chunk was already delivered.
  EXPECT_TRUE(IsRetryableError(*err));  // retryable in itself, but something was delivered
  std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(*err);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, "provider.openai.stream.recv_failed");
  EXPECT_EQ(d->source, "provider/openai/stream");
  // The diagnostic counts what was delivered before the failure; string values are JSON-encoded,
  // hence the empty quotes for the finish reason.
  EXPECT_EQ(d->context.at("chunk_count"), "1");
  EXPECT_EQ(d->context.at("delta_count"), "1");
  EXPECT_EQ(d->context.at("tool_delta_count"), "0");
  EXPECT_EQ(d->context.at("last_finish_reason"), "\"\"");
  EXPECT_EQ(fake_.RequestCount(), 1u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(OpenAITest, StreamAttemptCounts) {
  struct Case {
    int max_retries;
    size_t want;
  };
  // A negative max_retries makes one attempt, 0 makes four, and 1 makes two, against a server that
  // answers 503 every time.
  for (Case c : {Case{-1, 1}, Case{0, 4}, Case{1, 2}}) {
    FakeOpenAIServer fake;
    fake.Server().Reply("POST", "/v1/chat/completions", testing::UnavailableError());
    OpenAIConfig cfg = Config();
    cfg.api_base = fake.BaseURL();
    cfg.max_retries = c.max_retries;
    Result<StreamPtr> s = Make(cfg)->Stream(Background(), Ask("x"));
    ASSERT_TRUE(s);
    std::optional<Error> err;
    Drain(**s, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(APIErrorFromError(*err)->status_code, 503);
    EXPECT_EQ(fake.RequestCount(), c.want) << c.max_retries;
  }
}

TEST_F(OpenAITest, BadStreamInput) {
  // Takes the second event of a plain "ok" answer, the one that carries the text, so every clean
  // case ends with exactly one "ok" chunk.
  std::string good = testing::StreamEvents(FakeAnswer{.content = "ok"})[1];
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string want_error;  // empty: a clean end
    bool context_length = false;
  };
  // Failures inside a 200 stream are reported as API errors, even when they come before any chunk.
  // Comment lines, event lines without data and blank data are skipped. A missing [DONE] ends the
  // stream cleanly, and anything after [DONE] is never read.
  const Case cases[] = {
      {"error object in a 200 stream",
       {good, testing::StreamErrorEvent("This model's maximum context length is 8192 tokens",
                                        "invalid_request_error", "context_length_exceeded")},
       "provider API error: This model's maximum context length is 8192 tokens",
       true},
      {"error before anything",
       {testing::StreamErrorEvent("upstream provider failed")},
       "provider API error: upstream provider failed"},
      {"error as a text",
       {"data: {\"error\":\"quota exhausted\"}\n\n"},
       "provider API error: quota exhausted"},
      {"not JSON",
       {good, "data: not json\n\n"},
       "openai: decode stream chunk: invalid character 'o' in literal null (expecting 'u')"},
      {"keep-alives and blank data skipped",
       {": ping\n\n", "event: keepalive\n\n", "data:  \n\n", good, "data: [DONE]\n\n"},
       ""},
      {"ends without [DONE]", {good}, ""},
      {"events after [DONE] ignored", {good, "data: [DONE]\n\n", "data: garbage\n\n"}, ""},
  };
  for (const Case& c : cases) {
    FakeOpenAIServer fake;
    fake.PushReply(testing::EventsReply(c.events));
    // Each case's error must not be retried, not even the one that comes before the first chunk,
    // so this queued answer stays unused.
    fake.Push(FakeAnswer{.content = "retried"});  // must never be asked for
    OpenAIConfig cfg = Config();
    cfg.api_base = fake.BaseURL();
    Result<StreamPtr> s = Make(cfg)->Stream(Background(), Ask("x"));
    ASSERT_TRUE(s);
    std::optional<Error> err;
    std::vector<types::Chunk> chunks = Drain(**s, &err);
    EXPECT_EQ(fake.RequestCount(), 1u) << c.name;
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->Message();
      ASSERT_EQ(chunks.size(), 1u) << c.name;
      EXPECT_EQ(chunks[0].delta, "ok");
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Message(), "OpenAI stream receive failed") << c.name;
    EXPECT_EQ(Inner(*err).Message(), c.want_error) << c.name;
    // None of these stream failures is retryable, and only the context-length event is classified
    // as one.
    EXPECT_FALSE(IsRetryableError(*err)) << c.name;
    EXPECT_EQ(IsContextLengthError(*err), c.context_length) << c.name;
  }
}

TEST_F(OpenAITest, CancellingMidStreamEndsTheTransferAtOnce) {
  fake_.Push(FakeAnswer{.content = "first piece and then silence"},
             StreamShape{.text_piece = 6, .break_after = 2, .hang = true});
  auto [ctx, cancel] = WithCancel(Background());
  Result<StreamPtr> s = Make()->Stream(ctx, Ask("x"));
  ASSERT_TRUE(s);
  Result<types::Chunk> first = (*s)->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->delta, "first ");
  // The cancel fires while the second Recv is blocked; the time check shows the cancellation
  // interrupts the read rather than waiting for the server.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Result<types::Chunk> next = (*s)->Recv();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), kCanceled)) << next.error().Message();
  EXPECT_FALSE(IsRetryableError(next.error()));
  EXPECT_LT(took, seconds(3));
  ASSERT_TRUE((*s)->Close());
  // After Close, Recv reports a normal end rather than the cancellation.
  EXPECT_TRUE(Is((*s)->Recv().error(), kEndOfStream));
}

TEST_F(OpenAITest, CloseBeforeFirstRecvSendsNothing) {
  fake_.Push(FakeAnswer{.content = "x"});
  Result<StreamPtr> s = Make()->Stream(Background(), Ask("x"));
  ASSERT_TRUE(s);
  // Closing before the first Recv ends the stream without ever opening a connection.
  ASSERT_TRUE((*s)->Close());
  EXPECT_TRUE(Is((*s)->Recv().error(), kEndOfStream));
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(OpenAITest, ContextEndingDuringRetryWaitEndsTheStream) {
  fake_.PushReply(testing::RateLimitError("30"));
  auto [ctx, cancel] = WithCancel(Background());
  Options o = Opts();
  // The context is cancelled from inside the sleeper, and the full 30-second wait is then handed
  // to SleepRetry, so the test finishes only if the wait ends with the context's error.
  o.sleep = [cancel = cancel](const ContextPtr& c, Duration d) {
    cancel();
    return SleepRetry(c, d);
  };
  Result<StreamPtr> s = New(Config(), o)->Stream(ctx, Ask("x"));
  ASSERT_TRUE(s);
  Result<types::Chunk> r = (*s)->Recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  // The wait was cut short by the cancellation, so no retry request follows the first.
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

}  // namespace
}  // namespace orvello::provider::openai
