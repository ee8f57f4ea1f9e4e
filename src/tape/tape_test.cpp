/*
 * Golden-line and round-trip tests for the entry constructors and payload codecs. The fixture
 * installs a fake process clock fixed at a nanosecond time, so every created_at stamped through
 * Now() equals kStamp. Line encodes a constructed entry to its tape line, and EntryLine builds the
 * expected line around a payload. The round-trip tests decode lines back and check that payload
 * bytes survive a re-encode.
 */
#include "tape/tape.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvello::tape {
namespace {

// The same instant as clock_, in the text form the encoder prints.
constexpr char kStamp[] = "2025-01-02T03:04:05.123456789Z";

class TapeEntryTest : public ::testing::Test {
 protected:
  FakeClock clock_{Date(2025, 1, 2, 3, 4, 5, 123456789)};
  // Declared after clock_, so it is constructed after the clock and destroyed before it, and the
  // process clock never points at a dead object.
  ScopedProcessClock scoped_{clock_};
};

std::string Line(const Result<Entry>& entry) {
  // On failure it records the test failure and returns "", so the caller's comparison fails as
  // well instead of dereferencing an error.
  EXPECT_TRUE(entry) << entry.error().Message();
  if (!entry) return "";
  auto text = json::Encode(*entry);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

std::string EntryLine(std::string_view kind, std::string_view payload) {
  // The payload is inserted unquoted, as the raw JSON object it is.
  return R"({"kind":")" + std::string(kind) + R"(","payload":)" + std::string(payload) +
         R"(,"created_at":")" + kStamp + R"("})";
}

TEST_F(TapeEntryTest, Goldens) {
  types::Message full;
  full.id = "m1";
  full.turn_id = "t1";
  full.client_message_id = "c1";
  full.session_id = "s1";
  full.channel = "desktop";
  full.chat_id = "chat";
  full.role = "assistant";
  full.content = "a < b & c \xff";
  // Set here but absent from the expected line, along with tool_result below.
  full.reasoning_content = "never stored";
  full.attachments = {{"a.png", "image/png", 3, "AAEC", "base64"}};
  // Valid args are embedded compacted with 1.50 kept as written; args that are not JSON (call_2)
  // become a string; empty args (call_3) become null.
  full.tool_calls = {{"call_1", "read", R"({ "path" : "x", "n": 1.50 })"},
                     {"call_2", "bash", R"({"command": "ls)"},
                     {"call_3", "noargs", ""}};
  full.tool_result = types::ToolResult{.tool_call_id = "call_1", .content = "never stored"};
  full.usage = types::Usage{.prompt_tokens = 5};
  full.stream_finalized = true;
  full.created_at = Date(2025, 1, 1);
  // Inserted as z then a; the std::map orders them, so the line has a before z.
  full.metadata["z"] = "last";
  full.metadata["a"] = "first";
  full.memory_refs = {{.id = "s1/t1-user_input-0123456789ab.txt", .bytes = 9}};

  // duration_ms and exit_code of 0 are present values and must both appear in the output.
  types::ToolResult result{.tool_call_id = "call_1",
                           .turn_id = "t1",
                           .tool_name = "bash",
                           .content = "{\"ok\":true}",
                           .is_error = true,
                           .permission_class = "shell_read",
                           .affected_paths = {"a.txt"},
                           .truncated = true,
                           .duration_ms = 0,
                           .exit_code = 0};

  struct Case {
    std::string name;
    std::function<Result<Entry>()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"full message: keys in order, metadata sorted, bad args kept as a string",
       [&] { return NewMessageEntry(full); },
       EntryLine(
           "message",
           R"({"id":"m1","turn_id":"t1","client_message_id":"c1","session_id":"s1",)"
           R"("channel":"desktop","chat_id":"chat","role":"assistant",)"
           R"("content":"a \u003c b \u0026 c \ufffd",)"
           R"("attachments":[{"Name":"a.png","MIMEType":"image/png","Size":3,"Content":"AAEC",)"
           R"("Encoding":"base64"}],)"
           R"("tool_calls":[{"id":"call_1","name":"read","args":{"path":"x","n":1.50}},)"
           R"({"id":"call_2","name":"bash","args":"{\"command\": \"ls"},)"
           R"({"id":"call_3","name":"noargs","args":null}],)"
           R"("metadata":{"a":"first","z":"last"},"usage":{"prompt_tokens":5},)"
           R"("stream_finalized":true,"created_at":"2025-01-01T00:00:00Z",)"
           R"("memory_refs":[{"id":"s1/t1-user_input-0123456789ab.txt","bytes":9}]})")},
      {"absent message gives the empty payload", [] { return NewMessageEntry(nullptr); },
       EntryLine("message",
                 R"({"id":"","turn_id":"","session_id":"","channel":"","chat_id":"","role":"",)"
                 R"("content":"","created_at":"0001-01-01T00:00:00Z"})")},
      {"tool result with exit code 0 and duration 0 writes both",
       [&] { return NewToolResultEntry(result); },
       EntryLine("tool_result",
                 R"({"tool_call_id":"call_1","turn_id":"t1","tool_name":"bash",)"
                 R"("content":"{\"ok\":true}","is_error":true,"permission_class":"shell_read",)"
                 R"("affected_paths":["a.txt"],"truncated":true,"duration_ms":0,"exit_code":0,)"
                 R"("created_at":"2025-01-02T03:04:05.123456789Z"})")},
      {"tool result without exit code has no exit_code key",
       [] { return NewToolResultEntry(types::ToolResult{.tool_call_id = "c", .content = "x"}); },
       EntryLine("tool_result", R"({"tool_call_id":"c","content":"x","is_error":false,)"
                                R"("created_at":"2025-01-02T03:04:05.123456789Z"})")},
      {"absent tool result", [] { return NewToolResultEntry(nullptr); },
       EntryLine("tool_result", R"({"tool_call_id":"","content":"","is_error":false,)"
                                R"("created_at":"2025-01-02T03:04:05.123456789Z"})")},
      {"compact version 0 is written as 1",
       [] { return NewCompactEntryWithPayload({.summary = "s", .compacted_to = 4}); },
       EntryLine("compact",
                 R"({"summary":"s","compacted_to":4,"tokens_before":0,"summary_version":1})")},
      {"compact keeps version 3 and optional keys",
       [] {
         return NewCompactEntryWithPayload({.summary = "s",
                                            .compacted_to = 4,
                                            .tokens_before = 100,
                                            .tokens_after = 10,
                                            .trigger = "manual",
                                            .focus = "api",
                                            .model = "m",
                                            .context_window = 8000,
                                            .summary_version = 3});
       },
       EntryLine("compact",
                 R"({"summary":"s","compacted_to":4,"tokens_before":100,"tokens_after":10,)"
                 R"("trigger":"manual","focus":"api","model":"m","context_window":8000,)"
                 R"("summary_version":3})")},
      {"anchor without state writes null", [] { return NewAnchorEntry("mode/plan", {}); },
       EntryLine("anchor", R"({"name":"mode/plan","state":null})")},
      {"anchor with empty state writes an empty object",
       [] { return NewAnchorEntry("a", types::JsonMap{}); },
       EntryLine("anchor", R"({"name":"a","state":{}})")},
      {"anchor state holds JSON values in key order",
       [] {
         // JsonMap values are raw JSON text: "[1, 2]" is written compacted as [1,2], and keys come
         // out sorted, n before owner.
         return NewAnchorEntry("session/start",
                               types::JsonMap{{"owner", R"("human")"}, {"n", "[1, 2]"}});
       },
       EntryLine("anchor", R"({"name":"session/start","state":{"n":[1,2],"owner":"human"}})")},
      {"event without data leaves it out", [] { return NewEventEntry("turn.done", {}); },
       EntryLine("event", R"({"name":"turn.done"})")},
      {"event with data",
       [] {
         // The value "2" is written as the number 2 and R"("pre")" as the string "pre".
         return NewEventEntry("hook.error", {{"hook", R"("pre")"}, {"code", "2"}});
       },
       EntryLine("event", R"({"name":"hook.error","data":{"code":2,"hook":"pre"}})")},
  };
  for (const Case& c : cases) EXPECT_EQ(Line(c.make()), c.want) << c.name;
}

