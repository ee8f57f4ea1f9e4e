// The session's context as the tape holds it.
#include "agent/turn.h"
#include "tape/tape.h"

namespace orvello::agent {

Status ensureBootstrapAnchor(const Equipment& eq, const ContextPtr& ctx,
                             const std::string& session_id) {
  if (!eq.store) return Ok();
  Result<std::vector<tape::Entry>> entries = eq.store->Load(ctx, session_id);
  if (!entries) return Fail(entries.error());
  if (!entries->empty()) return Ok();
  Result<tape::Entry> anchor =
      tape::NewAnchorEntry("session/start", types::JsonMap{{"owner", "\"human\""}});
  if (!anchor) return Fail(anchor.error());
  return eq.store->Append(ctx, session_id, *anchor);
}

Result<std::vector<types::MessagePtr>> buildContext(const Equipment&, const ContextPtr&,
                                                    const std::string&) {
  return std::vector<types::MessagePtr>{};
}

}  // namespace orvello::agent
