// The streamed answer: server-sent events read line by line and turned into chunks as each
// event completes.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "diagnostic/diagnostic.h"
#include "net/reader.h"
#include "net/sse.h"
#include "provider/anthropic/anthropic.h"

namespace orvello::provider::anthropic {
namespace {

// Passed as the buffer size of the line reader that is built over the body.
constexpr size_t kReadBuffer = 4096;

// Token counts as a usage object reports them; each starts at 0 before decoding.
struct StreamUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

// One event flattened into a single record. DecodeEvent fills the fields of every event shape at
// once, and Handle reads only the ones its type uses.
struct SSEEvent {
  std::string type;
  int index = 0;
  StreamUsage message_usage;  // message.usage
  std::string block_type;     // content_block.type
  std::string block_id;
  std::string block_name;
  std::string delta_type;
  std::string delta_text;
  std::string delta_thinking;
  std::string delta_partial_json;
  std::string delta_stop_reason;
  StreamUsage usage;
  std::string error_type;
  std::string error_message;
};

void ReadUsage(json::ObjectReader r, StreamUsage& u) {
  r.Get("input_tokens", u.input_tokens);
  r.Get("output_tokens", u.output_tokens);
  r.Get("cache_read_input_tokens", u.cache_read_input_tokens);
  r.Get("cache_creation_input_tokens", u.cache_creation_input_tokens);
}

// Reads the type, index, message usage, content block, delta, top-level usage and error in one
// pass, whatever the event type, so one decoder serves every kind of event. A decode failure is
// returned, and Recv then skips that event.
Result<SSEEvent> DecodeEvent(std::string_view data) {
  SSEEvent ev;
  Status st = json::DecodeObject(data, {}, [&ev](json::ObjectReader& r) {
    r.Get("type", ev.type);
    r.Get("index", ev.index);
    ReadUsage(r.Object("message").Object("usage"), ev.message_usage);
    json::ObjectReader block = r.Object("content_block");
    block.Get("type", ev.block_type);
    block.Get("id", ev.block_id);
    block.Get("name", ev.block_name);
    json::ObjectReader delta = r.Object("delta");
    delta.Get("type", ev.delta_type);
    delta.Get("text", ev.delta_text);
    delta.Get("thinking", ev.delta_thinking);
    delta.Get("partial_json", ev.delta_partial_json);
    delta.Get("stop_reason", ev.delta_stop_reason);
    ReadUsage(r.Object("usage"), ev.usage);
    json::ObjectReader err = r.Object("error");
    err.Get("type", ev.error_type);
    err.Get("message", ev.error_message);
  });
  if (!st) return Fail(st.error());
  return ev;
}

// What one event means for the consumer.
struct Handled {
  // A chunk for the consumer, when the event yields one.
  std::optional<types::Chunk> chunk;
  // Set by message_stop and error events; Recv then marks the stream finished.
  bool over = false;
  // Set only by an error event, always together with over.
  std::optional<Error> err;
};

// Turns the body into chunks on demand: each Recv reads events until one yields a chunk, ends the
// stream or fails. The counts from the opening event are kept in members because the usage chunk
// is built from a later event.
class AnthropicStream final : public types::Stream {
 public:
  // response: the body when it is a response of ours (Close then ends the transfer), else null.
  AnthropicStream(std::unique_ptr<net::Reader> body, net::Response* response, std::string api_key)
      : body_(std::move(body)),
        response_(response),
        reader_(*body_, kReadBuffer),
        api_key_(std::move(api_key)) {}

