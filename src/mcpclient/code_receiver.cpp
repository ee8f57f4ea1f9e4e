#include "mcpclient/code_receiver.h"

#include <httplib.h>

#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/syserr.h"
#include "base/text.h"
#include "process/command.h"

namespace orvello::mcpclient {
namespace {

// The value of the first `name` parameter of a query, decoded; "" when absent.
std::string FirstParam(const httplib::Params& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// Browser launchers still running. Never destroyed: a launcher must outlive nothing of ours,
// and destroying a running one would kill the browser it started.
struct Launchers {
  std::mutex mu;
  std::vector<std::unique_ptr<process::Process>> running;  // guarded by mu

  static Launchers& Get() {
    static auto* launchers = new Launchers();
    return *launchers;
  }

  void Add(std::unique_ptr<process::Process> p) {
    std::lock_guard lock(mu);
    std::erase_if(running, [](const auto& q) { return q->Done(); });
    running.push_back(std::move(p));
  }
};

}  // namespace

Result<std::unique_ptr<codeReceiver>> codeReceiver::Listen(std::string display_name) {
  std::unique_ptr<codeReceiver> r(new codeReceiver());
  r->display_name_ = std::move(display_name);
  r->server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *r->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  // One request per connection, so that closing never waits for an idle browser connection.
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);

  codeReceiver* self = r.get();
  auto callback = [self](const httplib::Request& req, httplib::Response& res) {
    httplib::Params query;
    if (size_t q = req.target.find('?'); q != std::string::npos) {
      httplib::detail::parse_query_text(req.target.substr(q + 1), query);
    }
    AuthorizationResult result{
        .code = FirstParam(query, "code"),
        .state = FirstParam(query, "state"),
        .error = FirstParam(query, "error"),
        .error_description = FirstParam(query, "error_description"),
    };
    self->outcome_.Set(std::move(result));  // a later callback's result is dropped
    res.set_content("Orvello connected to " + self->display_name_ + ". You can close this window.",
                    "text/plain; charset=utf-8");
  };
  server.Get("/callback", callback);
  server.Post("/callback", httplib::Server::Handler(callback));
  server.Put("/callback", httplib::Server::Handler(callback));
  server.Patch("/callback", httplib::Server::Handler(callback));
  server.Delete("/callback", httplib::Server::Handler(callback));
  server.Options("/callback", callback);

  r->port_ = server.bind_to_any_port("127.0.0.1");
  if (r->port_ <= 0) {
    return Fail("start oauth callback server: listen tcp 127.0.0.1:0: " + ErrnoText(errno));
  }
  r->serve_ = std::jthread([self] {
    bool served = self->server_->listen_after_bind();
    if (!served && !self->closed_) {
      self->outcome_.Set(Fail("oauth callback server: serving failed"));
    }
    self->serving_ended_ = true;
  });
  // A stop before the server runs would be lost, and close would wait for ever.
  while (!server.is_running() && !r->serving_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

codeReceiver::~codeReceiver() { close(); }

std::string codeReceiver::RedirectURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/callback";
}

Result<AuthorizationResult> codeReceiver::getAuthorizationCode(const ContextPtr& ctx,
                                                               std::string_view url,
                                                               const BrowserOpener& open) {
  if (!url.empty() && open) {
    if (Status st = open(url); !st) {
      // The user can still open the page by hand; the wait goes on as usual.
      log::Warn("mcp oauth: could not open the browser", {{"error", st.error()}});
    }
  }
  Result<Result<AuthorizationResult>> outcome = outcome_.Wait(ctx);
  if (!outcome) return Fail(outcome.error());
  return *outcome;
}

void codeReceiver::close() {
  if (closed_.exchange(true)) return;
  if (server_) server_->stop();
  if (serve_.joinable()) serve_.join();
}

Status openBrowser(std::string_view url) {
  std::string lower = text::ToLower(url);
  std::string_view rest = lower;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    rest = {};
  }
  if (rest.empty() || rest.front() == '/') {
    return Fail("open browser: only http and https URLs are opened");
  }
  process::Command cmd;
  cmd.argv = {"xdg-open", std::string(url)};
  process::HideWindow(&cmd);  // a session of its own; streams stay /dev/null
  Result<std::unique_ptr<process::Process>> started = process::Start(Background(), std::move(cmd));
  if (!started) return Fail(Wrap(started.error(), "open browser"));
  Launchers::Get().Add(std::move(*started));
  return Ok();
}

namespace internal {

Status WaitForBrowserLaunchers(const ContextPtr& ctx) {
  Launchers& l = Launchers::Get();
  std::vector<std::unique_ptr<process::Process>> waiting;
  {
    std::lock_guard lock(l.mu);
    waiting.swap(l.running);
  }
  Status result = Ok();
  for (auto& p : waiting) {
    if (result) {
      if (auto r = p->Wait(ctx); !r) result = Fail(r.error());
    }
  }
  std::lock_guard lock(l.mu);
  for (auto& p : waiting) {
    if (!p->Done()) l.running.push_back(std::move(p));
  }
  return result;
}

}  // namespace internal
}  // namespace orvello::mcpclient
