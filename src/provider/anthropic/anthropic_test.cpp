// The adapter against the fake Messages endpoint: whole answers, failures, retries, streams.
#include "provider/anthropic/anthropic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/json.h"
#include "base/text.h"

#include "diagnostic/diagnostic.h"
#include "provider/http.h"
#include "testing/echoed_key.h"
#include "testing/fake_anthropic.h"

namespace orvello::provider::anthropic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AnthropicAnswer;
using testing::AnthropicStreamShape;
using testing::FakeAnthropicServer;
using testing::FakeReply;

constexpr const char* kKey = "sk-ant-test-0123456789";

types::MessagePtr UserMsg(std::string text) {
  auto m = std::make_shared<types::Message>();
  m->role = "user";
  m->content = std::move(text);
  return m;
}

Request Ask(std::string text) { return Request{.messages = {UserMsg(std::move(text))}}; }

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
  const auto* d = As<diagnostic::DiagnosticDetail>(err);
  return d != nullptr && d->err() != nullptr ? *d->err() : err;
}

class AnthropicTest : public ::testing::Test {
 protected:
  AnthropicConfig Config() {
    AnthropicConfig c;
    c.api_key = kKey;
    c.api_base = fake_.BaseURL();
    c.model = "fake-model";
    c.allow_local_endpoints = true;
    return c;
  }
  std::shared_ptr<Provider> Make(AnthropicConfig c) {
    Options o;
    o.sleep = [this](const ContextPtr& ctx, Duration d) {
      waits_.push_back(d);
      return SleepRetry(ctx, Duration::zero());
    };
    return New(std::move(c), std::move(o));
  }
  std::shared_ptr<Provider> Make() { return Make(Config()); }

  FakeAnthropicServer fake_;
  std::vector<Duration> waits_;
};

TEST_F(AnthropicTest, CompleteSendsHeadersAndMapsTheAnswer) {
  fake_.Push(
      AnthropicAnswer{.content = {testing::AnthropicThinking("plan"),
                                  testing::AnthropicText("Hello "), testing::AnthropicText("there"),
                                  testing::AnthropicToolUse("tu_1", "read", R"({"path":"a.txt"})")},
                      .usage = {.input_tokens = 12,
                                .output_tokens = 5,
                                .cache_read_input_tokens = 4,
                                .cache_creation_input_tokens = 7}});
  AnthropicConfig c = Config();
  c.api_base = fake_.BaseURL() + "/v1/";
  c.app_name = "  orvello-desktop ";
  c.version = "1.2.3";
  c.distribution = " ";
  Completion got = Make(c)->Complete(Background(), Ask("hi"));
  ASSERT_TRUE(got.ok()) << got.err->Message();
  const types::Message& m = *got.response->message;
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.content, "Hello there");
  EXPECT_EQ(m.reasoning_content, "plan");
  EXPECT_EQ(m.tool_calls, (std::vector<types::ToolCall>{{"tu_1", "read", R"({"path":"a.txt"})"}}));
  EXPECT_EQ(got.response->finish_reason, "tool_use");
  EXPECT_EQ(got.response->usage, (types::Usage{12, 5, 17, 4, 0}));

  ASSERT_EQ(fake_.RequestCount(), 1u);
  testing::RecordedRequest r = fake_.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("x-api-key"), kKey);
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("X-Orvello-App"), "orvello-desktop");
  EXPECT_EQ(r.Header("X-Orvello-Version"), "1.2.3");
  EXPECT_FALSE(r.HasHeader("X-Orvello-Distribution"));
  EXPECT_EQ(
      r.body,
      R"({"model":"fake-model","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})");
}

TEST_F(AnthropicTest, DefaultsAndEmptyKey) {
  fake_.Push(AnthropicAnswer{});
  fake_.Push(AnthropicAnswer{});
  fake_.Push(AnthropicAnswer{});
  AnthropicConfig c = Config();
  c.api_key = "";
  c.model = " ";
  Completion got = Make(c)->Complete(Background(), Ask("x"));
  ASSERT_TRUE(got.ok()) << got.err->Message();
  // An empty answer still comes with its message.
  ASSERT_NE(got.response->message, nullptr);
  EXPECT_EQ(got.response->message->content, "");
  c.max_tokens = 300;
  ASSERT_TRUE(Make(c)->Complete(Background(), Ask("x")).ok());
  Request r = Ask("x");
  r.model = " other ";
  r.max_tokens = 5;
  ASSERT_TRUE(Make(c)->Complete(Background(), r).ok());

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("X-Orvello-App"), "orvello");
  EXPECT_TRUE(reqs[0].body.starts_with(R"({"model":"claude-sonnet-4-6","max_tokens":4096,)"))
      << reqs[0].body;
  EXPECT_TRUE(reqs[1].body.starts_with(R"({"model":"claude-sonnet-4-6","max_tokens":300,)"));
  EXPECT_TRUE(reqs[2].body.starts_with(R"({"model":"other","max_tokens":5,)"));
}

