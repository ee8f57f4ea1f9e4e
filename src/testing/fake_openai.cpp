/*
 * Renders scripted model answers as Chat Completions JSON, either one whole body or a list of
 * server-sent event frames, and serves them from a queue behind one FakeServer route. StreamEvents
 * emits frames in a fixed order: a role opener, then reasoning, content and refusal pieces, then
 * tool-call fragments, then a finish record, an optional separate usage record and [DONE].
 * EventsReply then cuts and paces those frames as the StreamShape says. FakeOpenAIServer::Next
 * runs for each POST and, under mu_, takes the first queued item whose RequestMatch accepts the
 * request. It picks the streamed or the whole form from the body's "stream" flag. Reset and
 * Requests share forgotten_, which hides earlier requests without clearing FakeServer's own log.
 */
#include "testing/fake_openai.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace orvello::testing {
namespace {

// An explicit finish_reason always wins; otherwise an answer with no tool calls gets "stop" and
// one with any tool call gets "tool_calls".
std::string FinishReason(const FakeAnswer& a) {
  if (!a.finish_reason.empty()) return a.finish_reason;
  return a.tool_calls.empty() ? "stop" : "tool_calls";
}

// Writes a "usage" key, so the writer must already be inside an open object. total_tokens is
// written as given and is never summed from the other counts.
void WriteUsage(json::Writer& w, const FakeUsage& u) {
  w.Key("usage").BeginObject();
  w.Field("prompt_tokens", u.prompt_tokens)
      .Field("completion_tokens", u.completion_tokens)
      .Field("total_tokens", u.total_tokens);
  w.Key("prompt_tokens_details").BeginObject().Field("cached_tokens", u.cached_tokens).EndObject();
  w.Key("completion_tokens_details")
      .BeginObject()
      .Field("reasoning_tokens", u.reasoning_tokens)
      .EndObject();
  w.EndObject();
}

// Opens the top-level object and leaves it open; callers add "choices" (and maybe usage) and close
// it. The id and created values match the ones CompletionBody writes.
void BeginChunk(json::Writer& w, std::string_view model) {
  w.BeginObject()
      .Field("id", "chatcmpl-fake")
      .Field("object", "chat.completion.chunk")
      .Field("created", 1700000000)
      .Field("model", model);
}

// One SSE event: the blank line after the data line is what ends the event for a reader.
std::string Frame(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// A record with one choice whose delta the caller writes.
template <class Fill>
std::string DeltaEvent(std::string_view model, Fill fill, std::string_view finish = {}) {
  json::Writer w;
  BeginChunk(w, model);
  // Opens choices[0].delta and leaves it open, so that fill writes the delta's fields directly.
  w.Key("choices").BeginArray().BeginObject().Field("index", 0).Key("delta").BeginObject();
  fill(w);
  w.EndObject();
  // Intermediate chunks carry "finish_reason": null; only the final record passes a non-empty
  // finish.
  if (finish.empty()) {
    w.Key("finish_reason").Null();
  } else {
    w.Field("finish_reason", finish);
  }
  // Closes the choice object, the choices array and the top-level object opened by BeginChunk.
  w.EndObject().EndArray().EndObject();
  return Frame(w.Take());
}

// Pieces of at most n bytes that never split a character (a character longer than n is one
// piece of its own).
std::vector<std::string> Pieces(std::string_view s, size_t n) {
  std::vector<std::string> out;
  while (!s.empty()) {
    // Clamping to 1 makes n = 0 behave like n = 1. For example "Hello" with n = 4 gives "Hell"
    // then "o", and an empty string gives no pieces at all.
    std::string_view piece = text::TruncateBytes(s, std::max<size_t>(n, 1));
    // An empty prefix means the first character is wider than the limit, so the whole character
    // becomes one piece. With n = 1 and a two-byte character, the piece is 2 bytes. The max with 1
    // keeps the loop advancing even if the decoded size is 0.
    if (piece.empty()) piece = s.substr(0, std::max<size_t>(text::DecodeRune(s).size, 1));
    out.emplace_back(piece);
    s.remove_prefix(piece.size());
  }
  return out;
}

// With head set, this writes the first fragment of a call, carrying id, type and name. With
// nullptr it writes a continuation that has only index and arguments. The index is what ties
// continuations to their call, which matters once calls are interleaved.
std::string ToolFragment(std::string_view model, size_t index, const FakeToolCall* head,
                         std::string_view args) {
  return DeltaEvent(model, [&](json::Writer& w) {
    w.Key("tool_calls").BeginArray().BeginObject().Field("index", static_cast<int64_t>(index));
    if (head != nullptr) w.Field("id", head->id).Field("type", "function");
    w.Key("function").BeginObject();
    if (head != nullptr) w.Field("name", head->name);
    w.Field("arguments", args).EndObject().EndObject().EndArray();
  });
}

}  // namespace

std::string CompletionBody(const FakeAnswer& a, std::string_view model) {
  json::Writer w;
  w.BeginObject()
      .Field("id", "chatcmpl-fake")
      .Field("object", "chat.completion")
      .Field("created", 1700000000)
      .Field("model", model);
  w.Key("choices").BeginArray().BeginObject().Field("index", 0).Key("message").BeginObject();
  w.Field("role", "assistant");
  // Empty content is sent as null rather than "", as a message with only tool calls would be.
  if (a.content.empty()) {
    w.Key("content").Null();
  } else {
    w.Field("content", a.content);
  }
  // Reasoning is left out entirely when empty, unlike content and refusal, which become null.
  if (!a.reasoning.empty()) w.Field("reasoning_content", a.reasoning);
  if (a.refusal.empty()) {
    w.Key("refusal").Null();
  } else {
    w.Field("refusal", a.refusal);
  }
  if (!a.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const FakeToolCall& c : a.tool_calls) {
      w.BeginObject().Field("id", c.id).Field("type", "function").Key("function").BeginObject();
      w.Field("name", c.name).Field("arguments", c.args).EndObject().EndObject();
    }
    w.EndArray();
  }
  // Closes the message first, so finish_reason sits beside "message" inside the choice.
  w.EndObject().Field("finish_reason", FinishReason(a)).EndObject().EndArray();
  // Usage is a top-level sibling of "choices", written only when the answer has one.
  if (a.usage) WriteUsage(w, *a.usage);
  w.EndObject();
  return w.Take();
}

