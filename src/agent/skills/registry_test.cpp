/*
 * Tests the skill registry against real folders under a temporary HOME. It covers id
 * normalisation, SKILL.md parsing, per-folder loading with its exact error texts, resource
 * listing, the embedded skill set, the configured merge of built-in, global and workspace sources,
 * and the rows from ListSkillInfo. SkillsTest points HOME and the XDG variables into the temporary
 * tree, so the default global folder resolves inside it. Its ScopedEnv members reset those
 * variables when the fixture is destroyed. WriteSkill wraps the given front-matter lines in "---"
 * fences and follows them with a body line.
 */
#include "agent/skills/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/skills/test_support.h"
#include "base/log.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace orvello::agent::skills {
namespace {

namespace fs = std::filesystem;

using testsupport::WriteFile;

// A skill folder with the given front matter lines and body.
void WriteSkill(const std::string& root, const std::string& folder, std::string_view frontmatter,
                std::string_view body = "Do the thing.") {
  // The body is written with a trailing newline, which parsing trims away again. Several
  // front-matter keys are passed as one string joined with "\n".
  WriteFile(root + "/" + folder + "/SKILL.md",
            "---\n" + std::string(frontmatter) + "\n---\n" + std::string(body) + "\n");
}

// Ids in the list's order, which is ascending by id.
std::vector<std::string> Ids(const SkillRegistry& reg) {
  std::vector<std::string> out;
  for (const Skill& s : reg.List()) out.push_back(s.name);
  return out;
}

std::vector<std::string> ResourcePaths(const Skill& s) {
  std::vector<std::string> out;
  for (const SkillResource& r : s.resources) out.push_back(r.path);
  return out;
}

// HOME and the XDG folders point into a temporary folder; the global skill folder is
// ~/.config/orvello/skills there, and a workspace sits beside it.
class SkillsTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, not in this list's order. tmp_ is declared first, so
  // its paths are ready for the ScopedEnv initialisers.
  SkillsTest()
      : home_env_("HOME", tmp_.Path("home")),
        xdg_config_("XDG_CONFIG_HOME", tmp_.Path("home/.config")),
        xdg_data_("XDG_DATA_HOME", tmp_.Path("home/.local/share")),
        xdg_cache_("XDG_CACHE_HOME", tmp_.Path("home/.cache")) {
    // Only home and ws are created, so a test that writes no skills sees missing global and
    // workspace sources.
    fs::create_directories(tmp_.Path("home"));
    fs::create_directories(tmp_.Path("ws"));
  }

  // This is the folder a blank global_dir resolves to under this HOME.
  std::string Global() const { return tmp_.Path("home/.config/orvello/skills"); }
  std::string Workspace() const { return tmp_.Path("ws"); }
  std::string WorkspaceSkills() const { return tmp_.Path("ws/.orvello/skills"); }

  testing::TempDir tmp_{"orvello-skills"};
  testing::ScopedEnv home_env_;
  testing::ScopedEnv xdg_config_;
  testing::ScopedEnv xdg_data_;
  testing::ScopedEnv xdg_cache_;
};

