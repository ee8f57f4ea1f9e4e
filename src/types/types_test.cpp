/*
 * Checks the JSON forms of the shared records against exact expected texts, round-trips a Message
 * through json::Encode and json::Decode, and checks decode errors word for word. It also checks
 * that JSON map values keep their bytes through a write, a read and a second write. Each golden
 * case holds a lambda that builds and encodes its value, and CheckGoldens compares each output
 * with its expected text, naming the case on mismatch.
 */
#include "types/types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "types/json_fields.h"

namespace orvello::types {
namespace {

// A failed encode fails the test with the error's message and returns empty text, so the golden
// comparison fails too.
template <class T>
std::string Enc(const T& v) {
  auto text = json::Encode(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

// encode runs only when CheckGoldens reaches the case, so each case builds its own value.
struct Golden {
  std::string name;
  std::function<std::string()> encode;
  std::string want;
};

void CheckGoldens(const std::vector<Golden>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

TEST(TypesJsonTest, MessageGoldens) {
  Message full;
  full.id = "m1";
  full.turn_id = "t1";
  full.client_message_id = "c1";
  full.session_id = "s1";
  full.channel = "desktop";
  full.chat_id = "chat";
  full.role = "assistant";
  full.content = "a < b & c";
  full.reasoning_content = "think";
  full.attachments = {{"a.png", "image/png", 3, "AAEC", "base64"}};
  full.tool_calls = {{"call_1", "read", R"({ "path" : "x" })"}};
  full.tool_result = ToolResult{.tool_call_id = "call_1", .content = "ok"};
  // An engaged zero Usage is expected as {}, not null.
  full.usage = Usage{};
  full.stream_finalized = true;
  // 120000000 ns is 0.12 s; trailing zeros are dropped, so the expected time ends in .12Z.
  full.created_at = Date(2025, 1, 2, 3, 4, 5, 120000000);
  // The pairs are given with workspace first but expected with display_content first, because the
  // map keeps its keys sorted.
  full.metadata = {{"workspace", "/w"}, {"display_content", "hi"}};
  full.memory_refs = {{.id = "s1/a.txt"}};

  CheckGoldens({
      {"empty message writes nil lists and records as null", [] { return Enc(Message{}); },
       R"({"ID":"","TurnID":"","ClientMessageID":"","SessionID":"","Channel":"","ChatID":"",)"
       R"("Role":"","Content":"","Attachments":null,"ToolCalls":null,"ToolResult":null,)"
       R"("Usage":null,"StreamFinalized":false,"CreatedAt":"0001-01-01T00:00:00Z",)"
       R"("Metadata":null,"MemoryRefs":null})"},
      {"full message", [&] { return Enc(full); },
       R"({"ID":"m1","TurnID":"t1","ClientMessageID":"c1","SessionID":"s1","Channel":"desktop",)"
       R"("ChatID":"chat","Role":"assistant","Content":"a \u003c b \u0026 c",)"
       R"("reasoning_content":"think",)"
       R"("Attachments":[{"Name":"a.png","MIMEType":"image/png","Size":3,"Content":"AAEC",)"
       R"("Encoding":"base64"}],"ToolCalls":[{"id":"call_1","name":"read","args":{"path":"x"}}],)"
       R"("ToolResult":{"ToolCallID":"call_1","TurnID":"","ToolName":"","Content":"ok",)"
       R"("IsError":false,"PermissionClass":"","AffectedPaths":null,"Truncated":false,)"
       R"("DurationMS":null,"ExitCode":null,"MemoryRefs":null},"Usage":{},)"
       R"("StreamFinalized":true,"CreatedAt":"2025-01-02T03:04:05.12Z",)"
       R"("Metadata":{"display_content":"hi","workspace":"/w"},"MemoryRefs":[{"id":"s1/a.txt"}]})"},
  });
}

TEST(TypesJsonTest, ToolRecordGoldens) {
  CheckGoldens({
      {"tool call args compacted",
       [] {
         // 1.50 keeps its text: compaction removes spacing but does not reformat numbers.
         return Enc(ToolCall{"c", "grep", "{\n  \"n\": 1.50 }"});
       },
       R"({"id":"c","name":"grep","args":{"n":1.50}})"},
      {"tool call without args",
       [] {
         return Enc(ToolCall{"c", "ls", ""});
       },
       R"({"id":"c","name":"ls","args":null})"},
      {"tool call with invalid args keeps them as text",
       [] {
         // An unclosed string makes the args invalid JSON, so they go out as one escaped JSON
         // string.
         return Enc(ToolCall{"c", "ls", R"({"path": "a)"});
       },
       R"({"id":"c","name":"ls","args":"{\"path\": \"a"})"},
      {"tool spec",
       [] {
         return Enc(ToolSpec{"read", "Reads a file", R"({"type":"object"})"});
       },
       R"({"name":"read","description":"Reads a file","parameters":{"type":"object"}})"},
      {"tool call delta",
       [] {
         return Enc(ToolCallDelta{0, "", "", "{\"pa"});
       },
       R"({"Index":0,"ID":"","Name":"","Args":"{\"pa"})"},
      {"tool result present zero duration and exit code",
       [] {
         // duration_ms and exit_code are engaged zeros and are written as 0, while the memory
         // ref's zero bytes is left out.
         return Enc(ToolResult{.tool_call_id = "c",
                               .turn_id = "t",
                               .tool_name = "bash",
                               .content = "{}",
                               .is_error = true,
                               .permission_class = "shell_read",
                               .affected_paths = {"a.go"},
                               .truncated = true,
                               .duration_ms = 0,
                               .exit_code = 0,
                               .memory_refs = {{.id = "x", .bytes = 0}}});
       },
       R"({"ToolCallID":"c","TurnID":"t","ToolName":"bash","Content":"{}","IsError":true,)"
       R"("PermissionClass":"shell_read","AffectedPaths":["a.go"],"Truncated":true,)"
       R"("DurationMS":0,"ExitCode":0,"MemoryRefs":[{"id":"x"}]})"},
  });
}

TEST(TypesJsonTest, UsageChunkAndMemoryRefGoldens) {
  CheckGoldens({
      {"zero usage", [] { return Enc(Usage{}); }, "{}"},
      {"usage",
       [] {
         // The aggregate order is prompt, completion, total, cached prompt, reasoning.
         return Enc(Usage{10, 5, 15, 4, 2});
       },
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
       R"("cached_prompt_tokens":4,"reasoning_tokens":2})"},
      {"usage with one count", [] { return Enc(Usage{.reasoning_tokens = 7}); },
       R"({"reasoning_tokens":7})"},
      {"empty chunk", [] { return Enc(Chunk{}); },
       R"({"Delta":"","ToolCallDelta":null,"FinishReason":"","Usage":null})"},
      {"full chunk",
       [] {
         // Empty Args in a delta still writes "Args":"", unlike a ToolCall's empty args, which
         // writes null.
         return Enc(Chunk{"hi", "hmm", ToolCallDelta{1, "c", "ls", ""}, "stop", Usage{}});
       },
       R"({"Delta":"hi","reasoning_delta":"hmm",)"
       R"("ToolCallDelta":{"Index":1,"ID":"c","Name":"ls","Args":""},"FinishReason":"stop",)"
       R"("Usage":{}})"},
      {"memory ref with id alone", [] { return Enc(MemoryRef{.id = "s/1.txt"}); },
       R"({"id":"s/1.txt"})"},
      {"memory ref with empty id still writes id", [] { return Enc(MemoryRef{}); }, R"({"id":""})"},
      {"full memory ref",
       [] {
         return Enc(MemoryRef{"s/1.txt", "s/1.txt", "tool_grep", "head_tail", "ab12", 300, 4});
       },
       R"({"id":"s/1.txt","path":"s/1.txt","source":"tool_grep","projection":"head_tail",)"
       R"("sha256":"ab12","bytes":300,"original_lines":4})"},
  });
}

// Sets lists, optional records, metadata and a time with one nanosecond, then expects the decoded
// Message to equal the original.
TEST(TypesJsonTest, MessageRoundTrip) {
  Message m;
  m.id = "m";
  m.role = "tool";
  m.attachments = {{"n.txt", "text/plain", 2, "hi", "utf-8"}};
  m.tool_calls = {{"c", "edit", R"({"a":[1,2]})"}};
  m.tool_result = ToolResult{.tool_call_id = "c", .affected_paths = {"x"}, .exit_code = 3};
  m.usage = Usage{.total_tokens = 9};
  // One nanosecond on a leap day checks that every nanosecond digit survives formatting and
  // parsing.
  m.created_at = Date(2024, 2, 29, 23, 59, 59, 1);
  m.metadata = {{"suppress_user_ack", "true"}};
  m.memory_refs = {{"i", "i", "user_input", "head_tail", "ff", 1, 1}};
  auto text = json::Encode(m);
  ASSERT_TRUE(text);
  auto back = json::Decode<Message>(*text);
  ASSERT_TRUE(back) << back.error().Message();
  m.reasoning_content.clear();
  EXPECT_EQ(*back, m);
}

// Each case either expects success and runs check on the result, or expects an exact error message
// and has no check.
TEST(TypesJsonTest, Decoding) {
  struct Case {
    std::string name;
    std::string text;
    std::string want_error;  // empty: success
    std::function<void(const Message&)> check;
  };
  const Case cases[] = {
      {"unknown keys are ignored", R"({"ID":"m","Extra":{"x":[1]},"Role":"user"})", "",
       [](const Message& m) {
         EXPECT_EQ(m.id, "m");
         EXPECT_EQ(m.role, "user");
       }},
      {"null members leave defaults",
       R"({"ID":null,"Attachments":null,"ToolResult":null,"Usage":null,"CreatedAt":null})", "",
       [](const Message& m) { EXPECT_EQ(m, Message{}); }},
      {"null document is an empty message", "null", "",
       [](const Message& m) { EXPECT_EQ(m, Message{}); }},
      {"raw args read back as written", R"({"ToolCalls":[{"id":"c","args":{ "z" : 1.0, "a":2 }},null]})", "",
       [](const Message& m) {
         // The null array element still yields a default ToolCall, so the list keeps two entries.
         ASSERT_EQ(m.tool_calls.size(), 2u);
         // Raw args come back with their original spacing and the 1.0 number text, not compacted.
         EXPECT_EQ(m.tool_calls[0].args, R"({ "z" : 1.0, "a":2 })");
         EXPECT_EQ(m.tool_calls[1], ToolCall{});
       }},
      {"wrong type for text", R"({"ID":5})",
       "json: cannot unmarshal number into field ID of type string", nullptr},
      {"wrong type for nested usage", R"({"Usage":{"total_tokens":"9"}})",
       "json: cannot unmarshal string into field Usage.total_tokens of type int64", nullptr},
      {"wrong type for list", R"({"Attachments":{}})",
       "json: cannot unmarshal object into field Attachments of type []object", nullptr},
      {"bad time", R"({"CreatedAt":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")",
       nullptr},
      {"not an object", "[1]", "json: cannot unmarshal array into value of type object", nullptr},
  };
  for (const auto& c : cases) {
    auto got = json::Decode<Message>(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      c.check(*got);
    } else {
      // ASSERT ends the whole test at the first failing case, so later cases do not run.
      ASSERT_FALSE(got) << c.name;
      // Expected messages name the member path, with nested members joined by dots as in
      // Usage.total_tokens, and the target type such as int64 or []object.
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
  }
}

// Writing takes the keys in map order a, m, n, z. It compacts the nested object, writes "not json"
// as a string and writes empty text as null.
TEST(TypesJsonTest, JsonMapKeepsValuesAndWritesInvalidOnesAsText) {
  json::Writer w;
  WriteJsonMap(w, {{"z", "1"}, {"a", R"({"k": [true, null]})"}, {"m", "not json"}, {"n", ""}});
  EXPECT_EQ(w.Finish().value(), R"({"a":{"k":[true,null]},"m":"not json","n":null,"z":1})");

  // out starts with an entry, so the test shows ReadJsonMap replacing the map rather than merging
  // into it.
  JsonMap out{{"old", "1"}};
  auto st = json::DecodeObject(R"({"ctx":{"b":1.5,"a":"x","c":null,"d":[1]}})", {},
                               [&](json::ObjectReader& r) { ReadJsonMap(r, "ctx", out); });
  ASSERT_TRUE(st);
  // Each value is kept as compact JSON text: the string x as "x" with its quotes, and null as the
  // text null.
  EXPECT_EQ(out, (JsonMap{{"a", "\"x\""}, {"b", "1.5"}, {"c", "null"}, {"d", "[1]"}}));
}

TEST(TypesJsonTest, NestedJsonMapValuesKeepTheirBytes) {
  auto write = [](const JsonMap& values) {
    json::Writer w;
    w.BeginObject().Key("data");
    WriteJsonMap(w, values);
    w.EndObject();
    return w.Finish().value();
  };
  auto read = [](std::string_view text) {
    JsonMap out;
    EXPECT_TRUE(
        json::DecodeObject(text, {}, [&](json::ObjectReader& r) { ReadJsonMap(r, "data", out); }));
    return out;
  };
  // Written in the caller's order, five levels deep, with number texts a parser would change.
  const JsonMap given = {
      {"state", R"({"z":{"y":{"x":{"w":{"v":1.0,"u":1e21}}}},"a":[{"n":2,"m":1.50}]})"},
      {"plain", "1.0"},
  };
  // The first write sorts keys at every level (a before z, m before n, u before v) while keeping
  // 1.0, 1.50 and 1e21 as written.
  const std::string first = write(given);
  EXPECT_EQ(first, R"({"data":{"plain":1.0,"state":{"a":[{"m":1.50,"n":2}],)"
                   R"("z":{"y":{"x":{"w":{"u":1e21,"v":1.0}}}}}}})");
  // Reading the written text and writing it again must give the same bytes, which holds because
  // ReadJsonMap stores each value in WriteJsonMap's sorted compact form.
  EXPECT_EQ(write(read(first)), first);
}

}  // namespace
}  // namespace orvello::types
