/*
 * Tests the apply_patch tool against a temporary workspace. The tests cover its name, description,
 * schema and permission classification, the exact JSON result envelope, argument decoding, parse
 * errors, each file operation in dry-run and real mode, hunk failures, rollback after a failed
 * write, and links and FIFOs. Each test plants files, runs the tool, and compares a snapshot of
 * the whole workspace with the expected map. Any stray write, or a write that should have been
 * rolled back, therefore shows up as a difference.
 */
#include "tools/builtin/apply_patch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::Args;
using testsupport::RunTool;
using testsupport::Workspace;

using Files = std::map<std::string, std::string>;

// Every regular file below the root, by relative path.
Files Snapshot(const Workspace& ws) {
  Files files;
  // recursive_directory_iterator does not descend into symlinked directories by default, so a link
  // pointing outside the root cannot pull outside files into the snapshot.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ws.root())) {
    // is_regular_file follows links, so the extra is_symlink check keeps links to regular files
    // out of the map. Directories, FIFOs and links never appear in it.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      // Keys are relative to the root, such as "src/main.txt", so they compare directly with the
      // Files literals used in the tests.
      files[std::filesystem::relative(entry.path(), ws.root()).string()] =
          Workspace::ReadAbs(entry.path().string());
    }
  }
  return files;
}

void Plant(const Workspace& ws, const Files& files) {
  for (const auto& [path, content] : files) ws.Write(path, content);
}

// Builds one element of data.files as the tool reports it. nlohmann objects compare by content, so
// key order here does not matter.
nlohmann::json Entry(const std::string& path, const std::string& op, int added, int deleted) {
  return {{"path", path}, {"operation", op}, {"added_lines", added}, {"deleted_lines", deleted}};
}

TEST(ApplyPatchToolTest, DescriptionSchemaMetadataClassify) {
  ApplyPatchTool tool("/w");
  EXPECT_EQ(tool.Name(), "apply_patch");
  EXPECT_EQ(tool.Description(),
            "Apply a focused Orvello-style patch to workspace files. Prefer this for multi-line "
            "manual source edits after reading context; supports add, update, delete, and move "
            "with rollback on write failure.");
  // The schema string must already be compact: compacting it again must give the same text.
  EXPECT_EQ(*json::Compact(tool.Schema()), tool.Schema());
  auto schema = nlohmann::json::parse(tool.Schema());
  EXPECT_EQ(schema["required"], nlohmann::json({"patch"}));
  EXPECT_EQ(schema["properties"]["dry_run"]["type"], "boolean");
  EXPECT_EQ(tool.Metadata().permission_class, "write_workspace");

  // Paths are reported in patch order with duplicates kept, and a.txt appears twice. The trailing
  // space and CR are stripped from "a.txt \r", and a Move to target counts as an affected path.
  EXPECT_EQ(tool.Classify(Args({{"patch",
                                 "*** Begin Patch\r\n*** Update File: a.txt \r\n*** Move to: "
                                 "b.txt\r\n*** Add File: a.txt\n*** Delete File: c\n"}})),
            (PermissionAssessment{.permission_class = "destructive",
                                  .reason = "apply workspace patch",
                                  .affected_paths = {"a.txt", "b.txt", "a.txt", "c"},
                                  .confirm = true,
                                  .summary = "apply patch"}));
  // The argument key matches regardless of case. A patch with only an add stays write_workspace,
  // while the previous patch, with a move and a delete, is destructive.
  EXPECT_EQ(tool.Classify(Args({{"Patch", "*** Add File: x\n+1"}})),
            (PermissionAssessment{.permission_class = "write_workspace",
                                  .reason = "apply workspace patch",
                                  .affected_paths = {"x"},
                                  .confirm = true,
                                  .summary = "apply patch"}));
  // A non-string patch does not fail classification: it falls back to write_workspace with no
  // affected paths.
  auto bad = tool.Classify(R"({"patch":["*** Delete File: x"]})");
  EXPECT_EQ(bad.permission_class, "write_workspace");
  EXPECT_TRUE(bad.affected_paths.empty());
}