// The test server drops header fields without a value, so this one reads the raw request.
TEST_F(AnthropicTest, EmptyKeyIsStillSent) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string head;
  std::jthread peer([&] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string body = testing::AnthropicMessageBody(AnthropicAnswer{});
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  });
  AnthropicConfig c = Config();
  c.api_key = "  ";
  c.api_base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  Completion got = Make(c)->Complete(Background(), Ask("x"));
  peer.join();
  ::close(fd);
  ASSERT_TRUE(got.ok()) << got.err->Message();
  EXPECT_NE(text::ToLower(head).find("\r\nx-api-key:\r\n"), std::string::npos) << head;
}

TEST_F(AnthropicTest, FailuresAreClassifiedAndRetried) {
  struct Case {
    const char* name;
    FakeReply reply;
    int max_retries;
    size_t want_requests;
    std::string want_cause;
    int want_status;
    bool context_length;
  };
  const Case cases[] = {
      {"400 returned at once", testing::AnthropicInvalidRequestError("messages: field required"), 0,
       1, "provider API error: messages: field required", 400, false},
      {"401", testing::AnthropicAuthenticationError(), 0, 1,
       "provider API error: invalid x-api-key", 401, false},
      {"413 is a context overflow",
       testing::AnthropicErrorReply(413, "request_too_large", "Request exceeds the maximum size"),
       0, 1, "provider API error: Request exceeds the maximum size", 413, true},
      {"429 without body retried", FakeReply::Json(429, ""), 2, 3,
       "provider API error: Too Many Requests", 429, false},
      {"529 overloaded retried", testing::AnthropicOverloadedError(), 1, 2,
       "provider API error: Overloaded", 529, false},
      {"500 with a non-JSON body", FakeReply::Text(500, "upstream exploded\n"), -1, 1,
       "provider API error: upstream exploded", 500, false},
      {"redirect is an answer, not followed", FakeReply::Redirect(307, "http://127.0.0.1:1/v1"), 0,
       1, "provider API error: Temporary Redirect", 307, false},
  };
  for (const Case& c : cases) {
    FakeAnthropicServer fake;
    fake.Server().Reply("POST", "/v1/messages", c.reply);
    AnthropicConfig cfg = Config();
    cfg.api_base = fake.BaseURL();
    cfg.max_retries = c.max_retries;
    Completion got = Make(cfg)->Complete(Background(), Ask("x"));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_FALSE(got.response) << c.name;
    const Error& err = *got.err;
    EXPECT_EQ(err.Message(), "Anthropic complete request failed") << c.name;
    EXPECT_EQ(Inner(err).Message(), c.want_cause) << c.name;
    std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(err);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->code, "provider.anthropic.complete_failed");
    EXPECT_EQ(d->source, "provider/anthropic/complete");
    EXPECT_EQ(d->context.at("model"), "\"fake-model\"");
    std::optional<APIError> api = APIErrorFromError(err);
    ASSERT_TRUE(api) << c.name;
    EXPECT_EQ(api->status_code, c.want_status) << c.name;
    EXPECT_EQ(IsContextLengthError(err), c.context_length) << c.name;
    EXPECT_EQ(fake.RequestCount(), c.want_requests) << c.name;
  }
}

TEST_F(AnthropicTest, RetryAfterWinsAndRecoveryAnswers) {
  fake_.PushReply(testing::AnthropicRateLimitError("2"));
  fake_.PushReply(testing::AnthropicOverloadedError());
  fake_.Push(AnthropicAnswer{.content = {testing::AnthropicText("finally")}});
  AnthropicConfig c = Config();
  c.base_delay = milliseconds(100);
  c.max_delay = seconds(1);
  Completion got = Make(c)->Complete(Background(), Ask("x"));
  ASSERT_TRUE(got.ok()) << got.err->Message();
  EXPECT_EQ(got.response->message->content, "finally");
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[0], seconds(2));  // above max_delay: the endpoint's word wins
  EXPECT_GE(waits_[1], milliseconds(100));
  EXPECT_LE(waits_[1], milliseconds(200));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, reqs[2].body);
}

