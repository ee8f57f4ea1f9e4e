/*
 * Tests the prompt texts and how they are assembled. The first test pins the persona's size range,
 * heading outline, marker layout and tool mentions, and the plan-mode text's rule list and plan
 * tags. The LoadSystemPrompt table builds workspaces in a temporary folder, each with a different
 * kind of AGENT.md, plus prompt files reached by absolute path or through a fixed home folder. It
 * compares each whole result, or the start of the error text. The strip tests check
 * stripRenderUIFromPrompt, which walks lines, against CutRegion, which cuts by text position, so
 * the two must agree on the persona.
 */
#include "agent/prompts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/test_support.h"
#include "base/text.h"
#include "config/config.h"
#include "testing/temp_dir.h"

namespace orvello::agent {
namespace {

using testsupport::Lines;

// Spelled out here, as well as in prompts.cpp, so any change to that text fails the tests that
// compare whole results.
constexpr std::string_view kInstructionsBlock =
    "\n\nProject instructions from AGENT.md:\n"
    "These instructions are lower priority than the current user request, system instructions, "
    "and permission/safety rules. Follow them when they apply.\n\n";

// Writes the bytes in binary mode, so whitespace-only files keep their tabs and newlines exactly.
void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Overlapping matches are counted too, since each search resumes one byte after the last match.
size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The prompt with every line from a start marker through its end marker cut out, found by
// position rather than by walking lines.
std::string CutRegion(std::string text, std::string_view start, std::string_view end) {
  // Both markers must be present, each followed by a newline, with the end after the start. The
  // erase runs from the start marker to just past the end marker's newline. For "a\nS\nx\nE\nb",
  // from is 2 and to is 6, so 6+1+1-2 = 6 bytes go, leaving "a\nb".
  size_t from = text.find(std::string(start) + "\n");
  size_t to = text.find(std::string(end) + "\n", from);
  text.erase(from, to + end.size() + 1 - from);
  return text;
}

TEST(PromptTextsTest, Shape) {
  std::string_view persona = personaPrompt();
  EXPECT_EQ(persona, text::TrimSpace(internal::PersonaPromptSource()));
  // Size bounds catch a truncated or swapped source without pinning the exact text.
  EXPECT_GT(persona.size(), 13000u);
  EXPECT_LT(persona.size(), 17000u);

  std::vector<std::string> headings;
  for (const std::string& line : Lines(persona)) {
    // Every line opening with # counts as a heading, whatever its level.
    if (line.starts_with("#")) headings.push_back(line);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{
                          "# Who you are",
                          "## Worldview",
                          "## Tensions",
                          "## How you talk",
                          "# How you work",
                          "## Default stance",
                          "## Working loop",
                          "## Honest reporting",
                          "## Capability map",
                          "## Tool discipline",
                          "## Subagents, teams, and skills",
                          "## Interactive interfaces",
                          "## Memory",
                          "## Code references",
                          "## Safety and scope",
                          "## Result envelopes",
                          "## Closing a task",
                      }));

  // Each marker once, alone on its line; the UI section sits between the section markers.
  std::vector<std::string> lines = Lines(persona);
  // Each marker must occur once in the text and once as a whole line, so the line-based stripper
  // and CutRegion see the same regions.
  for (std::string_view marker : {kRenderUICapabilityStart, kRenderUICapabilityEnd,
                                  kRenderUISectionStart, kRenderUISectionEnd}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(Count(persona, marker), 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(marker)), 1);
  }
  size_t section = persona.find(kRenderUISectionStart);
  EXPECT_LT(section, persona.find("## Interactive interfaces"));
  EXPECT_GT(persona.find(kRenderUISectionEnd), persona.find("## Interactive interfaces"));
  // Outside both regions the persona must not mention render_ui, so stripping it never brings in
  // the surface-constraint block.
  std::string outside =
      CutRegion(CutRegion(std::string(persona), kRenderUICapabilityStart, kRenderUICapabilityEnd),
                kRenderUISectionStart, kRenderUISectionEnd);
  EXPECT_EQ(Count(outside, "render_ui"), 0u);
  EXPECT_GT(Count(persona, "render_ui"), 1u);
  for (std::string_view tool : {"`ask_question`", "`todo_write`", "`apply_patch`", "`git_diff`",
                                "`read_memory`", "`activate_skill`", "`spawn_subagent`"}) {
    EXPECT_NE(persona.find(tool), std::string_view::npos) << tool;
  }

