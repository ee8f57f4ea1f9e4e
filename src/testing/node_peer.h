// A real peer written for node (an MCP server from tests/mcp-peers, say), started for a test:
// node runs the script with exactly the given environment in a process group of its own, the
// start waits until its output (standard output and error together) holds every ready text,
// and destroying the peer kills the whole group.
//
//   auto peer = StartNodePeer([] {
//     int port = FreePort();
//     return NodePeerOptions{.args = {script, "streamableHttp"},
//                            .env = {"PATH=" + path, "HOME=" + home, "PORT=" +
//                            std::to_string(port)}, .ready = {"listening on port " +
//                            std::to_string(port)}};
//   });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/sync.h"
#include "process/command.h"

namespace orvello::testing {

struct NodePeerOptions {
  std::vector<std::string> args;   // after "node": the script and its arguments
  std::vector<std::string> env;    // "KEY=value": the child's whole environment
  std::vector<std::string> ready;  // texts that must all appear in the output
  std::chrono::milliseconds timeout{30000};
};

// Thread safety: thread-safe.
class NodePeer {
 public:
  // Starts node; answers once every ready text has appeared. Fails when node is missing, or
  // when the child ends or the time-out passes first (the error then holds the output).
  static Result<std::unique_ptr<NodePeer>> Start(NodePeerOptions options);
  // Kills the process group and waits for it.
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Everything printed so far.
  std::string Output() const;

 private:
  NodePeer() = default;
  void ReadOutput(int fd);

  mutable std::mutex mu_;
  mutable CondVar cv_;
  std::string output_;  // guarded by mu_
  bool ended_ = false;  // guarded by mu_: the output reached its end
  std::unique_ptr<process::Process> process_;
  std::jthread reader_;
};

// Starts `make()`'s peer; when it fails because its port was taken (EADDRINUSE), tries again
// with a new `make()`, at most `attempts` times.
Result<std::unique_ptr<NodePeer>> StartNodePeer(const std::function<NodePeerOptions()>& make,
                                                int attempts = 5);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace orvello::testing
