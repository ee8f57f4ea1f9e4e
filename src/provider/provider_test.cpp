#include "provider/provider.h"

#include <gtest/gtest.h>

#include <deque>

#include "provider/errors.h"

namespace orvello::provider {
namespace {

using types::Chunk;
using types::ToolCall;
using types::ToolCallDelta;
using types::Usage;

// A stream that plays back scripted results and records whether it was closed.
class ScriptedStream final : public types::Stream {
 public:
  explicit ScriptedStream(std::deque<Result<Chunk>> items, bool* closed = nullptr)
      : items_(std::move(items)), closed_(closed) {}
  Result<Chunk> Recv() override {
    if (items_.empty()) return Fail(kEndOfStream);
    Result<Chunk> next = std::move(items_.front());
    items_.pop_front();
    return next;
  }
  Status Close() override {
    if (closed_) *closed_ = true;
    return Ok();
  }

 private:
  std::deque<Result<Chunk>> items_;
  bool* closed_;
};

TEST(CollectStream, EmptyStreamGivesEmptyAssistantMessage) {
  bool closed = false;
  Completion got =
      CollectStream(std::make_unique<ScriptedStream>(std::deque<Result<Chunk>>{}, &closed));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.response && got.response->message);
  EXPECT_EQ(got.response->message->role, "assistant");
  EXPECT_EQ(got.response->message->content, "");
  EXPECT_EQ(got.response->message->reasoning_content, "");
  EXPECT_TRUE(got.response->message->tool_calls.empty());
  EXPECT_EQ(got.response->usage, Usage{});
  EXPECT_EQ(got.response->finish_reason, "");
  EXPECT_TRUE(closed);
}

TEST(CollectStream, JoinsChunksLastUsageWinsEarlyFinishKept) {
  std::deque<Result<Chunk>> items;
  items.push_back(Chunk{.delta = "Hel", .reasoning_delta = "think ", .usage = Usage{1, 2, 3}});
  items.push_back(Chunk{.delta = "lo", .finish_reason = "stop"});
  items.push_back(Chunk{.reasoning_delta = "more",
                        .tool_call_delta = ToolCallDelta{0, "call_1", "read", "{\"a\":"}});
  items.push_back(
      Chunk{.tool_call_delta = ToolCallDelta{0, "", "", "1}"}, .usage = Usage{10, 20, 30}});
  Completion got = CollectStream(std::make_unique<ScriptedStream>(std::move(items)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.response->message->content, "Hello");
  EXPECT_EQ(got.response->message->reasoning_content, "think more");
  EXPECT_EQ(got.response->finish_reason, "stop");
  EXPECT_EQ(got.response->usage, (Usage{10, 20, 30}));  // replaced, not added
  ASSERT_EQ(got.response->message->tool_calls.size(), 1u);
  EXPECT_EQ(got.response->message->tool_calls[0], (ToolCall{"call_1", "read", "{\"a\":1}"}));
}

TEST(CollectStream, ErrorMidStreamKeepsWhatArrived) {
  bool closed = false;
  std::deque<Result<Chunk>> items;
  items.push_back(Chunk{.delta = "one "});
  items.push_back(Chunk{.delta = "two"});
  items.push_back(std::unexpected(Error("connection reset by peer")));
  items.push_back(Chunk{.delta = " never"});
  Completion got = CollectStream(std::make_unique<ScriptedStream>(std::move(items), &closed));
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "connection reset by peer");
  ASSERT_TRUE(got.response);
  EXPECT_EQ(got.response->message->content, "one two");
  EXPECT_TRUE(closed);
}

TEST(CollectStream, WrappedEndOfStreamIsTheEnd) {
  std::deque<Result<Chunk>> items;
  items.push_back(Chunk{.delta = "x"});
  items.push_back(std::unexpected(Wrap(Error(kEndOfStream), "read")));
  Completion got = CollectStream(std::make_unique<ScriptedStream>(std::move(items)));
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.response->message->content, "x");
}

TEST(WrapAsStream, OneChunkThenEnd) {
  auto msg = std::make_shared<types::Message>();
  msg->content = "answer";
  msg->reasoning_content = "why";
  msg->tool_calls = {ToolCall{"c", "n", "{}"}};
  StreamPtr s = WrapAsStream(Response{msg, Usage{1, 1, 2}, ""});
  Result<Chunk> first = s->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Chunk{.delta = "answer",
                           .reasoning_delta = "why",
                           .finish_reason = "stop",
                           .usage = Usage{1, 1, 2}}));  // tool calls are not carried
  EXPECT_TRUE(Is(s->Recv().error(), kEndOfStream));
  EXPECT_TRUE(Is(s->Recv().error(), kEndOfStream));
}

TEST(WrapAsStream, AbsentResponseOrMessageEndsAtOnceAndCloseMarksSent) {
  EXPECT_TRUE(Is(WrapAsStream(std::nullopt)->Recv().error(), kEndOfStream));
  EXPECT_TRUE(Is(WrapAsStream(Response{})->Recv().error(), kEndOfStream));
  auto msg = std::make_shared<types::Message>();
  StreamPtr s = WrapAsStream(Response{msg, {}, "length"});
  ASSERT_TRUE(s->Close());
  EXPECT_TRUE(Is(s->Recv().error(), kEndOfStream));
}

