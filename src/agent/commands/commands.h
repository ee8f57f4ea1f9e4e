// Slash commands: what the user can do to a session without a model turn. The desktop host
// parses what the user typed, answers some commands itself and runs the others against the
// session's tape:
//
//   auto [name, args, is_command] = commands::ParseCommand(text);
//   if (is_command) {
//     commands::CommandRunner runner{.store = tapes, .provider = provider, .cfg = cfg,
//                                    .prompt = prompt, .session_id = id, .channel = "desktop",
//                                    .chat_id = chat, .skills = registry};
//     Result<commands::CommandResult> r = runner.Run(ctx, name, args);
//     // r->output is shown; r->exit closes the session; a non-empty r->prompt is submitted
//     // to the session's agent as the next user message, shown as r->request.
//   }
//
// The commands are "help" ("?"), "exit" ("q", "quit"), "info", "plan", "reset",
// "compact [focus]", "handoff <name>" and one "<skill id> <request>" per skill. What a command
// changes lives on the tape: the "session/reset" and "handoff/<name>" anchors (state owner
// "human"), the mode anchor, and the compaction's entries.
//
// Error texts: "command runner is not configured", "session id is required",
// "unknown command: /%s"; errors of the tape store, the mode switch, compaction and skill
// activation pass through unchanged. Missing arguments are answered, not failed:
// "usage: /handoff <name>\n", "usage: /%s <request>\n".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/skills/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace orvello::config {
struct Config;
}
namespace orvello::tape {
class TapeStore;
}

namespace orvello::agent::commands {

// One row of the command table.
struct CommandMeta {
  std::string name;                  // without the "/"
  std::vector<std::string> aliases;  // without the "/"
  std::string args;                  // how the argument is written in the help; "" for none
  std::string desc;

  friend bool operator==(const CommandMeta&, const CommandMeta&) = default;
};

// The fixed rows, then one row per built-in skill (the fixed rows only when the built-in skills
// cannot be loaded). A fresh list on every call.
std::vector<CommandMeta> AllCommands();
// The fixed rows, then one row per skill of the registry in id order ("<request>", the
// trimmed description or "Use the <id> skill"); a skill whose id is a fixed command's name gets
// no row. The fixed rows only for an absent registry.
std::vector<CommandMeta> AllCommandsWithSkills(const skills::SkillRegistry& registry);

// "Available commands:" and one line per row of AllCommands, descriptions from column 24.
std::string HelpText();
// The same for the given rows: "  /name, /alias [args]" padded to 24 bytes (at least one
// space), then the description; trimmed at both ends.
std::string HelpTextFor(const std::vector<CommandMeta>& rows);

struct ParsedCommand {
  std::string name;  // lower case, without the "/"
  std::string args;  // trimmed; case and inner spacing kept
  bool is_command = false;
};
// A command is a text whose first non-blank character is "/" followed by a word.
ParsedCommand ParseCommand(std::string_view text);

// What Run answers.
struct CommandResult {
  std::string output;   // shown to the user; ends with a line break when not empty
  bool exit = false;    // the user asked to end the session
  std::string prompt;   // a skill command's activation text, the next user message
  std::string request;  // a skill command's request, shown in place of `prompt`

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// Runs one command against one session. Filled by the caller for one command and dropped
// afterwards; it holds no state of its own. Run may be called while the session's agent is in a
// turn: its writes go through the tape store, which orders them among the turn's.
struct CommandRunner {
  std::shared_ptr<tape::TapeStore> store;  // required
  provider::ProviderPtr provider;          // for "compact"; may be absent
  // Context accounting and compaction ("info", "compact"); may be absent.
  std::shared_ptr<const config::Config> cfg;
  std::string prompt;  // the session agent's system prompt
  std::string session_id;
  std::string channel;  // shown by "info"
  std::string chat_id;  // shown by "info"
  // The skills that may be started; absent: the built-in skills.
  skills::SkillRegistry skills;

  // `name` as ParseCommand answers it. Blocks on the tape store and, for "compact", on the
  // model; ctx ends both.
  Result<CommandResult> Run(const ContextPtr& ctx, std::string_view name,
                            std::string_view args) const;
};

// Package-internal steps, exposed for tests.
// The name with its first character in upper case ("brainstorm" gives "Brainstorm").
std::string skillDisplayName(std::string_view name);

}  // namespace orvello::agent::commands
