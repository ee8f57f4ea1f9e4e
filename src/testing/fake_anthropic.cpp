/*
 * Renders scripted answers in the shapes of the Anthropic Messages API: either a whole JSON
 * message or a list of server-sent event frames that a reply can delay or cut short.
 * FakeAnthropicServer keeps a queue of items under mu_, which Push and PushReply append to. Each
 * POST to /v1/messages pops one item in Next, which returns a prebuilt reply as it is or renders
 * an answer as a message or a stream, as the request body asks. JSON is written with json::Writer,
 * and the error helpers build the API's error object with a matching status.
 */
#include "testing/fake_anthropic.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace orvello::testing {
namespace {

std::string StopReason(const AnthropicAnswer& a) {
  // An explicit reason wins; otherwise any tool_use block, wherever it sits, gives "tool_use".
  if (!a.stop_reason.empty()) return a.stop_reason;
  for (const AnthropicBlock& b : a.content) {
    if (b.type == "tool_use") return "tool_use";
  }
  return "end_turn";
}

// output_tokens is passed apart from u so message_start can report 1 while the closing
// message_delta reports the real count.
void WriteUsage(json::Writer& w, const AnthropicUsage& u, int64_t output_tokens) {
  w.Key("usage")
      .BeginObject()
      .Field("input_tokens", u.input_tokens)
      .Field("cache_creation_input_tokens", u.cache_creation_input_tokens)
      .Field("cache_read_input_tokens", u.cache_read_input_tokens)
      .Field("output_tokens", output_tokens)
      .EndObject();
}

// Pieces of at most n bytes that never split a character.
std::vector<std::string> Pieces(std::string_view s, size_t n) {
  std::vector<std::string> out;
  while (!s.empty()) {
    // At least one byte is asked for, so an n of 0 still makes progress.
    std::string_view piece = text::TruncateBytes(s, std::max<size_t>(n, 1));
    // When the first character is longer than the limit, truncation yields nothing and that whole
    // character becomes the piece. With n 1, "aé" gives "a" and then the two-byte "é".
    if (piece.empty()) piece = s.substr(0, std::max<size_t>(text::DecodeRune(s).size, 1));
    out.emplace_back(piece);
    s.remove_prefix(piece.size());
  }
  return out;
}

std::string Event(std::string_view type, json::Writer& w) {
  return "event: " + std::string(type) + "\ndata: " + w.Take() + "\n\n";
}

// The input text as JSON: compacted when it is valid, else as it is.
std::string InputJson(std::string_view input) {
  // Blank input, including empty, becomes an empty object.
  if (text::TrimSpace(input).empty()) return "{}";
  Result<std::string> compact = json::Compact(input);
  // Text that fails to compact goes into the body unchanged.
  return compact ? *compact : std::string(input);
}

}  // namespace

AnthropicBlock AnthropicText(std::string text) {
  return AnthropicBlock{.type = "text", .text = std::move(text)};
}

AnthropicBlock AnthropicThinking(std::string text) {
  return AnthropicBlock{.type = "thinking", .text = std::move(text)};
}

AnthropicBlock AnthropicToolUse(std::string id, std::string name, std::string input) {
  return AnthropicBlock{
      .type = "tool_use", .id = std::move(id), .name = std::move(name), .input = std::move(input)};
}

std::string AnthropicMessageBody(const AnthropicAnswer& a, std::string_view model) {
  json::Writer w;
  w.BeginObject()
      .Field("id", "msg_fake")
      .Field("type", "message")
      .Field("role", "assistant")
      .Field("model", model);
  w.Key("content").BeginArray();
  for (const AnthropicBlock& b : a.content) {
    w.BeginObject().Field("type", b.type);
    if (b.type == "text") {
      w.Field("text", b.text);
    } else if (b.type == "thinking") {
      // Thinking blocks carry a fixed placeholder signature; a block of any other type gets only
      // its "type" member.
      w.Field("thinking", b.text).Field("signature", "sig-fake");
    } else if (b.type == "tool_use") {
      w.Field("id", b.id).Field("name", b.name);
      (void)w.RawField("input", InputJson(b.input));
    }
    w.EndObject();
  }
  w.EndArray();
  w.Field("stop_reason", StopReason(a)).Key("stop_sequence").Null();
  WriteUsage(w, a.usage, a.usage.output_tokens);
  w.EndObject();
  return w.Take();
}

