/*
 * Tests the catalogue, activation and resource-reading texts against a fixture of two disk skills
 * and against the built-in registry, then the two tools that expose them. Most expectations are
 * exact strings, so any change of wording in catalog.cpp or in the tool schemas must be mirrored
 * here. The disk tests change the temporary tree partway through to show that reads check the
 * resources listed at load time, refuse links and enforce the size cap on each read.
 */
#include "agent/skills/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/skills/skill_tools.h"
#include "agent/skills/test_support.h"
#include "base/context.h"
#include "testing/temp_dir.h"
#include "tools/registry.h"

namespace orvello::agent::skills {
namespace {

namespace fs = std::filesystem;

using testsupport::WriteFile;

// Two disk skills: "alpha" with two resources, "beta" without.
class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() {
    WriteFile(tmp_.Path("src/alpha/SKILL.md"),
              "---\nname: alpha\ndescription: First skill.\n---\n# Alpha\n\nStep one.\n");
    WriteFile(tmp_.Path("src/alpha/references/guide.md"), "guide text\n");
    WriteFile(tmp_.Path("src/alpha/assets/pic.txt"), "pic");
    // This folder name has a space and the front matter gives no name; the expectations below show
    // the skill under the id beta-tool with directory "Beta Tool".
    WriteFile(tmp_.Path("src/Beta Tool/SKILL.md"), "---\ndescription: Second skill.\n---\nB.");
    Result<SkillRegistry> reg = LoadSkillRegistry(DiskTree(tmp_.Path("src")), ".");
    // A constructor cannot use ASSERT macros, so a failed load stops the test binary outright.
    if (!reg) std::abort();
    reg_ = *reg;
  }

