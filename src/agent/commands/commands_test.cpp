/*
 * Tests for the slash-command layer: how typed text becomes a name and arguments, the command
 * table and its help rendering, and CommandRunner.Run against a real JSONL tape store in a
 * temporary directory. The RunTest fixture binds one runner to session "s1" on an empty tape, and
 * its helpers append messages straight to the store and read the whole tape back. Each test can
 * therefore check both what Run answers and which entries it left behind. Compaction runs against
 * a scripted provider that answers with queued replies and records every request it receives.
 */
#include "agent/commands/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/context.h"
#include "agent/tokens.h"
#include "base/context.h"
#include "config/config.h"
#include "tape/jsonl/store.h"
#include "tape/tape.h"
#include "testing/scripted_provider.h"
#include "testing/temp_dir.h"
#include "types/types.h"

namespace orvello::agent::commands {
namespace {

// The cases pin the parsing rules. Only blanks may come before the "/", so "hello /help" is no
// command. A "/" with no word after it is no command either. The name is lower-cased, and blanks
// after the slash are skipped, so "/ help" gives "help". A doubled slash keeps the second one in
// the name. Arguments are trimmed at both ends but keep their inner tabs and runs of spaces.
TEST(ParseCommandTest, Table) {
  struct Case {
    std::string in;
    ParsedCommand want;
  };
  const Case cases[] = {
      {"/HELP", {"help", "", true}},
      {"/", {"", "", false}},
      {"/   ", {"", "", false}},
      {"", {"", "", false}},
      {"hello /help", {"", "", false}},
      {"  /compact   focus on tests  ", {"compact", "focus on tests", true}},
      {"/handoff  Release   Prep ", {"handoff", "Release   Prep", true}},
      {"\t/Brainstorm\tnew\tflow\n", {"brainstorm", "new\tflow", true}},
      {"/ help", {"help", "", true}},
      {"//x y", {"/x", "y", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ParsedCommand got = ParseCommand(c.in);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.args, c.want.args);
    EXPECT_EQ(got.is_command, c.want.is_command);
  }
}

// The five built-in skills follow the seven fixed rows in id order. Descriptions start at column
// 24. "  /brainstorm <request>" is already 23 bytes long, so it gets exactly the one required
// space. The text ends without a line break because HelpTextFor trims it.
TEST(CommandTableTest, HelpText) {
  EXPECT_EQ(HelpText(),
            "Available commands:\n"
            "  /help, /?             List commands\n"
            "  /exit, /q, /quit      Exit the REPL or close the session tab\n"
            "  /info                 Show session statistics\n"
            "  /plan                 Toggle Plan Mode\n"
            "  /reset                Write a reset anchor (keep tape file)\n"
            "  /compact [focus]      Summarize history to free context tokens\n"
            "  /handoff <name>       Write a named handoff anchor\n"
            "  /brainstorm <request> Explore, develop, compare, and refine ideas collaboratively "
            "before committing to a plan or implementation. Use when the user asks to brainstorm, "
            "has a rough idea, wants options, or needs help shaping a direction.\n"
            "  /mubu <request>       Create Mubu-compatible mind maps and outline imports. Use "
            "when the user asks for 幕布, Mubu, 思维导图, mind map, 脑图, OPML export/import, or "
            "content that should be copied or imported into Mubu as a high-quality structured "
            "map.\n"
            "  /report <request>     Write complete reports, analyses, summaries, proposals, "
            "reviews, and formal documents from a user request. Use when the user explicitly asks "
            "to write or generate a report-like document.\n"
            "  /sdd <request>        Use spec-driven development for non-trivial code changes, "
            "bug fixes, refactors, or product behavior changes that need clear requirements, "
            "acceptance criteria, implementation, and verification.\n"
            "  /xmind <request>      Create, read, and edit XMind mind maps through the "
            "configured XMind MCP connector. Use when the user asks for XMind, Xmind, online mind "
            "maps, 云端脑图, 思维导图, 脑图, or saving/editing a map in XMind.");
}

// The body and directory are both derived from the id, so the activation text that SkillCommands
// expects can be written out in full.
skills::Skill MakeSkill(std::string id, std::string description) {
  skills::Skill s;
  s.name = std::move(id);
  s.description = std::move(description);
  s.body = "Body of " + s.name + ".";
  s.dir = s.name;
  return s;
}

// Four skills go in, and "help" is dropped because a fixed command already has that name. That
// leaves 7 + 3 = 10 rows. "q" is only an alias of exit, not a row name, so it keeps its row. The
// skill rows follow in id order: blank, q, zeta. A blank description falls back to "Use the blank
// skill", and "  Last one.  " is trimmed.
TEST(CommandTableTest, SkillRows) {
  std::map<std::string, skills::Skill> table;
  table["help"] = MakeSkill("help", "Shadows the help command");
  table["zeta"] = MakeSkill("zeta", "  Last one.  ");
  table["blank"] = MakeSkill("blank", " ");
  table["q"] = MakeSkill("q", "An alias name is no row name");
  skills::SkillRegistry reg = skills::SkillRegistry::Make(nullptr, std::move(table));

  std::vector<CommandMeta> rows = AllCommandsWithSkills(reg);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], (CommandMeta{"help", {"?"}, "", "List commands"}));
  EXPECT_EQ(rows[7], (CommandMeta{"blank", {}, "<request>", "Use the blank skill"}));
  EXPECT_EQ(rows[8], (CommandMeta{"q", {}, "<request>", "An alias name is no row name"}));
  EXPECT_EQ(rows[9], (CommandMeta{"zeta", {}, "<request>", "Last one."}));

