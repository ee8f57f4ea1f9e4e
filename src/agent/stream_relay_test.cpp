#include "agent/stream_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/test_support.h"
#include "agent/turn.h"
#include "diagnostic/diagnostic.h"
#include "provider/openai/openai.h"
#include "testing/fake_openai.h"

namespace orvello::agent {
namespace {

using testing::FakeChannel;
using testing::ScriptedProvider;
using testsupport::Fixture;

TEST(AppendToolCallDeltaTest, Table) {
  using D = types::ToolCallDelta;
  struct Case {
    std::string name;
    std::vector<D> deltas;
    std::vector<types::ToolCall> want;
  } cases[] = {
      {"halves joined by index",
       {{.index = 0, .id = "c1", .name = "read", .args = R"({"pa)"},
        {.index = 0, .args = R"(th":1})"}},
       {{.id = "c1", .name = "read", .args = R"({"path":1})"}}},
      {"a later index with a known id joins that call",
       {{.index = 0, .id = "c1", .name = "read", .args = "{"},
        {.index = 1, .id = "c1", .args = "}"}},
       {{.id = "c1", .name = "read", .args = "{}"}}},
      {"a known index with a new id joins the index's call and keeps its id",
       {{.index = 0, .id = "c1", .name = "read"},
        {.index = 0, .id = "c2", .args = "{}"},
        {.index = 5, .id = "c2", .args = " "}},
       {{.id = "c1", .name = "read", .args = "{} "}}},
      {"calls fragment by fragment, interleaved",
       {{.index = 0, .id = "a", .name = "ls", .args = "{"},
        {.index = 1, .id = "b", .name = "grep"},
        {.index = 1, .args = "{}"},
        {.index = 0, .args = "}"}},
       {{.id = "a", .name = "ls", .args = "{}"}, {.id = "b", .name = "grep", .args = "{}"}}},
      {"the first id and name win",
       {{.index = 0, .args = "{"}, {.index = 0, .id = "late", .name = "x", .args = "}"}},
       {{.id = "late", .name = "x", .args = "{}"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::ToolCall> calls;
    std::map<std::string, size_t> keys;
    for (const D& d : c.deltas) appendToolCallDelta(calls, keys, &d);
    appendToolCallDelta(calls, keys, nullptr);
    EXPECT_EQ(calls, c.want);
  }
  D d{.index = 3, .id = "x"};
  EXPECT_EQ(toolCallDeltaKeys(&d), (std::vector<std::string>{"idx-3", "id:x"}));
  EXPECT_TRUE(toolCallDeltaKeys(nullptr).empty());
}

types::Chunk Text(std::string delta) { return {.delta = std::move(delta)}; }

// A streaming desktop channel; channels.desktop.stream is on in the default settings.
struct StreamFixture : Fixture {
  StreamFixture() : Fixture(FakeChannel::kEvents | FakeChannel::kStreaming) {}

  Result<providerCall> Call(const ContextPtr& ctx = Background()) {
    Turn turn(*agent, agent->Equipped(), UserMessage("hi"), "turn-1");
    return turn.callProvider(ctx, provider::Request{});
  }
};

TEST(StreamRelayTest, EveryChunkReachesTheChannelAndTheAnswerIsMerged) {
  StreamFixture f;
  f.model->Push(ScriptedProvider::Chunks({
      Text("Hel"),
      {.reasoning_delta = "thinking"},
      {.tool_call_delta =
           types::ToolCallDelta{.index = 0, .id = "c1", .name = "read", .args = R"({"path")"}},
      Text("lo"),
      {.tool_call_delta = types::ToolCallDelta{.index = 0, .args = R"(:"a"})"}},
      {.usage = types::Usage{.prompt_tokens = 1, .total_tokens = 1}},
      {.finish_reason = "tool_calls",
       .usage = types::Usage{.prompt_tokens = 9, .total_tokens = 12}},
  }));
  Result<providerCall> call = f.Call();
  ASSERT_TRUE(call.has_value()) << call.error().Message();
  EXPECT_TRUE(call->streamed);
  EXPECT_EQ(call->finish_reason, "tool_calls");
  const types::Message& m = *call->response->message;
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.content, "Hello");
  EXPECT_EQ(m.tool_calls, (std::vector<types::ToolCall>{{"c1", "read", R"({"path":"a"})"}}));
  EXPECT_EQ(call->response->usage, (types::Usage{.prompt_tokens = 9, .total_tokens = 12}))
      << "the last usage counts, not the sum";

  auto streams = f.channel->Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].chunks.size(), 7u);
  EXPECT_EQ(streams[0].text, "Hello");
  EXPECT_FALSE(streams[0].end.has_value());
  EXPECT_EQ(streams[0].message.turn_id, "turn-1");
  EXPECT_EQ(streams[0].message.session_id, testsupport::kSession);
  EXPECT_EQ(streams[0].message.chat_id, "chat-1");
  EXPECT_EQ(streams[0].message.role, "assistant");
  EXPECT_TRUE(streams[0].message.id.empty());
}

// Far more chunks than the queue holds: the model's thread waits for room and the relay
// thread for chunks many times over, and neither a chunk nor a wake-up may get lost.
TEST(StreamRelayTest, LongStreamArrivesWholeAndInOrder) {
  StreamFixture f;
  constexpr int kChunks = 3000;
  std::vector<types::Chunk> chunks;
  std::string want;
  for (int i = 0; i < kChunks; ++i) {
    chunks.push_back(Text(std::to_string(i) + ","));
    want += std::to_string(i) + ",";
  }
  for (int call_no = 0; call_no < 3; ++call_no) {
    f.model->Push(ScriptedProvider::Chunks(chunks));
    Result<providerCall> call = f.Call();
    ASSERT_TRUE(call.has_value()) << call.error().Message();
    EXPECT_EQ(call->response->message->content, want);
    auto streams = f.channel->Streams();
    ASSERT_EQ(streams.size(), size_t(call_no + 1));
    EXPECT_EQ(streams.back().chunks.size(), size_t(kChunks));
    EXPECT_EQ(streams.back().text, want);
    EXPECT_FALSE(streams.back().end.has_value());
  }
}

TEST(StreamRelayTest, EmptyStreamAndStreamingOff) {
  StreamFixture f;
  f.model->Push(ScriptedProvider::Chunks({}));
  Result<providerCall> call = f.Call();
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->streamed);
  EXPECT_EQ(call->response->message->content, "");
  EXPECT_TRUE(call->response->message->tool_calls.empty());
  EXPECT_EQ(call->response->usage, types::Usage{});

