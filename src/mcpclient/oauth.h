// The OAuth 2 authorisation-code flow of the MCP authorisation rules, for a public client:
//
//   1. protected resource metadata (RFC 9728): the refusal's resource_metadata, else the
//      well-known paths of the MCP server; its "resource" must name the server (same origin,
//      path prefix);
//   2. authorisation server metadata (RFC 8414 with path insertion, then OpenID Connect
//      discovery); without resource metadata the MCP server's origin is the authorisation
//      server, with /authorize, /token and /register when it publishes no metadata;
//   3. dynamic client registration (RFC 7591);
//   4. the authorisation page with PKCE (S256) and a random state, and the RFC 8707
//      "resource", opened through the caller's step, which answers the code;
//   5. the code exchanged for a token (no refresh grant: an expired token meets a refusal and
//      a new flow).
//
// Every URL the flow dials or opens passes ValidateHTTPURL under the local-endpoint switch;
// requests go through the caller's client (the safe dialer) and never follow redirects.
// Error texts start with "oauth: " and never hold a token, a code or a verifier.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "mcpclient/code_receiver.h"
#include "mcpclient/session.h"
#include "net/client.h"

namespace orvello::mcpclient {

// The client metadata sent to the registration endpoint.
struct ClientMetadata {
  std::string client_name;
  std::vector<std::string> redirect_uris;
  std::string token_endpoint_auth_method;
  std::vector<std::string> grant_types;
  std::vector<std::string> response_types;
  std::string scope;
  std::string software_version;
};

void WriteJson(json::Writer& w, const ClientMetadata& v);

struct AuthorizationCodeOptions {
  ClientMetadata client;
  std::string redirect_url;
  // Shows the authorisation page at `url` and answers what the browser came back with.
  std::function<Result<AuthorizationResult>(const ContextPtr& ctx, std::string_view url)> get_code;
  // The client for metadata, registration and the code exchange (the safe dialer).
  std::shared_ptr<net::Client> http;
  bool allow_local_endpoints = false;
  // Per request of the flow.
  Duration request_timeout = std::chrono::seconds(60);
};

// A PKCE pair: a 43-character verifier of 32 random bytes and its S256 challenge.
struct PKCE {
  std::string verifier;
  std::string challenge;
};
Result<PKCE> NewPKCE();

// Thread safety: one flow at a time (the stored handler serialises them).
class AuthorizationCodeHandler {
 public:
  // Errors: a redirect URL that is not an absolute http URL, a missing code step or client.
  static Result<std::unique_ptr<AuthorizationCodeHandler>> New(AuthorizationCodeOptions options);

  // Runs the flow for the MCP server at `server_url` that refused a request with `refusal`
  // (which must be a 401). Answers the token, or none when the token response carried no
  // access token. Blocks until the browser comes back; the context ends the wait.
  Result<std::optional<Token>> Authorize(const ContextPtr& ctx, const net::URL& server_url,
                                         const Refusal& refusal);

 private:
  explicit AuthorizationCodeHandler(AuthorizationCodeOptions options)
      : options_(std::move(options)) {}
  AuthorizationCodeOptions options_;
};

// application/x-www-form-urlencoded.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace orvello::mcpclient
