// Request bodies byte for byte, the endpoint rule and the conversion failures.
#include <gtest/gtest.h>

#include "provider/anthropic/anthropic.h"

namespace orvello::provider::anthropic {
namespace {

types::MessagePtr Msg(std::string role, std::string content) {
  auto m = std::make_shared<types::Message>();
  m->role = std::move(role);
  m->content = std::move(content);
  return m;
}

types::MessagePtr ToolMsg(std::string call_id, std::string content, bool is_error) {
  auto m = Msg("tool", "");
  m->tool_result = types::ToolResult{};
  m->tool_result->tool_call_id = std::move(call_id);
  m->tool_result->content = std::move(content);
  m->tool_result->is_error = is_error;
  return m;
}

types::Attachment Attach(std::string name, std::string mime, std::string encoding,
                         std::string content, int64_t size) {
  return types::Attachment{std::move(name), std::move(mime), size, std::move(content),
                           std::move(encoding)};
}

Result<std::string> Body(const Request& r, bool stream = false) {
  Result<MessageRequest> body = RequestBody(&r, "m", 100);
  if (!body) return Fail(body.error());
  body->stream = stream;
  return EncodeRequest(*body);
}

TEST(RequestBodyTest, GoldenBodies) {
  struct Case {
    const char* name;
    Request request;
    bool stream;
    std::string want;
  };
  auto with_image = Msg("user", "  ");
  with_image->attachments = {Attach("a.png", "IMAGE/PNG", "base64", "iVBO", 4),
                             Attach("empty.txt", "text/plain", "utf-8", "", 0)};
  auto with_text = Msg("user", "look");
  with_text->attachments = {Attach("notes.md", "", "utf-8", "# hi", 4)};
  auto only_empty = Msg("user", " x ");
  only_empty->attachments = {Attach("e.bin", "", "base64", "", 0)};
  auto blank_empty = Msg("user", " ");
  blank_empty->attachments = only_empty->attachments;
  auto assistant = Msg("assistant", "calling");
  assistant->reasoning_content = "hidden";
  assistant->tool_calls = {{"t1", "read", ""}, {"t2", "ls", R"({ "path" : "." })"}};
  auto bare_assistant = Msg("assistant", " ");

  Request tools;
  tools.messages = {Msg("user", "q")};
  tools.tools = {
      {"read", "Read a file", R"({"type":"object","properties":{"p":{"type":"string"}}})"},
      {"noop", "", "  "}};
  tools.temperature = 0.7f;

  const Case cases[] = {
      {"system prompt then two system messages, the second blank",
       Request{.messages = {Msg("system", "  first  "), Msg("system", "   "), Msg("user", "hi")},
               .system_prompt = "prompt"},
       false,
       R"({"model":"m","max_tokens":100,"system":"prompt\n\nfirst","messages":[{"role":"user","content":"hi"}]})"},
      {"system prompt kept as given; an empty system message adds nothing",
       Request{.messages = {Msg("system", ""), Msg("user", "hi")}, .system_prompt = " p "}, false,
       R"({"model":"m","max_tokens":100,"system":" p ","messages":[{"role":"user","content":"hi"}]})"},
      {"only system messages: messages null, stream flag",
       Request{.messages = {Msg("system", "s")}}, true,
       R"({"model":"m","max_tokens":100,"system":"s","messages":null,"stream":true})"},
      {"image attachment with blank text: one image block", Request{.messages = {with_image}},
       false,
       R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"IMAGE/PNG","data":"iVBO"}}]}]})"},
      {"text attachment after the text", Request{.messages = {with_text}}, false,
       R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":[{"type":"text","text":"look"},{"type":"text","text":"\n\nAttached file: notes.md (application/octet-stream, 4 bytes)\n# hi"}]}]})"},
      {"only empty attachments: the text as a block", Request{.messages = {only_empty}}, false,
       R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":[{"type":"text","text":" x "}]}]})"},
      {"blank text and only empty attachments: content as a string",
       Request{.messages = {blank_empty}}, false,
       R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":" "}]})"},
      {"assistant text and tool calls; blank args become {}; reasoning not sent",
       Request{.messages = {assistant, bare_assistant}}, false,
       R"({"model":"m","max_tokens":100,"messages":[{"role":"assistant","content":[{"type":"text","text":"calling"},{"type":"tool_use","id":"t1","name":"read","input":{}},{"type":"tool_use","id":"t2","name":"ls","input":{"path":"."}}]},{"role":"assistant","content":" "}]})"},
      {"each tool message its own user entry; is_error only for errors",
       Request{.messages = {ToolMsg("t1", "ok", false), ToolMsg("t2", "boom", true)}}, false,
       R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"boom","is_error":true}]}]})"},
      {"tools, blank schema, temperature", tools, false,
       R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":"q"}],"tools":[{"name":"read","description":"Read a file","input_schema":{"type":"object","properties":{"p":{"type":"string"}}}},{"name":"noop","input_schema":{"type":"object"}}],"temperature":0.7})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Body(c.request, c.stream);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  Result<MessageRequest> bare = RequestBody(nullptr, "m", 7);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*EncodeRequest(*bare), R"({"model":"m","max_tokens":7,"messages":null})");
}