TEST(ApplyPatchToolTest, GoldenEnvelope) {
  Workspace ws;
  Plant(ws, {{"src/main.txt", "one\ntwo\nthree\n"}, {"old.txt", "bye\n"}, {"mv.txt", "m\n"}});
  ApplyPatchTool tool(ws.root());
  // One patch mixes all four operations. The "@@" line carries text that is not matched, and an
  // update with only a Move to header renames without editing.
  auto out = tool.Run(Background(), Args({{"patch",
                                           "*** Begin Patch\n"
                                           "*** Add File: docs/new.txt\n"
                                           "+hello\n"
                                           "+world\n"
                                           "*** Update File: src/main.txt\n"
                                           "@@ ignored context\n"
                                           " one\n"
                                           "-two\n"
                                           "+TWO\n"
                                           "+2\n"
                                           "*** Delete File: old.txt\n"
                                           "*** Update File: mv.txt\n"
                                           "*** Move to: moved/mv.txt\n"
                                           "*** End Patch\n"}}));
  EXPECT_FALSE(out.failed()) << out.text;
  // The envelope is compared as exact text: two-space indent and keys in sorted order. The summary
  // count, 4, is the number of file entries, and a move is reported under its target path.
  EXPECT_EQ(out.text,
            "{\n"
            "  \"ok\": true,\n"
            "  \"summary\": \"applied patch to 4 files\",\n"
            "  \"data\": {\n"
            "    \"atomic\": true,\n"
            "    \"dry_run\": false,\n"
            "    \"files\": [\n"
            "      {\n"
            "        \"added_lines\": 2,\n"
            "        \"deleted_lines\": 0,\n"
            "        \"operation\": \"add\",\n"
            "        \"path\": \"docs/new.txt\"\n"
            "      },\n"
            "      {\n"
            "        \"added_lines\": 2,\n"
            "        \"deleted_lines\": 1,\n"
            "        \"operation\": \"update\",\n"
            "        \"path\": \"src/main.txt\"\n"
            "      },\n"
            "      {\n"
            "        \"added_lines\": 0,\n"
            "        \"deleted_lines\": 0,\n"
            "        \"operation\": \"delete\",\n"
            "        \"path\": \"old.txt\"\n"
            "      },\n"
            "      {\n"
            "        \"added_lines\": 0,\n"
            "        \"deleted_lines\": 0,\n"
            "        \"operation\": \"move\",\n"
            "        \"path\": \"moved/mv.txt\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"truncated\": false\n"
            "}");
  // old.txt is gone and mv.txt exists only under moved/, since directories are not part of the
  // snapshot.
  EXPECT_EQ(Snapshot(ws), (Files{{"docs/new.txt", "hello\nworld\n"},
                                 {"src/main.txt", "one\nTWO\n2\nthree\n"},
                                 {"moved/mv.txt", "m\n"}}));
  // New parent directories are created with mode 0700. The file check only requires at least the
  // 0644 bits.
  EXPECT_EQ(ws.Mode("docs"), 0700);
  EXPECT_EQ(ws.Mode("docs/new.txt") & 0644, 0644);
}

