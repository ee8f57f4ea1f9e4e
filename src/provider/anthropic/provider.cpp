#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "diagnostic/diagnostic.h"
#include "net/reader.h"
#include "provider/anthropic/anthropic.h"
#include "provider/http.h"

namespace orvello::provider::anthropic {
namespace {

using Json = nlohmann::json;

// Carries the head of a failed answer, so that RetryDelay finds its Retry-After.
class ResponseHead final : public ErrorDetail, public ResponseCarrier {
 public:
  explicit ResponseHead(net::Headers header) : header_(std::move(header)) {}
  const net::Headers* ResponseHeader() const override { return &header_; }

 private:
  net::Headers header_;
};


// "scheme://" followed by an authority with a host; Go's URL parser accepts texts without
// either, and those are refused with their own message rather than a parser error.
bool HasSchemeAndHost(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return false;
  }
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty();
}

void ReadUsage(json::ObjectReader r, ResponseUsage& u) {
  r.Get("input_tokens", u.input_tokens);
  r.Get("output_tokens", u.output_tokens);
  r.Get("cache_read_input_tokens", u.cache_read_input_tokens);
  r.Get("cache_creation_input_tokens", u.cache_creation_input_tokens);
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string StringMember(const Json* obj, std::string_view key) {
  if (obj == nullptr) return {};
  const Json* v = Member(*obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

Result<net::URL> APIEndpoint(std::string_view base, std::string_view operation) {
  std::string_view trimmed = text::TrimSpace(base);
  if (trimmed.empty()) trimmed = kDefaultBaseURL;
  auto invalid = [&] {
    return Fail("invalid Anthropic API base URL " + text::Quote(net::RedactURLText(trimmed)));
  };
  if (!HasSchemeAndHost(trimmed)) return invalid();
  Result<net::URL> url = net::URL::Parse(trimmed);
  if (!url) return Fail(url.error());
  if (url->Scheme().empty() || url->Host().empty()) return invalid();

  std::string path = url->Path();
  while (path.ends_with('/')) path.pop_back();
  if (path.empty()) {
    path = "/v1";
  } else if (!path.ends_with("/v1")) {
    path += "/v1";
  }
  while (operation.starts_with('/')) operation.remove_prefix(1);
  path.append("/").append(operation);
  // Rebuilt from the origin: query, fragment and any user information stay behind.
  return net::URL::Parse(url->Origin() + path);
}

Error ParseAPIError(int status, std::string_view body, const net::Headers* header,
                    std::string_view api_key) {
  std::string type;
  std::string message;
  if (Result<Json> parsed = json::Parse(body)) {
    const Json* err = Member(*parsed, "error");
    type = StringMember(err, "type");
    message = StringMember(err, "message");
  }
  std::string text(text::TrimSpace(message));
  if (text.empty()) text = text::ToValidUTF8(text::TrimSpace(body));
  if (text.empty()) text = StatusText(status);

  std::optional<Error> cause;
  if (header != nullptr) {
    std::string status_line = std::to_string(status);
    if (std::string_view phrase = StatusText(status); !phrase.empty()) {
      status_line.append(" ").append(phrase);
    }
    cause = Error(std::move(status_line)).WithDetail(std::make_shared<ResponseHead>(*header));
  }
  return ToError(RedactAPIError(
      APIError(status, "", std::move(type), std::move(text), std::move(cause)), api_key));
}

Result<MessageResponse> DecodeMessageResponse(std::string_view body) {
  MessageResponse out;
  Status st = json::DecodeObject(body, {}, [&out](json::ObjectReader& r) {
    r.ForEach("content", [&out](json::ObjectReader& b) {
      ResponseBlock block;
      b.Get("type", block.type);
      b.Get("text", block.text);
      b.Get("thinking", block.thinking);
      b.Get("id", block.id);
      b.Get("name", block.name);
      b.GetRaw("input", block.input);
      out.content.push_back(std::move(block));
    });
    r.Get("stop_reason", out.stop_reason);
    ReadUsage(r.Object("usage"), out.usage);
  });
  if (!st) return Fail(st.error());
  return out;
}

Response ResponseFromMessage(const MessageResponse* message) {
  Response resp;
  resp.message = std::make_shared<types::Message>();
  resp.message->role = "assistant";
  if (message == nullptr) return resp;
  for (const ResponseBlock& b : message->content) {
    if (b.type == "text") {
      resp.message->content += b.text;
    } else if (b.type == "thinking") {
      resp.message->reasoning_content += b.thinking;
    } else if (b.type == "tool_use") {
      std::string args = text::TrimSpace(b.input).empty() ? std::string("{}") : b.input;
      resp.message->tool_calls.push_back(types::ToolCall{b.id, b.name, std::move(args)});
    }
  }
  resp.finish_reason = message->stop_reason;
  const ResponseUsage& u = message->usage;
  resp.usage.prompt_tokens = u.input_tokens;
  resp.usage.completion_tokens = u.output_tokens;
  resp.usage.total_tokens = u.input_tokens + u.output_tokens;
  resp.usage.cached_prompt_tokens = u.cache_read_input_tokens;
  return resp;
}

// ---------------------------------------------------------------------------------------
// Provider

Provider::Provider(AnthropicConfig config, Options options)
    : client_(NewHTTPClient(HTTPSettings{
          config.dial_timeout, config.tls_handshake_timeout, config.response_header_timeout,
          config.expect_continue_timeout, config.allow_local_endpoints})),
      api_key_(text::TrimSpace(config.api_key)),
      api_base_(text::TrimSpace(config.api_base)),
      model_(text::TrimSpace(config.model)),
      max_out_(config.max_tokens),
      retry_{config.max_retries, config.base_delay, config.max_delay},
      headers_(ProductHeaders(config.app_name, config.version, config.distribution)),
      sleep_(std::move(options.sleep)) {}

std::shared_ptr<Provider> New(AnthropicConfig config, Options options) {
  return std::make_shared<Provider>(std::move(config), std::move(options));
}

std::string Provider::ModelName(const Request& request) const {
  if (std::string_view m = text::TrimSpace(request.model); !m.empty()) return std::string(m);
  if (!model_.empty()) return model_;
  return std::string(kDefaultModel);
}

int64_t Provider::MaxTokens(const Request& request) const {
  if (request.max_tokens >= 1) return request.max_tokens;
  if (max_out_ >= 1) return max_out_;
  return kDefaultMaxTokens;
}

Result<std::unique_ptr<net::Response>> Provider::Send(const ContextPtr& ctx, net::URL url,
                                                      const std::string& body, bool stream) const {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = body;
  // The key stays with the configured origin: redirects are answers, never followed.
  req.redirect.mode = net::RedirectMode::kNone;
  req.redirect.sensitive_headers = {"x-api-key"};
  req.decompress = !stream;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
  req.headers.Set("x-api-key", api_key_);
  req.headers.Set("anthropic-version", kAPIVersion);
  for (const net::HeaderField& f : headers_.Fields()) req.headers.Set(f.name, f.value);
  return client_->Stream(ctx, std::move(req));
}

Result<MessageResponse> Provider::Do(const ContextPtr& ctx, const std::string& body) const {
  Result<net::URL> url = APIEndpoint(api_base_, "messages");
  if (!url) return Fail(url.error());
  Result<std::unique_ptr<net::Response>> resp = Send(ctx, std::move(*url), body, false);
  if (!resp) return Fail(resp.error());
  net::Response& r = **resp;
  Result<std::string> raw = net::ReadAll(r, kMaxResponseBody);
  r.Close();
  if (!raw) return Fail(raw.error());
  if (r.Status() < 200 || r.Status() > 299) {
    return Fail(ParseAPIError(r.Status(), *raw, &r.Header(), api_key_));
  }
  return DecodeMessageResponse(*raw);
}

Completion Provider::Complete(const ContextPtr& ctx, const Request& request) {
  std::string model = ModelName(request);
  Result<MessageRequest> body = RequestBody(&request, model, MaxTokens(request));
  if (!body) {
    return Completion::Failed(diagnostic::Wrap(
        body.error(), "provider.anthropic.request_build_failed", "provider/anthropic/request",
        "failed to build Anthropic request", diagnostic::Context("model", model)));
  }
  Result<std::string> encoded = EncodeRequest(*body);
  if (!encoded) return Completion::Failed(encoded.error());
  Result<MessageResponse> done = WithRetry<MessageResponse>(
      ctx, retry_, [&] { return Do(ctx, *encoded); }, sleep_);
  if (!done) {
    return Completion::Failed(
        diagnostic::Wrap(WrapAPIError(done.error()), "provider.anthropic.complete_failed",
                         "provider/anthropic/complete", "Anthropic complete request failed",
                         diagnostic::Context("model", model)));
  }
  return Completion{ResponseFromMessage(&*done), std::nullopt};
}

}  // namespace orvello::provider::anthropic