TEST_F(TapeEntryTest, WholeSecondHasNoFraction) {
  // With no nanoseconds, the stamp prints without any fractional part.
  clock_.Set(Date(2025, 6, 7, 8, 9, 10));
  EXPECT_EQ(Line(NewEventEntry("x", {})),
            R"({"kind":"event","payload":{"name":"x"},"created_at":"2025-06-07T08:09:10Z"})");
}

TEST_F(TapeEntryTest, EventDataKeepsItsBytesWhenReadAndWrittenAgain) {
  // Keys are sorted at every nesting depth, while 1.0 and 1e21 keep their exact number text, so a
  // decode and re-encode reproduces the payload byte for byte.
  const std::string line = Line(
      NewEventEntry("anchor.saved",
                    {{"state", R"({"b":{"d":{"f":{"h":{"j":1.0,"i":1e21}},"e":[]},"c":0},"a":1})"},
                     {"count", "3"}}));
  EXPECT_EQ(line, EntryLine("event", R"({"name":"anchor.saved","data":{"count":3,)"
                                     R"("state":{"a":1,"b":{"c":0,"d":{"e":[],)"
                                     R"("f":{"h":{"i":1e21,"j":1.0}}}}}}})"));
  auto entry = json::Decode<Entry>(line);
  ASSERT_TRUE(entry) << entry.error().Message();
  auto payload = json::Decode<EventPayload>(entry->payload);
  ASSERT_TRUE(payload) << payload.error().Message();
  auto again = json::Encode(*payload);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, entry->payload);
}

