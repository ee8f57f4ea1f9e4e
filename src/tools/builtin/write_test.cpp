/*
 * Tests the write tool against a temporary workspace: its name, schema and metadata, Classify's
 * path extraction, argument decoding, create and overwrite results, and its refusal to write
 * through links or "../" paths outside the root. Most checks go through RunTool and compare
 * envelope codes, data and the files left on disk.
 */
#include "tools/builtin/write.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::RunTool;
using testsupport::Workspace;

TEST(WriteToolTest, DescriptionSchemaMetadata) {
  WriteTool tool("/w");
  EXPECT_EQ(tool.Name(), "write");
  EXPECT_EQ(tool.Description(),
            "Create a new workspace file or deliberately replace an entire file. Prefer "
            "apply_patch or edit for existing source changes; use overwrite only for intentional "
            "full rewrites.");
  // Requires the schema string to already be in compact JSON form.
  EXPECT_EQ(*json::Compact(tool.Schema()), tool.Schema());
  auto schema = nlohmann::json::parse(tool.Schema());
  EXPECT_EQ(schema["required"], nlohmann::json({"path", "content"}));
  EXPECT_EQ(schema["properties"]["if_exists"]["enum"], nlohmann::json({"fail", "overwrite"}));
  EXPECT_EQ(tool.Metadata(), (ToolMetadata{.name = "write",
                                           .description = tool.Description(),
                                           .permission_class = "write_workspace",
                                           .requires_workspace = true,
                                           .affects_paths = true}));
}

TEST(WriteToolTest, Classify) {
  WriteTool tool("/w");
  // The key "Path" still matches, and the invalid "content" is ignored, because Classify decodes
  // only the path.
  EXPECT_EQ(tool.Classify(R"({"Path":"a.txt","content":5})"),
            (PermissionAssessment{.permission_class = "write_workspace",
                                  .reason = "write workspace file",
                                  .affected_paths = {"a.txt"},
                                  .confirm = true,
                                  .summary = "write a.txt"}));
  // Each of these inputs fails to decode, so no path is reported.
  for (const char* args : {"not json", R"({"path":3})", "{}"}) {
    auto a = tool.Classify(args);
    EXPECT_TRUE(a.affected_paths.empty()) << args;
    EXPECT_EQ(a.summary, "write ") << args;
  }
}

// Keys match regardless of case, unknown members are ignored, and null leaves a field at its
// default. No failing case may touch existing.txt.
TEST(WriteToolTest, Arguments) {
  Workspace ws;
  ws.Write("existing.txt", "old");
  WriteTool tool(ws.root());
  struct Case {
    std::string args;
    std::string code;  // empty: success
  };
  const Case cases[] = {
      {R"({"path":"new1.txt","content":"x"})", ""},
      {R"({"PATH":"new2.txt","Content":"x","If_Exists":"fail"})", ""},
      {R"({"path":"new3.txt","content":"x","unknown":[1,2]})", ""},
      {R"({"path":"new4.txt","content":null,"create_parent_dirs":null})", ""},
      {R"({"path":"existing.txt","content":"x"})", "write.file_exists"},
      {R"({"path":"existing.txt","content":"x","if_exists":"append"})", "write.invalid_if_exists"},
      {R"({"path":"existing.txt","content":"x","if_exists":"Overwrite"})",
       "write.invalid_if_exists"},
      {R"({"path":"a.txt","content":1})", "tool.invalid_args"},
      {R"({"path":"a.txt","content":"x","create_parent_dirs":"false"})", "tool.invalid_args"},
      {"", "tool.invalid_args"},
  };
  for (const auto& c : cases) {
    auto out = RunTool(tool, c.args);
    EXPECT_EQ(out.code(), c.code) << c.args;
    if (!c.code.empty()) {
      EXPECT_EQ(out.envelope["summary"], "write failed");
    }
  }
  EXPECT_EQ(ws.Read("existing.txt"), "old");
  // A null "content" writes an empty file.
  EXPECT_EQ(ws.Read("new4.txt"), "");
}

