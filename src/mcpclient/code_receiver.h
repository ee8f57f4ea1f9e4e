// The loopback end of an authorisation: an HTTP server on 127.0.0.1 with a free port whose
// one route, /callback, takes the authorisation result the browser is sent back with, and
// the step that opens the browser and waits for that result.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace httplib {
class Server;
}

namespace orvello::mcpclient {

// What the authorisation server sent the browser back with.
struct AuthorizationResult {
  std::string code;
  std::string state;
  std::string error;  // an "error" parameter: the authorisation was refused
  std::string error_description;

  friend bool operator==(const AuthorizationResult&, const AuthorizationResult&) = default;
};

// Opens an authorisation page; the default is openBrowser.
using BrowserOpener = std::function<Status(std::string_view url)>;

// Thread safety: thread-safe. The serving thread is joined by close (and the destructor).
class codeReceiver {
 public:
  // Listens on 127.0.0.1 with a port the system picks and serves at once. The page answered
  // to every callback names `display_name`. Errors: "start oauth callback server: <cause>".
  static Result<std::unique_ptr<codeReceiver>> Listen(std::string display_name);
  ~codeReceiver();
  codeReceiver(const codeReceiver&) = delete;
  codeReceiver& operator=(const codeReceiver&) = delete;

  // "http://127.0.0.1:<port>/callback"
  std::string RedirectURL() const;

  // Opens `url` (when not empty) with `open`, whose failure is ignored, then waits for the
  // first of: the context's end (its error), a serving error, the first callback's result.
  Result<AuthorizationResult> getAuthorizationCode(const ContextPtr& ctx, std::string_view url,
                                                   const BrowserOpener& open);

  // Stops the server and closes the listener. Safe to call twice.
  void close();

 private:
  codeReceiver() = default;

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::string display_name_;
  // The first of: a callback's result (later ones are dropped), a serving error.
  OneShot<Result<AuthorizationResult>> outcome_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> serving_ended_{false};
  std::jthread serve_;
};

// Starts the system browser (xdg-open) on an absolute http or https URL, detached in a
// session of its own; any other URL is refused with "open browser: only http and https URLs
// are opened" and nothing is started.
Status openBrowser(std::string_view url);

namespace internal {
// Waits until every browser launcher started by openBrowser has ended; the context ends the
// wait.
Status WaitForBrowserLaunchers(const ContextPtr& ctx);
}  // namespace internal

}  // namespace orvello::mcpclient
