// The Messages request body: conversion of the shared records and the JSON text.
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "provider/anthropic/anthropic.h"

namespace orvello::provider::anthropic {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

bool SupportedImageAttachmentMIME(std::string_view mime) {
  std::string m = text::ToLower(text::TrimSpace(mime));
  return m == "image/png" || m == "image/jpeg" || m == "image/gif" || m == "image/webp";
}

// The non-blank parts, each trimmed, joined by an empty line.
std::string NonEmpty(std::string_view a, std::string_view b) {
  std::string out;
  for (std::string_view part : {a, b}) {
    std::string_view t = text::TrimSpace(part);
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return std::string(text::TrimSpace(out));
}

std::string RawJSONOrEmptyObject(std::string_view raw) {
  return Blank(raw) ? std::string("{}") : std::string(raw);
}

std::string RawJSONOrSchema(std::string_view raw) {
  return Blank(raw) ? std::string(R"({"type":"object"})") : std::string(raw);
}

ContentBlock TextBlock(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

MessageParam TextParam(std::string role, std::string text) {
  MessageParam p;
  p.role = std::move(role);
  p.text = std::move(text);
  return p;
}

MessageParam BlocksParam(std::string role, std::vector<ContentBlock> blocks) {
  MessageParam p;
  p.role = std::move(role);
  p.blocks_form = true;
  p.blocks = std::move(blocks);
  return p;
}

Result<MessageParam> UserContent(const types::Message& m) {
  if (m.attachments.empty()) return TextParam("user", m.content);
  std::vector<ContentBlock> blocks;
  if (!Blank(m.content)) blocks.push_back(TextBlock(m.content));
  for (const types::Attachment& a : m.attachments) {
    if (a.content.empty()) continue;
    std::string mime = a.mime_type.empty() ? std::string(kOctetStream) : a.mime_type;
    if (SupportedImageAttachmentMIME(mime) && a.encoding == "base64") {
      ContentBlock b;
      b.type = "image";
      b.media_type = mime;
      b.data = a.content;
      blocks.push_back(std::move(b));
    } else if (a.encoding == "utf-8") {
      blocks.push_back(TextBlock("\n\nAttached file: " + a.name + " (" + mime + ", " +
                                 std::to_string(a.size) + " bytes)\n" + a.content));
    } else {
      return Fail("anthropic: unsupported attachment " + text::Quote(a.name) + " (" + mime + ", " +
                  a.encoding + "); only UTF-8 text and base64 images can be sent directly");
    }
  }
  if (blocks.empty()) return TextParam("user", m.content);
  return BlocksParam("user", std::move(blocks));
}

MessageParam AssistantContent(const types::Message& m) {
  std::vector<ContentBlock> blocks;
  if (!Blank(m.content)) blocks.push_back(TextBlock(m.content));
  for (const types::ToolCall& call : m.tool_calls) {
    ContentBlock b;
    b.type = "tool_use";
    b.id = call.id;
    b.name = call.name;
    b.input = RawJSONOrEmptyObject(call.args);
    blocks.push_back(std::move(b));
  }
  // The reasoning of an earlier answer is not sent back.
  if (blocks.empty()) return TextParam("assistant", m.content);
  return BlocksParam("assistant", std::move(blocks));
}

// nullopt for a system message, whose text the caller folds into the system text.
Result<std::optional<MessageParam>> ConvertMessage(const types::Message* m) {
  if (m == nullptr) return Fail("anthropic: nil message");
  if (m->role == "system") return std::optional<MessageParam>();
  if (m->role == "user") {
    Result<MessageParam> p = UserContent(*m);
    if (!p) return Fail(p.error());
    return std::optional<MessageParam>(std::move(*p));
  }
  if (m->role == "assistant") return std::optional<MessageParam>(AssistantContent(*m));
  if (m->role == "tool") {
    if (!m->tool_result) return Fail("anthropic: tool message missing ToolResult");
    ContentBlock b;
    b.type = "tool_result";
    b.tool_use_id = m->tool_result->tool_call_id;
    b.content = m->tool_result->content;
    b.is_error = m->tool_result->is_error;
    return std::optional<MessageParam>(BlocksParam("user", {std::move(b)}));
  }
  return Fail("anthropic: unsupported message role " + text::Quote(m->role));
}

Result<std::vector<ToolParam>> ConvertTools(const std::vector<types::ToolSpec>& specs) {
  std::vector<ToolParam> out;
  out.reserve(specs.size());
  for (const types::ToolSpec& spec : specs) {
    ToolParam t;
    t.name = spec.name;
    t.description = spec.description;
    t.input_schema = RawJSONOrSchema(spec.parameters);
    if (Status st = json::Check(t.input_schema); !st) {
      return Fail(WrapText(st.error(), "anthropic: parse parameters for tool " +
                                           text::Quote(spec.name) + ": " + st.error().Message()));
    }
    out.push_back(std::move(t));
  }
  return out;
}

// A raw member; invalid text fails the whole encoding, so a broken tool call never goes out
// in some other shape.
Status RawMember(json::Writer& w, std::string_view key, std::string_view raw) {
  if (Status st = w.RawField(key, raw); !st) {
    return Fail(WrapText(st.error(), "json: error calling MarshalJSON for type json.RawMessage: " +
                                         st.error().Message()));
  }
  return Ok();
}

Status WriteBlock(json::Writer& w, const ContentBlock& b) {
  w.BeginObject().Field("type", b.type);
  if (b.type == "text") {
    w.Field("text", b.text);
  } else if (b.type == "image") {
    w.Key("source")
        .BeginObject()
        .Field("type", "base64")
        .Field("media_type", b.media_type)
        .Field("data", b.data)
        .EndObject();
  } else if (b.type == "tool_use") {
    w.Field("id", b.id).Field("name", b.name);
    if (Status st = RawMember(w, "input", b.input); !st) return st;
  } else if (b.type == "tool_result") {
    w.Field("tool_use_id", b.tool_use_id).Field("content", b.content);
    w.FieldOmitEmpty("is_error", b.is_error);
  }
  w.EndObject();
  return Ok();
}

}  // namespace

Result<MessageRequest> RequestBody(const Request* request, std::string_view model,
                                   int64_t max_tokens) {
  MessageRequest body;
  body.model = model;
  body.max_tokens = max_tokens;
  if (request == nullptr) return body;
  body.system = request->system_prompt;
  for (const types::MessagePtr& m : request->messages) {
    Result<std::optional<MessageParam>> p = ConvertMessage(m.get());
    if (!p) return Fail(p.error());
    if (*p) {
      body.messages.push_back(std::move(**p));
    } else if (!m->content.empty()) {
      body.system = NonEmpty(body.system, m->content);
    }
  }
  if (!request->tools.empty()) {
    Result<std::vector<ToolParam>> tools = ConvertTools(request->tools);
    if (!tools) return Fail(tools.error());
    body.tools = std::move(*tools);
  }
  body.temperature = request->temperature;
  return body;
}

Result<std::string> EncodeRequest(const MessageRequest& body) {
  json::Writer w;
  w.BeginObject().Field("model", body.model).Field("max_tokens", body.max_tokens);
  w.FieldOmitEmpty("system", body.system);
  w.Key("messages");
  if (body.messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const MessageParam& m : body.messages) {
      w.BeginObject().Field("role", m.role);
      if (!m.blocks_form) {
        w.Field("content", m.text);
      } else {
        w.Key("content").BeginArray();
        for (const ContentBlock& b : m.blocks) {
          if (Status st = WriteBlock(w, b); !st) return Fail(st.error());
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (!body.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ToolParam& t : body.tools) {
      w.BeginObject().Field("name", t.name).FieldOmitEmpty("description", t.description);
      if (Status st = RawMember(w, "input_schema", t.input_schema); !st) return Fail(st.error());
      w.EndObject();
    }
    w.EndArray();
  }
  if (body.temperature) w.Field("temperature", *body.temperature);
  w.FieldOmitEmpty("stream", body.stream);
  w.EndObject();
  return w.Finish();
}

}  // namespace orvello::provider::anthropic
