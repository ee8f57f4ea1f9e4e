/*
 * Posts Chat Completions requests and turns their answers into records. Send builds the POST under
 * the base URL with the configured headers and bearer key. CreateChatCompletion reads and decodes
 * a whole answer, while CreateChatCompletionStream wraps the open response in a ChunkStream whose
 * Next decodes one server-sent event per record. A non-2xx status goes through StatusError, and an
 * error object inside an answer or a stream chunk goes through ReadErrorObject; both paths run
 * RedactRecord with the API key before the record becomes an Error. The JSON helpers read missing,
 * null or wrongly typed members as empty or zero instead of failing.
 */
#include "provider/openai/client.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "net/reader.h"
#include "provider/http.h"
#include "provider/openai/sse_filter.h"

namespace orvello::provider::openai {
namespace {

using Json = nlohmann::json;

// Whole answers are read into memory up to this size; error bodies up to kMaxErrorBody.
constexpr int64_t kMaxAnswerBody = 64 << 20;
// 64 << 20 is 64 MiB and 1 << 20 is 1 MiB; the error limit only bounds what StatusError reads
// before it closes the response.
constexpr int64_t kMaxErrorBody = 1 << 20;
// How much of an error body without an error object goes into the error's text.
constexpr size_t kErrorBodySnippet = 512;

// Treats a non-object, a missing key and a JSON null alike as absent, so every reader below needs
// only one null check.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string StringOf(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Integers pass through, and floats are truncated toward zero, so 12.9 reads as 12; anything else
// reads as 0.
int64_t IntOf(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The bound keeps the cast inside int64_t, whose largest value is about 9.22e18, so a huge
    // float reads as 0 instead of overflowing.
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  return 0;
}

// Codes are texts in most servers' errors and numbers in some.
std::string CodeOf(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  return {};
}

// A member given as a string, or as an object holding "content" or "text".
std::string RawString(const Json* v) {
  // A string wins, then an object's non-empty "content", then its "text"; arrays and numbers give
  // "".
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_object()) {
    std::string content = StringOf(*v, "content");
    if (!content.empty()) return content;
    return StringOf(*v, "text");
  }
  return {};
}

std::string ReasoningOf(const Json& obj) {
  if (!obj.is_object()) return {};
  // "reasoning_content" is tried first; "reasoning" counts only when the first gives no text.
  for (std::string_view key : {"reasoning_content", "reasoning"}) {
    std::string text = RawString(Member(obj, key));
    if (!text.empty()) return text;
  }
  return {};
}

ChatMessage DecodeMessage(const Json& m) {
  ChatMessage out;
  out.content = StringOf(m, "content");
  out.refusal = StringOf(m, "refusal");
  out.reasoning = ReasoningOf(m);
  if (const Json* calls = Member(m, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Json& c : *calls) {
      ChatToolCall call;
      // The index is kept for every call, but only stream fragments use it to join pieces of one
      // call.
      call.index = static_cast<int>(IntOf(c, "index"));
      call.id = StringOf(c, "id");
      call.type = StringOf(c, "type");
      if (const Json* fn = Member(c, "function")) {
        call.function.name = StringOf(*fn, "name");
        call.function.arguments = StringOf(*fn, "arguments");
      }
      out.tool_calls.push_back(std::move(call));
    }
  }
  return out;
}

CompletionUsage DecodeUsage(const Json* u) {
  CompletionUsage out;
  if (u == nullptr) return out;
  out.prompt_tokens = IntOf(*u, "prompt_tokens");
  out.completion_tokens = IntOf(*u, "completion_tokens");
  out.total_tokens = IntOf(*u, "total_tokens");
  if (const Json* d = Member(*u, "prompt_tokens_details"))
    out.cached_tokens = IntOf(*d, "cached_tokens");
  if (const Json* d = Member(*u, "completion_tokens_details")) {
    out.reasoning_tokens = IntOf(*d, "reasoning_tokens");
  }
  return out;
}

ChatCompletion DecodeCompletionObject(const Json& obj) {
  ChatCompletion out;
  // Each choice prefers "message" and falls back to "delta", so the same decoder serves whole
  // answers and stream chunks.
  if (const Json* choices = Member(obj, "choices"); choices != nullptr && choices->is_array()) {
    for (const Json& c : *choices) {
      ChatChoice choice;
      const Json* msg = Member(c, "message");
      if (msg == nullptr) msg = Member(c, "delta");
      if (msg != nullptr) choice.message = DecodeMessage(*msg);
      choice.finish_reason = StringOf(c, "finish_reason");
      out.choices.push_back(std::move(choice));
    }
  }
  // A missing usage object leaves every count at zero.
  out.usage = DecodeUsage(Member(obj, "usage"));
  return out;
}

// The error object of a body: {"error": {...}}, {"error": "text"}, a list holding such an
// object (as some servers answer), or the fields at the top level.
void ReadErrorObject(const Json& body, APIErrorRecord& rec) {
  const Json* root = &body;
  // Only the first element of a list is read; an empty list stays the root, fails the object test
  // and leaves the record untouched.
  if (root->is_array() && !root->empty()) root = &(*root)[0];
  if (!root->is_object()) return;
  const Json* e = Member(*root, "error");
  // A string error carries no code, type or param, so only the message is set.
  if (e != nullptr && e->is_string()) {
    rec.message = e->get<std::string>();
    return;
  }
  // Top-level fields count only when "message" is present at all, so a body without it leaves the
  // record empty.
  if (e == nullptr || !e->is_object()) {
    if (!root->contains("message")) return;
    e = root;
  }
  rec.message = StringOf(*e, "message");
  rec.code = CodeOf(*e, "code");
  rec.type = StringOf(*e, "type");
  rec.param = StringOf(*e, "param");
}

// Hides the key in the record's texts, keeping what the classifiers judged from them.
void RedactRecord(APIErrorRecord& rec, std::string_view key) {
  // The fields are moved into an APIError and read back from the returned value, so the record
  // takes both the hidden texts and the context_length_exceeded flag that call set.
  APIError judged = RedactAPIError(
      APIError(rec.status_code, std::move(rec.code), std::move(rec.type), std::move(rec.message)),
      key);
  rec.code = std::move(judged.code);
  rec.type = std::move(judged.type);
  rec.message = std::move(judged.message);
  rec.context_length_exceeded = judged.context_length_exceeded;
  // param does not go through the APIError, so it is hidden on its own.
  rec.param = RedactKey(std::move(rec.param), key);
}

Error RecordError(std::shared_ptr<APIErrorRecord> rec, std::string text) {
  return Error(std::move(text)).WithDetail(std::move(rec));
}

}  // namespace

