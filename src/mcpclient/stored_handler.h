// The AuthHandler the manager gives every connection: the bearer token comes from the token
// store (or from the flow this handler completed), and a refusal runs the authorisation-code
// flow with a loopback receiver and the system browser, saving the token under the server's id.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "mcpclient/code_receiver.h"
#include "mcpclient/secret_store.h"
#include "mcpclient/session.h"

namespace orvello::mcpclient {

struct StoredOAuthOptions {
  std::string server_id;
  std::string display_name;            // shown on the callback page
  std::shared_ptr<SecretStore> store;  // shared; may be null (nothing is read or saved)
  bool allow_local_endpoints = false;
  BrowserOpener open_browser = openBrowser;
  Duration request_timeout = std::chrono::seconds(60);  // per request of the flow
};

// Thread safety: thread-safe. One flow runs at a time; an Authorize that arrives meanwhile
// waits for that flow's result and answers it.
class storedOAuthHandler : public AuthHandler {
 public:
  explicit storedOAuthHandler(StoredOAuthOptions options) : options_(std::move(options)) {}

  // The token of a completed flow; else the stored one (also after its expiry: there is no
  // refresh); else none. A store that cannot be read fails with its error.
  Result<std::optional<Token>> TokenSource(const ContextPtr& ctx) override;
  // Runs the flow. A 403 counts as a 401 when shouldTreatForbiddenAsOAuthChallenge says so.
  // Errors: "start oauth callback server: <cause>", "create oauth handler: <cause>", the
  // flow's error, the store's error, `mcp server "x" authorization did not return a token`.
  // A failed flow saves nothing.
  Status Authorize(const ContextPtr& ctx, const net::Request& request,
                   const Refusal& response) override;

 private:
  Status RunFlow(const ContextPtr& ctx, const net::Request& request, const Refusal& response);

  const StoredOAuthOptions options_;
  std::mutex mu_;
  std::optional<Token> source_;              // guarded by mu_
  std::shared_ptr<OneShot<Status>> flight_;  // guarded by mu_: the flow running now
};

}  // namespace orvello::mcpclient