TEST(ApplyPatchToolTest, Arguments) {
  Workspace ws;
  ApplyPatchTool tool(ws.root());
  struct Case {
    std::string args;
    std::string code;
    std::string message;
  };
  // Key matching ignores case, a null dry_run is the default, and unknown keys are ignored. Wrong
  // types or broken JSON give tool.invalid_args, and an empty object behaves as an empty patch.
  const Case cases[] = {
      {R"({"patch":"*** Add File: a.txt\n+a"})", "", ""},
      {R"({"PATCH":"*** Add File: b.txt\n+b","Dry_Run":true})", "", ""},
      {R"({"patch":"*** Add File: c.txt\n+c","dry_run":null,"extra":1})", "", ""},
      {R"({"patch":5})", "tool.invalid_args", ""},
      {R"({"patch":"*** Add File: d.txt\n+d","dry_run":"yes"})", "tool.invalid_args", ""},
      {"[", "tool.invalid_args", ""},
      {R"({})", "patch.parse_failed", "patch contains no file operations"},
  };
  for (const auto& c : cases) {
    auto out = RunTool(tool, c.args);
    EXPECT_EQ(out.code(), c.code) << c.args;
    if (!c.message.empty()) {
      EXPECT_EQ(out.message(), c.message);
    }
    if (!c.code.empty()) {
      EXPECT_EQ(out.envelope["summary"], "apply_patch failed");
    }
  }
  // b.txt is absent because its Dry_Run was true. "+a" without a final newline still writes "a\n".
  EXPECT_EQ(Snapshot(ws), (Files{{"a.txt", "a\n"}, {"c.txt", "c\n"}}));
  // A cancelled context ends the run before anything is written.
  EXPECT_EQ(
      RunTool(tool, R"({"patch":"*** Add File: e.txt\n+e"})", testsupport::Cancelled()).code(),
      "context.canceled");
  EXPECT_FALSE(ws.Exists("e.txt"));
}

TEST(ApplyPatchToolTest, ParseErrors) {
  Workspace ws;
  ApplyPatchTool tool(ws.root());
  struct Case {
    std::string patch;
    std::string message;
  };
  // A header needs a colon, a space and a path. "*** Add File:" with nothing after it is not
  // recognized as a header at all, while spaces or tabs after the colon give "missing path".
  // Leading spaces also make a line unrecognized. Tabs are escaped in the message, as "stray\t"
  // shows.
  const Case cases[] = {
      {"", "patch contains no file operations"},
      {"*** Begin Patch\n\n*** End Patch\n", "patch contains no file operations"},
      {"hello", "unexpected patch line \"hello\""},
      {"*** Add File:\n+x", "unexpected patch line \"*** Add File:\""},
      {"  *** Add File: a.txt", "unexpected patch line \"  *** Add File: a.txt\""},
      {"*** Add File:   \n+x", "patch operation missing path"},
      {"*** Add File: a.txt\n+x\n*** Update File: \t", "patch operation missing path"},
      {"*** End of File", "unexpected patch line \"*** End of File\""},
      // The add body ends at the "*** " line, which is then read at the top level.
      {"*** Add File: a.txt\n+x\n*** End of File\n", "unexpected patch line \"*** End of File\""},
      {"*** Add File: a.txt\n+x\n*** End Patch\nstray\t", "unexpected patch line \"stray\\t\""},
  };
  for (const auto& c : cases) {
    auto out = RunTool(tool, Args({{"patch", c.patch}}));
    EXPECT_EQ(out.code(), "patch.parse_failed") << c.patch;
    EXPECT_EQ(out.message(), c.message) << c.patch;
    // Parse failures carry no details object. Hunk failures, by contrast, name the path of the
    // failing operation.
    EXPECT_FALSE(out.envelope["error"].contains("details"));
  }
  EXPECT_TRUE(Snapshot(ws).empty());
}