  std::string_view plan = planModePrompt();
  EXPECT_TRUE(plan.starts_with("You are in Plan Mode."));
  EXPECT_GT(plan.size(), 1100u);
  EXPECT_LT(plan.size(), 1800u);
  std::vector<std::string> plan_lines = Lines(plan);
  // Mode rules must come before Plan output, with seven bullet lines between them. After Plan
  // output there must be exactly one opening and one closing proposed_plan line.
  auto mode_rules = std::find(plan_lines.begin(), plan_lines.end(), "## Mode rules");
  auto plan_output = std::find(plan_lines.begin(), plan_lines.end(), "## Plan output");
  ASSERT_NE(mode_rules, plan_lines.end());
  ASSERT_LT(mode_rules, plan_output);
  EXPECT_EQ(std::count_if(mode_rules, plan_output,
                          [](const std::string& l) { return l.starts_with("- "); }),
            7);
  EXPECT_EQ(std::count(plan_output, plan_lines.end(), "<proposed_plan>"), 1);
  EXPECT_EQ(std::count(plan_output, plan_lines.end(), "</proposed_plan>"), 1);
}

TEST(LoadSystemPromptTest, AssemblyTable) {
  testing::TempDir dir("orvello-prompt");
  const std::string home = dir.Path("home");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir.Path("ws-none"));
  std::filesystem::create_directories(dir.Path("ws-blank"));
  std::filesystem::create_directories(dir.Path("ws-text"));
  std::filesystem::create_directories(dir.Path("ws-fifo"));
  // A folder named AGENT.md, so reading it fails as a non-regular file rather than as not-exist.
  std::filesystem::create_directories(dir.Path("ws-dir/AGENT.md"));
  WriteFile(dir.Path("ws-blank/AGENT.md"), " \n\t\n");
  WriteFile(dir.Path("ws-text/AGENT.md"), "\n  Use tabs.\n\n");
  // FIFOs with no writer; opening them must fail at once rather than block the test.
  ASSERT_EQ(::mkfifo(dir.Path("ws-fifo/AGENT.md").c_str(), 0600), 0);
  WriteFile(dir.Path("empty.md"), "");
  WriteFile(home + "/custom.md", "  Custom prompt.\n");
  ASSERT_EQ(::mkfifo(dir.Path("prompt.fifo").c_str(), 0600), 0);
  // The fixed environment makes ~ expand to the home folder created above.
  const config::Environment env = config::FixedEnvironment(home, dir.path());
  const std::string persona(personaPrompt());

  struct Case {
    std::string name;
    std::optional<std::string> prompt_file;  // nullopt: no configuration at all
    std::string workspace;
    std::string want;             // when no error is wanted
    std::string want_err_prefix;  // when set, the error's text begins with it
  } cases[] = {
      {"no file, no AGENT.md", "", dir.Path("ws-none"), persona, ""},
      {"no configuration", std::nullopt, dir.Path("ws-none"), persona, ""},
      {"blank AGENT.md", "", dir.Path("ws-blank"), persona, ""},
      {"blank workspace", "", " \t", persona, ""},
      {"AGENT.md appended", "", dir.Path("ws-text"),
       persona + std::string(kInstructionsBlock) + "Use tabs.", ""},
      {"empty prompt file and AGENT.md", dir.Path("empty.md"), dir.Path("ws-text"),
       std::string(kInstructionsBlock) + "Use tabs.", ""},
      {"home prompt file, trimmed", "~/custom.md", dir.Path("ws-none"), "Custom prompt.", ""},
      {"home prompt file missing", "~/missing.md", dir.Path("ws-text"), "",
       "read system prompt " + home + "/missing.md: "},
      {"prompt file is a FIFO", dir.Path("prompt.fifo"), "", "",
       "read system prompt " + dir.Path("prompt.fifo") + ": open " + dir.Path("prompt.fifo") +
           ": not a regular file"},
      {"AGENT.md is a FIFO", "", dir.Path("ws-fifo"), "", "read AGENT.md: open "},
      {"AGENT.md is a folder", "", dir.Path("ws-dir"), "", "read AGENT.md: "},
  };
  // The empty-prompt-file row shows that an empty file replaces the persona, leaving the
  // instructions block, blank line included, at the very start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    cfg.agent.system_prompt_file = c.prompt_file.value_or("");
    // A nullopt prompt file passes no configuration at all; an empty one passes a default
    // configuration whose file setting is empty. Both must give the persona.
    Result<std::string> got = LoadSystemPrompt(c.prompt_file ? &cfg : nullptr, c.workspace, env);
    if (!c.want_err_prefix.empty()) {
      ASSERT_FALSE(got.has_value());
      // Only a prefix is compared, because the cause that follows comes from the system's error
      // text.
      EXPECT_TRUE(got.error().Message().starts_with(c.want_err_prefix)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The fixed part between base and instructions is 187 bytes.
  EXPECT_EQ(kInstructionsBlock.size(), 187u);
}

TEST(LoadSystemPromptTest, BlankWorkspaceReadsNothing) {
  // A blank workspace would name "AGENT.md" in the current folder; it must not be read.
  const std::string stray = (std::filesystem::current_path() / "AGENT.md").string();
  // Refuses to run over an existing AGENT.md in the current folder, which the test would otherwise
  // overwrite and then delete.
  ASSERT_FALSE(std::filesystem::exists(stray));
  WriteFile(stray, "stray instructions");
  Result<std::string> got = appendProjectInstructions(" base ", "");
  // Removed before the assertions, so a failing assertion leaves no stray file behind.
  std::filesystem::remove(stray);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "base");
}