TEST(NormalizeSkillIDTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Every separator kind collapses into one "-". Tabs and non-ASCII bytes vanish without acting as
  // separators, so "code\treview" joins into one word. An input of only dropped characters gives
  // "".
  const Case cases[] = {
      {"  My Skill.Beta ", "my-skill-beta"},
      {"--a//b--", "a-b"},
      {"Café Notes", "caf-notes"},
      {"a-é-b", "a-b"},
      {"code\treview", "codereview"},
      {"a\\b/c.d-e f", "a-b-c-d-e-f"},
      {"a -. /b", "a-b"},
      {"snake_case_9", "snake_case_9"},
      {"!!!", ""},
      {"  ", ""},
      {"-é-", ""},
      {"ÄBC", "bc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeSkillID(c.in), c.want);
  }
}

TEST(ParseSkillFileTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string want_error;  // empty: parses
    ParsedSkillFile want;
  };
  // The expected values are the raw front-matter texts: name keeps its inner spaces and 42 reads
  // as its text. In the closing-line case, "\n---" matches the start of "---- tail", so "- tail"
  // begins the body. Unknown keys and null values leave both fields empty.
  const Case cases[] = {
      {"plain", "---\nname: a\ndescription: d\n---\n\nBody text.\n", "", {"a", "d", "Body text."}},
      {"crlf",
       "---\r\nname: a\r\ndescription: d\r\n---\r\n\r\nBody\r\ntext.\r\n",
       "",
       {"a", "d", "Body\ntext."}},
      {"raw values",
       "---\nname: '  Spaced  '\ndescription: 42\n---\nx",
       "",
       {"  Spaced  ", "42", "x"}},
      {"rest of closing line starts the body",
       "---\nname: a\n---- tail\nnext",
       "",
       {"a", "", "- tail\nnext"}},
      {"unknown keys ignored, nulls empty", "---\nname:\nversion: 2\n---\n", "", {"", "", ""}},
      {"empty front matter", "---\n\n---\nbody", "", {"", "", "body"}},
      {"no front matter", "name: a\n---\nbody", "missing YAML frontmatter", {}},
      {"leading blank line", "\n---\nname: a\n---\n", "missing YAML frontmatter", {}},
      {"unclosed", "---\nname: a\ndescription: d\nbody", "missing closing YAML frontmatter", {}},
      {"closing needs a line break", "---\n---\nbody", "missing closing YAML frontmatter", {}},
      {"list as name",
       "---\nname: [a, b]\n---\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string",
       {}},
      {"not a mapping",
       "---\n- a\n---\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into skillFrontmatter",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ParsedSkillFile> got = parseSkillFile(c.text);
    // Error cases compare only the message; their `want` field is not read.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->description, c.want.description);
    EXPECT_EQ(got->body, c.want.body);
  }
}

TEST(ParseSkillFileTest, YamlErrorPassesThrough) {
  // A duplicate key is rejected by the YAML reader itself, so only the "yaml: " prefix of its
  // message is checked.
  Result<ParsedSkillFile> got = parseSkillFile("---\nname: a\nname: b\n---\n");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("yaml: ")) << got.error().Message();
}

TEST_F(SkillsTest, LoadsFoldersAsSkills) {
  std::string root = tmp_.Path("src");
  // This folder has a space in its name and no name key, so the id comes from the folder.
  // Description and body are trimmed.
  WriteSkill(root, "Code Review", "description: '  Review code.  '", "\n\n  Look closely.  \n");
  WriteSkill(root, "my skill", "description: first");
  WriteSkill(root, "my-skill", "description: second");
  // A plain file at the root is ignored.
  WriteFile(root + "/notes.txt", "not a skill");
  WriteFile(root + "/Code Review/references/a.md", "a");
  WriteFile(root + "/Code Review/references/sub/b.md", "bb");
  WriteFile(root + "/Code Review/assets/x.png", "xyz");
  // scripts/ lies outside references/ and assets/, so run.sh is not listed.
  WriteFile(root + "/Code Review/scripts/run.sh", "ignored");

  // "." is the disk tree's own folder, so every subfolder of root is one skill.
  Result<SkillRegistry> reg = LoadSkillRegistry(DiskTree(root), ".");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(Ids(*reg), (std::vector<std::string>{"code-review", "my-skill"}));

  std::optional<Skill> review = reg->Get(" code-review ");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->description, "Review code.");
  EXPECT_EQ(review->body, "Look closely.");
  EXPECT_EQ(review->dir, "Code Review");
  // LoadSkillRegistry alone fills in neither path nor source.
  EXPECT_EQ(review->path, "");
  EXPECT_EQ(review->source, "");
  EXPECT_EQ(ResourcePaths(*review),
            (std::vector<std::string>{"assets/x.png", "references/a.md", "references/sub/b.md"}));
  // In sorted order the first resource is assets/x.png, written with three bytes.
  EXPECT_EQ(review->resources[0].size, 3);

  // Two folders with one id: the one whose name sorts last wins.
  EXPECT_EQ(reg->Get("my-skill")->description, "second");
  EXPECT_FALSE(reg->Get("Code-Review"));  // no normalisation on lookup
}