std::vector<std::string> StreamEvents(const FakeAnswer& a, const StreamShape& shape,
                                      std::string_view model) {
  std::vector<std::string> events;
  // The first event always announces the assistant role with empty content, even for an answer
  // with only tool calls.
  events.push_back(DeltaEvent(
      model, [](json::Writer& w) { w.Field("role", "assistant").Field("content", ""); }));
  // Reasoning, content and refusal each stream fully in turn, in that order, and an empty field
  // adds no events.
  for (const std::string& p : Pieces(a.reasoning, shape.text_piece)) {
    events.push_back(DeltaEvent(model, [&](json::Writer& w) { w.Field("reasoning_content", p); }));
  }
  for (const std::string& p : Pieces(a.content, shape.text_piece)) {
    events.push_back(DeltaEvent(model, [&](json::Writer& w) { w.Field("content", p); }));
  }
  for (const std::string& p : Pieces(a.refusal, shape.text_piece)) {
    events.push_back(DeltaEvent(model, [&](json::Writer& w) { w.Field("refusal", p); }));
  }

  // Each call: a head fragment with id and name, then its argument pieces by index only.
  std::vector<std::vector<std::string>> per_call;
  for (size_t i = 0; i < a.tool_calls.size(); ++i) {
    const FakeToolCall& c = a.tool_calls[i];
    std::vector<std::string> frags;
    std::vector<std::string> pieces = Pieces(c.args, shape.args_piece);
    // Every call gets a head fragment, even with empty args, where it carries "". For example, 14
    // ASCII bytes with args_piece 6 give the pieces 6, 6 and 2: a head with the first 6 bytes and
    // two continuations.
    frags.push_back(ToolFragment(model, i, &c, pieces.empty() ? "" : pieces.front()));
    for (size_t k = 1; k < pieces.size(); ++k) {
      frags.push_back(ToolFragment(model, i, nullptr, pieces[k]));
    }
    per_call.push_back(std::move(frags));
  }
  // Round-robin by fragment position: call A with 3 fragments and call B with 1 stream as A0, B0,
  // A1, A2. The loop ends at the first position that no call reaches.
  if (shape.interleave_tool_calls) {
    for (size_t k = 0;; ++k) {
      bool any = false;
      for (const auto& frags : per_call) {
        if (k < frags.size()) {
          events.push_back(frags[k]);
          any = true;
        }
      }
      if (!any) break;
    }
  } else {
    for (const auto& frags : per_call) events.insert(events.end(), frags.begin(), frags.end());
  }

  // With usage_record set, usage goes in its own record after the finish record; otherwise it
  // rides on the finish record.
  bool usage_apart = a.usage && shape.usage_record;
  std::string finish = FinishReason(a);
  if (a.usage && !usage_apart) {
    json::Writer w;
    BeginChunk(w, model);
    w.Key("choices").BeginArray().BeginObject().Field("index", 0).Key("delta").BeginObject();
    // The delta is an empty object here, because this record only closes the choice.
    w.EndObject().Field("finish_reason", finish).EndObject().EndArray();
    WriteUsage(w, *a.usage);
    w.EndObject();
    events.push_back(Frame(w.Take()));
  } else {
    // No usage to embed: this is a plain finish record with an empty delta.
    events.push_back(DeltaEvent(
        model, [](json::Writer&) {}, finish));
  }
  if (usage_apart) {
    json::Writer w;
    BeginChunk(w, model);
    // The usage record has an empty choices array, so a reader must not assume choices[0] exists.
    w.Key("choices").BeginArray().EndArray();
    WriteUsage(w, *a.usage);
    w.EndObject();
    events.push_back(Frame(w.Take()));
  }
  if (shape.done_marker) events.push_back(Frame("[DONE]"));
  return events;
}

