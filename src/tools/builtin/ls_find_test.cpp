/*
 * Tests the ls and find tools against temporary workspaces built with the test-support helpers.
 * The ls tests pin the listed entries, their types and sizes, the seven-key data record, limit
 * handling and the failure codes. The find tests build one shared tree and pin glob semantics,
 * result order, walk counters, the hidden-path override and the failures. RunTool hands back the
 * parsed envelope, so each check reads the summary, data and error codes straight from it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/builtin/ls.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using nlohmann::json;
using testsupport::Args;
using testsupport::RunTool;
using testsupport::Workspace;

// Collects one string field from each entry. A null value, which find returns when nothing
// matches, gives an empty vector instead of throwing.
std::vector<std::string> Names(const json& entries, const char* key) {
  std::vector<std::string> out;
  if (entries.is_null()) return out;
  for (const json& e : entries) out.push_back(e[key].get<std::string>());
  return out;
}

TEST(LSTool, ListsEverythingWithTypeAndSize) {
  Workspace ws;
  ws.Write("b.txt", "12345");
  // The hidden .git folder and the node_modules folder exist to show that ls, unlike find, lists
  // both.
  ws.Write(".git/HEAD", "ref\n");
  ws.Write("node_modules/x.js", "");
  ws.Write("dir/inner.txt", "");
  ws.Symlink("dir", "link");
  LSTool tool(ws.root());

  // Empty arguments take every default: the root folder and a limit of 200.
  auto o = RunTool(tool, "");
  ASSERT_TRUE(o.ok()) << o.result.text;
  // With an empty path the summary names the folder ".", while the data keeps the path as given,
  // "".
  EXPECT_EQ(o.envelope["summary"], "listed 5 entries in .");
  EXPECT_EQ(o.data()["path"], "");
  const json& entries = o.data()["entries"];
  // Names come back in byte order, which puts the dot-prefixed ".git" first.
  EXPECT_EQ(Names(entries, "name"),
            (std::vector<std::string>{".git", "b.txt", "dir", "link", "node_modules"}));
  EXPECT_EQ(Names(entries, "type"),
            (std::vector<std::string>{"dir", "file", "dir", "symlink", "dir"}));
  EXPECT_EQ(entries[1]["size"], 5);
  EXPECT_EQ(entries[3]["size"], 3);  // the link itself: "dir"
  EXPECT_EQ(o.data()["total_count"], 5);
  EXPECT_EQ(o.data()["returned_count"], 5);
  EXPECT_EQ(o.data()["truncated"], false);
  EXPECT_EQ(o.data()["has_more"], false);
  EXPECT_EQ(o.data()["next_page_hint"], "");
  // Pins the exact key set, so a new data field has to be added here on purpose.
  EXPECT_EQ(o.data().size(), 7u);

  auto named = RunTool(tool, Args({{"path", "dir"}}));
  EXPECT_EQ(named.envelope["summary"], "listed 1 entries in dir");
  // A folder whose name starts and ends with a space shows that the path is used, and reported,
  // untrimmed.
  ws.Write(" d /x", "");
  EXPECT_EQ(RunTool(tool, Args({{"path", " d "}})).envelope["summary"], "listed 1 entries in  d ");
}

TEST(LSTool, LimitAndTruncation) {
  Workspace ws;
  // Zero-padded names make byte order equal numeric order, so the entry at index 199 is "f199".
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    ws.Write(name, "");
  }
  LSTool tool(ws.root());
  // "{}" carries no limit, so the default of 200 applies and 50 of the 250 entries are cut.
  auto o = RunTool(tool, "{}");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.data()["entries"].size(), 200u);
  EXPECT_EQ(o.data()["entries"][199]["name"], "f199");
  EXPECT_EQ(o.data()["total_count"], 250);
  EXPECT_EQ(o.data()["truncated"], true);
  EXPECT_EQ(o.data()["has_more"], true);
  EXPECT_EQ(o.envelope["truncated"], true);
  EXPECT_EQ(o.data()["next_page_hint"],
            "List a more specific subdirectory or increase limit up to the runtime cap.");

  // A limit above the entry count returns all 250 entries and reports no truncation.
  auto big = RunTool(tool, Args({{"limit", 5000}}));
  EXPECT_EQ(big.data()["returned_count"], 250);
  EXPECT_EQ(big.data()["truncated"], false);
  auto two = RunTool(tool, Args({{"limit", 2}}));
  EXPECT_EQ(Names(two.data()["entries"], "name"), (std::vector<std::string>{"f000", "f001"}));
}

TEST(LSTool, Failures) {
  Workspace ws;
  ws.Write("file.txt", "x");
  LSTool tool(ws.root());
  struct Case {
    std::string args;
    std::string code;
  };
  // A file where a folder is expected fails on reading, and an escaping path fails on resolution.
  // A string limit and text that is not JSON both fail on decoding.
  const Case cases[] = {
      {R"({"path":"file.txt"})", "path.read_failed"},
      {R"({"path":"../outside"})", "path.resolve_failed"},
      {R"({"limit":"ten"})", "tool.invalid_args"},
      {"not json", "tool.invalid_args"},
  };
  for (const Case& c : cases) {
    auto o = RunTool(tool, c.args);
    EXPECT_EQ(o.code(), c.code) << c.args;
    EXPECT_EQ(o.envelope["summary"], "ls failed");
    // Each of these failures must be marked recoverable and carry the shared "ls failed" summary.
    EXPECT_EQ(o.envelope["error"]["recoverable"], true);
  }
  // Read failures echo the requested path in the error details.
  EXPECT_EQ(RunTool(tool, R"({"path":"file.txt"})").envelope["error"]["details"],
            json({{"path", "file.txt"}}));
  // Cancellation is detected even with empty arguments, which skip the decoder.
  EXPECT_EQ(RunTool(tool, "", testsupport::Cancelled()).code(), "context.canceled");
}

// A tree for find: docs with a nested guide, hidden and skipped folders, and two paths whose
// byte order differs from the walk order.
void BuildFindTree(const Workspace& ws) {
  // docs holds two Markdown files at different depths and one text file, so patterns can be
  // checked across the nested guide folder.
  ws.Write("docs/a.md", "");
  ws.Write("docs/guide/intro.md", "");
  ws.Write("docs/notes.txt", "");
  // By full path bytes, "a-b/x" sorts before "a/b" because '-' sorts before '/'. The expected
  // lists below rely on this to pin result order.
  ws.Write("a/b", "");
  ws.Write("a-b/x", "");
  // .github is hidden and node_modules is skipped by default. With include_hidden the first
  // becomes visible, while node_modules stays out.
  ws.Write(".github/ci.md", "");
  ws.Write("node_modules/readme.md", "");
  // This ignore rule keeps ignored.md out of the matches.
  ws.Write(".gitignore", "ignored.md\n");
  ws.Write("ignored.md", "");
  // logo.png is one of the three files the walk skips, as counted in DataAndLimits.
  ws.Write("logo.png", "");
}

TEST(FindTool, GlobsNamesAndPaths) {
  Workspace ws;
  BuildFindTree(ws);
  FindTool tool(ws.root(), false);
  struct Case {
    json args;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {{{"pattern", "docs/*.md"}}, {"docs/a.md", "docs/guide/intro.md"}},
      {{{"pattern", "*.md"}}, {"docs/a.md", "docs/guide/intro.md"}},
      {{{"pattern", "intro.md"}}, {"docs/guide/intro.md"}},
      {json::object(), {"a-b/x", "a/b", "docs/a.md", "docs/guide/intro.md", "docs/notes.txt"}},
      {{{"type", "dir"}}, {"a", "a-b", "docs", "docs/guide"}},
      {{{"type", "dir"}, {"path", "docs/guide"}}, {"docs/guide"}},
      {{{"type", "any"}, {"pattern", "docs*"}},
       {"docs", "docs/a.md", "docs/guide", "docs/guide/intro.md", "docs/notes.txt"}},
      {{{"pattern", "*.md"}, {"include_hidden", true}},
       {".github/ci.md", "docs/a.md", "docs/guide/intro.md"}},
      {{{"pattern", "[ab]*"}, {"path", "a"}}, {"a/b"}},
  };
  for (const Case& c : cases) {
    auto o = RunTool(tool, c.args.dump());
    ASSERT_TRUE(o.ok()) << o.result.text;
    EXPECT_EQ(Names(o.data()["matches"], "path"), c.paths) << c.args.dump();
  }
}

TEST(FindTool, DataAndLimits) {
  Workspace ws;
  BuildFindTree(ws);
  FindTool tool(ws.root(), false);

  // Empty arguments take every default, and the default limit is reported back as 200.
  auto all = RunTool(tool, "");
  ASSERT_TRUE(all.ok());
  const json& d = all.data();
  // The find data record has 13 keys; adding or removing one must update this count.
  EXPECT_EQ(d.size(), 13u);
  EXPECT_EQ(d["limit"], 200);
  EXPECT_EQ(d["returned_matches"], 5);
  EXPECT_EQ(d["truncated"], false);
  EXPECT_EQ(d["next_page_hint"], "");
  // Five files match and five folders are entered. The skip and ignore counters agree at three
  // files and two folders.
  EXPECT_EQ(d["scanned_files"], 5);
  EXPECT_EQ(d["scanned_dirs"], 5);   // root, a, a-b, docs, docs/guide
  EXPECT_EQ(d["skipped_files"], 3);  // .gitignore, ignored.md, logo.png
  EXPECT_EQ(d["ignored_files"], 3);
  EXPECT_EQ(d["skipped_dirs"], 2);  // .github, node_modules
  EXPECT_EQ(d["ignored_dirs"], 2);
  EXPECT_EQ(d["scan_limit_reached"], false);
  EXPECT_EQ(all.envelope["summary"], "found 5 matches");

  // Exactly as many matches as the limit: the walk stops there.
  auto exact = RunTool(tool, Args({{"limit", 5}}));
  EXPECT_EQ(exact.data()["returned_matches"], 5);
  // Truncation is reported even though no sixth match exists: the walk stopped on reaching the
  // limit without proving there were no more.
  EXPECT_EQ(exact.data()["truncated"], true);
  EXPECT_EQ(exact.data()["has_more"], true);
  EXPECT_EQ(exact.data()["scan_limit_reached"], true);
  EXPECT_EQ(exact.envelope["truncated"], true);
  EXPECT_EQ(exact.data()["next_page_hint"],
            "Search a narrower path or pattern, or increase limit up to the runtime cap.");

  auto none = RunTool(tool, Args({{"pattern", "*.rs"}}));
  ASSERT_TRUE(none.ok());
  // No matches give a null matches value, not an empty array, and the call still succeeds.
  EXPECT_TRUE(none.data()["matches"].is_null());
  EXPECT_EQ(none.data()["returned_matches"], 0);
  EXPECT_EQ(none.envelope["summary"], "found 0 matches");
}

TEST(FindTool, HiddenOverride) {
  Workspace ws;
  BuildFindTree(ws);
  // allow_hidden is true for this tool. Per call, include_hidden false overrides it, while an
  // explicit null counts as absent.
  FindTool allowing(ws.root(), true);
  auto absent = RunTool(allowing, Args({{"pattern", "ci.md"}}));
  EXPECT_EQ(absent.data()["returned_matches"], 1);
  auto refused = RunTool(allowing, Args({{"pattern", "ci.md"}, {"include_hidden", false}}));
  EXPECT_EQ(refused.data()["returned_matches"], 0);
  auto null_is_absent = RunTool(allowing, R"({"pattern":"ci.md","include_hidden":null})");
  EXPECT_EQ(null_is_absent.data()["returned_matches"], 1);
}

TEST(FindTool, Failures) {
  Workspace ws;
  BuildFindTree(ws);
  ws.Write("empty/.keep", "");
  FindTool tool(ws.root(), false);

  // Type values are case sensitive: "DIR" is refused, and its value is echoed in the details.
  auto bad_type = RunTool(tool, Args({{"type", "DIR"}}));
  EXPECT_EQ(bad_type.code(), "find.invalid_type");
  EXPECT_EQ(bad_type.message(), "type must be file, dir, or any");
  EXPECT_EQ(bad_type.envelope["error"]["details"], json({{"type", "DIR"}}));
  EXPECT_EQ(bad_type.envelope["summary"], "find failed");

  // An unterminated bracket is reported only when the walk tries to match it. It therefore
  // surfaces as find.walk_failed, with the search path in the details.
  auto bad_glob = RunTool(tool, Args({{"pattern", "[abc"}}));
  EXPECT_EQ(bad_glob.code(), "find.walk_failed");
  EXPECT_EQ(bad_glob.message(), "invalid pattern: syntax error in pattern");
  EXPECT_EQ(bad_glob.envelope["error"]["details"], json({{"path", ""}}));
  // Nothing visited, nothing judged.
  auto empty = RunTool(tool, Args({{"pattern", "[abc"}, {"path", "empty"}}));
  // The only entry in that folder is the hidden .keep, so the bad pattern is never tried and the
  // call succeeds.
  EXPECT_TRUE(empty.ok()) << empty.result.text;

  EXPECT_EQ(RunTool(tool, Args({{"path", "../outside"}})).code(), "path.resolve_failed");
  // A fractional limit is a decode error, not a value to round.
  EXPECT_EQ(RunTool(tool, Args({{"limit", 1.5}})).code(), "tool.invalid_args");
  EXPECT_EQ(RunTool(tool, "{}", testsupport::Cancelled()).code(), "context.canceled");
}

TEST(LSFindTools, Metadata) {
  LSTool ls("/tmp");
  FindTool find("/tmp", false);
  // Both tools must expose metadata through MetadataTool, with the read-workspace permission and a
  // schema that refuses extra keys.
  for (Tool* t : std::initializer_list<Tool*>{&ls, &find}) {
    auto* m = dynamic_cast<MetadataTool*>(t);
    ASSERT_NE(m, nullptr);
    ToolMetadata md = m->Metadata();
    EXPECT_EQ(md.name, t->Name());
    EXPECT_EQ(md.permission_class, PermissionClass(kPermissionReadWorkspace));
    EXPECT_TRUE(md.requires_workspace);
    EXPECT_FALSE(md.affects_paths);
    json schema = json::parse(t->Schema());
    EXPECT_EQ(schema["additionalProperties"], false);
  }
  // find's type property is limited to exactly these three values.
  EXPECT_EQ(json::parse(find.Schema())["properties"]["type"]["enum"], json({"file", "dir", "any"}));
}

}  // namespace
}  // namespace orvello::tools::builtin
