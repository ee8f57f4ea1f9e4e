// Request bodies and answer conversion, without a network.
#include <gtest/gtest.h>

#include "provider/openai/openai.h"
#include "provider/openai/sse_filter.h"

namespace orvello::provider::openai {
namespace {

using types::Attachment;
using types::Message;
using types::MessagePtr;
using types::ToolCall;
using types::ToolSpec;

// Builds a shared message with only role and content set.
MessagePtr Msg(std::string role, std::string content) {
  auto m = std::make_shared<Message>();
  m->role = std::move(role);
  m->content = std::move(content);
  return m;
}

MessagePtr ToolMsg(std::string call_id, std::string content) {
  MessagePtr m = Msg("tool", "");
  m->tool_result = types::ToolResult{};
  m->tool_result->tool_call_id = std::move(call_id);
  m->tool_result->content = std::move(content);
  // Set so the golden bodies show that is_error never reaches the request.
  m->tool_result->is_error = true;  // not sent
  return m;
}

TEST(BuildParams, PlainConversationGolden) {
  Request req;
  req.system_prompt = "Be brief.";
  req.messages = {Msg("system", "Project rules"), Msg("user", "hi <there> & you"), Msg("user", "")};
  Provider p(OpenAIConfig{}, Options{});
  std::string model = p.ModelName(req);
  EXPECT_EQ(model, "gpt-4o");
  Result<std::string> body = BuildParams(req, model, false);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be brief."},)"
                   R"({"role":"system","content":"Project rules"},)"
                   R"({"role":"user","content":"hi \u003cthere\u003e \u0026 you"},)"
                   R"({"role":"user","content":""}]})");
}

// The request model "  deepseek-chat " is trimmed and wins over the configured "ignored". A
// max_tokens of 256 and a temperature are both written.
TEST(BuildParams, ToolsAttachmentsTemperatureGolden) {
  Request req;
  req.model = "  deepseek-chat ";
  req.max_tokens = 256;
  req.temperature = 0.7f;
  req.tools = {
      ToolSpec{"read", "Read a file",
               R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"},
      ToolSpec{"ping", "", ""}};
  MessagePtr user = Msg("user", "");
  // Expected outcomes: the empty base64 attachment is skipped, and the upper-case PNG type still
  // passes as an image. "raw" gets the application/octet-stream default.
  user->attachments = {
      Attachment{"notes.txt", "text/plain", 5, "hello", "utf-8"},
      Attachment{"empty.bin", "", 0, "", "base64"},  // skipped
      Attachment{"shot.png", "IMAGE/PNG", 3, "iVBO", "base64"},
      Attachment{"raw", "", 2, "hi", "utf-8"},
  };
  // The empty content is omitted from the assistant entry and reasoning_content is not sent. Both
  // tool calls keep their argument strings as given.
  MessagePtr assistant = Msg("assistant", "");
  assistant->reasoning_content = "not sent back";
  assistant->tool_calls = {ToolCall{"call_1", "read", R"({"path":"a"})"},
                           ToolCall{"call_2", "ping", "{}"}};
  req.messages = {user, assistant, ToolMsg("call_1", "file text"), Msg("assistant", "Done.")};

  // The tool "ping" with empty parameters must come out as "parameters":{}.
  Provider p(OpenAIConfig{.model = "ignored"}, Options{});
  Result<std::string> body = BuildParams(req, p.ModelName(req), false);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(
      *body,
      R"({"model":"deepseek-chat","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":""},)"
      R"({"type":"text","text":"\n\nAttached file: notes.txt (text/plain, 5 bytes)\nhello"},)"
      R"({"type":"image_url","image_url":{"url":"data:IMAGE/PNG;base64,iVBO","detail":"auto"}},)"
      R"({"type":"text","text":"\n\nAttached file: raw (application/octet-stream, 2 bytes)\nhi"}]},)"
      R"({"role":"assistant","tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"ping","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"file text"},)"
      R"({"role":"assistant","content":"Done."}],)"
      R"("max_tokens":256,"temperature":0.7,)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}},)"
      R"({"type":"function","function":{"name":"ping","description":"","parameters":{}}}],)"
      R"("tool_choice":"auto"})");
}

// Streaming appends "stream" and "stream_options" after messages. No max_tokens appears because it
// stays 0.
TEST(BuildParams, StreamAsksForUsage) {
  Request req;
  req.messages = {Msg("user", "x")};
  Result<std::string> body = BuildParams(req, "m", true);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"model":"m","messages":[{"role":"user","content":"x"}],)"
                   R"("stream":true,"stream_options":{"include_usage":true}})");
}