  testing::TempDir tmp_{"orvello-catalog"};
  SkillRegistry reg_;
};

TEST_F(CatalogTest, CatalogAppendedToPrompt) {
  const std::string catalog =
      "Available Orvello skills:\n"
      "- alpha: First skill.\n"
      "- beta-tool: Second skill.\n"
      "\n"
      "When the user's task matches a skill, call activate_skill with the skill name before "
      "proceeding. Use read_skill_resource only for files listed by activate_skill.";
  // The catalogue lists alpha before beta-tool, one "- id: description" line each, followed by the
  // fixed tail.
  EXPECT_EQ(reg_.CatalogPrompt(), catalog);
  // The prompt is trimmed before the blank line and catalogue are added; a prompt of only spaces
  // and newlines yields the catalogue alone.
  EXPECT_EQ(AppendSkillCatalog("  You are helpful.  ", reg_), "You are helpful.\n\n" + catalog);
  EXPECT_EQ(AppendSkillCatalog(" \n ", reg_), catalog);

  fs::create_directories(tmp_.Path("none"));
  Result<SkillRegistry> none = LoadSkillRegistry(DiskTree(tmp_.Path("none")), ".");
  ASSERT_TRUE(none);
  // With no skills, whether from an empty folder or a default-constructed registry, the prompt
  // comes back untouched, surrounding spaces included.
  EXPECT_EQ(AppendSkillCatalog("  You are helpful.  ", *none), "  You are helpful.  ");
  EXPECT_EQ(AppendSkillCatalog("  You are helpful.  ", SkillRegistry()), "  You are helpful.  ");
}

TEST_F(CatalogTest, Activation) {
  // The padded name still finds alpha, and the request is trimmed before it is appended.
  Result<std::string> with = reg_.RenderActivation(" alpha ", "  add a login page  ");
  ASSERT_TRUE(with) << with.error().Message();
  // The resource list comes out as assets before references, in name order.
  EXPECT_EQ(*with,
            "Use the following Orvello skill for this turn.\n\n"
            "<skill_content name=\"alpha\">\n"
            "# Alpha\n\nStep one.\n\n"
            "Skill directory: alpha\n"
            "Relative paths in this skill are relative to the skill directory.\n"
            "<skill_resources>\n"
            "  <file>assets/pic.txt</file>\n"
            "  <file>references/guide.md</file>\n"
            "</skill_resources>\n"
            "</skill_content>\n\n"
            "User request:\n"
            "add a login page");

  Result<std::string> without = reg_.RenderActivation("beta-tool", "  ");
  ASSERT_TRUE(without);
  EXPECT_EQ(*without,
            "Use the following Orvello skill for this turn.\n\n"
            "<skill_content name=\"beta-tool\">\n"
            "B.\n\n"
            "Skill directory: Beta Tool\n"
            "Relative paths in this skill are relative to the skill directory.\n"
            "</skill_content>");

  // Lookup is case-sensitive, and the error repeats the name exactly as given, spaces included, as
  // the next line shows.
  Result<std::string> missing = reg_.RenderActivation("ALPHA", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "skill not found: ALPHA");
  EXPECT_EQ(SkillRegistry().RenderActivation(" x ", "").error().Message(), "skill not found:  x ");
}

TEST(CatalogBuiltinTest, ActivationNamesWhereTheSkillLives) {
  Result<SkillRegistry> reg = NewBuiltinSkillRegistry();
  ASSERT_TRUE(reg);
  Result<std::string> sdd = reg->RenderActivation("sdd", "");
  ASSERT_TRUE(sdd);
  EXPECT_NE(sdd->find("\n\nSkill directory: builtin://sdd\n"), std::string::npos);
  EXPECT_NE(sdd->find("  <file>references/spec-template.md</file>\n"), std::string::npos);
  // Building the expected prefix from the skill's own body keeps the check independent of the
  // built-in content.
  Skill s = *reg->Get("sdd");
  EXPECT_TRUE(
      sdd->starts_with("Use the following Orvello skill for this turn.\n\n"
                       "<skill_content name=\"sdd\">\n" +
                       s.body + "\n\nSkill directory: "));
}

TEST(CatalogBuiltinTest, ReadResourcePaths) {
  Result<SkillRegistry> reg = NewBuiltinSkillRegistry();
  ASSERT_TRUE(reg);
  Result<std::string> want = reg->ReadResource("sdd", "references/spec-template.md");
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_TRUE(want->starts_with("# Title\n"));

  struct Case {
    std::string name;
    std::string path;
    std::string want_error;  // empty: reads the template
  };
  // Each passing path reaches the same file after slash conversion, trimming and cleaning. "C:/x"
  // is relative, so it gets past the escape check and fails only on the folder prefix. The "mubu"
  // case expects a resource error rather than a skill error, so that name resolves to a skill that
  // lists no such file.
  const Case cases[] = {
      {"sdd", "references\\spec-template.md", ""},
      {"sdd", "  references/../references/spec-template.md  ", ""},
      {"sdd", "references//./spec-template.md", ""},
      {" sdd ", "references/spec-template.md", ""},
      {"SDD", "references/spec-template.md", "skill not found: SDD"},
      {"sdd", "", "resource path is required"},
      {"sdd", " references/.. ", "resource path is required"},
      {"sdd", "references/../../notes.txt", "invalid resource path: ../notes.txt"},
      {"sdd", "..", "invalid resource path: .."},
      {"sdd", "/references/spec-template.md",
       "invalid resource path: /references/spec-template.md"},
      {"sdd", "C:/x", "resource path must be under references/ or assets/: C:/x"},
      {"sdd", "references/", "resource path must be under references/ or assets/: references"},
      {"sdd", "SKILL.md", "resource path must be under references/ or assets/: SKILL.md"},
      {"sdd", "references/new.md", "resource not found: references/new.md"},
      {"mubu", "references/spec-template.md", "resource not found: references/spec-template.md"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's name and path.
    SCOPED_TRACE(c.name + " " + c.path);
    Result<std::string> got = reg->ReadResource(c.name, c.path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

TEST_F(CatalogTest, ReadResourceOnDisk) {
  Result<std::string> guide = reg_.ReadResource("alpha", "references/guide.md");
  ASSERT_TRUE(guide) << guide.error().Message();
  EXPECT_EQ(*guide, "guide text\n");

  // Present on disk but not listed when the registry was built.
  WriteFile(tmp_.Path("src/alpha/references/new.md"), "new");
  EXPECT_EQ(reg_.ReadResource("alpha", "references/new.md").error().Message(),
            "resource not found: references/new.md");

  // A listed file replaced by a link to a secret is refused, not followed.
  WriteFile(tmp_.Path("secret"), "SECRET");
  fs::remove(tmp_.Path("src/alpha/references/guide.md"));
  // The listed path becomes a symbolic link; opening with O_NOFOLLOW fails with ELOOP, which is
  // reported as "not a regular file".
  fs::create_symlink(tmp_.Path("secret"), tmp_.Path("src/alpha/references/guide.md"));
  Result<std::string> linked = reg_.ReadResource("alpha", "references/guide.md");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            "open " + tmp_.Path("src/alpha/references/guide.md") + ": not a regular file");

  // So is a folder on the way swapped for a link.
  fs::rename(tmp_.Path("src/alpha/references"), tmp_.Path("refs-moved"));
  fs::create_directory_symlink(tmp_.Path("refs-moved"), tmp_.Path("src/alpha/references"));
  // The link is now a folder on the way, refused while descending; only the failure is checked,
  // not its message.
  EXPECT_FALSE(reg_.ReadResource("alpha", "references/guide.md"));

  // A listed resource that grew past the cap.
  WriteFile(tmp_.Path("src/alpha/assets/pic.txt"), std::string(kMaxResourceBytes + 1, 'x'));
  Result<std::string> big = reg_.ReadResource("alpha", "assets/pic.txt");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + tmp_.Path("src/alpha/assets/pic.txt") +
                                       ": file is larger than 1048576 bytes");
}

TEST_F(CatalogTest, ToolSchemasAndDescriptions) {
  tools::Registry tools = tools::NewRegistry();
  ASSERT_TRUE(RegisterSkillTools(tools, reg_));
  // The two tools are registered under these names and in this order.
  EXPECT_EQ(tools.Names(), (std::vector<std::string>{"activate_skill", "read_skill_resource"}));

  tools::ToolPtr activate = tools.Get("activate_skill");
  EXPECT_EQ(activate->Description(),
            "Load the full instructions for a Orvello skill when the current task matches an "
            "available skill.");
  // The name enum is filled from the registry's skill ids, and only name is required.
  EXPECT_EQ(activate->Schema(),
            R"({"additionalProperties":false,"properties":{"arguments":{"description":)"
            R"("Optional user request or details to apply with the skill.","type":"string"},)"
            R"("name":{"enum":["alpha","beta-tool"],"type":"string"}},"required":["name"],)"
            R"("type":"object"})");

  tools::ToolPtr read = tools.Get("read_skill_resource");
  EXPECT_EQ(read->Description(),
            "Read a references/ or assets/ resource listed by activate_skill for an embedded "
            "Orvello skill.");
  EXPECT_EQ(read->Schema(),
            R"({"additionalProperties":false,"properties":{"name":{"enum":["alpha","beta-tool"],)"
            R"("type":"string"},"path":{"description":"Relative resource path under references/ )"
            R"(or assets/.","type":"string"}},"required":["name","path"],"type":"object"})");

  // Both have the read class by name, which needs no confirmation.
  EXPECT_EQ(tools.Assess("activate_skill", "{}")->permission_class, "read_workspace");
  EXPECT_FALSE(tools.Assess("read_skill_resource", "{}")->confirm);
}

