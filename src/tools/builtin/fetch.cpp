/*
 * Fetches one HTTP(S) URL for a tool call and returns its readable text. The URL is checked
 * against the network policy, and a GET is streamed through a client whose dialer applies the same
 * private-network flag. Each redirect hop is counted, checked again and given the same headers.
 * The body is decoded and read up to a byte cap, then the text is extracted and cut to a character
 * cap. One time-out covers the whole call, and the result records the final URL, the status, and
 * whether the body or the text was cut.
 */
#include "tools/builtin/fetch.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "net/decode.h"
#include "netpolicy/policy.h"
#include "tools/builtin/html_text.h"
#include "tools/builtin/internal.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kFailed = "fetch failed";

struct FetchArgs {
  std::string url;
  // Zero or below selects kFetchDefaultMaxChars; positive values are clamped to kFetchMaxChars.
  int64_t max_chars = 0;
};

void ReadJson(json::ObjectReader& r, FetchArgs& out) {
  r.Get("url", out.url);
  r.Get("max_chars", out.max_chars);
}

struct FetchData {
  std::string url;
  int status = 0;
  std::string content_type;
  std::string title;
  std::string content;
  bool body_truncated = false;
  bool output_truncated = false;
};

// content_type and title are left out when empty; the other fields always appear.
void WriteJson(json::Writer& w, const FetchData& v) {
  w.BeginObject()
      .Field("url", v.url)
      .Field("status", v.status)
      .FieldOmitEmpty("content_type", v.content_type)
      .FieldOmitEmpty("title", v.title)
      .Field("content", v.content)
      .Field("body_truncated", v.body_truncated)
      .Field("output_truncated", v.output_truncated)
      .EndObject();
}

}  // namespace

std::shared_ptr<net::Client> NewToolHTTPClient(bool allow_private, Duration timeout) {
  net::ClientOptions options;
  // The lambda returns the flag captured here, so the dialer follows the same private-network
  // setting as the URL checks.
  options.dialer = netpolicy::SafeDialContext([allow_private] { return allow_private; });
  options.proxy = std::nullopt;  // from the environment
  options.timeout = timeout;
  return std::make_shared<net::Client>(std::move(options));
}

// Used for the first request and again on each redirect hop, so every hop sends the same user
// agent and Accept headers.
void SetFetchHeaders(net::Headers& headers, std::string_view user_agent) {
  headers.Set("User-Agent", user_agent);
  headers.Set("Accept",
              "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,*/*;q=0.7");
  headers.Set("Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");
  headers.Set("Accept-Encoding", "gzip, deflate, br");
  headers.Set("Cache-Control", "no-cache");
}

net::RedirectCheck FetchRedirectCheck(bool allow_private, std::string user_agent) {
  // user_agent is moved into the closure because the check is stored in the request and runs after
  // this function returns.
  return [allow_private, user_agent = std::move(user_agent)](net::RedirectHop& hop) -> Status {
    // Refuses the hop once requests_made has reached kFetchMaxRequests.
    if (hop.requests_made >= kFetchMaxRequests) {
      return Fail("stopped after " + std::to_string(kFetchMaxRequests) + " redirects");
    }
    // Each redirect target is checked with the same rule as the original URL, so a redirect cannot
    // reach a target the first check would refuse.
    if (auto checked = netpolicy::ValidateHTTPURL(hop.target.String(), allow_private); !checked) {
      return Fail(checked.error());
    }
    SetFetchHeaders(hop.headers, user_agent);
    return Ok();
  };
}

Result<LimitedBody> ReadLimitedEncoded(net::Reader& body, std::string_view content_encoding,
                                       int64_t max_bytes) {
  // The cap applies to decoded bytes, since ReadAll reads from the decoder rather than the raw
  // body; a zero or negative cap falls back to the default.
  if (max_bytes <= 0) max_bytes = kFetchDefaultMaxBytes;
  auto decoder = net::NewDecodingReader(content_encoding, body);
  if (!decoder) return Fail(decoder.error());
  LimitedBody out;
  auto data = net::ReadAll(**decoder, max_bytes, &out.truncated);
  if (!data) return Fail(data.error());
  out.data = std::move(*data);
  return out;
}