  // A default-constructed registry counts as absent, so only the seven fixed rows appear.
  // AllCommands adds the five built-in skills, which gives 12 rows, with brainstorm first and
  // xmind last.
  EXPECT_EQ(AllCommandsWithSkills(skills::SkillRegistry()).size(), 7u);
  std::vector<CommandMeta> all = AllCommands();
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[7].name, "brainstorm");
  EXPECT_EQ(all[11].name, "xmind");
}

// Only a leading lower-case letter changes. A leading digit or underscore, and the empty name,
// pass through unchanged.
TEST(CommandTableTest, SkillDisplayName) {
  EXPECT_EQ(skillDisplayName("brainstorm"), "Brainstorm");
  EXPECT_EQ(skillDisplayName("9lives"), "9lives");
  EXPECT_EQ(skillDisplayName("_x"), "_x");
  EXPECT_EQ(skillDisplayName(""), "");
}

// Each test gets a fresh temporary directory, so the tape of "s1" starts empty and no test sees
// another test's entries.
class RunTest : public ::testing::Test {
 protected:
  RunTest() : store_(std::make_shared<tape::jsonl::Store>(tmp_.Path("tapes"))) {
    runner_.store = store_;
    runner_.session_id = "s1";
    runner_.channel = "desktop";
    runner_.chat_id = "chat-7";
  }

  // On failure this records the error message and returns an empty result, so one failing case
  // doesn't stop the rest of a table.
  CommandResult MustRun(std::string_view name, std::string_view args = "") {
    Result<CommandResult> r = runner_.Run(ctx_, name, args);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : CommandResult{};
  }

  std::vector<tape::Entry> Tape() {
    Result<std::vector<tape::Entry>> entries = store_->Load(ctx_, "s1");
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<tape::Entry>{};
  }

  // The id comes from the current tape length ("m0", "m1", ...), which keeps ids distinct while
  // the tape only grows. Each call reloads the whole tape to get that length.
  void AppendMessage(std::string role, std::string content) {
    types::Message m;
    m.id = "m" + std::to_string(Tape().size());
    m.session_id = "s1";
    m.role = std::move(role);
    m.content = std::move(content);
    Result<tape::Entry> e = tape::NewMessageEntry(m);
    ASSERT_TRUE(e);
    ASSERT_TRUE(store_->Append(ctx_, "s1", *e));
  }

  // tmp_ must stay declared before store_: the constructor builds store_ from tmp_.Path, and
  // members are initialised in declaration order.
  testing::TempDir tmp_{"orvello-commands"};
  ContextPtr ctx_ = Background();
  std::shared_ptr<tape::jsonl::Store> store_;
  CommandRunner runner_;
};