std::string ReasoningFromRaw(std::string_view raw) {
  // A blank or whitespace-only input returns "" without parsing.
  if (text::TrimSpace(raw).empty()) return {};
  Result<Json> parsed = json::Parse(raw);
  if (!parsed || !parsed->is_object()) return {};
  return ReasoningOf(*parsed);
}

Result<ChatCompletion> DecodeChatCompletion(std::string_view body) {
  Result<Json> parsed = json::Parse(body);
  if (!parsed) return Fail(Wrap(parsed.error(), "openai: decode chat completion"));
  if (!parsed->is_object()) return Fail("openai: decode chat completion: not a JSON object");
  return DecodeCompletionObject(*parsed);
}

// ---------------------------------------------------------------------------------------
// Stream

ChunkStream::~ChunkStream() { Close(); }

std::unique_ptr<ChunkStream> ChunkStream::FromBody(std::unique_ptr<net::Reader> body,
                                                   std::string key) {
  std::unique_ptr<ChunkStream> s(new ChunkStream());
  s->key_ = std::move(key);
  s->body_ = std::move(body);
  // The SSE reader reads through the filter, which reads body_, so each object must outlive the
  // one built on it.
  s->filter_ = std::make_unique<EmptySSEEventFilter>(*s->body_);
  s->events_ = std::make_unique<net::SSEReader>(*s->filter_);
  return s;
}

