/*
 * Supplies bearer tokens to MCP sessions and runs an OAuth authorization-code flow when a server
 * refuses a request. TokenSource prefers the token won by the last flow, held in source_ under
 * mu_, and falls back to the store. Authorize lets only one flow run at a time: the first caller
 * records a OneShot in flight_ and runs RunFlow, while later callers wait on that OneShot and
 * return its Status. A successful flow saves the token to the store, if there is one, and then
 * caches it.
 */
#include "mcpclient/stored_handler.h"

#include "base/text.h"
#include "mcpclient/oauth.h"
#include "mcpclient/www_authenticate.h"
#include "netpolicy/policy.h"
#include "version/version.h"

namespace orvello::mcpclient {

// With neither a cached token nor a store, the answer is an empty optional, so requests go out
// without Authorization.
Result<std::optional<Token>> storedOAuthHandler::TokenSource(const ContextPtr&) {
  {
    std::lock_guard lock(mu_);
    if (source_) return source_;
  }
  if (!options_.store) return std::optional<Token>();
  return options_.store->Token(options_.server_id);
}

Status storedOAuthHandler::Authorize(const ContextPtr& ctx, const net::Request& request,
                                     const Refusal& response) {
  std::shared_ptr<OneShot<Status>> mine, running;
  {
    std::lock_guard lock(mu_);
    // A flow is already running, so this caller waits for its outcome instead of opening a second
    // browser flow.
    if (flight_) {
      running = flight_;
    } else {
      mine = flight_ = std::make_shared<OneShot<Status>>();
    }
  }
  if (running) {
    Result<Status> outcome = running->Wait(ctx);
    // The waiter's own context ended before the flow finished; that error is returned, and the
    // running flow goes on.
    if (!outcome) return Fail(outcome.error());
    return *outcome;
  }
  Status st = RunFlow(ctx, request, response);
  {
    std::lock_guard lock(mu_);
    // flight_ is cleared before the result is published, so a refusal arriving after this point
    // starts a new flow rather than reusing a finished one.
    flight_.reset();
  }
  mine->Set(st);
  return st;
}

Status storedOAuthHandler::RunFlow(const ContextPtr& ctx, const net::Request& request,
                                   const Refusal& response) {
  Result<std::unique_ptr<codeReceiver>> receiver = codeReceiver::Listen(options_.display_name);
  if (!receiver) return Fail(receiver.error());
  // The receiver (its server and listener) is closed on every way out.

  bool allow = options_.allow_local_endpoints;
  net::ClientOptions client_options;
  // The OAuth client dials through the policy's dialer, and it reaches local addresses only when
  // allow_local_endpoints is set.
  client_options.dialer = netpolicy::SafeDialContext([allow] { return allow; });
  AuthorizationCodeOptions flow_options{
      .client = {.client_name = "Orvello",
                 .redirect_uris = {(*receiver)->RedirectURL()},
                 .token_endpoint_auth_method = "none",
                 .grant_types = {"authorization_code", "refresh_token"},
                 .response_types = {"code"},
                 .scope = "mcp:connect",
                 .software_version = version::Get()},
      .redirect_url = (*receiver)->RedirectURL(),
      .get_code = [r = receiver->get(), open = options_.open_browser](
                      const ContextPtr& c,
                      std::string_view url) { return r->getAuthorizationCode(c, url, open); },
      .http = std::make_shared<net::Client>(std::move(client_options)),
      .allow_local_endpoints = allow,
      .request_timeout = options_.request_timeout,
  };
  Result<std::unique_ptr<AuthorizationCodeHandler>> handler =
      AuthorizationCodeHandler::New(std::move(flow_options));
  if (!handler) return Fail(Wrap(handler.error(), "create oauth handler"));

  Refusal handed = response;
  // A 403 that shouldTreatForbiddenAsOAuthChallenge accepts is passed to the OAuth handler as a
  // 401. The caller's own Refusal is left unchanged.
  if (shouldTreatForbiddenAsOAuthChallenge(&response)) handed.status = 401;
  Result<std::optional<Token>> token = (*handler)->Authorize(ctx, request.url, handed);
  if (!token) return Fail(token.error());
  // A flow that succeeds but yields no token still fails, and the error names the server.
  if (!*token) {
    return Fail("mcp server " + text::Quote(options_.server_id) +
                " authorization did not return a token");
  }
  // The token is saved before it is cached. If saving fails, the error is returned and source_
  // keeps its old value.
  if (options_.store) {
    if (Status st = options_.store->SaveToken(options_.server_id, *token); !st) return st;
  }
  std::lock_guard lock(mu_);
  source_ = std::move(*token);
  return Ok();
}

}  // namespace orvello::mcpclient
