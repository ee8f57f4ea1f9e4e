/*
 * Runs the OAuth authorization code flow with PKCE for an MCP server that answered 401, ending in
 * a token or an error. Authorize takes hints from the first bearer challenge, then uses Flow to
 * find the protected resource metadata and the authorization server's endpoints. It registers a
 * new client, builds the authorization URL and hands it to options.get_code, then checks the
 * returned state and exchanges the code for a token. Every request Flow sends, and the
 * authorization URL itself, must pass netpolicy::ValidateHTTPURL under allow_local_endpoints, and
 * each reply body is capped at kMaxMetadataBytes. Flow holds only a reference to the handler's
 * options, so it lives within one Authorize call.
 */
#include "mcpclient/oauth.h"

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/time.h"
#include "mcpclient/secret_store.h"
#include "mcpclient/www_authenticate.h"
#include "netpolicy/policy.h"

namespace orvello::mcpclient {
namespace {

// 1 MiB; it caps every reply Flow reads, registration and token replies included, not only
// metadata.
constexpr int64_t kMaxMetadataBytes = 1 << 20;

struct ResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
};

void ReadJson(json::ObjectReader& r, ResourceMetadata& out) {
  r.Get("resource", out.resource);
  r.Get("authorization_servers", out.authorization_servers);
  r.Get("scopes_supported", out.scopes_supported);
}

struct ServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  // Left empty when the server does not list its methods; DiscoverServer then skips the S256
  // check.
  std::optional<std::vector<std::string>> code_challenge_methods_supported;
};

void ReadJson(json::ObjectReader& r, ServerMetadata& out) {
  r.Get("issuer", out.issuer);
  r.Get("authorization_endpoint", out.authorization_endpoint);
  r.Get("token_endpoint", out.token_endpoint);
  r.Get("registration_endpoint", out.registration_endpoint);
  r.Get("code_challenge_methods_supported", out.code_challenge_methods_supported);
}

struct Registration {
  std::string client_id;
  std::string client_secret;
};

void ReadJson(json::ObjectReader& r, Registration& out) {
  r.Get("client_id", out.client_id);
  r.Get("client_secret", out.client_secret);
}

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  // Seconds as sent by the server; 0 or less leaves the token without an expiry.
  double expires_in = 0;
};

void ReadJson(json::ObjectReader& r, TokenResponse& out) {
  r.Get("access_token", out.access_token);
  r.Get("token_type", out.token_type);
  r.Get("refresh_token", out.refresh_token);
  r.Get("expires_in", out.expires_in);
}

// The error of an OAuth endpoint: "HTTP 400 Bad Request: invalid_grant: <description>". Only
// the two error members of the body are shown, cut short.
std::string EndpointError(const net::Reply& reply) {
  std::string text = internal::HTTPStatusText(reply.status);
  std::string error, description;
  (void)json::DecodeObject(reply.body, {}, [&](json::ObjectReader& r) {
    r.Get("error", error);
    r.Get("error_description", description);
  });
  for (const std::string* part : {&error, &description}) {
    if (!part->empty()) text.append(": ").append(text::TruncateRunes(*part, 200));
  }
  return text;
}

// Without a trailing "/".
std::string_view TrimSlash(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Whether the resource metadata's "resource" names the MCP server: the same origin, and a
// path that is the server's or one of its parent folders.
bool NamesServer(std::string_view resource, const net::URL& server) {
  // Scheme and port must match exactly, and the host case-insensitively.
  Result<net::URL> r = net::URL::Parse(resource);
  if (!r || r->Scheme() != server.Scheme() ||
      text::ToLower(r->Host()) != text::ToLower(server.Host()) || r->Port() != server.Port()) {
    return false;
  }
  const std::string resource_path = r->Path();
  std::string_view rp = TrimSlash(resource_path);
  std::string sp = server.Path();
  // Given a server path of "/mcp/v1", the resources "/", "/mcp" and "/mcp/v1/" all match, while
  // "/mc" does not, because a parent must end at a "/". A resource with an empty path matches any
  // path on the same origin.
  return rp.empty() || sp == rp || std::string_view(sp).starts_with(std::string(rp) + "/") ||
         TrimSlash(sp) == rp;
}

// Scopes joined by single spaces; an empty list gives "", which Authorize then leaves out of the
// URL.
std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& s : scopes) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

// One flow: the requests it makes, under the local-endpoint switch.
class Flow {
 public:
  Flow(const AuthorizationCodeOptions& options) : options_(options) {}