// Each case must fail with exactly this message. Quote escapes a newline as \n and inner quotes as
// \", as in the role and PDF cases. The BMP case shows that an image type outside the four
// supported ones fails even as base64.
TEST(BuildParams, Failures) {
  struct Case {
    const char* name;
    Request req;
    std::string want;
  };
  MessagePtr pdf = Msg("user", "see");
  pdf->attachments = {Attachment{"doc \"1\".pdf", "application/pdf", 10, "JVBERi0=", "base64"}};
  MessagePtr odd_image = Msg("user", "see");
  odd_image->attachments = {Attachment{"a.bmp", "image/bmp", 1, "Qk0=", "base64"}};
  const Case cases[] = {
      {"nil message", Request{.messages = {nullptr}}, "openai: nil message"},
      {"tool without result", Request{.messages = {Msg("tool", "x")}},
       "openai: tool message missing ToolResult"},
      {"unknown role", Request{.messages = {Msg("developer\n", "x")}},
       "openai: unsupported message role \"developer\\n\""},
      {"pdf", Request{.messages = {pdf}},
       "openai: unsupported attachment \"doc \\\"1\\\".pdf\" (application/pdf, base64); only "
       "UTF-8 text and base64 images can be sent directly"},
      {"bmp", Request{.messages = {odd_image}},
       "openai: unsupported attachment \"a.bmp\" (image/bmp, base64); only UTF-8 text and "
       "base64 images can be sent directly"},
      {"array schema", Request{.tools = {ToolSpec{"t", "", "[1]"}}},
       "openai: parse parameters for tool \"t\": json: cannot unmarshal array into a JSON object"},
      {"blank schema", Request{.tools = {ToolSpec{"t", "", "  "}}},
       "openai: parse parameters for tool \"t\": unexpected end of JSON input"},
  };
  // ASSERT_FALSE stops the loop at the first case that unexpectedly succeeds.
  for (const Case& c : cases) {
    Result<std::string> body = BuildParams(c.req, "m", false);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().Message(), c.want) << c.name;
  }
}

// Only the first choice is used. Because reasoning_content is empty, the reasoning comes from
// reasoning.text. The Usage holds prompt, completion, total, cached and reasoning counts, in that
// order.
TEST(ResponseFromChatCompletion, ContentToolCallsUsage) {
  Result<ChatCompletion> done = DecodeChatCompletion(R"({
    "choices":[{"index":0,"message":{"role":"assistant","content":"Let me look.",
      "reasoning_content":"","reasoning":{"text":"thinking about it"},
      "tool_calls":[{"id":"call_9","type":"function","function":{"name":"grep","arguments":"{\"q\":1}"}}]},
      "finish_reason":"tool_calls"},
     {"index":1,"message":{"content":"second choice ignored"}}],
    "usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,
      "prompt_tokens_details":{"cached_tokens":64},"completion_tokens_details":{"reasoning_tokens":7}}})");
  ASSERT_TRUE(done) << done.error().Message();
  Completion got = ResponseFromChatCompletion(*done);
  ASSERT_TRUE(got.ok());
  const Message& m = *got.response->message;
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.content, "Let me look.");
  EXPECT_EQ(m.reasoning_content, "thinking about it");
  EXPECT_EQ(m.tool_calls, (std::vector<ToolCall>{{"call_9", "grep", R"({"q":1})"}}));
  EXPECT_EQ(got.response->finish_reason, "tool_calls");
  EXPECT_EQ(got.response->usage, (types::Usage{100, 20, 120, 64, 7}));
}