  Result<types::Chunk> Recv() override {
    for (;;) {
      // Once finished, every further call answers end of stream without reading.
      if (done_) return Fail(kEndOfStream);
      Result<std::string> data = NextData();
      if (!data) {
        // Only end of stream marks the stream finished; other read errors are returned without
        // setting done_, so a later call reads on.
        if (Is(data.error(), kEndOfStream)) done_ = true;
        return Fail(data.error());
      }
      Result<SSEEvent> ev = DecodeEvent(*data);
      if (!ev) continue;  // not an event we can read; the next one may be
      Handled h = Handle(*ev);
      if (h.err) {
        done_ = true;
        return Fail(*h.err);
      }
      // An ending event without a chunk answers end of stream at once. With a chunk, that chunk is
      // returned now and the next call answers end of stream.
      if (h.over) {
        done_ = true;
        if (!h.chunk) return Fail(kEndOfStream);
      }
      // Events that yield nothing, such as an unknown type, a text block's start or an empty
      // delta, loop back for the next event.
      if (h.chunk) return std::move(*h.chunk);
    }
  }

  // Ends the transfer only when the stream was built from a response; for any other reader it does
  // nothing. It always answers Ok.
  Status Close() override {
    if (response_ != nullptr) response_->Close();
    return Ok();
  }

 private:
  // The data of the next event: its data lines, each trimmed, joined without separator; at
  // most what an event of the shared event-stream reader may hold.
  Result<std::string> NextData() {
    std::string data;
    for (;;) {
      Result<std::string> line = reader_.ReadLine();
      if (!line) {
        // The body ended. An event still being built, with no blank line after it, is returned;
        // otherwise end of stream or the read error passes on.
        if (Is(line.error(), kEndOfStream) && !data.empty()) return data;
        return Fail(line.error());
      }
      // Trailing CR and LF are stripped, so both LF and CRLF endings give an empty line at the end
      // of an event.
      std::string_view l = *line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      // Only data fields are gathered, because the type comes from the JSON itself. Other fields
      // and comment lines are skipped, and so is a blank line with no data gathered yet.
      if (l.starts_with("data:")) {
        std::string_view part = text::TrimSpace(l.substr(5));
        // The limit is checked before appending, so data never grows past net::kSSEMaxEventBytes;
        // an event that would be too large fails the read.
        if (data.size() + part.size() > net::kSSEMaxEventBytes) {
          return Fail("sse: event too large");
        }
        data += part;
      } else if (l.empty() && !data.empty()) {
        return data;
      }
    }
  }

  // Maps one event to what the consumer sees. Only message_start changes member state, which
  // message_delta reads later.
  Handled Handle(const SSEEvent& ev) {
    Handled h;
    if (ev.type == "message_start") {
      input_tokens_ = ev.message_usage.input_tokens;
      cache_read_ = ev.message_usage.cache_read_input_tokens;
    } else if (ev.type == "content_block_start") {
      // A tool call opens with its id and name and empty arguments. Later input_json_delta events
      // carry only argument fragments under the same index.
      if (ev.block_type == "tool_use") {
        h.chunk.emplace().tool_call_delta =
            types::ToolCallDelta{ev.index, ev.block_id, ev.block_name, ""};
      }
    } else if (ev.type == "content_block_delta") {
      // Empty deltas yield no chunk.
      if (ev.delta_type == "text_delta" && !ev.delta_text.empty()) {
        h.chunk.emplace().delta = ev.delta_text;
      } else if (ev.delta_type == "thinking_delta" && !ev.delta_thinking.empty()) {
        h.chunk.emplace().reasoning_delta = ev.delta_thinking;
      } else if (ev.delta_type == "input_json_delta" && !ev.delta_partial_json.empty()) {
        h.chunk.emplace().tool_call_delta =
            types::ToolCallDelta{ev.index, "", "", ev.delta_partial_json};
      }
    } else if (ev.type == "message_delta") {
      // A chunk is built even when the stop reason is empty, because it also carries the usage.
      types::Chunk& c = h.chunk.emplace();
      c.finish_reason = ev.delta_stop_reason;
      // Prompt tokens come from message_start and completion tokens from this event. For example,
      // 120 input and 30 output give a total of 150, with message_start's cache-read count as the
      // cached prompt tokens.
      c.usage = types::Usage{.prompt_tokens = input_tokens_,
                             .completion_tokens = ev.usage.output_tokens,
                             .total_tokens = input_tokens_ + ev.usage.output_tokens,
                             .cached_prompt_tokens = cache_read_};
    } else if (ev.type == "message_stop") {
      h.over = true;
    } else if (ev.type == "error") {
      // A blank message gets a fixed text so the error never reads empty. Status 0 marks an error
      // that came from the stream rather than from an HTTP status.
      std::string message(text::TrimSpace(ev.error_message));
      if (message.empty()) message = "anthropic stream error";
      h.over = true;
      h.err = ToError(RedactAPIError(APIError(0, "", ev.error_type, std::move(message)), api_key_));
    }
    return h;
  }