  // GETs JSON metadata. None when the address has none (any status but 200).
  template <class T>
  Result<std::optional<T>> FetchMetadata(const ContextPtr& ctx, std::string_view what,
                                         std::string_view url) {
    // A transport failure is an error, while a reply other than 200 yields no metadata so the
    // caller can try its next address. A 200 whose body does not decode is an error that ends
    // discovery.
    Result<net::Reply> reply = Send(ctx, what, "GET", url, "", "");
    if (!reply) return Fail(reply.error());
    if (reply->status != 200) return std::optional<T>();
    Result<T> decoded = json::Decode<T>(reply->body);
    if (!decoded) return Fail(Wrap(decoded.error(), "oauth: " + std::string(what)));
    return std::optional<T>(std::move(*decoded));
  }

  Result<net::Reply> Send(const ContextPtr& ctx, std::string_view what, std::string method,
                          std::string_view url, std::string body, std::string_view content_type) {
    // The URL is checked before any request is made, and the error shows it only in redacted form.
    Result<net::URL> checked = netpolicy::ValidateHTTPURL(url, options_.allow_local_endpoints);
    if (!checked) {
      return Fail(Wrap(checked.error(), "oauth: " + std::string(what) + " url " +
                                            text::Quote(net::RedactURLText(url)) +
                                            " is not trusted"));
    }
    net::Request req;
    req.method = std::move(method);
    req.url = std::move(*checked);
    req.body = std::move(body);
    req.timeout = options_.request_timeout;
    req.max_body_bytes = kMaxMetadataBytes;
    req.headers.Set("Accept", "application/json");
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    Result<net::Reply> reply = options_.http->Do(ctx, std::move(req));
    if (!reply) return Fail(Wrap(reply.error(), "oauth: " + std::string(what)));
    return reply;
  }

  // RFC 9728: the challenge's address, else the path-specific and then the root well-known
  // address of the server.
  Result<std::optional<ResourceMetadata>> DiscoverResource(const ContextPtr& ctx,
                                                           const net::URL& server,
                                                           const std::optional<std::string>& hint) {
    std::vector<std::string> candidates;
    // A hint from the challenge is the only address tried, and a 404 there yields no metadata
    // without falling back to the well-known addresses.
    if (hint && !hint->empty()) {
      candidates.push_back(*hint);
    } else {
      const std::string server_path = server.Path();
      std::string_view path = TrimSlash(server_path);
      // For a server path of "/mcp/", the path-specific address is the origin plus
      // "/.well-known/oauth-protected-resource/mcp", tried before the root one.
      if (!path.empty()) {
        candidates.push_back(server.Origin() + "/.well-known/oauth-protected-resource" +
                             std::string(path));
      }
      candidates.push_back(server.Origin() + "/.well-known/oauth-protected-resource");
    }
    for (const std::string& url : candidates) {
      auto found = FetchMetadata<ResourceMetadata>(ctx, "protected resource metadata", url);
      // Stops at the first error or the first metadata found.
      if (!found || *found) return found;
    }
    return std::optional<ResourceMetadata>();
  }

  // RFC 8414 with path insertion, then OpenID Connect discovery.
  Result<std::optional<ServerMetadata>> DiscoverServer(const ContextPtr& ctx,
                                                       std::string_view issuer) {
    Result<net::URL> u = net::URL::Parse(issuer);
    if (!u) return Fail(Wrap(u.error(), "oauth: authorization server"));
    std::string origin = u->Origin();
    const std::string issuer_path = u->Path();
    std::string path(TrimSlash(issuer_path));
    // For an issuer path of "/tenant" the candidates are origin +
    // "/.well-known/oauth-authorization-server/tenant", origin +
    // "/.well-known/openid-configuration/tenant" and origin +
    // "/tenant/.well-known/openid-configuration"; without a path only the first two, with nothing
    // appended.
    std::vector<std::string> candidates = {
        origin + "/.well-known/oauth-authorization-server" + path,
        origin + "/.well-known/openid-configuration" + path,
    };
    if (!path.empty()) candidates.push_back(origin + path + "/.well-known/openid-configuration");
    for (const std::string& url : candidates) {
      auto found = FetchMetadata<ServerMetadata>(ctx, "authorization server metadata", url);
      if (!found) return found;
      if (!*found) continue;
      const ServerMetadata& m = **found;
      // The first metadata found decides: a wrong issuer (trailing slashes aside) or missing
      // endpoints fail without trying the next address.
      if (TrimSlash(m.issuer) != TrimSlash(issuer)) {
        return Fail("oauth: authorization server metadata names the issuer " +
                    text::Quote(m.issuer) + ", not " + text::Quote(issuer));
      }
      if (m.authorization_endpoint.empty() || m.token_endpoint.empty()) {
        return Fail("oauth: authorization server metadata lacks its endpoints");
      }
      if (m.code_challenge_methods_supported &&
          std::ranges::find(*m.code_challenge_methods_supported, "S256") ==
              m.code_challenge_methods_supported->end()) {
        return Fail("oauth: the authorization server does not support PKCE with S256");
      }
      return found;
    }
    return std::optional<ServerMetadata>();
  }