void ChunkStream::Close() {
  done_ = true;
  // events_ refers to filter_, so it is dropped first; body_ and response_ stay owned until the
  // stream is destroyed.
  events_.reset();
  filter_.reset();
  if (response_) response_->Close();
}

bool ChunkStream::Next() {
  // A stream created with an error already in err_ yields nothing, which is how a failed request
  // shows at the first Next.
  if (done_ || err_ || !events_) return false;
  for (;;) {
    Result<net::SSEEvent> ev = events_->Next();
    if (!ev) {
      // The end of the body without "[DONE]" is a clean end as well.
      if (!Is(ev.error(), kEndOfStream)) err_ = ev.error();
      done_ = true;
      return false;
    }
    std::string_view data = ev->data;
    // Only a prefix match is needed, so any data that begins with "[DONE]" ends the stream
    // cleanly.
    if (data.starts_with("[DONE]")) {
      done_ = true;
      return false;
    }
    Result<Json> parsed = json::Parse(data);
    if (!parsed) {
      err_ = Wrap(parsed.error(), "openai: decode stream chunk");
      return false;
    }
    // Member returns nullptr for non-objects, so a list chunk never takes this path and fails the
    // object check below instead.
    if (const Json* e = Member(*parsed, "error")) {
      // An endpoint that fails after answering 200 sends its error object in the stream.
      auto rec = std::make_shared<APIErrorRecord>();
      ReadErrorObject(*parsed, *rec);
      // Without a message, the error member itself is marshalled, so {"error": 42} gives the
      // message "42".
      if (rec->message.empty()) rec->message = json::Marshal(*e).value_or(std::string());
      RedactRecord(*rec, key_);
      std::string text = "received error while streaming: " + rec->message;
      err_ = RecordError(std::move(rec), std::move(text));
      return false;
    }
    if (!parsed->is_object()) {
      err_ = Error("openai: decode stream chunk: not a JSON object");
      return false;
    }
    // Each record replaces the previous one, so Current holds only the latest chunk.
    current_ = DecodeCompletionObject(*parsed);
    return true;
  }
}

// ---------------------------------------------------------------------------------------
// Client

std::string Client::Redact(std::string text) const {
  return RedactKey(std::move(text), options_.api_key);
}