// help ignores its argument and the exit aliases answer with no output at all. A missing handoff
// name or skill request is answered with usage text rather than an error.
TEST_F(RunTest, ReplyOnlyCommands) {
  struct Case {
    std::string name;
    std::string args;
    CommandResult want;
  };
  const Case cases[] = {
      {"help", "", {.output = HelpText() + "\n"}},
      {"?", "ignored", {.output = HelpText() + "\n"}},
      {"exit", "", {.exit = true}},
      {"q", "", {.exit = true}},
      {"quit", "now", {.exit = true}},
      {"handoff", "   ", {.output = "usage: /handoff <name>\n"}},
      {"brainstorm", "", {.output = "usage: /brainstorm <request>\n"}},
      {"sdd", " \t ", {.output = "usage: /sdd <request>\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustRun(c.name, c.args), c.want);
  }
  // None of these commands writes to the tape, including the skill commands that only printed
  // their usage.
  EXPECT_TRUE(Tape().empty());
}

// Run does not lower-case the name it is given, so "HELP" is unknown, and the message repeats the
// name exactly as given. A skill is matched by its id only, so its capitalised display name is
// unknown too.
TEST_F(RunTest, Errors) {
  struct Case {
    std::string what;
    CommandRunner runner;
    std::string name;
    std::string want;
  };
  CommandRunner no_store = runner_;
  no_store.store = nullptr;
  CommandRunner no_session = runner_;
  no_session.session_id = "";
  const Case cases[] = {
      {"no store", no_store, "help", "command runner is not configured"},
      {"no session", no_session, "help", "session id is required"},
      {"unknown", runner_, "nosuch", "unknown command: /nosuch"},
      {"case matters", runner_, "HELP", "unknown command: /HELP"},
      {"alias of no skill", runner_, "Brainstorm", "unknown command: /Brainstorm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<CommandResult> r = c.runner.Run(ctx_, c.name, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// The handoff name is trimmed. Quotes in it are escaped in the printed anchor name and inside the
// JSON payload. The reset anchor carries only the owner in its state, with no name.
TEST_F(RunTest, AnchorsOnTheTape) {
  EXPECT_EQ(MustRun("reset").output, "Anchor \"session/reset\" written.\n");
  EXPECT_EQ(MustRun("handoff", "release prep").output,
            "Anchor \"handoff/release prep\" written.\n");
  EXPECT_EQ(MustRun("handoff", " say \"hi\" ").output,
            "Anchor \"handoff/say \\\"hi\\\"\" written.\n");

  std::vector<tape::Entry> entries = Tape();
  ASSERT_EQ(entries.size(), 3u);
  const char* want[] = {
      R"({"name":"session/reset","state":{"owner":"human"}})",
      R"({"name":"handoff/release prep","state":{"name":"release prep","owner":"human"}})",
      R"({"name":"handoff/say \"hi\"","state":{"name":"say \"hi\"","owner":"human"}})",
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].kind, "anchor");
    EXPECT_EQ(entries[i].payload, want[i]);
  }
}

// The context is built from the latest anchor onward. So the earlier messages and the "before"
// handoff drop out, the reset anchor shows up as a rendered message, and only later messages
// follow it.
TEST_F(RunTest, ResetStartsTheNextContextAtItsAnchor) {
  AppendMessage("user", "old question");
  AppendMessage("assistant", "old answer");
  MustRun("handoff", "before");
  MustRun("reset");
  AppendMessage("user", "new question");

  Equipment eq;
  eq.store = store_;
  Result<std::vector<types::MessagePtr>> context = buildContext(eq, ctx_, "s1");
  ASSERT_TRUE(context) << context.error().Message();
  std::vector<std::string> contents;
  for (const types::MessagePtr& m : *context) contents.push_back(m->content);
  EXPECT_EQ(contents,
            (std::vector<std::string>{R"([Anchor created: session/reset]: {"owner":"human"})",
                                      "new question"}));
  EXPECT_EQ(Tape().size(), 5u);  // the tape keeps what the context no longer shows
}

// Each run flips the mode, starting from code, and writes a "mode/<mode>" anchor recording the new
// mode and the owner "human".
TEST_F(RunTest, PlanToggles) {
  EXPECT_EQ(MustRun("plan").output, "Mode: plan\n");
  EXPECT_EQ(MustRun("plan").output, "Mode: code\n");
  std::vector<tape::Entry> entries = Tape();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].payload, R"({"name":"mode/plan","state":{"mode":"plan","owner":"human"}})");
  EXPECT_EQ(entries[1].payload, R"({"name":"mode/code","state":{"mode":"code","owner":"human"}})");
}