// Time-outs below Duration(1) and byte caps below 1 fall back to the defaults. An empty user agent
// or "desktop_chrome" selects kBrowserUserAgent. client_ is built from timeout_ and
// allow_private_, so both must be declared before it for these initializers to see their values.
FetchTool::FetchTool(const config::FetchConfig& cfg)
    : timeout_(cfg.timeout >= Duration(1) ? cfg.timeout : kFetchDefaultTimeout),
      max_bytes_(cfg.max_bytes >= 1 ? cfg.max_bytes : kFetchDefaultMaxBytes),
      user_agent_(cfg.user_agent.empty() || cfg.user_agent == "desktop_chrome"
                      ? std::string(kBrowserUserAgent)
                      : cfg.user_agent),
      allow_private_(cfg.allow_local_endpoints),
      client_(NewToolHTTPClient(allow_private_, timeout_)) {}

std::shared_ptr<FetchTool> NewFetchTool(const config::FetchConfig& cfg) {
  return std::make_shared<FetchTool>(cfg);
}

std::string FetchTool::Name() const { return "fetch"; }

std::string FetchTool::Description() const {
  return "Fetch a public HTTP(S) URL and return readable text with page metadata. Use for "
         "user-provided or verified programming references; blocks private network targets.";
}

std::string FetchTool::Schema() const {
  return R"({"type":"object","properties":{)"
         R"("url":{"type":"string","description":"Public http or https URL to fetch. Do not invent URLs unless you are confident they are programming references."},)"
         R"("max_chars":{"type":"integer","minimum":1,"maximum":50000,"description":"Maximum characters of extracted text to return. Defaults to 12000."})"
         R"(},"required":["url"],"additionalProperties":false})";
}

ToolMetadata FetchTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionNetwork),
          .requires_workspace = false,
          .affects_paths = false};
}

RunResult FetchTool::Run(const ContextPtr& ctx, std::string_view args) {
  FetchArgs a;
  // Argument errors carry no details, unlike the later failures, which carry the URL as given.
  if (Status st = DecodeArgs(args, a); !st) {
    return internal::ToolFailure(kFailed, "tool.invalid_args", st.error());
  }
  const nlohmann::json details = {{"url", a.url}};
  auto url = netpolicy::ValidateHTTPURL(a.url, allow_private_);
  if (!url) return internal::ToolFailure(kFailed, "fetch.invalid_url", url.error(), details);

  // The time-out bounds the whole call: the exchange, reading the body and the extraction.
  auto [call_ctx, cancel] = WithTimeout(ctx, timeout_);
  // Calls cancel on every return path below, whether the call succeeds or fails.
  struct Release {
    CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel};

  net::Request req;
  req.method = "GET";
  req.url = std::move(*url);
  SetFetchHeaders(req.headers, user_agent_);
  req.redirect = {.mode = net::RedirectMode::kFollow,
                  .check = FetchRedirectCheck(allow_private_, user_agent_)};
  auto resp = client_->Stream(call_ctx, std::move(req));
  if (!resp) return internal::ToolFailure(kFailed, "fetch.http_failed", resp.error(), details);
  net::Response& response = **resp;

  auto body = ReadLimitedEncoded(response, response.Header().Get("Content-Encoding"), max_bytes_);
  // Closed right after reading and before the read result is checked, so the response is also
  // released when reading fails.
  response.Close();
  if (!body) return internal::ToolFailure(kFailed, "fetch.read_failed", body.error(), details);

  const std::string content_type = response.Header().Get("Content-Type");
  ReadableText page = ExtractReadableText(call_ctx, body->data, content_type);
  // For example, max_chars 0 gives the default, 80000 is clamped to kFetchMaxChars, and 500 stays
  // 500.
  int64_t limit = a.max_chars <= 0 ? kFetchDefaultMaxChars : std::min(a.max_chars, kFetchMaxChars);
  LimitedString content = LimitString(page.text, static_cast<size_t>(limit));

  // url is the final URL after redirects, and the summary names it too; output_truncated is true
  // whenever the body was cut, even if the extracted text fit.
  FetchData data{.url = response.FinalURL().String(),
                 .status = response.Status(),
                 .content_type = content_type,
                 .title = std::move(page.title),
                 .content = std::move(content.text),
                 .body_truncated = body->truncated,
                 .output_truncated = body->truncated || content.truncated};
  const bool truncated = data.output_truncated;
  return {SuccessTruncated("fetched " + data.url, Data::Record(json::Encode(data)), truncated),
          std::nullopt};
}

}  // namespace orvello::tools::builtin