class FakeCompleter final : public Completer {
 public:
  explicit FakeCompleter(Completion answer) : answer_(std::move(answer)) {}
  Completion Complete(const ContextPtr&, const Request&) override { return answer_; }

 private:
  Completion answer_;
};

class FakeStreamer final : public Streamer {
 public:
  explicit FakeStreamer(std::optional<Error> open_error) : open_error_(std::move(open_error)) {}
  Result<StreamPtr> Stream(const ContextPtr&, const Request&) override {
    if (open_error_) return Fail(*open_error_);
    std::deque<Result<Chunk>> items;
    items.push_back(Chunk{.delta = "streamed", .finish_reason = "stop"});
    return std::make_unique<ScriptedStream>(std::move(items), &closed);
  }
  bool closed = false;

 private:
  std::optional<Error> open_error_;
};

TEST(Adapter, CompleterAnswerAndErrorPassUnchanged) {
  auto msg = std::make_shared<types::Message>();
  msg->role = "assistant";
  msg->content = "I can't help with that";
  Error refusal = ToError(APIError(0, "", "refusal", "I can't help with that"));
  ProviderPtr p =
      New(std::make_shared<FakeCompleter>(Completion{Response{msg, {}, "stop"}, refusal}));
  Completion got = p->Complete(Background(), Request{});
  ASSERT_TRUE(got.response && got.err);
  EXPECT_EQ(got.response->message, msg);
  EXPECT_TRUE(got.err->SameAs(refusal));

  // Stream through a completion that failed: the error, no stream.
  Result<StreamPtr> s = p->Stream(Background(), Request{});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(refusal));
}

TEST(Adapter, StreamThroughCompletion) {
  auto msg = std::make_shared<types::Message>();
  msg->content = "whole";
  ProviderPtr p =
      New(std::make_shared<FakeCompleter>(Completion{Response{msg, {}, ""}, std::nullopt}));
  Result<StreamPtr> s = p->Stream(Background(), Request{});
  ASSERT_TRUE(s);
  Result<Chunk> c = (*s)->Recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->delta, "whole");
  EXPECT_EQ(c->finish_reason, "stop");
}

TEST(Adapter, CompleteThroughStream) {
  auto streamer = std::make_shared<FakeStreamer>(std::nullopt);
  ProviderPtr p = New(streamer);
  Completion got = p->Complete(Background(), Request{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.response->message->content, "streamed");
  EXPECT_EQ(got.response->finish_reason, "stop");
  EXPECT_TRUE(streamer->closed);

  ProviderPtr failing = New(std::make_shared<FakeStreamer>(Error("dial failed")));
  Completion bad = failing->Complete(Background(), Request{});
  EXPECT_FALSE(bad.response);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->Message(), "dial failed");
}

struct Neither {
  virtual ~Neither() = default;
};

TEST(AdapterDeathTest, ImplementationWithNeitherCallStops) {
  EXPECT_DEATH(New(std::make_shared<Neither>()),
               "provider: implementation must satisfy Completer or Streamer");
}

TEST(ToolCallAccumulator, JoinsFragments) {
  struct Case {
    const char* name;
    std::vector<ToolCallDelta> deltas;
    std::vector<ToolCall> want;
  };
  const Case cases[] = {
      {"same index, id and name only first",
       {{0, "call_a", "read", "{\"path\":"}, {0, "", "", "\"x\"}"}},
       {{"call_a", "read", "{\"path\":\"x\"}"}}},
      {"new index with a known id joins that call",
       {{0, "call_a", "read", "{"}, {1, "call_a", "", "}"}, {1, "", "", " "}},
       {{"call_a", "read", "{} "}}},
      {"known index wins over a second id",
       {{0, "call_a", "read", "{"}, {0, "call_b", "write", "}"}, {5, "call_b", "", "!"}},
       {{"call_a", "read", "{}!"}}},
      {"first non-empty name wins, later calls appended in order",
       {{0, "", "", "{"}, {0, "call_a", "read", "}"}, {1, "call_b", "ls", "{}"}},
       {{"call_a", "read", "{}"}, {"call_b", "ls", "{}"}}},
  };
  for (const Case& c : cases) {
    ToolCallAccumulator acc;
    for (const ToolCallDelta& d : c.deltas) ASSERT_NE(acc.Append(d), nullptr) << c.name;
    EXPECT_EQ(acc.Calls(), c.want) << c.name;
  }
}

TEST(ToolCallAccumulator, NullDeltaAndCopies) {
  ToolCallAccumulator acc;
  EXPECT_EQ(acc.Append(nullptr), nullptr);
  EXPECT_TRUE(acc.Calls().empty());
  acc.Append(ToolCallDelta{0, "id", "name", "{}"});
  std::vector<ToolCall> calls = acc.Calls();
  calls[0].name = "changed";
  calls.clear();
  ASSERT_EQ(acc.Calls().size(), 1u);
  EXPECT_EQ(acc.Calls()[0].name, "name");
}

}  // namespace
}  // namespace orvello::provider
