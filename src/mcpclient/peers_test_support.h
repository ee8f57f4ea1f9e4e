// The real MCP servers of tests/mcp-peers, started for one test suite on 127.0.0.1 with only
// PATH and a temporary HOME. A peer that is not installed fails the suite: run
// scripts/install-deps.sh.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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
          .env = {PathVariable(), "HOME=" + home.Path(), "PORT=" + p},
          .ready = {"MCP Streamable HTTP Server listening on port " + p}};
    });
    if (!started) return started.error().Message();
    peer = std::move(*started);
    return "";
  }
};

}  // namespace orvello::mcpclient::peers