TEST(StripRenderUITest, Table) {
  // A copy of the constraint block kept in prompts.cpp; the length check below catches drift
  // between the two.
  const std::string constraint =
      "\n\n<!-- surface_constraint:start -->\n"
      "Surface constraint: the current channel cannot render interactive UI. Do not call "
      "render_ui on this surface; answer in prose or structured text instead.\n"
      "<!-- surface_constraint:end -->";
  ASSERT_EQ(constraint.size(), 220u);
  struct Case {
    std::string name;
    std::string prompt;
    std::string want;
  } cases[] = {
      {"no markers, no mention", "Plain prompt.\nSecond line.", "Plain prompt.\nSecond line."},
      {"no markers, a mention", "Use render_ui often.", "Use render_ui often." + constraint},
      {"both regions",
       "a\n<!-- render_ui_capability:start -->\nx\n<!-- "
       "render_ui_capability:end -->\nb\n<!-- render_ui_section:start -->\n## "
       "UI\ny render_ui\n<!-- render_ui_section:end -->\nc",
       "a\nb\nc"},
      {"indented and CR-ended markers",
       "a\n  <!-- render_ui_section:start -->\r\nrender_ui\n\t<!-- render_ui_section:end -->  "
       "\r\nb",
       "a\nb"},
      {"either end closes either region",
       "a\n<!-- render_ui_capability:start -->\nrender_ui\n<!-- render_ui_section:end -->\nb",
       "a\nb"},
      {"marker inside a longer line is text", "a <!-- render_ui_section:start --> b\nc",
       "a <!-- render_ui_section:start --> b\nc" + constraint},
      {"unterminated start removes the rest",
       "keep\n<!-- render_ui_capability:start -->\nrender_ui\nmore\n", "keep"},
      {"mention outside the regions stays and is constrained",
       "render_ui here\n<!-- render_ui_section:start -->\nx\n<!-- render_ui_section:end -->",
       "render_ui here" + constraint},
  };
  // The rows show that markers count only alone on a line, trimmed of spaces and CR, and that a
  // section end closes a capability start. They also show that a mention left outside the regions
  // brings the constraint block back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripRenderUIFromPrompt(c.prompt), c.want);
  }
}

// On the real persona the line walk and the position cut must agree exactly. Since the persona
// mentions render_ui only inside its regions, no constraint is appended.
TEST(StripRenderUITest, PersonaLosesExactlyItsRegions) {
  const std::string persona(personaPrompt());
  std::string want = CutRegion(CutRegion(persona, kRenderUICapabilityStart, kRenderUICapabilityEnd),
                               kRenderUISectionStart, kRenderUISectionEnd);
  std::string got = stripRenderUIFromPrompt(persona);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.find("render_ui"), std::string::npos);
  EXPECT_EQ(got.find("surface_constraint"), std::string::npos);
  EXPECT_EQ(got.find("## Interactive interfaces"), std::string::npos);
}

TEST(AppendEngineeringPromptTest, Table) {
  struct Case {
    std::string base, block, want;
  } cases[] = {
      {"  base \n", " block\n", "base\n\nblock"},
      {" \n", "block", "block"},
      {"  base ", " \t", "  base "},
  };
  // The third row shows a blank block returning the base untouched, surrounding spaces included.
  for (const Case& c : cases) EXPECT_EQ(appendEngineeringPrompt(c.base, c.block), c.want);
}

}  // namespace
}  // namespace orvello::agent
