// A fake agent for kernel tests: an inbox of 16, every message it takes recorded as one turn;
// a turn can be made to block until it is cancelled, and the agent can be told to ignore its
// context (to test bounded stops).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/sync.h"
#include "kernel/kernel.h"

namespace orvello::testing {

class FakeAgent final : public kernel::Agent {
 public:
  FakeAgent();
  void Run(const ContextPtr& ctx) override;
  std::shared_ptr<types::MessageQueue> Inbox() const override { return inbox_; }
  bool CancelCurrentTurn() override;

  // Each following turn waits until it is cancelled (CancelCurrentTurn or the agent's end).
  void BlockTurns(bool block) { block_ = block; }
  // Run ignores its context's end until Release (a stuck agent).
  void IgnoreContext() { ignore_ctx_ = true; }
  void Release();

  std::vector<types::MessagePtr> Turns() const;
  // Waits until n turns have started; false when timeout passed first.
  bool WaitForTurns(size_t n, std::chrono::milliseconds timeout) const;
  bool Running() const { return running_; }

 private:
  std::shared_ptr<types::MessageQueue> inbox_;
  std::atomic<bool> block_{false};
  std::atomic<bool> ignore_ctx_{false};
  std::atomic<bool> running_{false};
  OneShot<bool> released_;
  mutable std::mutex mu_;
  mutable CondVar cv_;
  std::vector<types::MessagePtr> turns_;  // guarded by mu_
  CancelFunc cancel_turn_;                // guarded by mu_
};

}  // namespace orvello::testing