TEST_F(AnthropicTest, LocalFailuresSendNothing) {
  AnthropicConfig c = Config();
  c.api_base = "127.0.0.1:9/v1";
  Completion got = Make(c)->Complete(Background(), Ask("x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(Inner(*got.err).Message(), R"(invalid Anthropic API base URL "127.0.0.1:9/v1")");
  Result<StreamPtr> s = Make(c)->Stream(Background(), Ask("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(invalid Anthropic API base URL "127.0.0.1:9/v1")");

  // A request that cannot be built carries its diagnostic; a broken tool call does not.
  Request bad{.messages = {nullptr}};
  got = Make()->Complete(Background(), bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err->Message(), "failed to build Anthropic request");
  EXPECT_EQ(diagnostic::FromError(*got.err)->code, "provider.anthropic.request_build_failed");
  s = Make()->Stream(Background(), bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to build Anthropic stream request");

  auto broken = std::make_shared<types::Message>();
  broken->role = "assistant";
  broken->tool_calls = {{"t", "read", "{"}};
  got = Make()->Complete(Background(), Request{.messages = {broken}});
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(diagnostic::FromError(*got.err));
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(AnthropicTest, CancelledContextEndsRetries) {
  fake_.Server().Reply("POST", "/v1/messages", testing::AnthropicOverloadedError());
  auto [ctx, cancel] = WithCancel(Background());
  AnthropicConfig c = Config();
  Options o;
  o.sleep = [cancel = cancel](const ContextPtr& ctx, Duration) {
    cancel();
    return SleepRetry(ctx, Duration::zero());
  };
  Completion got = New(c, o)->Complete(ctx, Ask("x"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(*got.err, kCanceled));
  EXPECT_FALSE(IsRetryableError(*got.err));
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

TEST_F(AnthropicTest, KeyStaysOutOfErrors) {
  fake_.Server().Reply(
      "POST", "/v1/messages",
      testing::AnthropicErrorReply(401, "authentication_error", std::string("bad key ") + kKey));
  Completion got = Make()->Complete(Background(), Ask("x"));
  ASSERT_FALSE(got.ok());
  for (const Error* e = &*got.err; e != nullptr; e = e->Cause()) {
    EXPECT_EQ(e->Message().find(kKey), std::string::npos) << e->Message();
  }
  EXPECT_EQ(APIErrorFromError(*got.err)->message, "bad key [redacted]");
}

// Keys of every length, echoed wherever an error names them.
TEST_F(AnthropicTest, EchoedKeysAreHiddenWhenLongEnough) {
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
          fake_.PushReply(testing::AnthropicErrorReply(400, "invalid_request_error", echoed));
          break;
        case Place::kType:
          fake_.PushReply(testing::AnthropicErrorReply(400, echoed, "rejected"));
          break;
        case Place::kCode: {
          json::Writer w;
          w.BeginObject().Field("type", "error").Key("error").BeginObject();
          w.Field("type", "invalid_request_error").Field("code", echoed);
          w.Field("message", "rejected").EndObject().EndObject();
          fake_.PushReply(testing::FakeReply::Json(400, w.Take()));
          break;
        }
        case Place::kStreamEvent:
          fake_.PushReply(testing::AnthropicRawEventsReply(
              {testing::AnthropicStreamErrorEvent("invalid_request_error", echoed)}));
          break;
      }
      AnthropicConfig c = Config();
      c.api_key = k.key;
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
      switch (place) {
        case Place::kType:
          EXPECT_EQ(a->type, k.want);
          break;
        case Place::kCode:
          EXPECT_EQ(a->code, "");  // the adapter reads no codes
          break;
        default:
          EXPECT_EQ(a->message, k.want);
          EXPECT_TRUE(IsContextLengthError(*err));
      }
      if (k.key.size() >= kMinRedactedKeyBytes) {
        EXPECT_FALSE(testing::ChainShowsKey(*err, k.key)) << err->Message();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Stream

TEST_F(AnthropicTest, StreamAssemblesTextThinkingAndToolInput) {
  const std::string input = R"({"path":"src/main.cpp","limit":20})";
  fake_.Push(
      AnthropicAnswer{
          .content = {testing::AnthropicThinking("think first"),
                      testing::AnthropicText("Héllo wörld"),
                      testing::AnthropicToolUse("tu_9", "read", input)},
          .usage = {.input_tokens = 100, .output_tokens = 7, .cache_read_input_tokens = 20}},
      AnthropicStreamShape{.text_piece = 3, .json_piece = 5});
  std::shared_ptr<Provider> p = Make();
  Result<StreamPtr> s = p->Stream(Background(), Ask("x"));
  ASSERT_TRUE(s) << s.error().Message();
  testing::RecordedRequest r = fake_.Requests().at(0);
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_EQ(r.Header("x-api-key"), kKey);
  EXPECT_TRUE(r.body.ends_with(R"(,"stream":true})")) << r.body;

  // The whole answer through the contract's collector.
  Completion got = CollectStream(std::move(*s));
  ASSERT_TRUE(got.ok()) << got.err->Message();
  const types::Message& m = *got.response->message;
  EXPECT_EQ(m.reasoning_content, "think first");
  EXPECT_EQ(m.content, "Héllo wörld");
  EXPECT_EQ(m.tool_calls, (std::vector<types::ToolCall>{{"tu_9", "read", input}}));
  EXPECT_EQ(got.response->finish_reason, "tool_use");
  EXPECT_EQ(got.response->usage, (types::Usage{100, 7, 107, 20, 0}));
}

TEST_F(AnthropicTest, StreamEventsToChunks) {
  using testing::AnthropicRawEventsReply;
  auto frame = [](std::string_view type, std::string_view data) {
    return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
  };
  auto text = [&](std::string_view t) {
    return frame(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
            std::string(t) + R"("}})");
  };
  const std::string start = frame(
      "message_start",
      R"({"type":"message_start","message":{"usage":{"input_tokens":100,"cache_read_input_tokens":20,"output_tokens":1}}})");
  const std::string delta = frame(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})");
  const std::string stop = frame("message_stop", R"({"type":"message_stop"})");

  types::Chunk usage_chunk{.finish_reason = "end_turn",
                           .usage = types::Usage{.prompt_tokens = 100,
                                                 .completion_tokens = 5,
                                                 .total_tokens = 105,
                                                 .cached_prompt_tokens = 20}};
  auto text_chunk = [](std::string t) { return types::Chunk{.delta = std::move(t)}; };
  auto tool_chunk = [](int index, std::string id, std::string name, std::string args) {
    return types::Chunk{.tool_call_delta = types::ToolCallDelta{index, std::move(id),
                                                                std::move(name), std::move(args)}};
  };

  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<types::Chunk> want;
    std::string want_error;  // "" for a clean end
  };
  const Case cases[] = {
      {"text and usage",
       {start, text("Hel"), text("lo"), delta, stop, text("after stop")},
       {text_chunk("Hel"), text_chunk("lo"), usage_chunk}},
      {"tool call fragments share the block index",
       {start,
        frame(
            "content_block_start",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_1","name":"grep","input":{}}})"),
        frame(
            "content_block_delta",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})"),
        frame(
            "content_block_delta",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})"),
        stop},
       {tool_chunk(1, "tu_1", "grep", ""), tool_chunk(1, "", "", R"({"q":)"),
        tool_chunk(1, "", "", R"("x"})")}},
      {"keep-alives, block stops, empty deltas, other blocks and bad JSON produce nothing",
       {start, "event: ping\ndata: {\"type\": \"ping\"}\n\n", ": comment\n\n", "event: x\n\n",
        frame(
            "content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        text(""), "data: {not json\n\n",
        frame(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
        frame(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})"),
        frame("content_block_stop", R"({"type":"content_block_stop","index":0})"), text("ok"),
        stop},
       {types::Chunk{.reasoning_delta = "hm"}, text_chunk("ok")}},
      {"data split over two lines, CRLF endings, and a last event without its empty line",
       {"data: {\"type\":\"content_block_delta\",\"index\":0,\r\n",
        "data:   \"delta\":{\"type\":\"text_delta\",\"text\":\"joined\"}}  \r\n\r\n",
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
        "\"text\":\"last\"}}"},
       {text_chunk("joined"), text_chunk("last")}},
      {"an answer cut off without message_stop ends normally",
       {start, text("partial")},
       {text_chunk("partial")}},
      {"error event with a blank message",
       {start, text("a"),
        frame("error", R"({"type":"error","error":{"type":"overloaded_error","message":"  "}})"),
        text("never")},
       {text_chunk("a")},
       "anthropic stream error"},
      {"error event with a message",
       {testing::AnthropicStreamErrorEvent("overloaded_error", "Overloaded")},
       {},
       "Overloaded"},
  };
  for (const Case& c : cases) {
    FakeAnthropicServer fake;
    fake.PushReply(AnthropicRawEventsReply(c.pieces));
    AnthropicConfig cfg = Config();
    cfg.api_base = fake.BaseURL();
    Result<StreamPtr> s = Make(cfg)->Stream(Background(), Ask("x"));
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    std::optional<Error> err;
    EXPECT_EQ(Drain(**s, &err), c.want) << c.name;
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->Message(), c.want_error) << c.name;
      std::optional<APIError> api = APIErrorFromError(*err);
      ASSERT_TRUE(api) << c.name;
      EXPECT_EQ(api->status_code, 0);
      EXPECT_EQ(api->type, "overloaded_error");
      EXPECT_FALSE(IsRetryableError(*err));
      // Over: every later Recv reports the end.
      Result<types::Chunk> again = (*s)->Recv();
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), kEndOfStream)) << c.name;
    }
    EXPECT_TRUE((*s)->Close());
  }
}