TEST(ApplyPatchToolTest, Operations) {
  struct Case {
    std::string name;
    Files before;
    std::string patch;
    Files after;
    nlohmann::json files;
  };
  // Updates to one file chain: each applies to the result of the earlier ones. The last update
  // both moves and edits, and it is reported under the new path. Deleting a missing file succeeds.
  // Hunk lines other than space, minus and plus are ignored, and an add keeps only its plus lines.
  const Case cases[] = {
      {"no envelope lines, text after the end line still read",
       {{"a.txt", "x\n"}},
       "*** Update File: a.txt\n-x\n+y\n*** End Patch\n*** Add File: b.txt\n+b",
       {{"a.txt", "y\n"}, {"b.txt", "b\n"}},
       {Entry("a.txt", "update", 1, 1), Entry("b.txt", "add", 1, 0)}},
      {"move onto a path deleted earlier",
       {{"a.txt", "a\n"}, {"b.txt", "b\n"}},
       "*** Delete File: b.txt\n*** Update File: a.txt\n*** Move to: b.txt\n",
       {{"b.txt", "a\n"}},
       {Entry("b.txt", "delete", 0, 0), Entry("b.txt", "move", 0, 0)}},
      {"two updates then a move",
       {{"a.txt", "1\n2\n3\n"}},
       "*** Update File: a.txt\n@@\n-1\n+one\n*** Update File: a.txt\n@@\n one\n-2\n+two\n"
       "*** Update File: a.txt\n*** Move to: sub/c.txt\n@@\n-3\n+three\n*** End Patch",
       {{"sub/c.txt", "one\ntwo\nthree\n"}},
       {Entry("a.txt", "update", 1, 1), Entry("a.txt", "update", 1, 1),
        Entry("sub/c.txt", "move", 1, 1)}},
      {"delete of a missing file",
       {},
       "*** Delete File: ghost.txt",
       {},
       {Entry("ghost.txt", "delete", 0, 0)}},
      {"added lines only apply to an empty file",
       {{"empty.txt", ""}},
       "*** Update File: empty.txt\n+first\n+second\n*** End Patch",
       {{"empty.txt", "first\nsecond\n"}},
       {Entry("empty.txt", "update", 2, 0)}},
      {"a blank line before the next header is context",
       {{"a.txt", "x\n\ny\n"}, {"b.txt", "q\n"}},
       "*** Update File: a.txt\n-x\n+X\n\n*** Update File: b.txt\n-q\n+Q\n*** End Patch",
       {{"a.txt", "X\n\ny\n"}, {"b.txt", "Q\n"}},
       {Entry("a.txt", "update", 1, 1), Entry("b.txt", "update", 1, 1)}},
      {"CRLF patch lines",
       {{"a.txt", "one\ntwo\n"}},
       "*** Begin Patch\r\n*** Update File: a.txt\r\n one\r\n-two\r\n+2\r\n*** End Patch\r\n",
       {{"a.txt", "one\n2\n"}},
       {Entry("a.txt", "update", 1, 1)}},
      {"other lines of an update body are ignored, end of file marker too",
       {{"a.txt", "k\n"}},
       "*** Update File: a.txt\n*** note\n#comment\n-k\n+K\n*** End of File\n*** End Patch",
       {{"a.txt", "K\n"}},
       {Entry("a.txt", "update", 1, 1)}},
      {"an add body keeps only its plus lines",
       {},
       "*** Add File:  spaced.txt \n+a\nignored\n+\n",
       {{"spaced.txt", "a\n\n"}},
       {Entry("spaced.txt", "add", 2, 0)}},
  };
  for (const auto& c : cases) {
    Workspace ws;
    Plant(ws, c.before);
    ApplyPatchTool tool(ws.root());

    // The dry run must report exactly the entries of the real run and leave every file as planted.
    auto dry = RunTool(tool, Args({{"patch", c.patch}, {"dry_run", true}}));
    ASSERT_TRUE(dry.ok()) << c.name << ": " << dry.result.text;
    EXPECT_EQ(dry.data()["dry_run"], true);
    EXPECT_EQ(dry.data()["files"], c.files) << c.name;
    EXPECT_EQ(Snapshot(ws), c.before) << c.name;

    auto out = RunTool(tool, Args({{"patch", c.patch}}));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.result.text;
    EXPECT_EQ(out.data()["files"], c.files) << c.name;
    EXPECT_EQ(out.data()["atomic"], true);
    // The count is of entries, not of files left. For example, "two updates then a move" reports 3
    // while only sub/c.txt remains.
    EXPECT_EQ(out.envelope["summary"],
              "applied patch to " + std::to_string(c.files.size()) + " files");
    EXPECT_EQ(Snapshot(ws), c.after) << c.name;
  }
}