  std::unique_ptr<net::Reader> body_;
  net::Response* response_;  // body_ when it is a response, else null
  // Built from *body_ in the constructor, so body_ must stay declared above it: members are
  // initialised in declaration order.
  net::LineReader reader_;   // over body_
  std::string api_key_;      // kept out of error texts
  bool done_ = false;
  // From message_start; read when message_delta builds the usage.
  int64_t input_tokens_ = 0;
  int64_t cache_read_ = 0;
};

// Puts the API record in front (WrapAPIError) before adding the diagnostic code and the model, so
// the classifiers still find the record.
Error StreamFailed(const Error& err, const std::string& model) {
  return diagnostic::Wrap(WrapAPIError(err), "provider.anthropic.stream_failed",
                          "provider/anthropic/stream", "Anthropic stream request failed",
                          diagnostic::Context("model", model));
}

}  // namespace

// Builds the body, marks it as streaming, encodes it, resolves the messages endpoint and sends it.
// A 2xx response becomes a stream over its body; any other status is read, closed and parsed into
// an API error.
Result<StreamPtr> Provider::Stream(const ContextPtr& ctx, const Request& request) {
  std::string model = ModelName(request);
  Result<MessageRequest> body = RequestBody(&request, model, MaxTokens(request));
  if (!body) {
    return Fail(diagnostic::Wrap(
        body.error(), "provider.anthropic.request_build_failed", "provider/anthropic/request",
        "failed to build Anthropic stream request", diagnostic::Context("model", model)));
  }
  body->stream = true;
  Result<std::string> encoded = EncodeRequest(*body);
  if (!encoded) return Fail(encoded.error());
  Result<net::URL> url = APIEndpoint(api_base_, "messages");
  if (!url) return Fail(url.error());

  // One attempt only: a stream is never sent twice.
  Result<std::unique_ptr<net::Response>> resp = Send(ctx, std::move(*url), *encoded, true);
  // Transport failures come back through StreamFailed with the model name.
  if (!resp) return Fail(StreamFailed(resp.error(), model));
  net::Response& r = **resp;
  if (r.Status() < 200 || r.Status() > 299) {
    // At most kMaxResponseBody bytes are read. If reading fails, the error is parsed from an empty
    // body, with only the status and headers.
    Result<std::string> raw = net::ReadAll(r, kMaxResponseBody);
    r.Close();
    Error api = ParseAPIError(r.Status(), raw ? std::string_view(*raw) : std::string_view(),
                              &r.Header(), api_key_);
    return Fail(StreamFailed(api, model));
  }
  // The raw pointer is taken before ownership moves into the stream. The stream owns the response
  // as its body and uses this pointer only to close it.
  net::Response* response = resp->get();
  return std::make_unique<AnthropicStream>(std::move(*resp), response, api_key_);
}

// A stream over any reader of event-stream text; with no response, Close has nothing to end.
StreamPtr NewEventStream(std::unique_ptr<net::Reader> body, std::string api_key) {
  return std::make_unique<AnthropicStream>(std::move(body), nullptr, std::move(api_key));
}

}  // namespace orvello::provider::anthropic