TEST(WriteToolTest, CreateAndOverwrite) {
  Workspace ws;
  WriteTool tool(ws.root());
  auto created = tool.Run(Background(), R"({"path":"d/e/ü.txt","content":"héllo"})");
  // The whole envelope text is compared, including the order of the data keys. "bytes" is 6
  // because "é" takes two bytes.
  EXPECT_EQ(created.text,
            "{\n"
            "  \"ok\": true,\n"
            "  \"summary\": \"wrote d/e/ü.txt\",\n"
            "  \"data\": {\n"
            "    \"bytes\": 6,\n"
            "    \"created\": true,\n"
            "    \"overwritten\": false,\n"
            "    \"path\": \"d/e/ü.txt\"\n"
            "  },\n"
            "  \"truncated\": false\n"
            "}");
  EXPECT_EQ(ws.Read("d/e/ü.txt"), "héllo");
  EXPECT_EQ(ws.Mode("d/e/ü.txt") & 0600, 0600);
  EXPECT_EQ(ws.Mode("d"), 0700);
  EXPECT_EQ(ws.Mode("d/e"), 0700);

  auto over = RunTool(tool, R"({"path":"d/e/ü.txt","content":"","if_exists":"overwrite"})");
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over.data(),
            (nlohmann::json{
                {"path", "d/e/ü.txt"}, {"created", false}, {"overwritten", true}, {"bytes", 0}}));
  EXPECT_EQ(ws.Read("d/e/ü.txt"), "");

  // "../x" would fail path resolution, but the if_exists check runs first, so its message and
  // details are what come back.
  auto invalid = RunTool(tool, R"({"path":"../x","content":"x","if_exists":"append"})");
  EXPECT_EQ(invalid.message(), "if_exists must be fail or overwrite");
  EXPECT_EQ(invalid.envelope["error"]["details"], (nlohmann::json{{"if_exists", "append"}}));

  auto no_parent =
      RunTool(tool, R"({"path":"missing/f.txt","content":"x","create_parent_dirs":false})");
  // With parent creation off, the failure comes at the write, and no folder is created.
  EXPECT_EQ(no_parent.code(), "write.write_failed");
  EXPECT_FALSE(ws.Exists("missing"));

  // Overwriting a folder fails at the write.
  EXPECT_EQ(RunTool(tool, R"({"path":"d","content":"x","if_exists":"overwrite"})").code(),
            "write.write_failed");
  // A file where a parent folder should be.
  ws.Write("plain", "x");
  EXPECT_EQ(RunTool(tool, R"({"path":"plain/sub/f.txt","content":"x"})").code(),
            "path.resolve_failed");
}

// The outside folder and the file "victim.txt" must stay unchanged whichever link the write meets.
TEST(WriteToolTest, LinksNeverRedirectTheWrite) {
  Workspace ws;
  const std::string victim = ws.outside() + "/victim.txt";
  std::ofstream(victim) << "keep";
  ws.Symlink(ws.outside(), "out");
  // A link at "target.txt.tmp" checks that the write does not follow a link placed at that name.
  ws.Symlink(victim, "target.txt.tmp");  // planted at the temporary name
  ws.Symlink(victim, "link.txt");
  WriteTool tool(ws.root());

  auto out = RunTool(tool, R"({"path":"target.txt","content":"new"})");
  ASSERT_TRUE(out.ok()) << out.result.text;
  EXPECT_EQ(ws.Read("target.txt"), "new");
  EXPECT_TRUE(ws.Exists("target.txt.tmp"));  // not ours: left alone
  EXPECT_EQ(Workspace::ReadAbs(victim), "keep");

  // These reach outside in three ways: through a folder link, through a file link, and through
  // "../".
  for (const char* args :
       {R"({"path":"out/new.txt","content":"x"})",
        R"({"path":"link.txt","content":"x","if_exists":"overwrite"})",
        R"({"path":"../outside/victim.txt","content":"x","if_exists":"overwrite"})"}) {
    auto refused = RunTool(tool, args);
    EXPECT_EQ(refused.code(), "path.resolve_failed") << args;
  }
  EXPECT_EQ(Workspace::ReadAbs(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(ws.outside() + "/new.txt"));

  // A FIFO in place of the target is replaced, never opened.
  ws.Fifo("pipe");
  // A FIFO counts as existing, so "fail" refuses it; with "overwrite" it is replaced by a regular
  // file.
  EXPECT_EQ(RunTool(tool, R"({"path":"pipe","content":"x"})").code(), "write.file_exists");
  ASSERT_TRUE(RunTool(tool, R"({"path":"pipe","content":"x","if_exists":"overwrite"})").ok());
  EXPECT_EQ(ws.Read("pipe"), "x");
}

}  // namespace
}  // namespace orvello::tools::builtin