  // The same channel with channels.desktop.stream off is answered whole.
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->channels["desktop"].stream = false;
  ASSERT_TRUE(f.agent
                  ->Equip([&](Equipment& e) -> Status {
                    e.cfg = cfg;
                    return Ok();
                  })
                  .has_value());
  f.model->Push(ScriptedProvider::Text("whole"));
  call = f.Call();
  ASSERT_TRUE(call.has_value());
  EXPECT_FALSE(call->streamed);
  EXPECT_EQ(call->finish_reason, "stop");
  EXPECT_EQ(call->response->message->content, "whole");
  EXPECT_EQ(f.channel->Streams().size(), 1u) << "only the first call streamed";
}

TEST(StreamRelayTest, ChannelThatStopsReadingFailsTheStep) {
  StreamFixture f;
  f.channel->SetStreamMode(FakeChannel::StreamMode::kReturnAtOnce);
  std::vector<types::Chunk> chunks(100, Text("x"));
  f.model->Push(ScriptedProvider::Chunks(chunks));
  Result<providerCall> call = f.Call();
  ASSERT_FALSE(call.has_value());
  std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(call.error());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->code, "desktop.stream_send");
  EXPECT_EQ(d->source, "desktop/stream_send");
  EXPECT_EQ(d->message, "desktop stream send failed");
  EXPECT_EQ(d->cause, "stream consumer finished before stream ended");
  EXPECT_EQ(d->context.at("session_id"), "\"s1\"");
  EXPECT_EQ(d->context.at("turn_id"), "\"turn-1\"");
  EXPECT_EQ(d->context.at("last_finish_reason"), "\"\"");
  EXPECT_TRUE(d->context.contains("chunk_count"));
  EXPECT_EQ(d->context.at("chunk_count"), d->context.at("delta_count"));
}

