/*
 * Works out provider endpoints and API keys for the settings page, and fetches a provider's model
 * list. An endpoint is built from the API base that was typed; for Anthropic, a default base and a
 * /v1 segment fill in what is missing. The URL is checked against the network policy. A GET with
 * the provider's headers then goes out through a policy dialer and the environment's proxy. A 2xx
 * body is decoded into cleaned model ids, and any other reply into a short error that never
 * repeats the key. Keys come from what was typed, else from the stored config.
 */
#include "desktop/providers.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "config/providers.h"
#include "desktop/settings.h"
#include "net/client.h"
#include "net/proxy.h"
#include "net/url.h"
#include "netpolicy/policy.h"
#include "provider/anthropic/anthropic.h"
#include "provider/http.h"

namespace orvello::desktop {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The masked placeholder the page shows for a stored key does not count as typed, so the callers
// fall back to the stored key.
bool isTypedKey(std::string_view key) { return !key.empty() && key != config::kMaskedAPIKey; }

// Strips every trailing slash, so "/v1//" becomes "/v1" and "/" becomes "".
std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The URL with a new path; the query kept, the fragment dropped.
std::string withPath(const net::URL& u, std::string_view path) {
  std::string out = u.Origin() + std::string(path);
  if (std::string q = u.Query(); !q.empty()) out += "?" + q;
  return out;
}

Result<net::URL> parseBase(std::string_view base, std::string_view message) {
  Result<net::URL> u = net::URL::Parse(base);
  // A base that parses but lacks a scheme or a host is refused the same way as one that does not
  // parse.
  if (!u || u->Scheme().empty() || u->Host().empty()) {
    return Fail(std::string(message) + " " + text::Quote(base));
  }
  return u;
}

// What a failed listing says: the body (trimmed, at most kModelFetchErrorBytes bytes on a
// character boundary, the key never repeated) or the status line.
std::string fetchFailure(const net::Reply& reply, std::string_view key) {
  std::string body = trimmed(reply.body);
  // An empty body falls back to the status code and, when StatusText knows it, its reason phrase,
  // as in "model fetch failed: 404 Not Found".
  if (body.empty()) {
    std::string line = std::to_string(reply.status);
    if (std::string_view reason = provider::StatusText(reply.status); !reason.empty()) {
      line += " " + std::string(reason);
    }
    return "model fetch failed: " + line;
  }
  // The key is redacted before the cut, so no part of it can be left behind by truncation.
  if (!key.empty()) body = provider::RedactKey(std::move(body), key);
  if (body.size() > kModelFetchErrorBytes) {
    // The ellipsis is added after the cut, so the text can exceed kModelFetchErrorBytes by its
    // three bytes.
    body = std::string(text::TruncateBytes(body, kModelFetchErrorBytes)) + "…";
  }
  return "model fetch failed: " + body;
}

Result<std::vector<std::string>> fetchModels(const ContextPtr& ctx, const std::string& url_text,
                                             net::Headers headers, std::string_view key,
                                             bool allow_local, const config::Environment& env) {
  // The policy check happens here, before any connection, and the dialer below is given the same
  // allow_local choice for connect time.
  Result<net::URL> url = netpolicy::ValidateHTTPURL(url_text, allow_local);
  if (!url) return Fail(Wrap(url.error(), "provider API base is not trusted"));
  net::Client client({.dialer = netpolicy::SafeDialContext([allow_local] { return allow_local; }),
                      .proxy = net::ProxyFromEnvironment(
                          [&env](std::string_view name) { return env.Getenv(name); })});
  net::Request req{.method = "GET", .url = *url, .headers = std::move(headers)};
  req.max_body_bytes = kModelListMaxBytes;
  req.truncate_body = true;
  Result<net::Reply> reply = client.Do(ctx, std::move(req));
  if (!reply) return Fail(reply.error());
  // Only 2xx statuses are decoded; every other status becomes a fetch failure.
  if (reply->status >= 200 && reply->status <= 299) return decodeModelList(reply->body);
  return Fail(fetchFailure(*reply, key));
}

}  // namespace

std::string effectiveProviderAPIKey(const config::Config* cfg, const views::ProviderView& v) {
  std::string key = trimmed(v.api_key);
  // A typed key wins. Otherwise the stored key is used only when the view says one is set and a
  // config is given, matched on the trimmed id.
  if (isTypedKey(key)) return key;
  if (!v.api_key_set || cfg == nullptr) return "";
  const std::string id = trimmed(v.id);
  // The first item with that id wins; no match gives "".
  for (const config::ProviderConfig& item : cfg->providers.items) {
    if (item.id == id) return trimmed(item.api_key);
  }
  return "";
}