TEST(ApplyPatchToolTest, HunkFailuresChangeNothing) {
  // Each file is shaped to defeat one kind of match: repeated lines, CRLF endings, no final
  // newline, and a final newline in the patch.
  const Files before = {{"a.txt", "dup\ndup\n"},
                        {"b.txt", "b\n"},
                        {"crlf.txt", "one\r\ntwo\r\n"},
                        {"nofinal.txt", "one\ntwo"},
                        {"tail.txt", "a\nb\n"}};
  struct Case {
    std::string patch;
    std::string path;
    std::string message;  // empty: only the code is checked
  };
  // The old text must occur exactly once. "-dup" gives "dup\n", found twice in a.txt. A hunk with
  // only "+y" has empty old text, which occurs at offsets 0, 1 and 2 of "b\n", so 3 times. LF
  // patch lines do not match crlf.txt, and "two\n" does not match the unterminated "two".
  const Case cases[] = {
      {"*** Add File: new.txt\n+n\n*** Update File: a.txt\n-dup\n+x\n*** End Patch", "a.txt",
       "hunk old text occurs 2 times, want exactly 1"},
      {"*** Update File: b.txt\n-zzz\n+y\n*** End Patch", "b.txt",
       "hunk old text occurs 0 times, want exactly 1"},
      {"*** Update File: b.txt\n+y\n*** End Patch", "b.txt",
       "hunk old text occurs 3 times, want exactly 1"},
      {"*** Update File: b.txt\n-b\n+B\n*** Add File: a.txt\n+x\n", "a.txt",
       "file already exists: a.txt"},
      {"*** Update File: b.txt\n*** Move to: a.txt\n", "b.txt",
       "move target already exists: a.txt"},
      {"*** Update File: missing.txt\n-x\n", "missing.txt", ""},
      {"*** Add File: ../outside/x.txt\n+x\n", "../outside/x.txt", ""},
      {"*** Update File: b.txt\n*** Move to: ../escape.txt\n", "b.txt", ""},
      {"*** Update File: crlf.txt\n one\n-two\n+2\n*** End Patch", "crlf.txt",
       "hunk old text occurs 0 times, want exactly 1"},
      {"*** Update File: nofinal.txt\n one\n-two\n+2\n*** End Patch", "nofinal.txt",
       "hunk old text occurs 0 times, want exactly 1"},
      // Without a closing line the final line break adds a blank context line.
      {"*** Update File: tail.txt\n-a\n+A\n", "tail.txt",
       "hunk old text occurs 0 times, want exactly 1"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    Plant(ws, before);
    ApplyPatchTool tool(ws.root());
    auto out = RunTool(tool, Args({{"patch", c.patch}}));
    EXPECT_EQ(out.code(), "patch.hunk_failed") << c.patch;
    // Details name the operation's own path: for a refused move this is the source b.txt, not the
    // target.
    EXPECT_EQ(out.envelope["error"]["details"], (nlohmann::json{{"path", c.path}})) << c.patch;
    if (!c.message.empty()) {
      EXPECT_EQ(out.message(), c.message) << c.patch;
    }
    // The workspace must be unchanged even when an earlier operation, such as the add of new.txt,
    // would have succeeded.
    EXPECT_EQ(Snapshot(ws), before) << c.patch;
  }
  // The same blank context line matches where the file has one.
  Workspace ws;
  // Here the hunk's old text is "a\n\n", which occurs once in "a\n\nb\n" and becomes "A\n\n".
  ws.Write("tail.txt", "a\n\nb\n");
  ApplyPatchTool tool(ws.root());
  ASSERT_TRUE(RunTool(tool, Args({{"patch", "*** Update File: tail.txt\n-a\n+A\n"}})).ok());
  EXPECT_EQ(ws.Read("tail.txt"), "A\n\nb\n");
}

TEST(ApplyPatchToolTest, RollbackAfterAFailedWrite) {
  Workspace ws;
  // The modes differ from the default so that the check can show the rollback restores permissions
  // as well as contents.
  ws.Write("a.txt", "a\n", 0640);
  ws.Write("b.txt", "b\n");
  ws.Write("d.txt", "delete me\n", 0600);
  // The new file z makes the folder z of z/new.txt impossible, after a.txt, the new a0.txt,
  // b.txt and z were written (writes go in path order) and d.txt was deleted.
  const Files before = Snapshot(ws);
  ApplyPatchTool tool(ws.root());
  auto out = RunTool(tool, Args({{"patch",
                                  "*** Update File: a.txt\n-a\n+A\n"
                                  "*** Add File: a0.txt\n+new\n"
                                  "*** Delete File: d.txt\n"
                                  "*** Update File: b.txt\n-b\n+B\n"
                                  "*** Add File: z\n+file\n"
                                  "*** Add File: z/new.txt\n+z\n"}}));
  // The failure is apply_failed rather than hunk_failed. Its message starts with the absolute path
  // of z and carries no details.
  EXPECT_EQ(out.code(), "patch.apply_failed");
  EXPECT_TRUE(out.message().starts_with("mkdir " + ws.Path("z") + ": ")) << out.message();
  EXPECT_FALSE(out.envelope["error"].contains("details"));
  // The rollback undoes every earlier step: it restores a.txt and b.txt, recreates the deleted
  // d.txt with its mode, and removes z and a0.txt.
  EXPECT_EQ(Snapshot(ws), before);
  EXPECT_EQ(ws.Mode("a.txt"), 0640);
  EXPECT_EQ(ws.Mode("d.txt"), 0600);
  EXPECT_FALSE(ws.Exists("a0.txt"));
}

TEST(ApplyPatchToolTest, SpecialFilesAndLinks) {
  Workspace ws;
  // victim.txt lies outside the root. It is reachable through the directory link "out" and through
  // the link t.txt.tmp.
  const std::string victim = ws.outside() + "/victim.txt";
  std::ofstream(victim) << "keep\n";
  ws.Symlink(ws.outside(), "out");
  ws.Write("t.txt", "old\n");
  // An update to t.txt must replace t.txt itself without writing through this link, which the
  // victim check below confirms.
  ws.Symlink(victim, "t.txt.tmp");
  ws.Fifo("pipe");
  ApplyPatchTool tool(ws.root());

  ASSERT_TRUE(
      RunTool(tool, Args({{"patch", "*** Update File: t.txt\n-old\n+new\n*** End Patch"}})).ok());
  EXPECT_EQ(ws.Read("t.txt"), "new\n");
  EXPECT_EQ(Workspace::ReadAbs(victim), "keep\n");

  // Paths through the out link are refused as hunk failures, both for an add and for a delete of
  // the outside file.
  EXPECT_EQ(RunTool(tool, Args({{"patch", "*** Add File: out/x.txt\n+x\n"}})).code(),
            "patch.hunk_failed");
  EXPECT_EQ(RunTool(tool, Args({{"patch", "*** Delete File: out/victim.txt\n"}})).code(),
            "patch.hunk_failed");
  // The FIFO is refused when opened, and the message names its absolute path.
  auto fifo = RunTool(tool, Args({{"patch", "*** Update File: pipe\n+x\n*** End Patch"}}));
  EXPECT_EQ(fifo.code(), "patch.hunk_failed");
  EXPECT_EQ(fifo.message(), "open " + ws.Path("pipe") + ": not a regular file");
  // No refused operation may have changed the outside file.
  EXPECT_EQ(Workspace::ReadAbs(victim), "keep\n");
}

}  // namespace
}  // namespace orvello::tools::builtin
