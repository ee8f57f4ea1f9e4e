// The settings reload of the runtime stack (see stack.h).
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "config/normalize.h"
#include "desktop/stack.h"
#include "memory/memory.h"

namespace orvello::desktop {

void runtimeStack::setOutboxStarter(std::function<void(std::shared_ptr<DailyOutboxWorker>)> start) {
  // The same mutex guards the copy the reload takes before calling the starter, so setting and
  // reading never overlap.
  std::lock_guard lock(starter_mu_);
  outbox_starter_ = std::move(start);
}

// Rebuilds the stack's fields from the config on disk in this order: config, offload store, long
// memory with the daily outbox, workspace, WeChat channel, MCP manager, then every session agent.
// A failing step returns at once, and the fields replaced before it stay replaced.
Status runtimeStack::reloadFromDiskWithMCPConnect(bool connect) {
  const config::Environment& env = options_.env;
  Result<config::Config> loaded = loadRuntimeConfig(env);
  if (!loaded) return Fail(loaded.error());
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  // The new config is published first, so every later step reads it through cfg.
  replaceFields([&](Fields& f) { f.cfg = cfg; });

  // The offload store follows the tape folder; one that cannot be expanded keeps the old.
  if (Result<std::string> tape_dir = config::ExpandPath(cfg->tape.dir, env)) {
    std::shared_ptr<const memory::Store> offload =
        memory::NewStore(path::Clean(path::Join(*tape_dir, "memory")));
    replaceFields([&](Fields& f) { f.memory = offload; });
  } else {
    log::Warn("settings reload: keep offload store", {{"error", tape_dir.error().Message()}});
  }

  Result<std::shared_ptr<runtime::LongMemoryService>> long_memory =
      newLongMemoryService(cfg.get(), options_.subsystems);
  if (!long_memory) return Fail(long_memory.error());

  // The old outbox worker is stopped, waiting at most options_.outbox_stop, before it is dropped;
  // a failed stop is only logged and the reload goes on.
  if (std::shared_ptr<DailyOutboxWorker> old = dailyOutbox()) {
    auto [ctx, cancel] = WithTimeout(Background(), options_.outbox_stop);
    if (Status st = old->Stop(ctx); !st) {
      log::Warn("settings reload: stop daily outbox", {{"error", st.error().Message()}});
    }
    cancel();
  }
  // Long memory and the outbox are replaced in one step, and the outbox is cleared here so it
  // stays null unless a new worker is built below.
  replaceFields([&](Fields& f) {
    f.long_memory = *long_memory;
    f.daily_outbox = nullptr;
  });
  // A new worker is built only when long memory exists and a factory is set; a factory returning
  // null leaves the outbox null.
  if (*long_memory && options_.subsystems.new_daily_outbox) {
    if (std::shared_ptr<DailyOutboxWorker> worker =
            options_.subsystems.new_daily_outbox(*long_memory)) {
      replaceFields([&](Fields& f) { f.daily_outbox = worker; });
      std::function<void(std::shared_ptr<DailyOutboxWorker>)> start;
      {
        std::lock_guard lock(starter_mu_);
        // The starter is copied under the lock and called after it is released, so starting the
        // worker never holds starter_mu_.
        start = outbox_starter_;
      }
      if (start) {
        start(worker);
      } else {
        // Without a starter the worker runs on a background context that nothing cancels.
        worker->Start(Background());
      }
    }
  }

  Result<std::string> workspace = resolveWorkspace(cfg->tools.workspace_root, env);
  if (!workspace) return Fail(workspace.error());
  replaceFields([&](Fields& f) { f.workspace = *workspace; });

  if (Status st = syncWeChatChannel(); !st) return st;
  if (Status st = refreshMCPManagerWithConnect(connect); !st) return st;

  std::shared_ptr<kernel::Kernel> k = kernel();
  if (!k) return Ok();
  std::shared_ptr<session::Registry> registry = this->registry();
  const std::string stack_workspace = *workspace;
  std::optional<Error> failed;
  // Each agent's workspace is the registry entry's if non-empty, else its equipped workspace, else
  // the stack's. After the first failure the remaining visits return at once, and that failure is
  // returned wrapped with its session id.
  k->VisitSessionAgents([&](const std::string& session_id, const kernel::AgentPtr& ka) {
    if (failed) return;
    auto a = std::dynamic_pointer_cast<agent::Agent>(ka);
    if (!a) return;  // not one of ours: nothing to equip
    std::string ws;
    if (std::shared_ptr<const agent::Equipment> e = a->Equipped()) ws = e->workspace;
    if (registry) {
      if (std::optional<session::RegistryEntry> entry = registry->Get(session_id);
          entry && !entry->workspace.empty()) {
        ws = entry->workspace;
      }
    }
    if (ws.empty()) ws = stack_workspace;
    if (Status st = configureAgent(a, ws); !st) {
      failed = Wrap(st.error(), "reload session " + session_id);
    }
  });
  if (failed) return Fail(*failed);
  return Ok();
}

}  // namespace orvello::desktop
