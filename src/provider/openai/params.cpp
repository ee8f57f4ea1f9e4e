// Converting a Request into the Chat Completions request body.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "provider/openai/openai.h"

namespace orvello::provider::openai {
namespace {

// Lowercases and trims before comparing, so "IMAGE/PNG" is accepted. Only this copy is normalised:
// the data URL still carries the type as the caller gave it.
bool SupportedImageAttachmentMIME(std::string_view mime) {
  std::string m = text::ToLower(text::TrimSpace(mime));
  return m == "image/png" || m == "image/jpeg" || m == "image/gif" || m == "image/webp";
}

// Writes "content" as an array. The message text always comes first as a text part, even when it
// is empty. Then each non-empty attachment follows in order. One attachment that is neither a
// base64 supported image nor UTF-8 text fails the whole message.
Status UserContentParts(json::Writer& w, const types::Message& m) {
  w.Key("content").BeginArray();
  w.BeginObject().Field("type", "text").Field("text", m.content).EndObject();
  for (const types::Attachment& a : m.attachments) {
    if (a.content.empty()) continue;
    // This default also appears in the text header and in error messages, as with the "raw"
    // attachment in the tests.
    std::string mime = a.mime_type.empty() ? "application/octet-stream" : a.mime_type;
    if (SupportedImageAttachmentMIME(mime) && a.encoding == "base64") {
      w.BeginObject().Field("type", "image_url").Key("image_url").BeginObject();
      w.Field("url", "data:" + mime + ";base64," + a.content).Field("detail", "auto");
      w.EndObject().EndObject();
    } else if (a.encoding == "utf-8") {
      std::string part = "\n\nAttached file: " + a.name + " (" + mime + ", " +
                         std::to_string(a.size) + " bytes)\n" + a.content;
      w.BeginObject().Field("type", "text").Field("text", part).EndObject();
    } else {
      return Fail("openai: unsupported attachment " + text::Quote(a.name) + " (" + mime + ", " +
                  a.encoding + "); only UTF-8 text and base64 images can be sent directly");
    }
  }
  w.EndArray();
  return Ok();
}

// Role matching is exact and case-sensitive, so "developer\n" falls to the unsupported-role
// failure.
Status ConvertMessage(json::Writer& w, const types::Message* m) {
  if (m == nullptr) return Fail("openai: nil message");
  if (m->role == "system") {
    w.BeginObject().Field("role", "system").Field("content", m->content).EndObject();
  } else if (m->role == "user") {
    w.BeginObject().Field("role", "user");
    // With no attachments the content stays a plain string, so empty text is still sent as "".
    if (m->attachments.empty()) {
      w.Field("content", m->content);
    } else if (Status st = UserContentParts(w, *m); !st) {
      return st;
    }
    w.EndObject();
  } else if (m->role == "assistant") {
    // Empty content is omitted, and reasoning_content is never written back to the server.
    w.BeginObject().Field("role", "assistant").FieldOmitEmpty("content", m->content);
    if (!m->tool_calls.empty()) {
      w.Key("tool_calls").BeginArray();
      for (const types::ToolCall& c : m->tool_calls) {
        w.BeginObject().Field("id", c.id).Field("type", "function").Key("function").BeginObject();
        w.Field("name", c.name).Field("arguments", c.args).EndObject().EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  } else if (m->role == "tool") {
    if (!m->tool_result) return Fail("openai: tool message missing ToolResult");
    w.BeginObject().Field("role", "tool").Field("tool_call_id", m->tool_result->tool_call_id);
    w.Field("content", m->tool_result->content).EndObject();
  } else {
    return Fail("openai: unsupported message role " + text::Quote(m->role));
  }
  return Ok();
}

// Each schema must parse to a JSON object. Only an empty string becomes {}; "  " is not empty and
// fails to parse. A valid schema is written raw from the original text, so its key order and
// spacing are kept.
Status ConvertTools(json::Writer& w, const std::vector<types::ToolSpec>& tools) {
  w.Key("tools").BeginArray();
  for (const types::ToolSpec& t : tools) {
    w.BeginObject().Field("type", "function").Key("function").BeginObject();
    w.Field("name", t.name).Field("description", t.description).Key("parameters");
    if (t.parameters.empty()) {
      w.BeginObject().EndObject();
    } else {
      Result<nlohmann::json> parsed = json::Parse(t.parameters);
      std::optional<Error> bad;
      if (!parsed) {
        bad = parsed.error();
      } else if (!parsed->is_object()) {
        bad = Error(std::string("json: cannot unmarshal ") + parsed->type_name() +
                    " into a JSON object");
      }
      if (bad) {
        return Fail(WrapText(*bad, "openai: parse parameters for tool " + text::Quote(t.name) +
                                       ": " + bad->Message()));
      }
      if (Status st = w.Raw(t.parameters); !st) return st;
    }
    w.EndObject().EndObject();
  }
  w.EndArray();
  return Ok();
}

}  // namespace

// Fields are written in a fixed order: model, messages, max_tokens, temperature, tools,
// tool_choice, then the stream fields. The first message or tool that fails to convert discards
// the whole body.
Result<std::string> BuildParams(const Request& request, std::string_view model, bool stream) {
  json::Writer w;
  w.BeginObject().Field("model", model);
  w.Key("messages").BeginArray();
  // The request's system prompt goes ahead of any system messages in the conversation.
  if (!request.system_prompt.empty()) {
    w.BeginObject().Field("role", "system").Field("content", request.system_prompt).EndObject();
  }
  for (const types::MessagePtr& m : request.messages) {
    if (Status st = ConvertMessage(w, m.get()); !st) return Fail(st.error());
  }
  w.EndArray();
  // Zero or negative means no limit is sent.
  if (request.max_tokens > 0) w.Field("max_tokens", request.max_tokens);
  // Set means sent, so a temperature of 0 is still written.
  if (request.temperature) w.Field("temperature", *request.temperature);
  if (!request.tools.empty()) {
    if (Status st = ConvertTools(w, request.tools); !st) return Fail(st.error());
    w.Field("tool_choice", "auto");
  }
  if (stream) {
    w.Field("stream", true);
    w.Key("stream_options").BeginObject().Field("include_usage", true).EndObject();
  }
  w.EndObject();
  return w.Finish();
}

}  // namespace orvello::provider::openai