TEST_F(AnthropicTest, StreamFailuresAreSentOnce) {
  struct Case {
    const char* name;
    FakeReply reply;
    int want_status;
    std::string want_cause;
  };
  const Case cases[] = {
      {"401", testing::AnthropicAuthenticationError(), 401,
       "provider API error: invalid x-api-key"},
      {"529 not retried for a stream", testing::AnthropicOverloadedError(), 529,
       "provider API error: Overloaded"},
  };
  for (const Case& c : cases) {
    FakeAnthropicServer fake;
    fake.Server().Reply("POST", "/v1/messages", c.reply);
    AnthropicConfig cfg = Config();
    cfg.api_base = fake.BaseURL();
    Result<StreamPtr> s = Make(cfg)->Stream(Background(), Ask("x"));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), "Anthropic stream request failed") << c.name;
    EXPECT_EQ(Inner(s.error()).Message(), c.want_cause) << c.name;
    std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(s.error());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code, "provider.anthropic.stream_failed");
    EXPECT_EQ(d->source, "provider/anthropic/stream");
    EXPECT_EQ(APIErrorFromError(s.error())->status_code, c.want_status) << c.name;
    EXPECT_EQ(fake.RequestCount(), 1u) << c.name;
  }

  // A refused connection fails Stream itself, wrapped the same way.
  AnthropicConfig cfg = Config();
  cfg.api_base = "http://127.0.0.1:1";
  Result<StreamPtr> s = Make(cfg)->Stream(Background(), Ask("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Anthropic stream request failed");
  EXPECT_TRUE(IsRetryableError(s.error()));
}