// A skill command answers with the registry's activation text as its prompt and writes nothing to
// the tape. Its output line uses skillDisplayName of the id.
TEST_F(RunTest, SkillCommands) {
  // Without a registry of its own, the runner starts the built-in skills.
  CommandResult r = MustRun("brainstorm", "new onboarding flow");
  EXPECT_EQ(r.output, "Brainstorm skill started.\n");
  EXPECT_EQ(r.request, "new onboarding flow");
  EXPECT_FALSE(r.exit);
  Result<skills::SkillRegistry> builtin = skills::NewBuiltinSkillRegistry();
  ASSERT_TRUE(builtin);
  EXPECT_EQ(r.prompt, *builtin->RenderActivation("brainstorm", "new onboarding flow"));
  EXPECT_TRUE(r.prompt.ends_with("User request:\nnew onboarding flow"));
  EXPECT_TRUE(Tape().empty());

  // The runner's registry decides which skills exist; a skill named like a command loses.
  std::map<std::string, skills::Skill> table;
  table["help"] = MakeSkill("help", "shadow");
  table["notes"] = MakeSkill("notes", "Take notes");
  // Replacing the registry removes the built-in skills completely. The "help" skill stays hidden
  // behind the fixed command.
  runner_.skills = skills::SkillRegistry::Make(nullptr, std::move(table));
  EXPECT_EQ(MustRun("help").output, HelpText() + "\n");
  r = MustRun("notes", "meeting");
  EXPECT_EQ(r.output, "Notes skill started.\n");
  EXPECT_EQ(r.prompt,
            "Use the following Orvello skill for this turn.\n\n<skill_content name=\"notes\">\n"
            "Body of notes.\n\nSkill directory: notes\nRelative paths in this skill are relative "
            "to the skill directory.\n</skill_content>\n\nUser request:\nmeeting");
  Result<CommandResult> gone = runner_.Run(ctx_, "brainstorm", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "unknown command: /brainstorm");
}

// An empty tape still reports every line, with zeros.
TEST_F(RunTest, InfoCountsTheTape) {
  EXPECT_EQ(MustRun("info").output,
            "session: desktop:chat-7\n"
            "entries: 0 (0 anchors, 0 compact, 0 messages)\n"
            "tokens (est): 0\n");

  AppendMessage("user", "0123456789");           // 10 bytes: 2
  AppendMessage("assistant", "abc");             // 3 bytes: 0
  AppendMessage("user", std::string(401, 'x'));  // 100
  Result<tape::Entry> compact = tape::NewCompactEntryWithPayload({.summary = "sum of it"});  // 2
  ASSERT_TRUE(compact);
  ASSERT_TRUE(store_->Append(ctx_, "s1", *compact));
  // Entries that do not decode count in their kind and add no tokens.
  tape::Entry broken{.kind = "message", .payload = R"({"content":5})", .created_at = Now()};
  ASSERT_TRUE(store_->Append(ctx_, "s1", broken));
  tape::Entry broken_compact{
      .kind = "compact", .payload = R"({"summary":[1]})", .created_at = Now()};
  ASSERT_TRUE(store_->Append(ctx_, "s1", broken_compact));
  // Tool results and events count only in the total.
  types::ToolResult result{.tool_call_id = "c1", .content = std::string(400, 'y')};
  ASSERT_TRUE(store_->Append(ctx_, "s1", *tape::NewToolResultEntry(result)));
  ASSERT_TRUE(store_->Append(ctx_, "s1", *tape::NewEventEntry("turn.done", {})));
  ASSERT_TRUE(MustRun("reset").output.starts_with("Anchor"));

  // Total: 3 messages, 1 compact, 2 broken entries, 1 tool result, 1 event and 1 anchor make 9.
  // The messages count is 4 because the broken message still counts. The estimate matches bytes
  // divided by 4, rounded down: 10→2, 3→0, 401→100 and the 9-byte summary→2, for a sum of 104. The
  // 400-byte tool result adds nothing.
  EXPECT_EQ(MustRun("info").output,
            "session: desktop:chat-7\n"
            "entries: 9 (1 anchors, 2 compact, 4 messages)\n"
            "tokens (est): 104\n");
}