std::string modelCheckAPIKey(const config::Config* cfg, const views::ModelView& v) {
  std::string key = trimmed(v.api_key);
  if (isTypedKey(key)) return key;
  if (cfg == nullptr || cfg->model.api_key.empty()) return "";
  // The stored model key is reused only for the same provider, compared trimmed and without regard
  // to case, so a changed provider never gets the old provider's key.
  if (!text::EqualFold(text::TrimSpace(cfg->model.provider), text::TrimSpace(v.provider))) {
    return "";
  }
  return cfg->model.api_key;
}

Result<std::string> runtimeProviderNameFromView(const views::ProviderView& v) {
  std::string kind = trimmed(v.kind);
  // An empty kind counts as OpenAI-compatible, and both map to the "openai" runtime.
  if (kind.empty() || kind == "openai_compatible") return std::string("openai");
  if (kind == "anthropic") return std::string("anthropic");
  return Fail("unsupported provider kind " + text::Quote(v.kind));
}

Result<std::string> providerModelsEndpoint(std::string_view api_base) {
  std::string base = trimmed(api_base);
  // An empty base is an error here, unlike in anthropicAPIEndpoint, which falls back to a default
  // base.
  if (base.empty()) return Fail(std::string(kErrFetchBaseRequired));
  Result<net::URL> u = parseBase(base, "invalid API base URL");
  if (!u) return Fail(u.error());
  return withPath(*u, withoutTrailingSlashes(u->Path()) + "/models");
}

Result<std::string> anthropicAPIEndpoint(std::string_view api_base, std::string_view path) {
  std::string base = trimmed(api_base);
  if (base.empty()) base = std::string(provider::anthropic::kDefaultBaseURL);
  Result<net::URL> u = parseBase(base, "invalid Anthropic API base URL");
  if (!u) return Fail(u.error());
  std::string p = withoutTrailingSlashes(u->Path());
  if (p.empty()) p = "/v1";
  if (!p.ends_with("/v1")) p += "/v1";
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return withPath(*u, p + "/" + std::string(rest));
}

Status validateProviderModelsEndpoint(std::string_view url, bool allow_local) {
  Result<net::URL> u = netpolicy::ValidateHTTPURL(url, allow_local);
  if (!u) return Fail(Wrap(u.error(), "provider API base is not trusted"));
  return Ok();
}

Result<std::vector<std::string>> fetchOpenAICompatibleModels(const ContextPtr& ctx,
                                                             std::string_view api_base,
                                                             std::string_view key, bool allow_local,
                                                             const config::Environment& env) {
  Result<std::string> url = providerModelsEndpoint(api_base);
  if (!url) return Fail(url.error());
  net::Headers h;
  h.Set("Authorization", "Bearer " + std::string(key));
  h.Set("Accept", "application/json");
  return fetchModels(ctx, *url, std::move(h), key, allow_local, env);
}

Result<std::vector<std::string>> fetchAnthropicModels(const ContextPtr& ctx,
                                                      std::string_view api_base,
                                                      std::string_view key, bool allow_local,
                                                      const config::Environment& env) {
  Result<std::string> url = anthropicAPIEndpoint(api_base, "models");
  if (!url) return Fail(url.error());
  net::Headers h;
  h.Set("x-api-key", std::string(key));
  // Anthropic's API requires a version header; this fixed value is sent with every listing.
  h.Set("anthropic-version", "2023-06-01");
  h.Set("Accept", "application/json");
  return fetchModels(ctx, *url, std::move(h), key, allow_local, env);
}

Result<std::vector<std::string>> decodeModelList(std::string_view body) {
  std::vector<std::string> raw;
  Status st = json::DecodeObject(body, {}, [&](json::ObjectReader& r) {
    // Takes the id of each element of "data"; an element without an id adds an empty string to raw
    // before cleaning.
    r.ForEach("data", [&](json::ObjectReader& item) {
      std::string id;
      item.Get("id", id);
      raw.push_back(std::move(id));
    });
  });
  if (!st) return Fail(Wrap(st.error(), "decode model list"));
  std::vector<std::string> ids = cleanStringList(raw);
  // A body that decodes but leaves no ids after cleaning is still an error.
  if (ids.empty()) return Fail(std::string(kErrNoModels));
  return ids;
}

std::vector<views::ProviderModelView> providerModelViews(const std::vector<std::string>& ids) {
  std::vector<views::ProviderModelView> out;
  for (const std::string& id : ids) {
    // out is empty only on the first pass, so only the first model starts enabled; every model is
    // marked as supporting tools.
    out.push_back({.id = id, .enabled = out.empty(), .supports_tools = true});
  }
  return out;
}

}  // namespace orvello::desktop