TEST(RequestBodyTest, ConversionFailures) {
  auto pdf = Msg("user", "see");
  pdf->attachments = {Attach("r\".pdf", "application/pdf", "base64", "JVBE", 4)};
  auto bad_tool = Request{.messages = {Msg("user", "q")}, .tools = {{"t", "", "{not json"}}};
  struct Case {
    const char* name;
    Request request;
    std::string want;
  };
  const Case cases[] = {
      {"nil message", Request{.messages = {nullptr}}, "anthropic: nil message"},
      {"unknown role", Request{.messages = {Msg("developer", "x")}},
       R"(anthropic: unsupported message role "developer")"},
      {"tool without result", Request{.messages = {Msg("tool", "x")}},
       "anthropic: tool message missing ToolResult"},
      {"pdf", Request{.messages = {pdf}},
       R"(anthropic: unsupported attachment "r\".pdf" (application/pdf, base64); only UTF-8 text and base64 images can be sent directly)"},
      {"tool schema", bad_tool,
       R"(anthropic: parse parameters for tool "t": invalid character 'n' looking for beginning of object key string)"},
  };
  for (const Case& c : cases) {
    Result<MessageRequest> got = RequestBody(&c.request, "m", 1);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // The schema's own error stays reachable.
  Result<MessageRequest> got = RequestBody(&bad_tool, "m", 1);
  ASSERT_NE(got.error().Cause(), nullptr);

  // Arguments that are not JSON are refused by the encoder, not sent in another shape.
  auto broken = Msg("assistant", "");
  broken->tool_calls = {{"t1", "read", "{\"path\":"}};
  Result<std::string> encoded = Body(Request{.messages = {broken}});
  ASSERT_FALSE(encoded);
  EXPECT_TRUE(encoded.error().Message().starts_with(
      "json: error calling MarshalJSON for type json.RawMessage: "))
      << encoded.error().Message();
}

TEST(APIEndpointTest, AppendsVersionAndOperation) {
  struct Case {
    const char* base;
    std::string want;
  };
  const Case cases[] = {
      {"", "https://api.anthropic.com/v1/messages"},
      {"https://gw.example.com", "https://gw.example.com/v1/messages"},
      {"https://gw.example.com/", "https://gw.example.com/v1/messages"},
      {" https://gw.example.com/v1/ ", "https://gw.example.com/v1/messages"},
      {"https://gw.example.com/v1//", "https://gw.example.com/v1/messages"},
      {"https://gw.example.com/proxy", "https://gw.example.com/proxy/v1/messages"},
      {"https://gw.example.com/V1", "https://gw.example.com/V1/v1/messages"},
      {"https://gw.example.com:8443/a/v1?x=1#f", "https://gw.example.com:8443/a/v1/messages"},
  };
  for (const Case& c : cases) {
    Result<net::URL> got = APIEndpoint(c.base, "/messages");
    ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
    EXPECT_EQ(got->String(), c.want) << c.base;
  }
  for (const char* bad : {"gw.example.com/v1", "localhost:8080", "http://", "http:/x/y"}) {
    Result<net::URL> got = APIEndpoint(bad, "messages");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid Anthropic API base URL \"" + std::string(bad) + "\"");
  }
}