TEST_F(SkillsTest, BrokenFolderFailsLoadWithItsError) {
  std::string root = tmp_.Path("src");
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> make;
    std::string want;  // %s stands for the folder's disk path
  };
  const std::vector<Case> cases = {
      {"no SKILL.md", [](const std::string& d) { fs::create_directories(d); },
       "read skill bad: open %s/SKILL.md: no such file or directory"},
      {"no front matter", [](const std::string& d) { WriteFile(d + "/SKILL.md", "# Title\n"); },
       "parse skill bad: missing YAML frontmatter"},
      {"unclosed front matter",
       [](const std::string& d) { WriteFile(d + "/SKILL.md", "---\nname: x\n"); },
       "parse skill bad: missing closing YAML frontmatter"},
      {"blank description",
       [](const std::string& d) {
         WriteFile(d + "/SKILL.md", "---\nname: x\ndescription: '  '\n---\n");
       },
       "skill bad description is required"},
      {"name of punctuation only",
       [](const std::string& d) { WriteFile(d + "/SKILL.md", "---\nname: '!!'\n---\n"); },
       "skill bad name is invalid"},
      {"10 MB SKILL.md",
       [](const std::string& d) {
         // 10 << 20 is 10485760 bytes, ten times the 1048576-byte cap, and the read fails with
         // that limit in its text.
         WriteFile(d + "/SKILL.md",
                   "---\nname: x\ndescription: d\n---\n" + std::string(10 << 20, 'x'));
       },
       "read skill bad: read %s/SKILL.md: file is larger than 1048576 bytes"},
      {"SKILL.md is a FIFO",
       [](const std::string& d) {
         fs::create_directories(d);
         // The pipe sits where SKILL.md should be, and the expected error calls it not a regular
         // file.
         ASSERT_EQ(::mkfifo((d + "/SKILL.md").c_str(), 0600), 0);
       },
       "read skill bad: open %s/SKILL.md: not a regular file"},
      {"SKILL.md is a link",
       [&](const std::string& d) {
         WriteFile(tmp_.Path("elsewhere.md"), "---\nname: x\ndescription: d\n---\n");
         fs::create_directories(d);
         // A SKILL.md that is a link is refused, even though its target is a valid skill file.
         fs::create_symlink(tmp_.Path("elsewhere.md"), d + "/SKILL.md");
       },
       "read skill bad: open %s/SKILL.md: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh root holding one good folder. The strict load fails on "bad"
    // even though "good" would load.
    fs::remove_all(root);
    WriteSkill(root, "good", "description: fine");
    c.make(root + "/bad");
    Result<SkillRegistry> reg = LoadSkillRegistry(DiskTree(root), ".");
    ASSERT_FALSE(reg);
    std::string want = c.want;
    // Only the first "%s" is replaced, with the bad folder's disk path. The "bad" right after
    // "read skill" is the folder's path inside the tree.
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, root + "/bad");
    EXPECT_EQ(reg.error().Message(), want);
  }
}

