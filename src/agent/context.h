// The session's context as the model sees it, rebuilt from the tape: the agent keeps nothing
// of a conversation in memory between turns.
//
// The window starts at the last "session/start" or "session/reset" anchor, or at the last
// compact entry together with the turns just before it (agent.memory_keep_recent_turns, 8 by
// default). Each entry becomes a message or none: messages as stored, tool results as tool
// messages, anchors as "[Anchor created: <name>]: <state>" (mode anchors as nothing), compact
// entries as "[Compact]: <summary>", events as nothing. Tool calls left unanswered get a
// "[cancelled before completion]" result; offloaded tool output of older turns shrinks to a
// one-line pointer.
//
// Both operations are called by turns and, for a session outside any turn, by the host (the
// window status, compaction, slash commands). They hold no lock of their own: the tape store
// orders loads against appends. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "types/types.h"

namespace orvello::agent {

struct Equipment;

// The session start anchor, written when the session's tape is empty. Nothing without a
// tape store.
Status ensureBootstrapAnchor(const Equipment& eq, const ContextPtr& ctx,
                             const std::string& session_id);

// The messages of the session's current context window, in tape order; new records owned by
// the caller. An empty tape (or no tape store) gives none. An entry inside the window that does
// not decode, or of an unknown kind, fails the whole build:
//   build context entry "note": unknown entry kind "note"
Result<std::vector<types::MessagePtr>> buildContext(const Equipment& eq, const ContextPtr& ctx,
                                                    const std::string& session_id);

}  // namespace orvello::agent
