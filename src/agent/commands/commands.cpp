/*
 * Lists, formats, parses and runs the REPL's slash commands. The command table is the fixed list
 * plus one row per skill whose name is not already taken, and HelpTextFor renders it. ParseCommand
 * splits input into a lowercase name and trimmed arguments. CommandRunner::Run dispatches by name
 * to help, exit, tape statistics, a plan mode toggle, anchor writes, compaction or a skill
 * activation; info and compact build a transient Equipment from the runner's fields. Run requires
 * a store and a session id before any command, help included.
 */
#include "agent/commands/commands.h"

#include <cstdint>
#include <cstdio>
#include <set>

#include "agent/agent.h"
#include "agent/compact.h"
#include "agent/plan_mode.h"
#include "agent/tokens.h"
#include "base/json.h"
#include "base/text.h"
#include "tape/tape.h"
#include "types/json_fields.h"

namespace orvello::agent::commands {

namespace {

// The description column of the help text.
constexpr size_t kHelpColumn = 24;

// Each row is name, aliases, argument hint and description; skill rows are checked against these
// names only, not against the aliases.
std::vector<CommandMeta> FixedCommands() {
  return {
      {"help", {"?"}, "", "List commands"},
      {"exit", {"q", "quit"}, "", "Exit the REPL or close the session tab"},
      {"info", {}, "", "Show session statistics"},
      {"plan", {}, "", "Toggle Plan Mode"},
      {"reset", {}, "", "Write a reset anchor (keep tape file)"},
      {"compact", {}, "[focus]", "Summarize history to free context tokens"},
      {"handoff", {}, "<name>", "Write a named handoff anchor"},
  };
}

// A null registry adds nothing; a skill whose name already has a row is skipped, and a blank
// description becomes "Use the <name> skill".
void appendSkillCommands(std::vector<CommandMeta>& rows, const skills::SkillRegistry& registry) {
  if (registry.IsNull()) return;
  std::set<std::string, std::less<>> taken;
  for (const CommandMeta& row : rows) taken.insert(row.name);
  for (const skills::Skill& skill : registry.List()) {
    if (taken.contains(skill.name)) continue;
    std::string desc(text::TrimSpace(skill.description));
    if (desc.empty()) desc = "Use the " + skill.name + " skill";
    rows.push_back({skill.name, {}, "<request>", std::move(desc)});
  }
}

// JSON text of a string, for anchor state values.
std::string JsonText(std::string_view s) { return json::QuoteString(s); }

}  // namespace

// Uses the builtin skills only; if that registry cannot be built, the fixed commands are returned
// alone.
std::vector<CommandMeta> AllCommands() {
  std::vector<CommandMeta> rows = FixedCommands();
  if (Result<skills::SkillRegistry> builtin = skills::NewBuiltinSkillRegistry()) {
    appendSkillCommands(rows, *builtin);
  }
  return rows;
}

std::vector<CommandMeta> AllCommandsWithSkills(const skills::SkillRegistry& registry) {
  std::vector<CommandMeta> rows = FixedCommands();
  appendSkillCommands(rows, registry);
  return rows;
}

std::string HelpText() { return HelpTextFor(AllCommands()); }

// Pads each left column to 24 characters, or adds one space when it is longer: "  /exit, /q,
// /quit" is 18 characters, so 6 spaces follow it. The final trim drops the last newline.
std::string HelpTextFor(const std::vector<CommandMeta>& rows) {
  std::string out = "Available commands:\n";
  for (const CommandMeta& row : rows) {
    std::string line = "  /" + row.name;
    for (const std::string& alias : row.aliases) line += ", /" + alias;
    if (!row.args.empty()) line += " " + row.args;
    line.append(line.size() < kHelpColumn ? kHelpColumn - line.size() : 1, ' ');
    out += line + row.desc + "\n";
  }
  return std::string(text::TrimSpace(out));
}

// Input that does not start with '/' after trimming, or a lone '/', gives a default ParsedCommand.
// " /Handoff  my plan " gives the name "handoff" and the args "my plan".
ParsedCommand ParseCommand(std::string_view input) {
  std::string_view t = text::TrimSpace(input);
  if (t.empty() || t.front() != '/') return {};
  std::string_view rest = t.substr(1);
  std::vector<std::string_view> words = text::Fields(rest);
  if (words.empty()) return {};
  ParsedCommand out;
  out.name = text::ToLower(words.front());
  // The arguments begin after the first word, wherever it stands.
  std::string_view after = rest.substr(words.front().data() + words.front().size() - rest.data());
  out.args = std::string(text::TrimSpace(after));
  out.is_command = true;
  return out;
}

// Only an ASCII lowercase first letter is raised: "review" becomes "Review"; an empty name or any
// other first character is left as it is.
std::string skillDisplayName(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

namespace {

// The transient agent of "info" and "compact": only the runner's store, provider,
// configuration and prompt; no tool registry. Never started, registered or kept.
Equipment compactAgent(const CommandRunner& r) {
  Equipment eq;
  eq.store = r.store;
  eq.provider = r.provider;
  eq.cfg = r.cfg;
  eq.prompt = r.prompt;
  return eq;
}

// The statistics of the session's tape, and with a configuration how full its context is.
Result<std::string> formatInfo(const CommandRunner& r, const ContextPtr& ctx) {
  // Tokens are estimated as bytes divided by 4, in integer division, so a 10-byte message adds 2.
  // Entries whose payload fails to decode are still counted but add no tokens.
  Result<std::vector<tape::Entry>> entries = r.store->Load(ctx, r.session_id);
  if (!entries) return Fail(entries.error());
  int64_t anchors = 0, compacts = 0, messages = 0, tokens = 0;
  for (const tape::Entry& e : *entries) {
    if (e.kind == tape::kKindAnchor) {
      ++anchors;
    } else if (e.kind == tape::kKindCompact) {
      ++compacts;
      tape::CompactPayload p;
      if (json::DecodeInto(e.payload, p)) tokens += static_cast<int64_t>(p.summary.size()) / 4;
    } else if (e.kind == tape::kKindMessage) {
      ++messages;
      tape::MessagePayload p;
      if (json::DecodeInto(e.payload, p)) tokens += static_cast<int64_t>(p.content.size()) / 4;
    }
  }
  std::string out = "session: " + r.channel + ":" + r.chat_id + "\n";
  out += "entries: " + std::to_string(entries->size()) + " (" + std::to_string(anchors) +
         " anchors, " + std::to_string(compacts) + " compact, " + std::to_string(messages) +
         " messages)\n";
  out += "tokens (est): " + std::to_string(tokens);
  if (r.cfg) {
    // A context that cannot be rebuilt leaves the line out; the statistics still stand.
    if (Result<ContextWindowStatus> status =
            ContextWindowStatusForSession(compactAgent(r), ctx, r.session_id)) {
      char percent[32];
      // remaining_percent is a fraction, so 0.4567 prints as "45.7".
      std::snprintf(percent, sizeof percent, "%.1f", status->remaining_percent * 100);
      out += "\ncontext: " + std::to_string(status->used_tokens) + " used, " +
             std::to_string(status->remaining_tokens) + " remaining of " +
             std::to_string(status->usable_input_tokens) + " usable (" + percent +
             "% remaining, model " + status->model + ")";
    }
  }
  out += "\n";
  return out;
}

Result<CommandResult> appendAnchor(const CommandRunner& r, const ContextPtr& ctx,
                                   const std::string& name, types::JsonMap state) {
  // Anchors go through the runner's store, so they land on the runner's session tape.
  Result<tape::Entry> entry = tape::NewAnchorEntry(name, std::move(state));
  if (!entry) return Fail(entry.error());
  if (Status st = r.store->Append(ctx, r.session_id, *entry); !st) return Fail(st.error());
  return CommandResult{.output = "Anchor " + text::Quote(name) + " written.\n"};
}

Result<CommandResult> appendCompact(const CommandRunner& r, const ContextPtr& ctx,
                                    std::string_view focus) {
  // The focus is passed through untrimmed; the reply reports used tokens before and after, and how
  // many entries were summarized.
  Result<CompactResult> done = CompactSession(compactAgent(r), ctx, r.session_id,
                                              {.trigger = "manual", .focus = std::string(focus)});
  if (!done) return Fail(done.error());
  return CommandResult{
      .output = "History compacted: " + std::to_string(done->status_before.used_tokens) + " -> " +
                std::to_string(done->status_after.used_tokens) + " context tokens (" +
                std::to_string(done->entries) + " entries summarized).\n"};
}

}  // namespace

Result<CommandResult> CommandRunner::Run(const ContextPtr& ctx, std::string_view name,
                                         std::string_view args) const {
  // These checks come before any command, help included. A null skill registry falls back to the
  // builtin one, and if that cannot be built, every command fails.
  if (!store) return Fail("command runner is not configured");
  if (session_id.empty()) return Fail("session id is required");
  skills::SkillRegistry available = skills;
  if (available.IsNull()) {
    Result<skills::SkillRegistry> builtin = skills::NewBuiltinSkillRegistry();
    if (!builtin) return Fail(builtin.error());
    available = *builtin;
  }

  // Fixed names and aliases are matched exactly before skills are tried, so name must already be
  // lowercase, as ParseCommand gives it.
  if (name == "?" || name == "help") return CommandResult{.output = HelpText() + "\n"};
  if (name == "q" || name == "exit" || name == "quit") return CommandResult{.exit = true};
  if (name == "info") {
    Result<std::string> info = formatInfo(*this, ctx);
    if (!info) return Fail(info.error());
    return CommandResult{.output = std::move(*info)};
  }
  if (name == "plan") {
    Result<SessionMode> mode = ToggleSessionMode(ctx, store.get(), session_id);
    if (!mode) return Fail(mode.error());
    return CommandResult{.output = "Mode: " + *mode + "\n"};
  }
  if (name == "reset") {
    return appendAnchor(*this, ctx, "session/reset", {{"owner", JsonText("human")}});
  }
  if (name == "compact") return appendCompact(*this, ctx, args);
  if (name == "handoff") {
    std::string handoff(text::TrimSpace(args));
    // A blank handoff name gets usage text, not an error.
    if (handoff.empty()) return CommandResult{.output = "usage: /handoff <name>\n"};
    return appendAnchor(*this, ctx, "handoff/" + handoff,
                        {{"name", JsonText(handoff)}, {"owner", JsonText("human")}});
  }
  // A skill needs a non-blank request; its reply carries the rendered activation as the prompt and
  // the raw args as the request.
  if (available.Get(name)) {
    if (text::TrimSpace(args).empty()) {
      return CommandResult{.output = "usage: /" + std::string(name) + " <request>\n"};
    }
    Result<std::string> activation = available.RenderActivation(name, args);
    if (!activation) return Fail(activation.error());
    return CommandResult{.output = skillDisplayName(name) + " skill started.\n",
                         .prompt = std::move(*activation),
                         .request = std::string(args)};
  }
  // Anything that matched neither a fixed command nor a skill fails here.
  return Fail("unknown command: /" + std::string(name));
}

}  // namespace orvello::agent::commands
