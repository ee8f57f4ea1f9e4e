// Session modes. Every session is in "code", where the agent may change the workspace, or
// "plan", where it may only read, think and plan. The mode lives on the session's tape as
// anchors named "mode/code" and "mode/plan" (state {"mode", "owner": "human"}), so it follows
// the conversation's history; the latest anchor naming a mode wins. A turn reads the mode once,
// when its step loop starts: a change applies from the next turn.
//
// In plan mode the tool pipeline refuses what planModeAllowsTool refuses: tools by name, then
// by permission class, with a rule set of its own for shell commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tape/tape.h"
#include "tools/permission.h"
#include "types/types.h"

namespace orvello::agent {

using SessionMode = std::string;
inline constexpr std::string_view kModeCode = "code";
inline constexpr std::string_view kModePlan = "plan";

// The mode the entries leave the session in: "code" unless an anchor named "mode/plan" (or an
// anchor whose state has "mode": "plan") comes after every other anchor naming a mode.
// Anchors that do not decode and other values are ignored.
SessionMode SessionModeFromEntries(const std::vector<tape::Entry>& entries);

// The session's mode from its tape; "code" without a store or session id. Fails with the
// store's load error (the session then counts as "code").
Result<SessionMode> SessionModeFor(const ContextPtr& ctx, tape::TapeStore* store,
                                   const std::string& session_id);

// Appends the mode anchor: "plan" for exactly "plan", "code" for anything else. Does nothing
// without a store or session id.
Status SetSessionMode(const ContextPtr& ctx, tape::TapeStore* store, const std::string& session_id,
                      std::string_view mode);

// Switches to the other mode and answers it; "plan" (writing nothing) without a store. A
// failed read writes nothing.
Result<SessionMode> ToggleSessionMode(const ContextPtr& ctx, tape::TapeStore* store,
                                      const std::string& session_id);

// Whether plan mode lets the call run: the tool's name decides first, then its class; the
// shell tool by its class, or by its command when it has none.
bool planModeAllowsTool(const types::ToolCall& call, const tools::PermissionAssessment& assessment);
// Whether plan mode lets the shell tool run these arguments ({"command": text}).
bool planModeAllowsBash(std::string_view args);
// Whether the command holds one of the patterns that plan mode refuses (lower-cased, as a
// substring, or as the first word).
bool hasPlanModeBlockedShellPattern(std::string_view command);

}  // namespace orvello::agent