TEST(ResponseTest, DecodesAndConvertsTheAnswer) {
  Result<MessageResponse> decoded = DecodeMessageResponse(R"({
    "content": [
      {"type": "thinking", "thinking": "let me ", "signature": "s"},
      {"type": "text", "text": "Hello"},
      {"type": "thinking", "thinking": "see"},
      {"type": "text", "text": " world"},
      {"type": "tool_use", "id": "tu_1", "name": "read", "input": {"path" : "a"}},
      {"type": "tool_use", "id": "tu_2", "name": "ls"},
      {"type": "redacted_thinking", "data": "xyz"}],
    "stop_reason": "tool_use",
    "usage": {"input_tokens": 10, "output_tokens": 4, "cache_read_input_tokens": 3,
              "cache_creation_input_tokens": 9}})");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  Response r = ResponseFromMessage(&*decoded);
  EXPECT_EQ(r.message->role, "assistant");
  EXPECT_EQ(r.message->content, "Hello world");
  EXPECT_EQ(r.message->reasoning_content, "let me see");
  EXPECT_EQ(
      r.message->tool_calls,
      (std::vector<types::ToolCall>{{"tu_1", "read", R"({"path" : "a"})"}, {"tu_2", "ls", "{}"}}));
  EXPECT_EQ(r.finish_reason, "tool_use");
  EXPECT_EQ(r.usage, (types::Usage{10, 4, 14, 3, 0}));

  Response empty = ResponseFromMessage(nullptr);
  ASSERT_NE(empty.message, nullptr);
  EXPECT_EQ(empty.message->role, "assistant");

  EXPECT_FALSE(DecodeMessageResponse(R"({"content":[{"type":"text","text":"cut)"));
  EXPECT_FALSE(DecodeMessageResponse(R"({"usage":{"input_tokens":"many"}})"));
}

TEST(ParseAPIErrorTest, MessageFallbacks) {
  struct Case {
    int status;
    std::string body;
    std::string want_type;
    std::string want_message;
  };
  const Case cases[] = {
      {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"  bad  "}})",
       "invalid_request_error", "bad"},
      {429, "", "", "Too Many Requests"},
      {429, R"({"error":{"type":"rate_limit_error","message":" "}})", "rate_limit_error",
       R"({"error":{"type":"rate_limit_error","message":" "}})"},
      {502, "  <html>bad gateway</html>\n", "", "<html>bad gateway</html>"},
      {503, "", "", "Service Unavailable"},
      {529, "", "", ""},
  };
  for (const Case& c : cases) {
    Error err = ParseAPIError(c.status, c.body);
    std::optional<APIError> api = APIErrorFromError(err);
    ASSERT_TRUE(api) << c.status;
    EXPECT_EQ(api->status_code, c.status);
    EXPECT_EQ(api->code, "");
    EXPECT_EQ(api->type, c.want_type);
    EXPECT_EQ(api->message, c.want_message);
  }
  EXPECT_EQ(ParseAPIError(529, "").Message(), R"(provider api error: status=529 code="" type="")");
  EXPECT_EQ(ParseAPIError(401, R"({"error":{"message":"key sk-ant-123 is invalid"}})", nullptr,
                          "sk-ant-123")
                .Message(),
            "key [redacted] is invalid");
}

}  // namespace
}  // namespace orvello::provider::anthropic