// A refusal yields both a response and an error. The refusal text becomes the message content, and
// the error is recognised by IsRefusalError.
TEST(ResponseFromChatCompletion, RefusalGivesResponseAndError) {
  Result<ChatCompletion> done = DecodeChatCompletion(
      R"({"choices":[{"message":{"content":null,"refusal":"I can't help with that."},"finish_reason":"stop"}]})");
  ASSERT_TRUE(done);
  Completion got = ResponseFromChatCompletion(*done);
  ASSERT_TRUE(got.response && got.err);
  EXPECT_EQ(got.response->message->content, "I can't help with that.");
  EXPECT_TRUE(IsRefusalError(*got.err));
  EXPECT_EQ(got.err->Message(), "I can't help with that.");

  // No choices is not an error: the result is an empty assistant message with no finish reason.
  Completion empty = ResponseFromChatCompletion(*DecodeChatCompletion(R"({"choices":[]})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.response->message->role, "assistant");
  EXPECT_EQ(empty.response->finish_reason, "");
}

// Precedence: a non-empty reasoning_content, then a string "reasoning", then reasoning.content,
// then reasoning.text. Null, numbers, blank input, non-objects and broken JSON all give "".
TEST(ReasoningFromRaw, Shapes) {
  EXPECT_EQ(ReasoningFromRaw(R"({"reasoning_content":"a"})"), "a");
  EXPECT_EQ(ReasoningFromRaw(R"({"reasoning_content":"","reasoning":"b"})"), "b");
  EXPECT_EQ(ReasoningFromRaw(R"({"reasoning":{"content":"c","text":"x"}})"), "c");
  EXPECT_EQ(ReasoningFromRaw(R"({"reasoning":{"content":"","text":"d"}})"), "d");
  EXPECT_EQ(ReasoningFromRaw(R"({"reasoning_content":null,"reasoning":7})"), "");
  EXPECT_EQ(ReasoningFromRaw("  "), "");
  EXPECT_EQ(ReasoningFromRaw("[1]"), "");
  EXPECT_EQ(ReasoningFromRaw("{broken"), "");
}

// Records a test failure on bad JSON but still returns a default chunk, so the test can go on.
ChatCompletionChunk DecodeChunk(std::string_view text) {
  Result<ChatCompletion> c = DecodeChatCompletion(text);
  EXPECT_TRUE(c) << text;
  return c ? *c : ChatCompletionChunk{};
}

// One accumulator is shared by every record, as in a real stream.
TEST(ChunksFromSDKChunk, RecordShapes) {
  ToolCallAccumulator calls;
  auto text = ChunksFromSDKChunk(
      calls, DecodeChunk(R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":"stop"}]})"));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].delta, "Hi");
  EXPECT_EQ(text[0].finish_reason, "stop");

  // Two fragments of call index 0 give two chunks. The second fragment carries no id or name, yet
  // its delta reports "call_1" and "read" from the accumulator, with only the new argument text.
  auto tools = ChunksFromSDKChunk(calls, DecodeChunk(R"({"choices":[{"delta":{"tool_calls":[
      {"index":0,"id":"call_1","function":{"name":"read","arguments":"{\"pa"}},
      {"index":0,"function":{"arguments":"th\":1}"}}]}}],
      "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"));
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1].tool_call_delta, (types::ToolCallDelta{0, "call_1", "read", "th\":1}"}));
  EXPECT_FALSE(tools[0].usage);
  // Usage is attached only to the last chunk made from the record.
  EXPECT_EQ(tools[1].usage, (types::Usage{3, 4, 7}));  // the last chunk of the record

  // A record with no choices but with usage still gives one chunk. The missing completion_tokens
  // reads as 0.
  auto usage_only = ChunksFromSDKChunk(
      calls, DecodeChunk(R"({"choices":[],"usage":{"prompt_tokens":1,"total_tokens":1}})"));
  ASSERT_EQ(usage_only.size(), 1u);
  EXPECT_EQ(usage_only[0].usage, (types::Usage{1, 0, 1}));
  EXPECT_EQ(usage_only[0].delta, "");

  // An empty delta without finish reason produces nothing, and its usage is lost.
  EXPECT_TRUE(ChunksFromSDKChunk(calls, DecodeChunk(R"({"choices":[{"delta":{}}],
      "usage":{"prompt_tokens":1}})"))
                  .empty());
  EXPECT_TRUE(ChunksFromSDKChunk(calls, DecodeChunk(R"({"choices":[]})")).empty());

  // A refusal delta is delivered as ordinary text delta.
  auto refusal =
      ChunksFromSDKChunk(calls, DecodeChunk(R"({"choices":[{"delta":{"refusal":"No."}}]})"));
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0].delta, "No.");

  auto reasoning =
      ChunksFromSDKChunk(calls, DecodeChunk(R"({"choices":[{"delta":{"reasoning":"hmm"}}]})"));
  ASSERT_EQ(reasoning.size(), 1u);
  EXPECT_EQ(reasoning[0].reasoning_delta, "hmm");
}