std::vector<std::string> AnthropicStreamEvents(const AnthropicAnswer& a,
                                               const AnthropicStreamShape& shape,
                                               std::string_view model) {
  std::vector<std::string> events;
  {
    json::Writer w;
    // message_start carries an empty content array and a null stop_reason; the blocks follow as
    // their own events.
    w.BeginObject().Field("type", "message_start").Key("message").BeginObject();
    w.Field("id", "msg_fake").Field("type", "message").Field("role", "assistant");
    w.Field("model", model).Key("content").BeginArray().EndArray();
    w.Key("stop_reason").Null().Key("stop_sequence").Null();
    WriteUsage(w, a.usage, 1);
    w.EndObject().EndObject();
    events.push_back(Event("message_start", w));
  }
  // With ping on, this frame always comes second, before any block event.
  if (shape.ping) events.push_back("event: ping\ndata: {\"type\": \"ping\"}\n\n");

  for (size_t i = 0; i < a.content.size(); ++i) {
    const AnthropicBlock& b = a.content[i];
    // The index is the block's position in content, shared by its start, delta and stop events.
    const auto index = static_cast<int64_t>(i);
    {
      json::Writer w;
      w.BeginObject().Field("type", "content_block_start").Field("index", index);
      w.Key("content_block").BeginObject().Field("type", b.type);
      if (b.type == "text") {
        // Start events carry empty text, thinking or input, and all content arrives in deltas. An
        // empty text therefore produces a start and a stop with no delta.
        w.Field("text", "");
      } else if (b.type == "thinking") {
        w.Field("thinking", "");
      } else if (b.type == "tool_use") {
        w.Field("id", b.id).Field("name", b.name).Key("input").BeginObject().EndObject();
      }
      w.EndObject().EndObject();
      events.push_back(Event("content_block_start", w));
    }
    auto delta = [&](std::string_view type, std::string_view member, std::string_view value) {
      json::Writer w;
      w.BeginObject().Field("type", "content_block_delta").Field("index", index);
      w.Key("delta").BeginObject().Field("type", type).Field(member, value).EndObject();
      w.EndObject();
      events.push_back(Event("content_block_delta", w));
    };
    if (b.type == "text") {
      // With the default text_piece of 4, "Hello" gives the deltas "Hell" and "o".
      for (const std::string& p : Pieces(b.text, shape.text_piece)) delta("text_delta", "text", p);
    } else if (b.type == "thinking") {
      for (const std::string& p : Pieces(b.text, shape.text_piece)) {
        delta("thinking_delta", "thinking", p);
      }
      // Thinking ends with one signature_delta after all its text deltas.
      delta("signature_delta", "signature", "sig-fake");
    } else if (b.type == "tool_use") {
      // Tool input is cut as raw text every json_piece bytes, so one piece alone need not be valid
      // JSON.
      for (const std::string& p : Pieces(b.input, shape.json_piece)) {
        delta("input_json_delta", "partial_json", p);
      }
    }
    json::Writer w;
    w.BeginObject().Field("type", "content_block_stop").Field("index", index).EndObject();
    events.push_back(Event("content_block_stop", w));
  }
  {
    json::Writer w;
    // message_delta comes after every block has stopped and carries the stop reason and the final
    // output_tokens.
    w.BeginObject().Field("type", "message_delta").Key("delta").BeginObject();
    w.Field("stop_reason", StopReason(a)).Key("stop_sequence").Null().EndObject();
    w.Key("usage").BeginObject().Field("output_tokens", a.usage.output_tokens).EndObject();
    w.EndObject();
    events.push_back(Event("message_delta", w));
  }
  if (shape.message_stop) {
    events.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  }
  return events;
}

FakeReply AnthropicMessageReply(const AnthropicAnswer& answer, std::string_view model) {
  return FakeReply::Json(200, AnthropicMessageBody(answer, model));
}

FakeReply AnthropicStreamReply(const AnthropicAnswer& answer, const AnthropicStreamShape& shape,
                               std::string_view model) {
  std::vector<std::string> events = AnthropicStreamEvents(answer, shape, model);
  std::vector<Chunk> pieces;
  // Only the first break_after events are sent. For example, one text block "Hello" with the
  // default shape gives 8 events: start, ping, block start, two deltas, block stop, message_delta
  // and message_stop. A break_after of 3 sends three of them and ends with kCloseEarly.
  size_t n = std::min(events.size(), shape.break_after);
  for (size_t i = 0; i < n; ++i) pieces.push_back(Chunk{events[i], shape.delay});
  // With nothing to send, one SSE comment frame, which event-stream clients ignore, still opens
  // the stream.
  if (pieces.empty()) pieces.push_back(Chunk{": open\n\n", shape.delay});
  return FakeReply::Events(std::move(pieces), n < events.size() ? FakeReply::Ending::kCloseEarly
                                                                : FakeReply::Ending::kComplete);
}