TEST_F(CatalogTest, ToolRuns) {
  tools::Registry tools = tools::NewRegistry();
  ASSERT_TRUE(RegisterSkillTools(tools, reg_));
  ContextPtr ctx = Background();

  tools::RunResult activated =
      tools.Get("activate_skill")->Run(ctx, R"({"name":" beta-tool ","arguments":"go"})");
  ASSERT_FALSE(activated.failed());
  EXPECT_TRUE(activated.text.ends_with("</skill_content>\n\nUser request:\ngo"));

  tools::RunResult read =
      tools.Get("read_skill_resource")->Run(ctx, R"({"Name":"alpha","PATH":"assets/pic.txt"})");
  ASSERT_FALSE(read.failed());
  EXPECT_EQ(read.text, "pic");

  struct Case {
    std::string tool;
    std::string args;
    std::string want_error;
  };
  // Decoder and registry errors reach the caller unchanged, and a failed run carries empty text.
  const Case cases[] = {
      {"activate_skill", R"({"name":"SDD"})", "skill not found: SDD"},
      {"activate_skill", R"({"name":7})",
       "json: cannot unmarshal number into field name of type string"},
      {"read_skill_resource", R"({"name":"alpha","path":"references/../../x"})",
       "invalid resource path: ../x"},
      {"read_skill_resource", "not json", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    tools::RunResult r = tools.Get(c.tool)->Run(ctx, c.args);
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.error->Message(), c.want_error);
  }

  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // A cancelled context fails the run with kCanceled even for a valid skill.
  tools::RunResult stopped = tools.Get("activate_skill")->Run(cancelled, R"({"name":"alpha"})");
  ASSERT_TRUE(stopped.failed());
  EXPECT_TRUE(Is(*stopped.error, kCanceled));
}

TEST_F(CatalogTest, RegisterSkillTools) {
  // Nothing without skills or without a tool registry.
  fs::create_directories(tmp_.Path("none"));
  Result<SkillRegistry> none = LoadSkillRegistry(DiskTree(tmp_.Path("none")), ".");
  ASSERT_TRUE(none);
  tools::Registry tools = tools::NewRegistry();
  // Registering with no skills, or into a default-constructed tool registry, succeeds and adds
  // nothing, which the empty name list then confirms.
  EXPECT_TRUE(RegisterSkillTools(tools, *none));
  EXPECT_TRUE(RegisterSkillTools(tools, SkillRegistry()));
  EXPECT_TRUE(RegisterSkillTools(tools::Registry(), reg_));
  EXPECT_TRUE(tools.Names().empty());

  // A name already taken is refused.
  ASSERT_TRUE(RegisterSkillTools(tools, reg_));
  // A second registration fails on the first tool name it meets.
  Status again = RegisterSkillTools(tools, reg_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "register tool \"activate_skill\": already registered");
}

}  // namespace
}  // namespace orvello::agent::skills