// Runs a body through the filter to its end and returns everything it handed on.
std::string Filter(std::string body) {
  net::StringReader src(std::move(body));
  EmptySSEEventFilter f(src);
  Result<std::string> out = net::ReadAll(f);
  EXPECT_TRUE(out);
  return out ? *out : "";
}

TEST(EmptySSEEventFilter, DropsEventsWithoutData) {
  struct Case {
    std::string in, want;
  };
  // The cases show several rules. Comment, ping and blank-data events are dropped. CRLF events
  // pass unchanged, and extra empty lines between events vanish. The field name must be exactly
  // lower-case "data". A final event cut off without its empty line is completed only if it holds
  // data.
  const Case cases[] = {
      {": keep-alive\n\n", ""},
      {"event: ping\n\n", ""},
      {"data:   \n\n", ""},
      {"data:\n\ndata: {}\n\n", "data: {}\n\n"},
      {"event: message\r\ndata: {\"a\":1}\r\n\r\n", "event: message\r\ndata: {\"a\":1}\r\n\r\n"},
      {": c\n\ndata: x\n\n\n\ndata: y\n\n", "data: x\n\ndata: y\n\n"},
      {"dataX: 1\n\nDATA: 1\n\n", ""},
      {"data: last", "data: last\n\n"},
      {"data: last\n", "data: last\n\n"},
      {"event: e\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Filter(c.in), c.want) << c.in;
}

TEST(EmptySSEEventFilter, Helpers) {
  EXPECT_TRUE(NonEmptySSEDataLine("data: x"));
  EXPECT_TRUE(NonEmptySSEDataLine("data:x"));
  EXPECT_FALSE(NonEmptySSEDataLine("data:  "));
  EXPECT_FALSE(NonEmptySSEDataLine("data"));
  // A leading space makes the field name " data", so the line is not a data line.
  EXPECT_FALSE(NonEmptySSEDataLine(" data: x"));
  EXPECT_EQ(EnsureSSEEventTerminator("a\n\n"), "a\n\n");
  EXPECT_EQ(EnsureSSEEventTerminator("a\r\n\r\n"), "a\r\n\r\n");
  EXPECT_EQ(EnsureSSEEventTerminator("a\n"), "a\n\n");
  EXPECT_EQ(EnsureSSEEventTerminator("a"), "a\n\n");
}

}  // namespace
}  // namespace orvello::provider::openai