FakeReply AnthropicRawEventsReply(std::vector<std::string> pieces) {
  std::vector<Chunk> chunks;
  for (std::string& p : pieces) chunks.push_back(Chunk{std::move(p)});
  // Unlike the scripted stream, these chunks have no delay, and an empty list still sends one
  // comment frame.
  if (chunks.empty()) chunks.push_back(Chunk{": open\n\n"});
  return FakeReply::Events(std::move(chunks));
}

std::string AnthropicErrorBody(std::string_view type, std::string_view message) {
  json::Writer w;
  w.BeginObject().Field("type", "error").Key("error").BeginObject();
  w.Field("type", type).Field("message", message).EndObject().EndObject();
  return w.Take();
}

FakeReply AnthropicErrorReply(int status, std::string_view type, std::string_view message) {
  return FakeReply::Json(status, AnthropicErrorBody(type, message));
}

FakeReply AnthropicInvalidRequestError(std::string_view message) {
  return AnthropicErrorReply(400, "invalid_request_error", message);
}

FakeReply AnthropicAuthenticationError() {
  return AnthropicErrorReply(401, "authentication_error", "invalid x-api-key");
}

FakeReply AnthropicRateLimitError(std::string_view retry_after) {
  FakeReply r = AnthropicErrorReply(429, "rate_limit_error",
                                    "Number of request tokens has exceeded your rate limit.");
  // The retry-after header is set only when a value is given.
  if (!retry_after.empty()) r.Header("retry-after", std::string(retry_after));
  return r;
}

FakeReply AnthropicOverloadedError() {
  return AnthropicErrorReply(529, "overloaded_error", "Overloaded");
}

std::string AnthropicStreamErrorEvent(std::string_view type, std::string_view message) {
  return "event: error\ndata: " + AnthropicErrorBody(type, message) + "\n\n";
}

FakeAnthropicServer::FakeAnthropicServer() {
  // The handler captures this. server_ is declared last, so it is destroyed first and stops
  // calling Next before queue_ and mu_ go.
  server_.Route("POST", "/v1/messages", [this](const RecordedRequest& req) { return Next(req); });
}

std::string FakeAnthropicServer::BaseURL() const {
  std::string url = server_.URL("/");
  // Drops the trailing slash of the root URL.
  url.pop_back();
  return url;
}

void FakeAnthropicServer::Push(AnthropicAnswer answer, AnthropicStreamShape shape) {
  std::lock_guard lock(mu_);
  queue_.push_back(Item{std::move(answer), shape, {}});
}

void FakeAnthropicServer::PushReply(FakeReply reply) {
  std::lock_guard lock(mu_);
  // A null answer marks an item whose reply Next returns as it is.
  queue_.push_back(Item{std::nullopt, {}, std::move(reply)});
}

std::vector<RecordedRequest> FakeAnthropicServer::Requests() const {
  std::vector<RecordedRequest> out;
  // Requests to other routes of the same FakeServer are left out.
  for (RecordedRequest& r : server_.Requests()) {
    if (r.path == "/v1/messages") out.push_back(std::move(r));
  }
  return out;
}

size_t FakeAnthropicServer::RequestCount() const { return Requests().size(); }

FakeReply FakeAnthropicServer::Next(const RecordedRequest& req) {
  Item item;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      // Running out of script gives a 400 instead of a hang, so a test sees the extra request
      // fail.
      return AnthropicInvalidRequestError("fake server: no scripted answer left");
    }
    item = std::move(queue_.front());
    queue_.pop_front();
  }
  if (!item.answer) return std::move(item.reply);
  std::string model = "fake-model";
  bool stream = false;
  // A body that fails to parse, or lacks these members, keeps the defaults: model "fake-model" and
  // a whole, unstreamed message.
  if (Result<nlohmann::json> body = json::Parse(req.body); body && body->is_object()) {
    if (auto it = body->find("model"); it != body->end() && it->is_string()) {
      model = it->get<std::string>();
    }
    if (auto it = body->find("stream"); it != body->end() && it->is_boolean()) {
      stream = it->get<bool>();
    }
  }
  if (stream) return AnthropicStreamReply(*item.answer, item.shape, model);
  return AnthropicMessageReply(*item.answer, model);
}

}  // namespace orvello::testing
