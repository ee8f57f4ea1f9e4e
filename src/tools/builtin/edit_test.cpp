/*
 * Exercises EditTool through its public calls against a temporary workspace. It covers metadata
 * and permission classification, argument decoding and the order of validation, and the uniqueness
 * and expected-count rules with their details and changed ranges. It also checks the exact JSON
 * envelopes, the context snippet, and behaviour on disk: line endings, permission bits, the size
 * limit, FIFOs and symbolic links. Each table-driven test rewrites its file before every case,
 * because successful cases change it.
 */
#include "tools/builtin/edit.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::Args;
using testsupport::RunTool;
using testsupport::Workspace;

TEST(EditToolTest, DescriptionSchemaMetadataClassify) {
  EditTool tool("/w");
  EXPECT_EQ(tool.Name(), "edit");
  EXPECT_EQ(tool.Description(),
            "Replace exact text in an existing workspace file. Use this after reading the file "
            "when the old text is unique or the expected replacement count is known.");
  // The schema string is already compact, so Compact returns it unchanged.
  EXPECT_EQ(*json::Compact(tool.Schema()), tool.Schema());
  auto schema = nlohmann::json::parse(tool.Schema());
  EXPECT_EQ(schema["required"], nlohmann::json({"path", "old", "new"}));
  EXPECT_EQ(schema["properties"]["expected_replacements"]["minimum"], 1);
  EXPECT_EQ(tool.Metadata().permission_class, "write_workspace");
  EXPECT_TRUE(tool.Metadata().affects_paths);
  EXPECT_EQ(tool.Classify(R"({"path":"a.go"})"),
            (PermissionAssessment{.permission_class = "write_workspace",
                                  .reason = "edit workspace file",
                                  .affected_paths = {"a.go"},
                                  .confirm = true,
                                  .summary = "edit a.go"}));
  // Malformed JSON still classifies; the empty path leaves the summary as "edit ".
  EXPECT_EQ(tool.Classify("{").summary, "edit ");
}

TEST(EditToolTest, Arguments) {
  Workspace ws;
  EditTool tool(ws.root());
  struct Case {
    std::string args;
    std::string code;  // empty: success
    std::string message;
  };
  // Covers key casing and unknown keys, both of which decoding accepts, as well as missing or
  // empty old, wrong value types and each kind of path failure. The old-equals-new cases fail even
  // for paths that do not exist or lead outside.
  const Case cases[] = {
      {R"({"path":"f.txt","old":"alpha","new":"ALPHA"})", "", ""},
      {R"({"Path":"f.txt","OLD":"beta","New":"BETA","Replace_All":false})", "", ""},
      {R"({"path":"f.txt","old":"gamma","new":"G","note":"extra"})", "", ""},
      {R"({"path":"f.txt","old":"","new":"x"})", "edit.old_string_empty", "old must not be empty"},
      {R"({"path":"f.txt","new":"x"})", "edit.old_string_empty", "old must not be empty"},
      // Refused before the path is looked at, even one that does not exist.
      {R"({"path":"nope.txt","old":"x","new":"x"})", "edit.old_string_same_as_new",
       "old and new must differ"},
      {R"({"path":"../x","old":"x","new":"x"})", "edit.old_string_same_as_new",
       "old and new must differ"},
      {R"({"path":"f.txt","old":"x","new":"y","replace_all":"yes"})", "tool.invalid_args", ""},
      {R"({"path":"f.txt","old":"x","new":"y","expected_replacements":1.5})", "tool.invalid_args",
       ""},
      {R"({"path":"nope.txt","old":"x","new":"y"})", "path.stat_failed", ""},
      {R"({"path":"../outside/f","old":"x","new":"y"})", "path.resolve_failed", ""},
      {R"({"path":"sub","old":"x","new":"y"})", "path.is_directory", "path is a directory"},
      {R"({"path":"f.txt","old":"missing","new":"y"})", "edit.old_string_not_found",
       "old text was not found; check that the file content is current, verify CRLF/LF line "
       "endings, and read the target range before editing again"},
  };
  for (const auto& c : cases) {
    // Rewritten each round because a successful case changes f.txt, and later cases expect the
    // original text.
    ws.Write("f.txt", "alpha\nbeta\ngamma\n");
    // Writing sub/x makes sub a directory for the path.is_directory case.
    ws.Write("sub/x", "");
    auto out = RunTool(tool, c.args);
    EXPECT_EQ(out.code(), c.code) << c.args;
    if (!c.message.empty()) {
      EXPECT_EQ(out.message(), c.message) << c.args;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(out.envelope["summary"], "edit failed");
      // A failed edit must leave the file byte for byte as it was.
      EXPECT_EQ(ws.Read("f.txt"), "alpha\nbeta\ngamma\n");
      // Only path failures and not-found carry details; the argument and old/new checks fail
      // before any details are built.
      bool path_details = c.code.starts_with("path.") || c.code == "edit.old_string_not_found";
      EXPECT_EQ(out.envelope["error"].contains("details"), path_details) << c.args;
    }
  }
}