TEST_F(SkillsTest, ResourceWalkShowsOnlyFilesAndFolders) {
  std::string root = tmp_.Path("src");
  // Every entry in the skill except ok.md points outside the skill folder or is a FIFO: a file
  // link, a folder link, a pipe, and assets/ itself as a folder link. Only the real file ok.md is
  // listed.
  WriteFile(tmp_.Path("home/.ssh/id_rsa"), "SECRET");
  WriteSkill(root, "s", "description: d");
  WriteFile(root + "/s/references/ok.md", "ok");
  fs::create_symlink(tmp_.Path("home/.ssh/id_rsa"), root + "/s/references/key.md");
  fs::create_directory_symlink(tmp_.Path("home/.ssh"), root + "/s/references/ssh");
  ASSERT_EQ(::mkfifo((root + "/s/references/pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(tmp_.Path("home/.ssh"), root + "/s/assets");

  Result<SkillRegistry> reg = LoadSkillRegistry(DiskTree(root), ".");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(ResourcePaths(*reg->Get("s")), (std::vector<std::string>{"references/ok.md"}));
}

TEST_F(SkillsTest, BuiltinSkills) {
  // The embedded skill set is fixed, so ids, descriptions and resource lists are checked exactly.
  // Changing an embedded SKILL.md or resource means updating this test.
  Result<SkillRegistry> reg = NewBuiltinSkillRegistry();
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(Ids(*reg), (std::vector<std::string>{"brainstorm", "mubu", "report", "sdd", "xmind"}));
  const std::pair<std::string, std::string> descriptions[] = {
      {"brainstorm",
       "Explore, develop, compare, and refine ideas collaboratively before committing to a plan or "
       "implementation. Use when the user asks to brainstorm, has a rough idea, wants options, or "
       "needs help shaping a direction."},
      {"mubu",
       "Create Mubu-compatible mind maps and outline imports. Use when the user asks for 幕布, "
       "Mubu, 思维导图, mind map, 脑图, OPML export/import, or content that should be copied or "
       "imported into Mubu as a high-quality structured map."},
      {"report",
       "Write complete reports, analyses, summaries, proposals, reviews, and formal documents "
       "from a user request. Use when the user explicitly asks to write or generate a "
       "report-like document."},
      {"sdd",
       "Use spec-driven development for non-trivial code changes, bug fixes, refactors, or "
       "product behavior changes that need clear requirements, acceptance criteria, "
       "implementation, and verification."},
      {"xmind",
       "Create, read, and edit XMind mind maps through the configured XMind MCP connector. Use "
       "when the user asks for XMind, Xmind, online mind maps, 云端脑图, 思维导图, 脑图, or "
       "saving/editing a map in XMind."},
  };
  for (const auto& [id, description] : descriptions) {
    SCOPED_TRACE(id);
    std::optional<Skill> s = reg->Get(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->description, description);
    EXPECT_EQ(s->source, "builtin");
    EXPECT_TRUE(s->builtin);
    EXPECT_EQ(s->path, "builtin://" + id);
    // The embedded skill folders sit below the embedded folder "skills".
    EXPECT_EQ(s->dir, "skills/" + id);
    EXPECT_FALSE(s->body.empty());
  }
  EXPECT_EQ(ResourcePaths(*reg->Get("brainstorm")),
            (std::vector<std::string>{"references/summary-template.md"}));
  EXPECT_EQ(ResourcePaths(*reg->Get("sdd")),
            (std::vector<std::string>{"references/sdd-workflow.md", "references/spec-template.md",
                                      "references/verification-checklist.md"}));
  EXPECT_TRUE(reg->Get("mubu")->resources.empty());
}

TEST_F(SkillsTest, ConfiguredPrecedenceAndDisabling) {
  // brainstorm exists in all three sources, which shows the workspace copy winning over global and
  // built-in.
  WriteSkill(Global(), "brainstorm", "description: global brainstorm");
  WriteSkill(Global(), "Team Notes", "description: global notes");
  WriteSkill(WorkspaceSkills(), "brainstorm", "description: workspace brainstorm");
  // The name key overrides the folder name "local" and normalises to "local-helper".
  WriteSkill(WorkspaceSkills(), "local", "name: Local Helper\ndescription: helps");

  Result<SkillRegistry> reg = NewConfiguredSkillRegistry(Workspace(), true, {}, "");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(Ids(*reg), (std::vector<std::string>{"brainstorm", "local-helper", "mubu", "report",
                                                 "sdd", "team-notes", "xmind"}));
  Skill b = *reg->Get("brainstorm");
  EXPECT_EQ(b.description, "workspace brainstorm");
  EXPECT_EQ(b.source, "workspace");
  EXPECT_FALSE(b.builtin);
  EXPECT_EQ(b.path, WorkspaceSkills() + "/brainstorm");
  EXPECT_EQ(reg->Get("team-notes")->source, "global");
  EXPECT_EQ(reg->Get("team-notes")->path, Global() + "/Team Notes");
  EXPECT_EQ(reg->Get("sdd")->source, "builtin");

  // Disabled ids are trimmed and matched exactly.
  reg =
      NewConfiguredSkillRegistry(Workspace(), true, {"Brainstorm", " sdd ", "TEAM-NOTES", ""}, "");
  ASSERT_TRUE(reg);
  // After trimming, only " sdd " matches. "Brainstorm" and "TEAM-NOTES" differ in case and stay,
  // and "" removes nothing.
  EXPECT_EQ(Ids(*reg), (std::vector<std::string>{"brainstorm", "local-helper", "mubu", "report",
                                                 "team-notes", "xmind"}));

  // A global folder of the user's choosing; the default one is then not read.
  WriteSkill(tmp_.Path("mine"), "only", "description: mine");
  // A blank workspace adds no workspace source. The default global folder is not read, so
  // team-notes is gone too.
  reg = NewConfiguredSkillRegistry("  ", true, {}, tmp_.Path("mine"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(Ids(*reg),
            (std::vector<std::string>{"brainstorm", "mubu", "only", "report", "sdd", "xmind"}));
}

TEST_F(SkillsTest, MissingSourcesAreNoError) {
  // Neither skill folder exists under the fresh HOME, so only the five embedded skills load.
  Result<SkillRegistry> reg = NewConfiguredSkillRegistry(Workspace(), true, {}, "");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(Ids(*reg), (std::vector<std::string>{"brainstorm", "mubu", "report", "sdd", "xmind"}));
}

TEST_F(SkillsTest, SkillsDisabled) {
  WriteSkill(Global(), "extra", "description: e");
  // With skills off the registry still exists, but it holds no skill and its catalogue is empty.
  Result<SkillRegistry> reg = NewConfiguredSkillRegistry(Workspace(), false, {}, "");
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->IsNull());
  EXPECT_TRUE(reg->List().empty());
  EXPECT_EQ(reg->CatalogPrompt(), "");

  // ListSkillInfo still reports every skill, each marked disabled: five embedded plus the global
  // "extra" make six rows.
  std::vector<SkillInfo> rows = ListSkillInfo(Workspace(), false, {}, "");
  ASSERT_EQ(rows.size(), 6u);
  for (const SkillInfo& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_FALSE(row.enabled);
    EXPECT_EQ(row.last_error, "");
  }
}

TEST_F(SkillsTest, ListSkillInfoRows) {
  WriteSkill(WorkspaceSkills(), "brainstorm", "description: mine");
  WriteFile(WorkspaceSkills() + "/brainstorm/references/r.md", "r");
  // " report " matches after trimming. "Sdd" differs in case, so sdd stays enabled.
  std::vector<SkillInfo> rows = ListSkillInfo(Workspace(), true, {" report ", "Sdd"}, "");
  std::vector<std::string> ids;
  for (const SkillInfo& r : rows) ids.push_back(r.id);
  // The workspace brainstorm replaces the embedded row of the same id, so five rows remain.
  EXPECT_EQ(ids, (std::vector<std::string>{"brainstorm", "mubu", "report", "sdd", "xmind"}));
  EXPECT_EQ(rows[0], (SkillInfo{.id = "brainstorm",
                                .name = "brainstorm",
                                .description = "mine",
                                .source = "workspace",
                                .path = WorkspaceSkills() + "/brainstorm",
                                .enabled = true,
                                .builtin = false,
                                .last_error = "",
                                .resources_count = 1}));
  // In id order, rows[3] is sdd, which is still the embedded one.
  EXPECT_EQ(rows[3].source, "builtin");
  EXPECT_EQ(rows[3].path, "builtin://sdd");
  EXPECT_EQ(rows[3].resources_count, 3);
  EXPECT_TRUE(rows[3].builtin);
  EXPECT_TRUE(rows[3].enabled);   // "Sdd" does not match
  EXPECT_FALSE(rows[2].enabled);  // " report " does
}

TEST_F(SkillsTest, BrokenGlobalFolderDoesNotStopTheOthers) {
  WriteSkill(Global(), "good", "description: works");
  // This SKILL.md has no front matter, so the folder fails its parse and is skipped rather than
  // failing the build.
  WriteFile(Global() + "/broken/SKILL.md", "no front matter\n");
  WriteSkill(WorkspaceSkills(), "local", "description: here");

  // Captures log records so the single warning about the broken folder can be checked.
  log::CaptureForTest logs;
  Result<SkillRegistry> reg = NewConfiguredSkillRegistry(Workspace(), true, {}, "");
  ASSERT_TRUE(reg) << reg.error().Message();
  std::vector<log::Record> skipped = logs.WithMessage("skipped broken skill folder");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].Get("path"), Global() + "/broken");
  EXPECT_EQ(Ids(*reg), (std::vector<std::string>{"brainstorm", "good", "local", "mubu", "report",
                                                 "sdd", "xmind"}));

  std::vector<SkillInfo> rows = ListSkillInfo(Workspace(), true, {}, "");
  // Eight rows: five embedded, good, local, and the error row for broken.
  ASSERT_EQ(rows.size(), 8u);
  const SkillInfo& broken = rows[0];  // sorted by id: the folder's absolute path comes first
  EXPECT_EQ(broken, (SkillInfo{.id = Global() + "/broken",
                               .source = "global",
                               .path = Global() + "/broken",
                               .last_error = "parse skill broken: missing YAML frontmatter"}));
  std::vector<std::string> ids;
  for (size_t i = 1; i < rows.size(); ++i) ids.push_back(rows[i].id);
  EXPECT_EQ(ids, (std::vector<std::string>{"brainstorm", "good", "local", "mubu", "report", "sdd",
                                           "xmind"}));
}

TEST_F(SkillsTest, UnreadableSourceIsOneRow) {
  // The global folder is a file: the source cannot be read at all.
  WriteFile(tmp_.Path("file-not-folder"), "x");
  // A plain file given as the global folder passes stat but cannot be read as a folder, so the
  // build fails with the ReadDir error.
  Result<SkillRegistry> reg =
      NewConfiguredSkillRegistry("", true, {}, tmp_.Path("file-not-folder"));
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "open " + tmp_.Path("file-not-folder") + ": not a directory");

  std::vector<SkillInfo> rows = ListSkillInfo("", true, {}, tmp_.Path("file-not-folder"));
  // The same failure becomes a single row here, with id and path both the folder, next to the five
  // embedded skills.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (SkillInfo{.id = tmp_.Path("file-not-folder"),
                                .source = "global",
                                .path = tmp_.Path("file-not-folder"),
                                .last_error = reg.error().Message()}));
}

