/*
 * Runs node with standard output and error going into one pipe. A reader thread appends everything
 * to output_, sets ended_ at end of file and wakes cv_. Start waits on that state, and
 * StartNodePeer repeats Start while failures mention EADDRINUSE.
 */
#include "testing/node_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/context.h"

namespace orvello::testing {

// Binding port 0 lets the system pick a free loopback port, which getsockname reads back. The
// socket closes on return, so the port may be taken again; answers 0 when any step fails.
int FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return 0;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Result<std::unique_ptr<NodePeer>> NodePeer::Start(NodePeerOptions options) {
  Result<std::string> node = process::LookPath("node");
  if (!node) return Fail(node.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("node peer: pipe failed");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  process::Command cmd;
  cmd.argv = {"node"};
  cmd.argv.insert(cmd.argv.end(), options.args.begin(), options.args.end());
  cmd.path = *node;
  cmd.env = options.env;
  cmd.stdout_to = process::Output::File(write_end.Get());
  cmd.stderr_to = process::Output::SameAsStdout();
  process::HideWindow(&cmd);

  std::unique_ptr<NodePeer> peer(new NodePeer());
  Result<std::unique_ptr<process::Process>> started = process::Start(Background(), std::move(cmd));
  // If the parent kept the write end open, read would never return 0 after the child exits, and
  // ended_ would never be set.
  write_end.Close();  // the child holds its own copy
  if (!started) return Fail(started.error());
  peer->process_ = std::move(*started);
  // The thread takes ownership of the read end; the raw pointer p stays valid because the
  // destructor joins reader_.
  peer->reader_ = std::jthread([p = peer.get(), fd = read_end.Release()] { p->ReadOutput(fd); });

  std::unique_lock lock(peer->mu_);
  auto all_ready = [&] {
    for (const std::string& text : options.ready) {
      if (peer->output_.find(text) == std::string::npos) return false;
    }
    return true;
  };
  // The wait stops on readiness, end of output or time-out. all_ready is checked again because a
  // wait stopped by ended_ also returns true; a child that printed every text and then ended still
  // counts as ready.
  bool ready = peer->cv_.wait_for(lock, options.timeout, [&] {
    return all_ready() || peer->ended_;
  }) && all_ready();
  if (!ready) {
    std::string output = peer->output_;
    lock.unlock();
    return Fail("node peer did not get ready; its output:\n" + output);
  }
  lock.unlock();
  return peer;
}

void NodePeer::ReadOutput(int raw_fd) {
  UniqueFd fd(raw_fd);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

NodePeer::~NodePeer() {
  if (process_) {
    (void)process_->Kill();  // a peer that has ended already is no failure
    process_.reset();        // waits for the child
  }
  // The join comes after the child is gone, so the reader can reach end of file.
  if (reader_.joinable()) reader_.join();
}

std::string NodePeer::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

Result<std::unique_ptr<NodePeer>> StartNodePeer(const std::function<NodePeerOptions()>& make,
                                                int attempts) {
  Result<std::unique_ptr<NodePeer>> peer = Fail("node peer: no attempt made");
  for (int i = 0; i < attempts; ++i) {
    peer = NodePeer::Start(make());
    // Retries only when the error, which carries the peer's output, mentions EADDRINUSE. Success
    // or any other failure returns at once, and with attempts of 0 the initial failure is
    // returned.
    if (peer || peer.error().Message().find("EADDRINUSE") == std::string::npos) return peer;
  }
  return peer;
}

}  // namespace orvello::testing