TEST(EditToolTest, Occurrences) {
  Workspace ws;
  EditTool tool(ws.root());
  const std::string text = "l1\nl2\nfoo x\nl4\nfoo y\nl6\nfoo z\n";
  struct Case {
    nlohmann::json args;
    std::string code;
    nlohmann::json want;  // data on success, details on failure
    std::string result;   // the file afterwards
  };
  const Case cases[] = {
      {{{"old", "foo"}, {"new", "bar"}},
       "edit.old_string_not_unique",
       {{"path", "f.txt"}, {"occurrences", 3}, {"first_match_snippet", "l2\nfoo x\nl4"}},
       text},
      {{{"old", "foo"}, {"new", "bar"}, {"replace_all", true}},
       "",
       {{"path", "f.txt"},
        {"replacements", 3},
        {"changed_ranges",
         {{{"start_line", 3}, {"end_line", 3}},
          {{"start_line", 5}, {"end_line", 5}},
          {{"start_line", 7}, {"end_line", 7}}}}},
       "l1\nl2\nbar x\nl4\nbar y\nl6\nbar z\n"},
      {{{"old", "foo"}, {"new", "bar"}, {"expected_replacements", 2}},
       "edit.expected_replacements_mismatch",
       {{"path", "f.txt"}, {"occurrences", 3}, {"expected", 2}},
       text},
      {{{"old", "foo"}, {"new", "bar"}, {"expected_replacements", 2}, {"replace_all", true}},
       "edit.expected_replacements_mismatch",
       {{"path", "f.txt"}, {"occurrences", 3}, {"expected", 2}},
       text},
      {{{"old", "foo"}, {"new", "bar"}, {"expected_replacements", 3}},
       "",
       {{"path", "f.txt"},
        {"replacements", 3},
        {"changed_ranges",
         {{{"start_line", 3}, {"end_line", 3}},
          {{"start_line", 5}, {"end_line", 5}},
          {{"start_line", 7}, {"end_line", 7}}}}},
       "l1\nl2\nbar x\nl4\nbar y\nl6\nbar z\n"},
      // Zero or below counts as not given.
      {{{"old", "foo"}, {"new", "bar"}, {"expected_replacements", 0}},
       "edit.old_string_not_unique",
       {{"path", "f.txt"}, {"occurrences", 3}, {"first_match_snippet", "l2\nfoo x\nl4"}},
       text},
      {{{"old", "foo"}, {"new", "bar"}, {"expected_replacements", -1}, {"replace_all", true}},
       "",
       {{"path", "f.txt"},
        {"replacements", 3},
        {"changed_ranges",
         {{{"start_line", 3}, {"end_line", 3}},
          {{"start_line", 5}, {"end_line", 5}},
          {{"start_line", 7}, {"end_line", 7}}}}},
       "l1\nl2\nbar x\nl4\nbar y\nl6\nbar z\n"},
      {{{"old", "l4\nfoo"}, {"new", "L4\nFOO"}},
       "",
       {{"path", "f.txt"},
        {"replacements", 1},
        {"changed_ranges", {{{"start_line", 4}, {"end_line", 5}}}}},
       "l1\nl2\nfoo x\nL4\nFOO y\nl6\nfoo z\n"},
      // A given count holds even for a text that occurs once.
      {{{"old", "o x\n"}, {"new", "o q\n"}, {"expected_replacements", 2}},
       "edit.expected_replacements_mismatch",
       {{"path", "f.txt"}, {"occurrences", 1}, {"expected", 2}},
       text},
  };
  for (const auto& c : cases) {
    ws.Write("f.txt", text);
    // The path is set here, so each case lists only the edit arguments.
    nlohmann::json args = c.args;
    args["path"] = "f.txt";
    auto out = RunTool(tool, args.dump());
    EXPECT_EQ(out.code(), c.code) << args.dump();
    if (c.code.empty()) {
      EXPECT_EQ(out.data(), c.want) << args.dump();
      EXPECT_EQ(out.envelope["summary"], "edited f.txt");
    } else {
      // For a failure the details object is compared; a mismatch reports both the occurrences and
      // the expected count.
      EXPECT_EQ(out.envelope["error"]["details"], c.want) << args.dump();
    }
    // Failures must leave the file equal to text, and successes must match result.
    EXPECT_EQ(ws.Read("f.txt"), c.result) << args.dump();
  }
}