TEST_F(SkillsTest, ValidateSkillDirectory) {
  WriteSkill(tmp_.Path("import"), "Code Review", "description: check it");
  WriteFile(tmp_.Path("import/Code Review/assets/logo.svg"), "<svg/>");
  // Surrounding spaces are trimmed, but the trailing slash stays in path. The id still comes from
  // the folder name "Code Review".
  Result<Skill> s = ValidateSkillDirectory("  " + tmp_.Path("import/Code Review") + "/  ");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->name, "code-review");
  // The folder is opened as its own tree, so `dir` is ".".
  EXPECT_EQ(s->dir, ".");
  EXPECT_EQ(s->source, "global");
  EXPECT_FALSE(s->builtin);
  EXPECT_EQ(s->path, tmp_.Path("import/Code Review") + "/");
  EXPECT_EQ(ResourcePaths(*s), (std::vector<std::string>{"assets/logo.svg"}));

  struct Case {
    std::string path;
    std::string want;
  };
  WriteFile(tmp_.Path("plain.txt"), "x");
  fs::create_directories(tmp_.Path("empty"));
  // One case per check, in the order they run: blank path, stat error, not a directory, then
  // loadSkill's error, which names the folder "." of its own tree.
  const Case cases[] = {
      {" \t", "skill directory is required"},
      {tmp_.Path("nope"), "stat " + tmp_.Path("nope") + ": no such file or directory"},
      {tmp_.Path("plain.txt"), "skill path is not a directory: " + tmp_.Path("plain.txt")},
      {tmp_.Path("empty"),
       "read skill .: open " + tmp_.Path("empty") + "/SKILL.md: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Skill> got = ValidateSkillDirectory(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(SkillRegistryTest, AbsentRegistry) {
  // A default registry has no state, and every reader treats it as holding no skill.
  SkillRegistry reg;
  EXPECT_TRUE(reg.IsNull());
  EXPECT_TRUE(reg.Empty());
  EXPECT_TRUE(reg.List().empty());
  EXPECT_FALSE(reg.Get("sdd"));
  EXPECT_EQ(reg.CatalogPrompt(), "");
}

}  // namespace
}  // namespace orvello::agent::skills