TEST(StreamRelayTest, BrokenStreamIsReportedWithItsCounts) {
  StreamFixture f;
  f.model->Push(ScriptedProvider::Chunks({Text("a"), {.finish_reason = "length"}},
                                         Error("connection reset by peer")));
  Result<providerCall> call = f.Call();
  ASSERT_FALSE(call.has_value());
  std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(call.error());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->code, "provider.openai.stream.recv_failed");
  EXPECT_EQ(d->message, "provider stream receive failed");
  EXPECT_EQ(d->cause, "connection reset by peer");
  EXPECT_EQ(d->context, (diagnostic::ContextMap{{"chunk_count", "2"},
                                                {"delta_count", "1"},
                                                {"last_finish_reason", "\"length\""},
                                                {"session_id", "\"s1\""},
                                                {"tool_delta_count", "0"},
                                                {"turn_id", "\"turn-1\""}}));
  // The channel saw the chunks, then the failure.
  auto streams = f.channel->Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].text, "a");
  ASSERT_TRUE(streams[0].end.has_value());
  EXPECT_EQ(diagnostic::FromError(*streams[0].end)->code, "provider.openai.stream.recv_failed");
}

TEST(StreamRelayTest, ChannelHoldingTheStreamIsReleasedByCancellation) {
  StreamFixture f;
  f.channel->SetStreamMode(FakeChannel::StreamMode::kHoldUntilCancelled);
  f.model->Push(ScriptedProvider::Chunks(std::vector<types::Chunk>(40, Text("x"))));
  auto msg = f.UserMessage("hi");
  std::jthread turn([&] { f.agent->processMessage(Background(), msg); });
  ASSERT_TRUE(f.model->WaitForRequests(Background(), 1).has_value());
  // The turn waits on the channel (for room, or for it to finish) until it is cancelled.
  while (!f.agent->CancelCurrentTurn()) std::this_thread::yield();
  turn.join();
  EXPECT_TRUE(f.Outbox().empty());
  std::vector<std::string> types = f.channel->EventTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << "a cancelled turn is quiet";
  auto done = f.Events("turn.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("output_len"), "0");
}

// The OpenAI-compatible adapter against a fake endpoint that streams, breaks off or hangs.
struct OpenAIStreamFixture : StreamFixture {
  OpenAIStreamFixture() {
    auto adapter = testsupport::FakeOpenAIAdapter(server);
    EXPECT_TRUE(agent
                    ->Equip([&](Equipment& e) -> Status {
                      e.provider = adapter;
                      return Ok();
                    })
                    .has_value());
  }
  testing::FakeOpenAIServer server;
};

TEST(StreamRelayTest, CutStreamFromTheEndpoint) {
  OpenAIStreamFixture f;
  f.server.Push({.content = "a long answer that breaks off", .usage = testing::FakeUsage{1, 2, 3}},
                {.text_piece = 4, .break_after = 4});
  Result<providerCall> call = f.Call();
  ASSERT_FALSE(call.has_value());
  std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(call.error());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->code, "provider.openai.stream.recv_failed");
  EXPECT_NE(d->context.at("delta_count"), "0");
}

TEST(StreamRelayTest, CancelWhileTheEndpointHangs) {
  OpenAIStreamFixture f;
  f.server.Push({.content = "the start of an answer"},
                {.text_piece = 4, .break_after = 3, .hang = true});
  auto msg = f.UserMessage("hi");
  std::jthread turn([&] { f.agent->processMessage(Background(), msg); });
  while (f.server.RequestCount() == 0) std::this_thread::yield();
  while (!f.agent->CancelCurrentTurn()) std::this_thread::yield();
  turn.join();  // the hanging transfer does not hold the turn

  EXPECT_TRUE(f.Outbox().empty());
  auto streams = f.channel->Streams();
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_TRUE(streams[0].end.has_value());
  EXPECT_TRUE(Is(*streams[0].end, kCanceled)) << streams[0].end->Message();
  EXPECT_EQ(streams[0].end->Message(), "context canceled") << "the context's error, unwrapped";
}

}  // namespace
}  // namespace orvello::agent
