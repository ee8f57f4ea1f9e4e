/*
 * Answers a web search by querying a SearXNG server and returning a trimmed, capped list of hits
 * as a JSON record. Run checks the call's arguments and the tool's settings in a fixed order, and
 * picks the result limit. RunSearXNG then checks the endpoint against the network policy, builds
 * the /search URL and sends one GET. It reads at most 1 MiB of the body, decodes the JSON
 * leniently and filters the results into SearchData, which WriteJson encodes. The constructor
 * fixes all settings and the HTTP client once, and every call only reads them.
 */
#include "tools/builtin/web_search.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"
#include "netpolicy/policy.h"
#include "tools/builtin/fetch.h"
#include "tools/builtin/html_text.h"
#include "tools/builtin/internal.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

// Used as the summary of every failure envelope; the error code tells failures apart.
constexpr std::string_view kFailed = "web_search failed";
// The redirect check fails once a hop reports this many requests already made, so the server sees
// exactly 10 requests in a redirect loop.
constexpr int kMaxRedirectRequests = 10;

struct SearchArgs {
  std::string query;
  // Zero when the call omits "limit"; Run treats any value of 0 or below as "use the configured
  // default".
  int64_t limit = 0;
};

void ReadJson(json::ObjectReader& r, SearchArgs& out) {
  r.Get("query", out.query);
  r.Get("limit", out.limit);
}

struct SearxResult {
  std::string title;
  std::string url;
  std::string content;
  std::string published_date;
  // SearXNG may report a date under either key; "publishedDate" is preferred and "published" is
  // only a fallback.
  std::string published;
};

void ReadJson(json::ObjectReader& r, SearxResult& out) {
  r.Get("title", out.title);
  r.Get("url", out.url);
  r.Get("content", out.content);
  r.Get("publishedDate", out.published_date);
  r.Get("published", out.published);
}

struct SearxResponse {
  std::vector<SearxResult> results;
};

// A "results" member that is null gives an empty list and zero hits, not a decode error.
void ReadJson(json::ObjectReader& r, SearxResponse& out) {
  r.ForEach("results", [&out](json::ObjectReader& item) {
    SearxResult hit;
    ReadJson(item, hit);
    out.results.push_back(std::move(hit));
  });
}

// A hit is only kept when its title and url are both non-empty after trimming.
struct Hit {
  std::string title;
  std::string url;
  std::string snippet;
  std::string published;
};

struct SearchData {
  std::string query;
  std::vector<Hit> results;
  bool response_truncated = false;
};

// "provider" is written as a constant. snippet and published are left out when empty, so a hit
// without them shows only title and url.
void WriteJson(json::Writer& w, const SearchData& v) {
  w.BeginObject().Field("query", v.query).Field("provider", "searxng").Key("results").BeginArray();
  for (const Hit& h : v.results) {
    w.BeginObject()
        .Field("title", h.title)
        .Field("url", h.url)
        .FieldOmitEmpty("snippet", h.snippet)
        .FieldOmitEmpty("published", h.published)
        .EndObject();
  }
  w.EndArray().Field("response_truncated", v.response_truncated).EndObject();
}

// Returns a copy, because the trimmed view would point into the caller's buffer.
std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

}  // namespace

// Escapes byte by byte, so a non-ASCII character becomes one %XX per UTF-8 byte: "é" gives
// "%C3%A9".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned char so that c >> 4 stays in 0..15 and indexes kHex even for
  // bytes of 0x80 and above.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // Because a space becomes '+', a literal '+' takes the escape branch. For example, "c++
      // std::expected & more" becomes "c%2B%2B+std%3A%3Aexpected+%26+more".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// allow_private_ is declared before client_, so it is already set when the client is built from
// it; changing the order of the member declarations would break this.
WebSearchTool::WebSearchTool(const config::WebSearchConfig& cfg)
    : provider_(Trimmed(cfg.provider)),
      endpoint_(Trimmed(cfg.endpoint)),
      api_key_(Trimmed(cfg.api_key)),
      default_limit_(cfg.limit >= 1 ? cfg.limit : kWebSearchDefaultLimit),
      allow_private_(cfg.allow_local_endpoints),
      client_(NewToolHTTPClient(allow_private_, kWebSearchTimeout)) {
  if (provider_.empty()) provider_ = "searxng";
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

std::shared_ptr<WebSearchTool> NewWebSearchTool(const config::WebSearchConfig& cfg) {
  return std::make_shared<WebSearchTool>(cfg);
}

std::string WebSearchTool::Name() const { return "web_search"; }

std::string WebSearchTool::Description() const {
  return "Search the web using the configured SearXNG endpoint and return normalized result "
         "metadata. Use when current external information is needed.";
}

std::string WebSearchTool::Schema() const {
  return R"({"type":"object","properties":{)"
         R"("query":{"type":"string","description":"Search query. Include enough context to find authoritative programming or project-relevant sources."},)"
         R"("limit":{"type":"integer","minimum":1,"maximum":10,"description":"Maximum number of search results. Defaults to configured limit."})"
         R"(},"required":["query"],"additionalProperties":false})";
}

ToolMetadata WebSearchTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionNetwork),
          .requires_workspace = false,
          .affects_paths = false};
}

