/*
 * Keeps a session's mode, "code" or "plan", as anchor entries on the tape and decides which tool
 * calls plan mode lets through. The mode is rebuilt by replaying anchors with the last one
 * winning, so SetSessionMode only appends a "mode/<m>" anchor and ToggleSessionMode loads, flips
 * and appends. planModeAllowsTool checks fixed lists of tool names, then the permission class; a
 * bash call without a class falls to planModeAllowsBash, which runs hasPlanModeBlockedShellPattern
 * before its allowed leading words.
 */
#include "agent/plan_mode.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"

namespace orvello::agent {
namespace {

bool IsMode(std::string_view text) { return text == kModeCode || text == kModePlan; }

bool OneOf(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

struct BashArgs {
  std::string command;
};
void ReadJson(json::ObjectReader& r, BashArgs& out) { r.Get("command", out.command); }

// Matched against the lower-cased command; a leading or trailing space is part of a pattern.
constexpr std::array<std::string_view, 24> kBlockedShellPatterns = {
    ">",          ">>",          " 2>",        "| tee",       " rm ",         "rm -",
    " mv ",       " cp ",        " mkdir ",    " touch ",     " chmod ",      " chown ",
    "sed -i",     "apply_patch", "git commit", "git push",    "git reset",    "git checkout",
    "git switch", "git merge",   "git rebase", "npm install", "pnpm install", "yarn install",
};

}  // namespace

// Starts at code and replays anchors in order, so a "mode/plan" anchor followed by one whose state
// has mode "\"code\"" gives code; anchors that fail to decode or name another mode are skipped.
SessionMode SessionModeFromEntries(const std::vector<tape::Entry>& entries) {
  SessionMode mode(kModeCode);
  for (const tape::Entry& e : entries) {
    if (e.kind != tape::kKindAnchor) continue;
    auto anchor = json::Decode<tape::AnchorPayload>(e.payload);
    if (!anchor) continue;
    if (anchor->name.starts_with("mode/")) {
      std::string_view rest = std::string_view(anchor->name).substr(5);
      if (IsMode(rest)) mode = rest;
      continue;
    }
    if (!anchor->state) continue;
    auto it = anchor->state->find("mode");
    if (it == anchor->state->end()) continue;
    // State values hold raw JSON text, so the quoted form is compared and its quotes stripped,
    // "\"plan\"" giving plan.
    if (it->second == "\"code\"" || it->second == "\"plan\"") {
      mode = it->second.substr(1, it->second.size() - 2);
    }
  }
  return mode;
}

Result<SessionMode> SessionModeFor(const ContextPtr& ctx, tape::TapeStore* store,
                                   const std::string& session_id) {
  // Without a store or a session id nothing is loaded and the default code mode is returned.
  if (store == nullptr || session_id.empty()) return SessionMode(kModeCode);
  Result<std::vector<tape::Entry>> entries = store->Load(ctx, session_id);
  if (!entries) return Fail(entries.error());
  return SessionModeFromEntries(*entries);
}

Status SetSessionMode(const ContextPtr& ctx, tape::TapeStore* store, const std::string& session_id,
                      std::string_view mode) {
  if (store == nullptr || session_id.empty()) return Ok();
  // Any value other than plan is written as code.
  std::string_view m = mode == kModePlan ? kModePlan : kModeCode;
  Result<tape::Entry> entry =
      tape::NewAnchorEntry("mode/" + std::string(m),
                           types::JsonMap{{"mode", json::QuoteString(m)}, {"owner", "\"human\""}});
  if (!entry) return Fail(entry.error());
  return store->Append(ctx, session_id, *entry);
}

Result<SessionMode> ToggleSessionMode(const ContextPtr& ctx, tape::TapeStore* store,
                                      const std::string& session_id) {
  Result<SessionMode> current = SessionModeFor(ctx, store, session_id);
  if (!current) return current;
  SessionMode next(*current == kModePlan ? kModeCode : kModePlan);
  // A failed append comes back as an error and the new mode is not reported.
  if (Status st = SetSessionMode(ctx, store, session_id, next); !st) return Fail(st.error());
  return next;
}

// The allow list is checked first, then the deny list, and only then the permission class.
bool planModeAllowsTool(const types::ToolCall& call,
                        const tools::PermissionAssessment& assessment) {
  const std::string& name = call.name;
  if (OneOf(name, {"ls", "find", "grep", "read", "git_diff", "git_status", "render_ui",
                   "todo_write", "ask_question", "probe_agent", "activate_skill",
                   "read_skill_resource", "list_team_runs", "get_team_status", "read_team_board",
                   "list_team_agents", "read_team_result", "read_private_messages"})) {
    return true;
  }
  if (OneOf(name, {"edit", "write", "apply_patch", "agent", "spawn_subagent", "cancel_subagent",
                   "start_team_run", "wait_team_run", "cancel_team_run", "cancel_team_agent",
                   "update_team_board", "update_agent_status", "send_private_message",
                   "reply_private_message"})) {
    return false;
  }
  const std::string& cls = assessment.permission_class;
  if (name == "bash") {
    // A bash call with no assessed class is judged by its command text; with a class, only
    // shell-read passes.
    if (cls.empty()) return planModeAllowsBash(call.args);
    return cls == tools::kPermissionShellRead;
  }
  return cls == tools::kPermissionReadWorkspace || cls == tools::kPermissionShellRead;
}

bool planModeAllowsBash(std::string_view args) {
  Result<BashArgs> decoded = json::Decode<BashArgs>(args);
  if (!decoded) return false;
  std::string_view command = text::TrimSpace(decoded->command);
  // Blocked patterns come before any allowed word, so "git status > f" fails on ">" though "git
  // status" alone passes.
  if (command.empty() || hasPlanModeBlockedShellPattern(command)) return false;
  std::vector<std::string_view> words = text::Fields(command);
  std::string_view first = words[0];
  std::string_view second = words.size() > 1 ? words[1] : std::string_view();
  if (OneOf(first, {"ls", "rg", "wc", "cat", "pwd", "find", "grep", "head", "tail"})) return true;
  if (first == "go") return OneOf(second, {"test", "list", "vet"});
  if (OneOf(first, {"npm", "pnpm", "yarn"})) return OneOf(second, {"test", "run"});
  if (first == "git") {
    return OneOf(second, {"log", "diff", "grep", "show", "branch", "status", "ls-files"});
  }
  // Rejects any word starting with -i, catching "sed -n p -i.bak f", which the "sed -i" pattern
  // misses.
  if (first == "sed") {
    return std::none_of(words.begin(), words.end(),
                        [](std::string_view w) { return w.starts_with("-i"); });
  }
  return false;
}

bool hasPlanModeBlockedShellPattern(std::string_view command) {
  std::string lower = text::ToLower(command);
  // Padding lets " rm " match a command that starts or ends with rm, so "RM file" is caught as "
  // rm file ".
  std::string padded = " " + lower + " ";
  for (std::string_view pattern : kBlockedShellPatterns) {
    if (padded.find(pattern) != std::string::npos) return true;
    // Also blocks a command that begins with the pattern trimmed of spaces plus one space, e.g.
    // "chmod " for " chmod ".
    std::string first_word = std::string(text::TrimSpace(pattern)) + " ";
    if (lower.starts_with(first_word)) return true;
  }
  return false;
}

}  // namespace orvello::agent
