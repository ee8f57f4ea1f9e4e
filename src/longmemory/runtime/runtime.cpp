/*
 * Adapts a longmemory Service to the agent's LongMemoryRuntime interface. Each call copies the
 * agent request into the matching longmemory request field by field, passes it with the shared
 * service to the free longmemory function of the same name, and converts the answer back into
 * agent types. The runtime keeps no state besides the service pointer, so its two calls need no
 * order between them.
 */
#include "longmemory/runtime/runtime.h"

namespace orvello::longmemory::runtime {
namespace {

// Lives only in this file; callers reach it through NewLongMemoryRuntime as the agent interface.
class ServiceRuntime final : public agent::LongMemoryRuntime {
 public:
  explicit ServiceRuntime(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  Result<std::optional<agent::ContextBlock>> AssembleContext(
      const ContextPtr& ctx, const agent::ContextRequest& req) override {
    Result<std::optional<ContextBlock>> got =
        longmemory::AssembleContext(service_, ctx,
                                    {.current_user_content = req.current_user_content,
                                     .session_id = req.session_id,
                                     .turn_id = req.turn_id,
                                     .channel = req.channel,
                                     .workspace = req.workspace,
                                     .first_turn = req.first_turn,
                                     .exclude_ids = req.exclude_ids,
                                     .now = req.now});
    // A recall failure keeps only its error; any block is dropped.
    if (!got) return Fail(got.error());
    // No block, as from a disabled service, is an empty optional rather than an error.
    if (!*got) return std::optional<agent::ContextBlock>();
    ContextBlock& b = **got;
    // Content and refs are moved out because the local result is discarded after the return; bytes
    // is copied as is.
    return std::optional(agent::ContextBlock{std::move(b.content), std::move(b.refs), b.bytes});
  }

  std::pair<std::vector<agent::WriteResult>, Status> ExtractAndWrite(
      const ContextPtr& ctx, const agent::ExtractRequest& req) override {
    ExtractOutcome got = longmemory::ExtractAndWrite(service_, ctx,
                                                     {.user_content = req.user_content,
                                                      .assistant_content = req.assistant_content,
                                                      .session_id = req.session_id,
                                                      .turn_id = req.turn_id,
                                                      .channel = req.channel,
                                                      .workspace = req.workspace,
                                                      .now = req.now});
    std::vector<agent::WriteResult> out;
    out.reserve(got.results.size());
    // Each written entry is reduced to its id, the duplicate flag and what it replaced; the other
    // entry fields do not reach the agent.
    for (WriteResult& r : got.results) {
      out.push_back({{std::move(r.entry.id)}, r.duplicate, std::move(r.replaced)});
    }
    // Results written before a failure are returned together with the failing status, so the agent
    // sees partial writes as well as the error.
    return {std::move(out), got.error ? Status(Fail(*got.error)) : Ok()};
  }

 private:
  // Passed through unchecked to the longmemory functions; the runtime test shows a null one yields
  // no block, no entries and an ok status.
  const std::shared_ptr<Service> service_;  // may be null
};

}  // namespace

std::shared_ptr<agent::LongMemoryRuntime> NewLongMemoryRuntime(std::shared_ptr<Service> service) {
  return std::make_shared<ServiceRuntime>(std::move(service));
}

}  // namespace orvello::longmemory::runtime
