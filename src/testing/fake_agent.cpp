/*
 * Each message taken from the inbox becomes one recorded turn, run under its own cancellable child
 * context. The turn's cancel function is published under mu_, so CancelCurrentTurn can end the
 * turn from another thread and WaitForTurns wakes on the record.
 */
#include "testing/fake_agent.h"

namespace orvello::testing {

FakeAgent::FakeAgent() : inbox_(std::make_shared<types::MessageQueue>(kernel::kQueueCapacity)) {}

void FakeAgent::Run(const ContextPtr& ctx) {
  running_ = true;
  for (;;) {
    auto msg = inbox_->Recv(ctx);
    if (!msg) break;
    if (!*msg) continue;
    auto [turn_ctx, cancel] = WithCancel(ctx);
    {
      std::lock_guard lock(mu_);
      turns_.push_back(*msg);
      cancel_turn_ = cancel;
    }
    cv_.notify_all();
    if (block_) turn_ctx->Wait();
    {
      std::lock_guard lock(mu_);
      // Cleared before cancel() so a late CancelCurrentTurn returns false instead of cancelling a
      // finished turn.
      cancel_turn_ = nullptr;
    }
    cancel();
  }
  // Waits on Background, not ctx, so a stuck agent stays in Run after ctx ends until Release is
  // called.
  if (ignore_ctx_) (void)released_.Wait(Background());
  running_ = false;
}

bool FakeAgent::CancelCurrentTurn() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_turn_;
  }
  if (!cancel) return false;
  cancel();
  return true;
}

void FakeAgent::Release() { released_.Set(true); }

std::vector<types::MessagePtr> FakeAgent::Turns() const {
  std::lock_guard lock(mu_);
  return turns_;
}

bool FakeAgent::WaitForTurns(size_t n, std::chrono::milliseconds timeout) const {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  std::unique_lock lock(mu_);
  const bool ok = internal::WaitUntil(lock, cv_, ctx, [&] { return turns_.size() >= n; });
  lock.unlock();
  cancel();
  return ok;
}

}  // namespace orvello::testing
