/*
 * Tests the desktop channel against a RecordingEmitter that captures each emitted event.
 * ChunkStream replays a fixed list of chunks and can run a hook as each is handed out, which lets
 * a test cancel the context mid-stream. Fixture wires a channel to a fresh emitter and renders
 * events as "type parent payload" lines. Round-trip tests run Confirm or AskQuestion on a thread,
 * wait for the request event, read its id, and answer through RespondPermission or
 * RespondQuestion.
 */
#include "channel/desktop/desktop.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "agent/event/payloads.h"
#include "base/json.h"
#include "testing/recording_emitter.h"

namespace orvello::channel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::RecordingEmitter;

class ChunkStream final : public types::Stream {
 public:
  // after(i) runs once chunk i has been handed out.
  explicit ChunkStream(std::vector<types::Chunk> chunks, std::function<void(size_t)> after = {})
      : chunks_(std::move(chunks)), after_(std::move(after)) {}
  Status Close() override { return Ok(); }
  // Past the last chunk every call returns kEndOfStream. The hook runs just before chunk i is
  // returned, so anything it does happens before StreamSend sees that chunk.
  Result<types::Chunk> Recv() override {
    if (next_ >= chunks_.size()) return Fail(kEndOfStream);
    if (after_) after_(next_);
    return chunks_[next_++];
  }

 private:
  std::vector<types::Chunk> chunks_;
  std::function<void(size_t)> after_;
  size_t next_ = 0;
};

types::Chunk Text(std::string t) { return {.delta = std::move(t)}; }
// An empty id or name means that part is not carried by this fragment.
types::Chunk Call(int index, std::string id, std::string name, std::string args) {
  return {.tool_call_delta = types::ToolCallDelta{index, std::move(id), std::move(name), std::move(args)}};
}

struct Fixture {
  Fixture() { ch.SetEmitter(emitter); }
  // "type parent payload" per event, ids left out (they carry the time).
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : emitter->AgentEvents()) out.push_back(e.type + " " + e.parent_id + " " + e.payload);
    return out;
  }
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  DesktopChannel ch;
  // Turn t1 and session s1 appear in every expected payload below.
  types::Message msg{.turn_id = "t1", .session_id = "s1", .channel = "desktop", .role = "assistant"};
};