TEST(EditToolTest, GoldenEnvelopes) {
  Workspace ws;
  ws.Write("g.txt", "a\nx\nb\nx\n");
  EditTool tool(ws.root());
  auto dup = tool.Run(Background(), R"({"path":"g.txt","old":"x","new":"<y>"})");
  // Keys print in sorted order, and the error is marked recoverable.
  EXPECT_EQ(dup.text,
            "{\n"
            "  \"ok\": false,\n"
            "  \"summary\": \"edit failed\",\n"
            "  \"error\": {\n"
            "    \"code\": \"edit.old_string_not_unique\",\n"
            "    \"message\": \"old text occurs 2 times, want exactly 1\",\n"
            "    \"recoverable\": true,\n"
            "    \"details\": {\n"
            "      \"first_match_snippet\": \"a\\nx\\nb\",\n"
            "      \"occurrences\": 2,\n"
            "      \"path\": \"g.txt\"\n"
            "    }\n"
            "  },\n"
            "  \"truncated\": false\n"
            "}");
  ASSERT_TRUE(dup.failed());
  EXPECT_EQ(dup.error->Message(), "old text occurs 2 times, want exactly 1");

  auto ok = tool.Run(Background(), R"({"path":"g.txt","old":"x\nb","new":"<y>"})");
  EXPECT_FALSE(ok.failed());
  EXPECT_EQ(ok.text,
            "{\n"
            "  \"ok\": true,\n"
            "  \"summary\": \"edited g.txt\",\n"
            "  \"data\": {\n"
            "    \"changed_ranges\": [\n"
            "      {\n"
            "        \"end_line\": 3,\n"
            "        \"start_line\": 2\n"
            "      }\n"
            "    ],\n"
            "    \"path\": \"g.txt\",\n"
            "    \"replacements\": 1\n"
            "  },\n"
            "  \"truncated\": false\n"
            "}");
  EXPECT_EQ(ws.Read("g.txt"), "a\n<y>\nx\n");
}