FakeReply CompletionReply(const FakeAnswer& answer, std::string_view model) {
  return FakeReply::Json(200, CompletionBody(answer, model));
}

FakeReply EventsReply(const std::vector<std::string>& events, const StreamShape& shape) {
  std::vector<Chunk> pieces;
  // The default break_after is the largest size_t, so every event is sent unless a test lowers it.
  size_t n = std::min(events.size(), shape.break_after);
  for (size_t i = 0; i < n; ++i) pieces.push_back(Chunk{events[i], shape.delay});
  FakeReply::Ending ending = FakeReply::Ending::kComplete;
  // hang takes precedence: the connection stays open even when all events were sent, and even when
  // break_after cut some.
  if (shape.hang) {
    ending = FakeReply::Ending::kHang;
  } else if (n < events.size()) {
    ending = FakeReply::Ending::kCloseEarly;
  }
  // A chunked reply needs at least one piece to be sent chunked.
  if (pieces.empty()) pieces.push_back(Chunk{": open\n\n", shape.delay});
  return FakeReply::Events(std::move(pieces), ending);
}

FakeReply StreamReply(const FakeAnswer& answer, const StreamShape& shape, std::string_view model) {
  return EventsReply(StreamEvents(answer, shape, model), shape);
}

std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject().Field("message", message);
  if (type.empty()) {
    w.Key("type").Null();
  } else {
    w.Field("type", type);
  }
  // "param" is null in every error body built here.
  w.Key("param").Null();
  if (code.empty()) {
    w.Key("code").Null();
  } else {
    w.Field("code", code);
  }
  w.EndObject().EndObject();
  return w.Take();
}

FakeReply ErrorReply(int status, std::string_view message, std::string_view type,
                     std::string_view code) {
  return FakeReply::Json(status, ErrorBody(message, type, code));
}

FakeReply ContextLengthError() {
  return ErrorReply(400,
                    "This model's maximum context length is 128000 tokens. However, your "
                    "messages resulted in 130512 tokens. Please reduce the length of the "
                    "messages.",
                    "invalid_request_error", "context_length_exceeded");
}

FakeReply UnauthorizedError() {
  return ErrorReply(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
}

FakeReply RateLimitError(std::string_view retry_after) {
  FakeReply r = ErrorReply(429, "Rate limit reached for requests. Please try again shortly.",
                           "requests", "rate_limit_exceeded");
  // The Retry-After header is added only when a value is given, so the default call yields a 429
  // without it.
  if (!retry_after.empty()) r.Header("Retry-After", std::string(retry_after));
  return r;
}

FakeReply ServerError() {
  return ErrorReply(500, "The server had an error while processing your request.", "server_error");
}

FakeReply UnavailableError() {
  return ErrorReply(503, "The engine is currently overloaded, please try again later.",
                    "server_error");
}

std::string StreamErrorEvent(std::string_view message, std::string_view type,
                             std::string_view code) {
  return Frame(ErrorBody(message, type, code));
}

FakeOpenAIServer::FakeOpenAIServer() {
  // Only this method and path reach Next; the queue never sees requests to other paths.
  server_.Route("POST", "/v1/chat/completions",
                [this](const RecordedRequest& req) { return Next(req); });
}

// The base ends in /v1, so clients append "/chat/completions" themselves.
std::string FakeOpenAIServer::BaseURL() const { return server_.URL("/v1"); }

void FakeOpenAIServer::Push(FakeAnswer answer, StreamShape shape, RequestMatch match) {
  std::lock_guard lock(mu_);
  // The reply member stays default-built; Next uses it only for items without an answer.
  queue_.push_back(Item{std::move(answer), shape, {}, std::move(match)});
}

void FakeOpenAIServer::PushReply(FakeReply reply) {
  std::lock_guard lock(mu_);
  // A nullopt answer marks a raw reply, and the empty match lets it take whatever request comes
  // next.
  queue_.push_back(Item{std::nullopt, {}, std::move(reply), {}});
}

void FakeOpenAIServer::SetFallback(Fallback fallback) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(fallback);
}