  Result<Registration> Register(const ContextPtr& ctx, std::string_view endpoint) {
    if (endpoint.empty())
      return Fail("oauth: the authorization server offers no client registration");
    json::Writer w;
    WriteJson(w, options_.client);
    Result<net::Reply> reply =
        Send(ctx, "register client", "POST", endpoint, w.Take(), "application/json");
    if (!reply) return Fail(reply.error());
    // Registration succeeds on 200 or 201, and a new client is registered on every Authorize call.
    if (reply->status != 200 && reply->status != 201) {
      return Fail("oauth: register client: " + EndpointError(*reply));
    }
    Result<Registration> reg = json::Decode<Registration>(reply->body);
    if (!reg) return Fail(Wrap(reg.error(), "oauth: register client"));
    if (reg->client_id.empty()) return Fail("oauth: register client: no client_id in the answer");
    return reg;
  }

  Result<std::optional<Token>> Exchange(const ContextPtr& ctx, std::string_view endpoint,
                                        const Registration& reg, const std::string& code,
                                        const PKCE& pkce, const std::string& resource) {
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "authorization_code"},    {"code", code},
        {"redirect_uri", options_.redirect_url}, {"client_id", reg.client_id},
        {"code_verifier", pkce.verifier},        {"resource", resource}};
    if (!reg.client_secret.empty()) form.emplace_back("client_secret", reg.client_secret);
    // Taken before the request, so the expiry counts from before the token was sent and errs
    // early.
    Time now = Now();
    Result<net::Reply> reply = Send(ctx, "exchange code", "POST", endpoint, FormEncode(form),
                                    "application/x-www-form-urlencoded");
    if (!reply) return Fail(reply.error());
    if (reply->status != 200) return Fail("oauth: exchange code: " + EndpointError(*reply));
    Result<TokenResponse> t = json::Decode<TokenResponse>(reply->body);
    if (!t) return Fail(Wrap(t.error(), "oauth: exchange code"));
    // A reply with no access token yields no token rather than an error.
    if (t->access_token.empty()) return std::optional<Token>();
    Token token{.access_token = t->access_token,
                .token_type = t->token_type,
                .refresh_token = t->refresh_token};
    if (t->expires_in > 0) {
      // Given expires_in of 3600, the expiry is one hour after now; fractions of a second carry
      // over through the double duration.
      token.expiry = now.Add(
          std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t->expires_in)));
      token.expiry_utc_offset = internal::LocalUTCOffset(now);
    }
    return std::optional<Token>(std::move(token));
  }

 private:
  const AuthorizationCodeOptions& options_;
};

}  // namespace

void WriteJson(json::Writer& w, const ClientMetadata& v) {
  w.BeginObject();
  w.Field("client_name", v.client_name);
  w.Field("redirect_uris", v.redirect_uris);
  w.Field("token_endpoint_auth_method", v.token_endpoint_auth_method);
  w.Field("grant_types", v.grant_types);
  w.Field("response_types", v.response_types);
  // Scope and software version are left out when empty; the other members are always written.
  w.FieldOmitEmpty("scope", v.scope);
  w.FieldOmitEmpty("software_version", v.software_version);
  w.EndObject();
}

// Fields keep their order and are joined by "&"; an empty list gives "".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    escape(out, k);
    out.push_back('=');
    escape(out, v);
  }
  return out;
}

Result<PKCE> NewPKCE() {
  Result<std::string> bytes = RandomBytes(32);
  if (!bytes) return Fail(Wrap(bytes.error(), "oauth: pkce"));
  PKCE p;
  // The verifier is 32 random bytes in base64url, and the challenge is the base64url of its
  // SHA-256, matching the "S256" method Authorize sends.
  p.verifier = Base64URLEncode(*bytes);
  p.challenge = Base64URLEncode(Sha256(p.verifier));
  return p;
}

Result<std::unique_ptr<AuthorizationCodeHandler>> AuthorizationCodeHandler::New(
    AuthorizationCodeOptions options) {
  if (!options.get_code) return Fail("oauth: no step obtains the authorization code");
  if (!options.http) return Fail("oauth: no HTTP client");
  // Only http and https redirect URLs are accepted.
  Result<net::URL> redirect = net::URL::Parse(options.redirect_url);
  if (!redirect || (redirect->Scheme() != "http" && redirect->Scheme() != "https")) {
    return Fail("oauth: invalid redirect URL " + text::Quote(options.redirect_url));
  }
  return std::unique_ptr<AuthorizationCodeHandler>(
      new AuthorizationCodeHandler(std::move(options)));
}