TEST(DesktopChannelTest, StreamSendEventLists) {
  struct Case {
    std::string name;
    std::vector<types::Chunk> chunks;
    std::vector<std::string> want;
  };
  // A usage-only chunk adds no delta, but its usage appears in the final assistant.done.
  types::Chunk usage{.usage = types::Usage{.prompt_tokens = 3, .completion_tokens = 2, .total_tokens = 5}};
  // Case one shows the empty delta dropped. In case two the args-only fragment of c1 adds nothing,
  // and the tool call suppresses done. In case three index 0 is named first, so idx-0 is announced
  // before idx-1, and c0 arriving afterwards does not change the id already sent.
  const Case cases[] = {
      {"text only", {Text("Hel"), Text(""), Text("lo"), usage},
       {R"(assistant.delta t1 {"session_id":"s1","turn_id":"t1","delta":"Hel"})",
        R"(assistant.delta t1 {"session_id":"s1","turn_id":"t1","delta":"lo"})",
        R"(assistant.done t1 {"session_id":"s1","turn_id":"t1","role":"assistant","content":"",)"
        R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"}},
      {"tool call after text", {Text("a"), Call(0, "c1", "read", "{\"p"), Call(0, "", "", "\":1}")},
       {R"(assistant.delta t1 {"session_id":"s1","turn_id":"t1","delta":"a"})",
        R"(tool.call t1 {"session_id":"s1","turn_id":"t1","tool_call_id":"c1","name":"read","status":"pending"})"}},
      {"interleaved, args before name, late id",
       {Call(1, "", "", "{}"), Call(0, "", "grep", ""), Call(1, "", "ls", ""), Call(0, "c0", "", "{")},
       {R"(tool.call t1 {"session_id":"s1","turn_id":"t1","tool_call_id":"idx-0","name":"grep","status":"pending"})",
        R"(tool.call t1 {"session_id":"s1","turn_id":"t1","tool_call_id":"idx-1","name":"ls","status":"pending"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ChunkStream s(c.chunks);
    ASSERT_TRUE(f.ch.StreamSend(Background(), f.msg, s));
    EXPECT_EQ(f.Lines(), c.want);
  }
}

TEST(DesktopChannelTest, RenderUIStreamIsCoalescedAndEndsWithTheWholeText) {
  Fixture f;
  std::vector<types::Chunk> chunks = {Call(0, "r1", "render_ui", "")};
  std::string whole;
  // The fragments arrive with no delay between them, so the interval must hold back most render_ui
  // updates.
  for (int i = 0; i < 2000; i++) {
    const std::string piece = "{\"k\":" + std::to_string(i) + "}";
    whole += piece;
    chunks.push_back(Call(0, "", "", piece));
  }
  ChunkStream s(chunks);
  ASSERT_TRUE(f.ch.StreamSend(Background(), f.msg, s));
  const auto events = f.emitter->AgentEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_LT(events.size(), 50u);  // not one per fragment
  auto first = agent::event::DecodePayload<agent::event::ToolCallPayload>(events.front());
  EXPECT_EQ(first->status, "pending");
  // The call is named in a fragment with empty args, so its pending event carries no args.
  EXPECT_EQ(first->args, "");
  auto last = agent::event::DecodePayload<agent::event::ToolCallPayload>(events.back());
  EXPECT_EQ(last->status, "running");
  // The final flush re-sends the complete text even when the last fragment fell inside the
  // interval.
  EXPECT_EQ(last->args, json::QuoteString(whole));
}

TEST(DesktopChannelTest, StreamSendStopsAtAnEndedContext) {
  Fixture f;
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels while chunk 0 is handed out: the "a" delta is still written, then the Done check
  // before the next Recv returns the cancellation.
  ChunkStream s({Text("a"), Text("b")}, [&cancel](size_t i) {
    if (i == 0) cancel();
  });
  auto st = f.ch.StreamSend(ctx, f.msg, s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kCanceled));
  EXPECT_EQ(f.Lines().size(), 1u);  // the first delta, no "assistant.done"
}

TEST(DesktopChannelTest, SendAndIds) {
  Fixture f;
  types::Message user{.id = "u1", .turn_id = "t", .client_message_id = "c", .session_id = "s",
                      .role = "user", .content = "raw", .metadata = {{"display_content", "shown"}}};
  ASSERT_TRUE(f.ch.Send(Background(), user));
  // An empty display_content falls back to the raw content, and role tool is emitted as
  // assistant.message.
  user.metadata["display_content"] = "";
  user.role = "tool";
  ASSERT_TRUE(f.ch.Send(Background(), user));
  // stream_finalized without a turn id goes out as a plain assistant.message; with t9 it becomes
  // assistant.done with parent t9.
  types::Message fin{.id = "a1", .turn_id = "", .role = "assistant", .content = "x", .stream_finalized = true};
  ASSERT_TRUE(f.ch.Send(Background(), fin));
  fin.turn_id = "t9";
  ASSERT_TRUE(f.ch.Send(Background(), fin));
  ASSERT_TRUE(f.ch.EmitModeChanged(Background(), "s", "", "plan"));
  const auto events = f.emitter->AgentEvents();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type, "user.message");
  EXPECT_EQ(events[0].id, "u1");
  EXPECT_EQ(events[0].payload,
            R"({"session_id":"s","turn_id":"t","client_message_id":"c","role":"user","content":"shown"})");
  EXPECT_EQ(events[1].type, "assistant.message");
  EXPECT_NE(events[1].payload.find(R"("content":"raw")"), std::string::npos);
  EXPECT_EQ(events[2].type, "assistant.message");
  EXPECT_EQ(events[3].type, "assistant.done");
  EXPECT_EQ(events[3].parent_id, "t9");
  EXPECT_EQ(events[4].payload, R"({"session_id":"s","mode":"plan"})");
  // Ids the channel makes count up from 1, after the time of making.
  const std::regex id_form("desktop-[0-9]{16,}-([0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(events[3].id, m, id_form)) << events[3].id;
  EXPECT_EQ(m[1], "1");
  ASSERT_TRUE(std::regex_match(events[4].id, m, id_form));
  EXPECT_EQ(m[1], "2");
  EXPECT_EQ(f.emitter->Events()[0].first, "orvello:event");
}

// Waits up to 5 s for n recorded events and returns the id of the nth, which for a request event
// is the request id.
std::string WaitRequestID(const RecordingEmitter& e, size_t n) {
  EXPECT_TRUE(e.WaitFor(n, 5s));
  return e.AgentEvents()[n - 1].id;
}

TEST(DesktopChannelTest, PermissionRoundTrips) {
  Fixture f;
  ConfirmRequest req{.session_id = "s1", .turn_id = "t1", .tool_name = "fetch", .args = "{\"url\":1}",
                     .permission_class = "network"};
  // Approve for the session: later calls of that tool in that session ask nothing.
  OneShot<Result<bool>> answer;
  std::thread asker([&] { answer.Set(f.ch.Confirm(Background(), req)); });
  std::string id = WaitRequestID(*f.emitter, 1);
  // Event counter 1 followed by the 32 hex digits of the random part.
  EXPECT_TRUE(std::regex_match(id, std::regex("desktop-[0-9]+-1[0-9a-f]{32}"))) << id;
  auto payload = agent::event::DecodePayload<agent::event::PermissionPayload>(f.emitter->AgentEvents()[0]);
  EXPECT_TRUE(payload->allow_session);
  EXPECT_EQ(payload->request_id, id);
  // A session-scoped approval of class network is kept, so the repeat Confirm below returns true
  // without a new event.
  ASSERT_TRUE(f.ch.RespondPermission(id, true, "session"));
  asker.join();
  EXPECT_TRUE(**answer.TryGet());
  // The entry was erased when Confirm returned, so a second answer to the same id is rejected.
  EXPECT_EQ(f.ch.RespondPermission(id, true, "once").error().Message(),
            "permission request \"" + id + "\" not pending");
  EXPECT_TRUE(*f.ch.Confirm(Background(), req));
  EXPECT_EQ(f.emitter->Count(), 1u);

  // Another session still asks; a write class always asks and cannot be kept.
  auto deny = [&](ConfirmRequest r, size_t n, std::string_view scope) {
    OneShot<Result<bool>> a;
    std::thread t([&] { a.Set(f.ch.Confirm(Background(), r)); });
    const std::string rid = WaitRequestID(*f.emitter, n);
    EXPECT_TRUE(f.ch.RespondPermission(rid, false, scope));
    t.join();
    return **a.TryGet();
  };
  ConfirmRequest other = req;
  other.session_id = "s2";
  // s2 has no approvals, so it asks; a session-scoped denial records nothing.
  EXPECT_FALSE(deny(other, 2, "session"));
  ConfirmRequest write = req;
  write.permission_class = "write_workspace";
  // Even with fetch approved for s1, write_workspace ignores the approval, asks again, and offers
  // no session option.
  f.ch.ApproveForSession("s1", "fetch");
  EXPECT_FALSE(deny(write, 3, "session"));
  EXPECT_FALSE(agent::event::DecodePayload<agent::event::PermissionPayload>(f.emitter->AgentEvents()[2])->allow_session);
  // After clearing, the network request for s1 asks again.
  f.ch.ClearAutoApprove("s1");
  EXPECT_FALSE(deny(req, 4, "once"));

  // Cancellation ends the wait and the request.
  auto [ctx, cancel] = WithCancel(Background());
  OneShot<Result<bool>> cancelled;
  std::thread t([&] { cancelled.Set(f.ch.Confirm(ctx, req)); });
  const std::string late = WaitRequestID(*f.emitter, 5);
  // Cancel ends the wait with kCanceled and erases the request, so answering it afterwards fails.
  cancel();
  t.join();
  EXPECT_TRUE(Is(cancelled.TryGet()->error(), kCanceled));
  EXPECT_FALSE(f.ch.RespondPermission(late, true, "once").has_value());
}

TEST(DesktopChannelTest, QuestionRoundTrip) {
  Fixture f;
  AskQuestionRequest req{.session_id = "s1", .turn_id = "t1", .question = "Which?"};
  OneShot<Result<AskQuestionResponse>> answer;
  std::thread asker([&] { answer.Set(f.ch.AskQuestion(Background(), req)); });
  const std::string id = WaitRequestID(*f.emitter, 1);
  EXPECT_NE(f.emitter->AgentEvents()[0].payload.find(R"("options":[])"), std::string::npos);
  // free_text and skipped reach the asker unchanged.
  AskQuestionResponse resp{.free_text = "neither", .skipped = true};
  ASSERT_TRUE(f.ch.RespondQuestion(id, resp));
  asker.join();
  EXPECT_EQ(**answer.TryGet(), resp);
  EXPECT_EQ(f.ch.RespondQuestion(id, resp).error().Message(),
            "question request \"" + id + "\" not pending");
}

// Start blocks until its context ends, so it runs on a thread while the test spins until the queue
// is stored.
TEST(DesktopChannelTest, EnqueueNeedsStart) {
  DesktopChannel ch;
  EXPECT_FALSE(ch.Started());
  EXPECT_EQ(ch.Enqueue(Background(), std::make_shared<types::Message>()).error().Message(),
            "desktop channel not started");
  auto queue = std::make_shared<types::MessageQueue>(16);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread start([&] { (void)ch.Start(ctx, queue); });
  while (!ch.Started()) std::this_thread::yield();
  EXPECT_TRUE(ch.Enqueue(Background(), std::make_shared<types::Message>()).has_value());
  EXPECT_TRUE(queue->TryRecv().has_value());
  cancel();
  start.join();
  // Stop does nothing and succeeds.
  EXPECT_TRUE(ch.Stop(Background()).has_value());
}

}  // namespace
}  // namespace orvello::channel::desktop
