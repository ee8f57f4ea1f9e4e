// The real MCP servers of tests/mcp-peers, started for one test suite on 127.0.0.1 with only
// PATH and a temporary HOME. A peer that is not installed fails the suite: run
// scripts/install-deps.sh.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <httplib.h>

#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "net/client.h"
#include "testing/node_peer.h"
#include "testing/temp_dir.h"

namespace orvello::mcpclient::peers {

inline std::string PeerScript(const std::string& rel) {
  return std::string(ORVELLO_SOURCE_DIR) + "/tests/mcp-peers/node_modules/" + rel;
}

inline std::string PathVariable() {
  const char* path = std::getenv("PATH");
  return std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin");
}

// The reference server with every kind of tool, over streamable HTTP.
struct Everything {
  testing::TempDir home;
  std::unique_ptr<testing::NodePeer> peer;
  int port = 0;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

  // Empty on success, else what went wrong.
  std::string Start() {
    std::string script = PeerScript("@modelcontextprotocol/server-everything/dist/index.js");
    if (!std::filesystem::exists(script)) {
      return "MCP peer missing: " + script + " (run scripts/install-deps.sh)";
    }
    auto started = testing::StartNodePeer([&] {
      port = testing::FreePort();
      std::string p = std::to_string(port);
      return testing::NodePeerOptions{
          .args = {script, "streamableHttp"},
          .env = {PathVariable(), "HOME=" + home.path(), "PORT=" + p},
          .ready = {"MCP Streamable HTTP Server listening on port " + p}};
    });
    if (!started) return started.error().Message();
    peer = std::move(*started);
    return "";
  }
};

// The SDK's example server with its own authorisation server, which approves every
// authorisation at once with a redirect to the callback.
struct OAuthExample {
  testing::TempDir home;
  std::unique_ptr<testing::NodePeer> peer;
  int port = 0;
  int auth_port = 0;

  // Configured with "localhost": the metadata the server publishes names it so.
  std::string URL() const { return "http://localhost:" + std::to_string(port) + "/mcp"; }

  std::string Start(bool strict) {
    std::string script =
        PeerScript("@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js");
    if (!std::filesystem::exists(script)) {
      return "MCP peer missing: " + script + " (run scripts/install-deps.sh)";
    }
    auto started = testing::StartNodePeer([&] {
      port = testing::FreePort();
      auth_port = testing::FreePort();
      std::string p = std::to_string(port), q = std::to_string(auth_port);
      std::vector<std::string> args = {script, "--oauth"};
      if (strict) args.push_back("--oauth-strict");
      return testing::NodePeerOptions{
          .args = args,
          .env = {PathVariable(), "HOME=" + home.path(), "MCP_PORT=" + p, "MCP_AUTH_PORT=" + q},
          .ready = {"OAuth Authorization Server listening on port " + q,
                    "MCP Streamable HTTP Server listening on port " + p}};
    });
    if (!started) return started.error().Message();
    peer = std::move(*started);
    return "";
  }
};

// The first value of a query parameter of `url`, decoded; "" when absent.
inline std::string QueryParam(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(q + 1), params);
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// Plays the user's browser: GETs the authorisation page without following its redirect, and
// then the address it redirects to (the callback), as `rewrite` may change it.
class TestBrowser {
 public:
  std::function<std::string(std::string location)> rewrite;
  bool ignore = false;              // opens nothing: the callback never comes
  OneShot<std::string> first_open;  // the first URL opened

  Status Open(std::string_view url) {
    {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
    }
    first_open.Set(std::string(url));
    if (ignore) return Ok();
    net::Client client;
    auto page = net::NewRequest("GET", url);
    if (!page) return Fail(page.error());
    auto reply = client.Do(Background(), std::move(*page));
    if (!reply) return Fail(reply.error());
    std::string location = reply->headers.Get("Location");
    if (reply->status != 302 || location.empty()) {
      return Fail("authorize answered " + std::to_string(reply->status) + ": " + reply->body);
    }
    if (rewrite) location = rewrite(location);
    auto callback = net::NewRequest("GET", location);
    if (!callback) return Fail(callback.error());
    auto page2 = client.Do(Background(), std::move(*callback));
    if (!page2) return Fail(page2.error());
    std::lock_guard lock(mu_);
    pages_.push_back(page2->body);
    return Ok();
  }

  std::vector<std::string> Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> Pages() const {
    std::lock_guard lock(mu_);
    return pages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
  std::vector<std::string> pages_;   // guarded by mu_
};

}  // namespace orvello::mcpclient::peers