void FakeOpenAIServer::Reset() {
  size_t seen = 0;
  // Counts the chat requests recorded so far, before taking mu_; Requests later skips exactly that
  // many.
  for (const RecordedRequest& r : server_.Requests()) {
    if (r.path == "/v1/chat/completions") ++seen;
  }
  std::lock_guard lock(mu_);
  queue_.clear();
  forgotten_ = seen;
}

std::vector<RecordedRequest> FakeOpenAIServer::Requests() const {
  size_t skip;
  {
    std::lock_guard lock(mu_);
    skip = forgotten_;
  }
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : server_.Requests()) {
    if (r.path != "/v1/chat/completions") continue;
    // Skips the oldest chat requests, those counted at the last Reset, so only later ones remain.
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

size_t FakeOpenAIServer::RequestCount() const { return Requests().size(); }

namespace {

// The text of a message's content: a string, or the text parts of a list.
std::string ContentText(const nlohmann::json& content) {
  // Either a plain string, or the concatenation of every "text" part with no separator; other part
  // types and non-array values add nothing.
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (part.is_object() && part.value("type", "") == "text") {
      if (auto it = part.find("text"); it != part.end() && it->is_string()) {
        out += it->get<std::string>();
      }
    }
  }
  return out;
}

}  // namespace

bool Matches(const RequestMatch& match, const RecordedRequest& req) {
  // An empty match accepts without parsing, so even a body that is not JSON matches.
  if (!match.stream && match.system_contains.empty()) return true;
  Result<nlohmann::json> body = json::Parse(req.body);
  if (!body || !body->is_object()) return false;
  if (match.stream) {
    // An absent or non-boolean "stream" counts as false, so a stream = false match accepts bodies
    // without the flag.
    bool stream = false;
    if (auto it = body->find("stream"); it != body->end() && it->is_boolean()) {
      stream = it->get<bool>();
    }
    if (stream != *match.stream) return false;
  }
  if (!match.system_contains.empty()) {
    auto messages = body->find("messages");
    if (messages == body->end() || !messages->is_array()) return false;
    bool found = false;
    for (const auto& m : *messages) {
      if (!m.is_object()) continue;
      const std::string role = m.value("role", "");
      // Both "system" and "developer" messages are searched; any other role is skipped.
      if (role != "system" && role != "developer") continue;
      if (auto c = m.find("content"); c != m.end() &&
                                      ContentText(*c).find(match.system_contains) !=
                                          std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

FakeReply FakeOpenAIServer::Next(const RecordedRequest& req) {
  Item item;
  Fallback fallback;
  bool found = false;
  {
    // Finding and removing the item happen under one lock, so two concurrent requests can never
    // take the same item.
    std::lock_guard lock(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const Item& i) { return Matches(i.match, req); });
    if (it == queue_.end()) {
      // The fallback is copied and runs after the lock is released, so it may call Push or
      // SetFallback without deadlocking on mu_.
      fallback = fallback_;
    } else {
      item = std::move(*it);
      queue_.erase(it);
      found = true;
    }
  }
  if (!found) {
    if (fallback) return fallback(req);
    return ErrorReply(400, "fake server: no scripted answer left", "invalid_request_error");
  }
  // A raw reply is returned as pushed, whatever the request's stream flag says.
  if (!item.answer) return std::move(item.reply);
  // The model echoes the request's "model" string; "fake-model" is used when the body lacks one or
  // does not parse.
  std::string model = "fake-model";
  bool stream = false;
  if (Result<nlohmann::json> body = json::Parse(req.body); body && body->is_object()) {
    if (auto it = body->find("model"); it != body->end() && it->is_string()) {
      model = it->get<std::string>();
    }
    if (auto it = body->find("stream"); it != body->end() && it->is_boolean()) {
      stream = it->get<bool>();
    }
  }
  if (stream) return StreamReply(*item.answer, item.shape, model);
  return CompletionReply(*item.answer, model);
}

}  // namespace orvello::testing