TEST_F(TapeEntryTest, MessageRoundTripKeepsRawArgs) {
  types::Message m;
  m.id = "m";
  m.role = "assistant";
  m.tool_calls = {{"c1", "read", R"({"path":"x","n":1.50,"s":"\u00e9"})"}};
  m.usage = types::Usage{};
  m.metadata = {{"k", "v"}};
  m.created_at = Date(2024, 2, 3, 4, 5, 6, 7);
  auto line = Line(NewMessageEntry(m));

  auto entry = json::Decode<Entry>(line);
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(entry->kind, kKindMessage);
  // The entry carries the clock's stamp while the payload keeps the message's own created_at down
  // to the nanosecond.
  EXPECT_EQ(entry->created_at, Date(2025, 1, 2, 3, 4, 5, 123456789));
  auto payload = json::Decode<MessagePayload>(entry->payload);
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(payload->tool_calls.at(0).args, R"({"path":"x","n":1.50,"s":"\u00e9"})");
  EXPECT_EQ(payload->usage, types::Usage{});
  EXPECT_EQ(payload->metadata, m.metadata);
  EXPECT_EQ(payload->created_at, m.created_at);
  EXPECT_EQ(payload->id, "m");
}

TEST(TapeDecodeTest, PayloadsReadLeniently) {
  auto tool = json::Decode<ToolResultPayload>(
      R"({"tool_call_id":"c","exit_code":0,"extra":1,"created_at":"2025-01-02T03:04:05+02:00"})");
  ASSERT_TRUE(tool) << tool.error().Message();
  EXPECT_EQ(tool->exit_code, 0);
  // A missing key leaves the optional empty, whereas exit_code, given as 0, is present.
  EXPECT_FALSE(tool->duration_ms);
  EXPECT_EQ(tool->created_at, Date(2025, 1, 2, 1, 4, 5));

  auto anchor = json::Decode<AnchorPayload>(R"({"name":"a","state":null})");
  ASSERT_TRUE(anchor);
  EXPECT_FALSE(anchor->state);
  anchor = json::Decode<AnchorPayload>(R"({"name":"a","state":{"mode":"plan"}})");
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->state, (types::JsonMap{{"mode", R"("plan")"}}));

  // A bad time is not skipped: it fails the whole decode.
  auto bad_time = json::Decode<Entry>(R"({"kind":"event","created_at":"yesterday"})");
  EXPECT_FALSE(bad_time);
}

}  // namespace
}  // namespace orvello::tape