Result<std::unique_ptr<net::Response>> Client::Send(const ContextPtr& ctx, const std::string& body,
                                                    bool stream) {
  std::string base = options_.base_url;
  if (!base.ends_with('/')) base.push_back('/');
  Result<net::URL> base_url = net::URL::Parse(base);
  if (!base_url) return Fail(base_url.error());
  Result<net::URL> url = base_url->Resolve("chat/completions");
  if (!url) return Fail(url.error());

  net::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  req.body = body;
  req.redirect.mode = net::RedirectMode::kNone;
  req.decompress = !stream;
  // Only whole answers get the size limit; a stream is read event by event and has no total bound
  // here.
  if (!stream) req.max_body_bytes = kMaxAnswerBody;
  // Configured headers are copied first so the four set after them override same-named ones; with
  // an empty key, a configured Authorization header stays.
  for (const net::HeaderField& f : options_.headers.Fields()) req.headers.Set(f.name, f.value);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
  if (!options_.api_key.empty()) req.headers.Set("Authorization", "Bearer " + options_.api_key);
  // Whatever else set it, the endpoint sees the program's own agent.
  req.headers.Set("User-Agent", "orvello/1.0");
  Result<std::unique_ptr<net::Response>> resp = options_.http->Stream(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  return resp;
}

Error Client::StatusError(net::Response& response) {
  bool truncated = false;
  // A failed read leaves raw empty; the response is closed before the record is built in either
  // case.
  Result<std::string> body = net::ReadAll(response, kMaxErrorBody, &truncated);
  response.Close();

  auto rec = std::make_shared<APIErrorRecord>();
  rec->status_code = response.Status();
  rec->header = response.Header();
  std::string raw = body ? std::move(*body) : std::string();
  // A body that is not JSON leaves only the status and the header in the record.
  if (Result<Json> parsed = json::Parse(raw)) ReadErrorObject(*parsed, *rec);
  RedactRecord(*rec, options_.api_key);

  // Each part is hidden once, before it is cut, so that neither a "[redacted]" already in
  // place nor a key cut in half shows through.
  std::string text = "POST " + Redact(text::Quote(response.FinalURL().Redacted())) + ": " +
                     std::to_string(rec->status_code);
  if (std::string_view phrase = StatusText(rec->status_code); !phrase.empty()) {
    text.append(" ").append(phrase);
  }
  if (!rec->message.empty()) {
    text += ": " + rec->message;
  } else if (std::string body(text::TrimSpace(raw)); !body.empty()) {
    body = Redact(std::move(body));
    // The cut at 512 bytes can split a multi-byte character, so the snippet is made valid UTF-8
    // afterwards.
    text += ": " + text::ToValidUTF8(text::TruncateBytes(body, kErrorBodySnippet));
  }
  return RecordError(std::move(rec), std::move(text));
}

Result<ChatCompletion> Client::CreateChatCompletion(const ContextPtr& ctx,
                                                    const std::string& body) {
  Result<std::unique_ptr<net::Response>> resp = Send(ctx, body, false);
  if (!resp) return Fail(resp.error());
  net::Response& r = **resp;
  // Any status outside 200..299 becomes the error record; its body is read and closed by
  // StatusError.
  if (r.Status() < 200 || r.Status() > 299) return Fail(StatusError(r));
  Result<std::string> raw = net::ReadAll(r);
  r.Close();
  if (!raw) return Fail(raw.error());
  Result<Json> parsed = json::Parse(*raw);
  if (!parsed) return Fail(Wrap(parsed.error(), "openai: decode chat completion"));
  if (!parsed->is_object()) return Fail("openai: decode chat completion: not a JSON object");
  // A 200 answer whose only payload is an error object becomes a failure with status 0 and the
  // bare message as its text; an answer that also has "choices" is decoded normally.
  if (const Json* e = Member(*parsed, "error"); e != nullptr && !parsed->contains("choices")) {
    auto rec = std::make_shared<APIErrorRecord>();
    ReadErrorObject(*parsed, *rec);
    if (rec->message.empty()) rec->message = json::Marshal(*e).value_or(std::string());
    RedactRecord(*rec, options_.api_key);
    std::string text = rec->message;
    return Fail(RecordError(std::move(rec), std::move(text)));
  }
  return DecodeCompletionObject(*parsed);
}

std::unique_ptr<ChunkStream> Client::CreateChatCompletionStream(const ContextPtr& ctx,
                                                                const std::string& body,
                                                                const BodyFilter& filter) {
  // The stream is returned even on failure, with the error in err_, so callers always get a stream
  // and see the failure at Next.
  std::unique_ptr<ChunkStream> s(new ChunkStream());
  Result<std::unique_ptr<net::Response>> resp = Send(ctx, body, true);
  if (!resp) {
    s->err_ = resp.error();
    return s;
  }
  if ((*resp)->Status() < 200 || (*resp)->Status() > 299) {
    s->err_ = StatusError(**resp);
    return s;
  }
  s->key_ = options_.api_key;
  s->response_ = std::move(*resp);
  net::Reader* body_reader = s->response_.get();
  if (filter) {
    // The response is passed both as itself and as the body reader; a nullptr result keeps reading
    // the raw response.
    s->filter_ = filter(*s->response_, *s->response_);
    if (s->filter_) body_reader = s->filter_.get();
  }
  s->events_ = std::make_unique<net::SSEReader>(*body_reader);
  return s;
}

}  // namespace orvello::provider::openai