TEST(EditToolTest, Snippets) {
  Workspace ws;
  EditTool tool(ws.root());
  struct Case {
    std::string text, old, want;
  };
  // A match on the first line starts the snippet at offset 0, and a mid-text match takes one line
  // on either side. An old that ends in a newline reaches one line further, through "e", and text
  // without newlines comes back whole.
  const Case cases[] = {
      {"dup\ndup\n", "dup", "dup\ndup"},
      {"a\nb\nc dup d\ne\nf\ndup\n", "dup", "b\nc dup d\ne"},
      {"a\nb\nc dup\nd\ne\nf\ndup\n", "dup\n", "b\nc dup\nd\ne"},
      {"x dup dup", "dup", "x dup dup"},
  };
  for (const auto& c : cases) {
    ws.Write("s.txt", c.text);
    auto out = RunTool(tool, Args({{"path", "s.txt"}, {"old", c.old}, {"new", "Q"}}));
    ASSERT_EQ(out.code(), "edit.old_string_not_unique") << c.text;
    EXPECT_EQ(out.envelope["error"]["details"]["first_match_snippet"], c.want) << c.text;
  }
}

TEST(EditToolTest, FilesOnDisk) {
  Workspace ws;
  EditTool tool(ws.root());

  // The LF old text cannot match CRLF content, because the comparison is byte for byte.
  ws.Write("crlf.txt", "one\r\ntwo\r\n");
  EXPECT_EQ(RunTool(tool, Args({{"path", "crlf.txt"}, {"old", "one\ntwo"}, {"new", "x"}})).code(),
            "edit.old_string_not_found");

  // Mode 0750 must survive the rewrite.
  ws.Write("mode.sh", "echo hi\n", 0750);
  ASSERT_TRUE(RunTool(tool, Args({{"path", "mode.sh"}, {"old", "hi"}, {"new", "ho"}})).ok());
  EXPECT_EQ(ws.Read("mode.sh"), "echo ho\n");
  EXPECT_EQ(ws.Mode("mode.sh"), 0750);

  // Equals kEditFileLimit. A file of exactly this size is edited; one byte more is refused, with
  // the stat size in the details.
  const size_t limit = 4 * 1024 * 1024;
  std::string content(limit, 'z');
  content[0] = 'A';
  ws.Write("limit.txt", content);
  ASSERT_TRUE(RunTool(tool, Args({{"path", "limit.txt"}, {"old", "A"}, {"new", "B"}})).ok());
  content.push_back('z');
  ws.Write("big.txt", content);
  auto big = RunTool(tool, Args({{"path", "big.txt"}, {"old", "A"}, {"new", "B"}}));
  EXPECT_EQ(big.code(), "edit.file_too_large");
  EXPECT_EQ(big.message(),
            "file exceeds 4194304 byte edit limit; use apply_patch or a smaller file");
  EXPECT_EQ(big.envelope["error"]["details"],
            (nlohmann::json{{"path", "big.txt"}, {"size", limit + 1}, {"limit", limit}}));

  // A FIFO is refused at once; a planted temporary link is never written through.
  ws.Fifo("pipe");
  auto fifo = RunTool(tool, Args({{"path", "pipe"}, {"old", "a"}, {"new", "b"}}));
  EXPECT_EQ(fifo.code(), "path.read_failed");
  // victim lies outside the workspace and must keep its content throughout.
  const std::string victim = ws.outside() + "/victim.txt";
  std::ofstream(victim) << "keep";
  ws.Write("t.txt", "old\n");
  // A link named like a temporary file beside t.txt must not redirect the write: the edit succeeds
  // and victim is unchanged.
  ws.Symlink(victim, "t.txt.tmp");
  ASSERT_TRUE(RunTool(tool, Args({{"path", "t.txt"}, {"old", "old"}, {"new", "new"}})).ok());
  EXPECT_EQ(ws.Read("t.txt"), "new\n");
  EXPECT_EQ(Workspace::ReadAbs(victim), "keep");
  // A link inside the workspace that points outside is refused at resolution.
  ws.Symlink(victim, "link.txt");
  EXPECT_EQ(RunTool(tool, Args({{"path", "link.txt"}, {"old", "keep"}, {"new", "x"}})).code(),
            "path.resolve_failed");
  EXPECT_EQ(Workspace::ReadAbs(victim), "keep");
}

}  // namespace
}  // namespace orvello::tools::builtin