Result<std::optional<Token>> AuthorizationCodeHandler::Authorize(const ContextPtr& ctx,
                                                                 const net::URL& server,
                                                                 const Refusal& refusal) {
  // Any refusal other than 401, 403 included, is an error without any request.
  if (refusal.status != 401) {
    return Fail("oauth: cannot authorize after " + internal::HTTPStatusText(refusal.status));
  }
  std::optional<std::string> metadata_hint, challenge_scope;
  // A header that does not parse only loses its hints.
  if (auto challenges = ParseWWWAuthenticate(refusal.headers.Values("WWW-Authenticate"))) {
    for (const Challenge& ch : *challenges) {
      if (!text::EqualFold(ch.scheme, "bearer")) continue;
      metadata_hint = ch.Param("resource_metadata");
      challenge_scope = ch.Param("scope");
      break;
    }
  }

  Flow flow(options_);
  auto prm = flow.DiscoverResource(ctx, server, metadata_hint);
  if (!prm) return Fail(prm.error());
  std::string issuer, resource, scope;
  // With resource metadata, the first listed authorization server is used and its scopes are all
  // requested. Without it, the server's own origin is taken as the issuer and its redacted URL as
  // the resource.
  if (*prm) {
    const ResourceMetadata& m = **prm;
    if (!NamesServer(m.resource, server)) {
      return Fail("oauth: protected resource metadata names the resource " +
                  text::Quote(m.resource) + ", not this server");
    }
    if (m.authorization_servers.empty()) {
      return Fail("oauth: protected resource metadata names no authorization server");
    }
    issuer = m.authorization_servers.front();
    resource = m.resource;
    scope = JoinScopes(m.scopes_supported);
  } else {
    issuer = server.Origin();
    resource = server.Redacted();
  }
  // A scope in the challenge replaces the metadata's scopes, even when it is empty.
  if (challenge_scope) scope = *challenge_scope;

  auto asm_ = flow.DiscoverServer(ctx, issuer);
  if (!asm_) return Fail(asm_.error());
  ServerMetadata endpoints;
  if (*asm_) {
    endpoints = **asm_;
  } else if (!*prm) {
    endpoints.authorization_endpoint = issuer + "/authorize";
    endpoints.token_endpoint = issuer + "/token";
    endpoints.registration_endpoint = issuer + "/register";
  } else {
    return Fail("oauth: no authorization server metadata for " + text::Quote(issuer));
  }

  Result<Registration> reg = flow.Register(ctx, endpoints.registration_endpoint);
  if (!reg) return Fail(reg.error());

  Result<PKCE> pkce = NewPKCE();
  if (!pkce) return Fail(pkce.error());
  Result<std::string> state_bytes = RandomBytes(32);
  if (!state_bytes) return Fail(Wrap(state_bytes.error(), "oauth: state"));
  const std::string state = Base64URLEncode(*state_bytes);

  std::vector<std::pair<std::string, std::string>> query = {{"response_type", "code"},
                                                            {"client_id", reg->client_id},
                                                            {"redirect_uri", options_.redirect_url},
                                                            {"code_challenge", pkce->challenge},
                                                            {"code_challenge_method", "S256"},
                                                            {"state", state},
                                                            {"resource", resource}};
  if (!scope.empty()) query.emplace_back("scope", scope);
  std::string url = endpoints.authorization_endpoint;
  // An endpoint that already carries a query gets the parameters after "&".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += FormEncode(query);
  // The complete authorization URL is checked before it is handed to get_code.
  if (auto checked = netpolicy::ValidateHTTPURL(url, options_.allow_local_endpoints); !checked) {
    return Fail(Wrap(
        checked.error(),
        "oauth: authorization url " + text::Quote(net::RedactURLText(url)) + " is not trusted"));
  }

  Result<AuthorizationResult> result = options_.get_code(ctx, url);
  if (!result) return Fail(result.error());
  if (!result->error.empty()) {
    std::string text =
        "oauth: authorization refused: " + std::string(text::TruncateRunes(result->error, 200));
    if (!result->error_description.empty()) {
      text += ": " + std::string(text::TruncateRunes(result->error_description, 200));
    }
    return Fail(std::move(text));
  }
  // The state must come back byte for byte, tying the code to this call.
  if (result->state != state) return Fail("oauth: the authorization state does not match");
  if (result->code.empty()) return Fail("oauth: the authorization returned no code");

  // The exchange's result is returned as it is, so a reply without an access token ends Authorize
  // with no token.
  return flow.Exchange(ctx, endpoints.token_endpoint, *reg, result->code, *pkce, resource);
}

}  // namespace orvello::mcpclient