TEST_F(AnthropicTest, BrokenConnectionMidStreamIsAnError) {
  fake_.Push(AnthropicAnswer{.content = {testing::AnthropicText("abcdefgh")}},
             AnthropicStreamShape{.text_piece = 2, .break_after = 4});
  Result<StreamPtr> s = Make()->Stream(Background(), Ask("x"));
  ASSERT_TRUE(s) << s.error().Message();
  std::optional<Error> err;
  std::vector<types::Chunk> got = Drain(**s, &err);
  // message_start, ping, block start, then one delta arrive; the cut body is not a clean end.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].delta, "ab");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsRetryableError(*err)) << err->Message();
}

// An event whose data lines never end: the stream stops at the shared event cap instead of
// holding ever more data.
TEST(AnthropicEventStream, DataOfOneEventIsCapped) {
  // 1 MiB data lines, without the empty line that would end the event.
  class EndlessData final : public net::Reader {
   public:
    Result<size_t> Read(char* dst, size_t n) override {
      if (served_ > (64 << 20)) return Fail(kEndOfStream);  // far past the cap
      size_t k = 0;
      while (k < n) {
        if (pos_ == line_.size()) pos_ = 0;
        size_t part = std::min(n - k, line_.size() - pos_);
        std::memcpy(dst + k, line_.data() + pos_, part);
        pos_ += part;
        k += part;
      }
      served_ += k;
      return k;
    }

   private:
    std::string line_ = "data: " + std::string(1 << 20, 'x') + "\n";
    size_t pos_ = 0;
    size_t served_ = 0;
  };
  StreamPtr s = NewEventStream(std::make_unique<EndlessData>(), kKey);
  Result<types::Chunk> got = s->Recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "sse: event too large");
  EXPECT_TRUE(s->Close().has_value());
}

// A body read from memory: an event's data lines are joined, events decoded in order.
TEST(AnthropicEventStream, ReadsABodyFromMemory) {
  std::string body =
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\n"
      "data: \"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  StreamPtr s = NewEventStream(std::make_unique<net::StringReader>(body), kKey);
  std::optional<Error> err;
  std::vector<types::Chunk> chunks = Drain(*s, &err);
  EXPECT_FALSE(err.has_value());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].delta, "hi");
}

}  // namespace
}  // namespace orvello::provider::anthropic