// With a configuration, info adds a context line. Its numbers are the session's context-window
// status, and it names the model from the configuration.
TEST_F(RunTest, InfoShowsTheContextWindowWithAConfiguration) {
  AppendMessage("user", "hello there");
  AppendMessage("assistant", "hi");
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->model.model = "gpt-4o";
  cfg->model.context_window = 10000;  // below the reserves: the whole window is usable
  runner_.cfg = cfg;
  runner_.prompt = "You are helpful.";

  Equipment eq;
  eq.store = store_;
  eq.cfg = cfg;
  eq.prompt = runner_.prompt;
  Result<ContextWindowStatus> status = ContextWindowStatusForSession(eq, ctx_, "s1");
  ASSERT_TRUE(status);
  ASSERT_GT(status->used_tokens, 0);
  ASSERT_EQ(status->usable_input_tokens, 10000);
  int64_t remaining = 10000 - status->used_tokens;
  char percent[16];
  // With 10000 usable tokens, remaining/100.0 equals the remaining share in percent: 9990
  // remaining prints "99.9".
  std::snprintf(percent, sizeof percent, "%.1f", remaining / 100.0);
  EXPECT_EQ(MustRun("info").output,
            "session: desktop:chat-7\n"
            "entries: 2 (0 anchors, 0 compact, 2 messages)\n"
            "tokens (est): 2\n"
            "context: " +
                std::to_string(status->used_tokens) + " used, " + std::to_string(remaining) +
                " remaining of 10000 usable (" + percent + "% remaining, model gpt-4o)\n");

  // A context that cannot be rebuilt drops the line, not the statistics.
  tape::Entry odd{.kind = "note", .payload = "{}", .created_at = Now()};
  ASSERT_TRUE(store_->Append(ctx_, "s1", odd));
  // The "note" entry still counts in the total of 3 even though the context line disappears.
  EXPECT_EQ(MustRun("info").output,
            "session: desktop:chat-7\n"
            "entries: 3 (0 anchors, 0 compact, 2 messages)\n"
            "tokens (est): 2\n");
}

// An empty tape fails with "no history" even though a provider is set. With history but no
// provider, the provider error comes first. Neither failure writes anything, so the tape stays at
// 2 entries.
TEST_F(RunTest, CompactSummarisesTheHistory) {
  auto model = std::make_shared<testing::ScriptedProvider>();
  runner_.provider = model;
  runner_.prompt = "You are helpful.";

  // Nothing to compact yet; and no model at all.
  Result<CommandResult> empty = runner_.Run(ctx_, "compact", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "compact: session has no history");
  AppendMessage("user", "please fix the parser");
  AppendMessage("assistant", "fixed it, tests pass");
  CommandRunner no_model = runner_;
  no_model.provider = nullptr;
  Result<CommandResult> refused = no_model.Run(ctx_, "compact", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "compact: provider is not configured");
  EXPECT_EQ(Tape().size(), 2u);

  // The scripted reply is padded with spaces, and the stored summary comes out trimmed.
  model->Push(testing::ScriptedProvider::Text("  The parser is fixed.  "));
  CommandResult r = MustRun("compact", "focus on tests");

  std::vector<tape::Entry> entries = Tape();
  ASSERT_EQ(entries.size(), 5u);  // started event, compact entry, completed event
  // Entries 0 and 1 are the messages written earlier. compacted_to is 2 because CompactSession
  // counts the tape before it writes its own started event.
  tape::CompactPayload entry = *json::Decode<tape::CompactPayload>(entries[3].payload);
  EXPECT_EQ(entry.summary, "The parser is fixed.");
  EXPECT_EQ(entry.trigger, "manual");
  EXPECT_EQ(entry.focus, "focus on tests");
  EXPECT_EQ(entry.compacted_to, 2);
  tape::EventPayload completed = *json::Decode<tape::EventPayload>(entries[4].payload);
  ASSERT_EQ(completed.name, "context/compact_completed");
  // tokens_after in the event data is the decimal text of the token count measured on the rebuilt
  // context, so it can be compared with strings directly.
  EXPECT_EQ(r.output, "History compacted: " + std::to_string(entry.tokens_before) + " -> " +
                          completed.data["tokens_after"] +
                          " context tokens (2 entries summarized).\n");
  EXPECT_NE(completed.data["tokens_after"], "0");

  // The compact agent has no tools, and the focus reaches the summary request.
  ASSERT_EQ(model->RequestCount(), 1u);
  provider::Request req = model->Requests()[0];
  EXPECT_TRUE(req.tools.empty());
  EXPECT_TRUE(req.system_prompt.ends_with("\n\nAdditional focus from the user: focus on tests"));
}

}  // namespace
}  // namespace orvello::agent::commands