// The checks run in this order, and none of them sends anything: argument decoding, blank query,
// provider, missing endpoint. A blank query is therefore reported even when the provider and
// endpoint are also bad.
RunResult WebSearchTool::Run(const ContextPtr& ctx, std::string_view args) {
  SearchArgs a;
  if (Status st = DecodeArgs(args, a); !st) {
    return internal::ToolFailure(kFailed, "tool.invalid_args", st.error());
  }
  const std::string query = Trimmed(a.query);
  if (query.empty()) {
    return internal::ToolFailure(kFailed, "web_search.empty_query", Error("query is required"));
  }
  // The comparison is exact, so "SearXNG" is rejected.
  if (provider_ != "searxng") {
    return internal::ToolFailure(kFailed, "web_search.unsupported_provider",
                                 Error("unsupported web_search provider " + text::Quote(provider_)),
                                 {{"provider", provider_}});
  }
  if (endpoint_.empty()) {
    return internal::ToolFailure(kFailed, "web_search.endpoint_required",
                                 Error("web_search endpoint is required"));
  }
  // A positive call limit wins, otherwise the configured default is used, and the result is capped
  // at 10. Examples: a call limit of 25 gives 10, and limit 0 with a configured 3 gives 3.
  int64_t limit = a.limit > 0 ? a.limit : default_limit_;
  if (limit <= 0) limit = kWebSearchDefaultLimit;
  limit = std::min(limit, kWebSearchMaxLimit);
  return RunSearXNG(ctx, query, limit);
}

RunResult WebSearchTool::RunSearXNG(const ContextPtr& ctx, const std::string& query,
                                    int64_t limit) {
  // The endpoint is validated on every call, not in the constructor. Private addresses need
  // allow_private_, and public hosts must use https.
  auto endpoint = netpolicy::ValidateHTTPURL(endpoint_, allow_private_);
  if (!endpoint) {
    return internal::ToolFailure(kFailed, "web_search.invalid_endpoint", endpoint.error(),
                                 {{"endpoint", endpoint_}});
  }
  // Only the origin and the path are kept, so the endpoint's query and fragment are dropped.
  // Trailing slashes are cut so "/base//" becomes "/base/search" and not "/base///search".
  std::string path = endpoint->Path();
  while (path.ends_with('/')) path.pop_back();
  auto target =
      net::URL::Parse(endpoint->Origin() + path + "/search?format=json&q=" + QueryEscape(query));
  if (!target) return internal::ToolFailure(kFailed, "web_search.request_failed", target.error());

  net::Request req;
  req.method = "GET";
  req.url = std::move(*target);
  SetFetchHeaders(req.headers, kBrowserUserAgent);
  // The key is only ever put in this header; no failure text or detail includes api_key_.
  if (!api_key_.empty()) req.headers.Set("Authorization", "Bearer " + api_key_);
  req.headers.Set("Accept", "application/json");
  if (api_key_.empty()) {
    // The bool is copied into a local so the redirect check captures a plain value instead of
    // this.
    const bool allow_private = allow_private_;
    req.redirect = {
        .mode = net::RedirectMode::kFollow,
        .check = [allow_private](net::RedirectHop& hop) -> Status {
          if (hop.requests_made >= kMaxRedirectRequests) {
            return Fail("stopped after " + std::to_string(kMaxRedirectRequests) + " redirects");
          }
          // Each hop target passes the same policy as the endpoint. Plain http to a public host,
          // or credentials in the URL, stop the chain.
          auto checked = netpolicy::ValidateHTTPURL(hop.target.String(), allow_private);
          if (!checked) return Fail(checked.error());
          return Ok();
        }};
  }
  // With a key, redirects are not followed: the 3xx itself is the answer.

  auto resp = client_->Stream(ctx, std::move(req));
  // The detail names only the endpoint; a refused redirect also surfaces under this code.
  if (!resp) {
    return internal::ToolFailure(kFailed, "web_search.http_failed", resp.error(),
                                 {{"endpoint", endpoint_}});
  }
  net::Response& response = **resp;
  // Decodes the Content-Encoding (gzip works, "compress" fails as read_failed) and stops at 1 MiB,
  // marking the body as truncated instead of failing.
  auto body = ReadLimitedEncoded(response, response.Header().Get("Content-Encoding"),
                                 kWebSearchMaxResponse);
  // Closed before the body error is checked, so the response is released on every path.
  response.Close();
  if (!body) return internal::ToolFailure(kFailed, "web_search.read_failed", body.error());

  // With an API key a 3xx reaches this check, because redirects are not followed, and it fails
  // here as bad_status.
  const int status = response.Status();
  if (status < 200 || status > 299) {
    // Bytes that are not UTF-8 go out as U+FFFD, one per byte, like every text of the envelope.
    std::string text = LimitString(body->data, 500).text;
    return internal::ToolFailure(
        kFailed, "web_search.bad_status",
        Error("web_search endpoint returned status " + std::to_string(status) + ": " + text),
        {{"status", status}});
  }

  auto answer =
      json::Decode<SearxResponse>(body->data, json::ReadOptions{.case_insensitive = true});
  if (!answer) return internal::ToolFailure(kFailed, "web_search.decode_failed", answer.error());

  SearchData data{.query = query, .results = {}, .response_truncated = body->truncated};
  for (const SearxResult& r : answer->results) {
    // The limit counts kept hits, not raw results. With limit 3, results with an empty title or
    // url do not use up a slot.
    if (static_cast<int64_t>(data.results.size()) >= limit) break;
    Hit hit{.title = Trimmed(r.title), .url = Trimmed(r.url), .snippet = Trimmed(r.content)};
    if (hit.title.empty() || hit.url.empty()) continue;
    // The date is read only for kept hits.
    hit.published = Trimmed(r.published_date);
    if (hit.published.empty()) hit.published = Trimmed(r.published);
    data.results.push_back(std::move(hit));
  }
  const std::string summary = "found " + std::to_string(data.results.size()) + " web results";
  const bool truncated = data.response_truncated;
  // The envelope's truncated flag mirrors the body cap, not the limit.
  return {SuccessTruncated(summary, Data::Record(json::Encode(data)), truncated), std::nullopt};
}

}  // namespace orvello::tools::builtin
