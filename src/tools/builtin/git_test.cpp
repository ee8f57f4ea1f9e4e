/*
 * Tests the git tools at two levels: ParseGitStatus and ParseNumstat over hand-built NUL-separated
 * text, and GitStatusTool, GitDiffTool and RunGit against real repositories built in a temporary
 * workspace. The fixture points HOME and XDG_CONFIG_HOME at a folder beside the workspace, turns
 * off the system configuration and sets a ceiling one folder up, so only the repository a test
 * builds can affect git. Some tests put a shell script named git first on PATH, either to log each
 * argument list and environment or to produce chosen output, exit codes and delays. Others
 * configure hooks, filters and external diff commands, prove that plain git runs them, then check
 * that the tools do not.
 */
#include "tools/builtin/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/command.h"
#include "tools/builtin/bash.h"
#include "tools/builtin/shell_test_support.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::Args;
using testsupport::RunTool;
using testsupport::ScopedEnv;
using testsupport::Workspace;

// The fixed options every tool run begins with, in the form the logging script prints them: "$*"
// joins the arguments with single spaces. The argument-list test compares whole log lines against
// this prefix, so any change to the fixed options RunGit passes must be made here too.
constexpr std::string_view kGitPrefix =
    "-c core.fsmonitor=false -c core.quotePath=false -c core.hooksPath=/dev/null "
    "--no-optional-locks --literal-pathspecs ";

// NUL-separated output as git prints it with -z.
std::string Z(std::string_view text) {
  // Tables are written with '|' for each NUL git prints under -z, which keeps them readable; as a
  // result a name containing '|' cannot be written in these tables.
  std::string out(text);
  std::replace(out.begin(), out.end(), '|', '\0');
  return out;
}

TEST(GitParseTest, StatusTable) {
  struct Case {
    std::string name;
    std::string output;
    bool include_untracked;
    nlohmann::json want;
  } cases[] = {
      {"clean",
       Z("## main|"),
       false,
       {{"ahead", 0},
        {"behind", 0},
        {"branch", "main"},
        {"files", nullptr},
        {"is_repo", true},
        {"returned_count", 0},
        {"total_count", 0},
        {"truncated", false}}},
      {"tracking and kinds",
       Z("## main...origin/main [ahead 2, behind 1]| M a.txt|M  b.txt|MM c.txt|?? new.txt|||"),
       false,
       {{"ahead", 2},
        {"behind", 1},
        {"branch", "main"},
        {"upstream", "origin/main"},
        {"files",
         {{{"path", "a.txt"}, {"status", "M"}},
          {{"path", "b.txt"}, {"status", "M"}},
          {{"path", "c.txt"}, {"status", "MM"}}}},
        {"is_repo", true},
        {"returned_count", 3},
        {"total_count", 3},
        {"truncated", false}}},
      {"untracked included",
       Z("## main|?? new.txt|?? dir/|"),
       true,
       {{"ahead", 0},
        {"behind", 0},
        {"branch", "main"},
        {"files", {{{"path", "new.txt"}, {"status", "??"}}, {{"path", "dir/"}, {"status", "??"}}}},
        {"is_repo", true},
        {"returned_count", 2},
        {"total_count", 2},
        {"truncated", false}}},
      {"gone upstream",
       Z("## main...origin/main [gone]|"),
       false,
       {{"ahead", 0},
        {"behind", 0},
        {"branch", "main"},
        {"upstream", "origin/main"},
        {"files", nullptr},
        {"is_repo", true},
        {"returned_count", 0},
        {"total_count", 0},
        {"truncated", false}}},
      {"upstream without tracking, not trimmed",
       Z("## main...origin/main |"),
       false,
       {{"ahead", 0},
        {"behind", 0},
        {"branch", "main"},
        {"upstream", "origin/main "},
        {"files", nullptr},
        {"is_repo", true},
        {"returned_count", 0},
        {"total_count", 0},
        {"truncated", false}}},
      {"bad counts",
       Z("## main...o/main [ahead x, behind -2]|"),
       false,
       {{"ahead", 0},
        {"behind", -2},
        {"branch", "main"},
        {"upstream", "o/main"},
        {"files", nullptr},
        {"is_repo", true},
        {"returned_count", 0},
        {"total_count", 0},
        {"truncated", false}}},
      {"detached with moves and names as they are",
       Z("## HEAD (no branch)|R  c  d.txt|a b.txt| M ü.txt| M t\tab |C  copy|orig|M"),
       false,
       {{"ahead", 0},
        {"behind", 0},
        {"branch", "HEAD (no branch)"},
        {"files",
         {{{"path", "a b.txt -> c  d.txt"}, {"status", "R"}},
          {{"path", "ü.txt"}, {"status", "M"}},
          {{"path", "t\tab "}, {"status", "M"}},
          {{"path", "orig -> copy"}, {"status", "C"}}}},
        {"is_repo", true},
        {"returned_count", 4},
        {"total_count", 4},
        {"truncated", false}}},
      {"no branch line",
       Z(" D gone.txt|"),
       false,
       {{"files", {{{"path", "gone.txt"}, {"status", "D"}}}},
        {"is_repo", true},
        {"returned_count", 1},
        {"total_count", 1},
        {"truncated", false}}},
      {"no commits yet",
       Z("## No commits yet on main|A  x|"),
       false,
       {{"ahead", 0},
        {"behind", 0},
        {"branch", "No commits yet on main"},
        {"files", {{{"path", "x"}, {"status", "A"}}}},
        {"is_repo", true},
        {"returned_count", 1},
        {"total_count", 1},
        {"truncated", false}}},
  };
  // SCOPED_TRACE tags any failure with the case name, so one failing case does not hide which row
  // it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseGitStatus(c.output, c.include_untracked), c.want);
  }

  // Cap check: 2001 tracked changes followed by one untracked entry. With include_untracked false
  // the untracked entry counts toward nothing, so total_count is 2001. Only the first 2000 entries
  // in output order are kept (kGitStatusMaxFiles), so the last returned path is f1999 and
  // truncated is true.
  std::string many = Z("## main|");
  for (int i = 0; i < 2001; ++i) many += Z(" M f" + std::to_string(i) + "|");
  many += Z("?? skipped.txt|");
  auto capped = ParseGitStatus(many, false);
  EXPECT_EQ(capped["files"].size(), 2000u);
  EXPECT_EQ(capped["files"][1999]["path"], "f1999");
  EXPECT_EQ(capped["returned_count"], 2000);
  EXPECT_EQ(capped["total_count"], 2001);
  EXPECT_EQ(capped["truncated"], true);
}

// ParseNumstat splits each record on its first two tabs only.
TEST(GitParseTest, NumstatTable) {
  EXPECT_EQ(ParseNumstat(""), nullptr);
  // Records that are empty or contain only blanks produce no entry, so the result is null rather
  // than an empty array.
  EXPECT_EQ(ParseNumstat(Z("|  |")), nullptr);
  // Traced row by row. Binary "-\t-" counts become 0 and 0. An empty path after the second tab
  // marks a move, whose old and new names fill the next two records ("a b.txt => c  d.txt").
  // "7\tonly-two" has one tab and is skipped. In " t\tab " the tab after the second one belongs to
  // the name, so the name is kept whole.
  EXPECT_EQ(ParseNumstat(Z("3\t1\ta.txt|"
                           "-\t-\tbin.dat|"
                           "0\t0\t|a b.txt|c  d.txt|"
                           "7\tonly-two|"
                           "5\t2\tü.txt|"
                           "1\t0\t t\tab |")),
            nlohmann::json({{{"added", 3}, {"deleted", 1}, {"path", "a.txt"}},
                            {{"added", 0}, {"deleted", 0}, {"path", "bin.dat"}},
                            {{"added", 0}, {"deleted", 0}, {"path", "a b.txt => c  d.txt"}},
                            {{"added", 5}, {"deleted", 2}, {"path", "ü.txt"}},
                            {{"added", 1}, {"deleted", 0}, {"path", " t\tab "}}}));
  // A move cut off by the end of the output is left out.
  EXPECT_EQ(ParseNumstat(Z("0\t0\t|a|")), nullptr);
}

// A workspace that is a git repository, with git's configuration confined to temp folders.
class GitToolTest : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME point at a folder beside the workspace, so no user configuration
  // applies. GIT_CONFIG_NOSYSTEM skips the system file. The ceiling at the workspace's parent
  // stops discovery there, so before InitRepo the workspace is not inside any repository. The
  // author and committer variables let commits succeed without any user configuration. ws_ is
  // declared first, so ws_.Path is usable in these initializers.
  GitToolTest()
      : home_("HOME", ws_.Path("../home")),
        xdg_("XDG_CONFIG_HOME", ws_.Path("../home/.config")),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        ceiling_("GIT_CEILING_DIRECTORIES", ws_.Path("..")),
        author_("GIT_AUTHOR_NAME", "Test"),
        author_email_("GIT_AUTHOR_EMAIL", "test@example.com"),
        committer_("GIT_COMMITTER_NAME", "Test"),
        committer_email_("GIT_COMMITTER_EMAIL", "test@example.com"),
        status_(ws_.root()),
        diff_(ws_.root()) {}

  // Runs the git found on PATH at call time in the workspace root, with standard error merged into
  // the captured output so failures show git's message. Because the ASSERT sits inside a void
  // helper, a failure returns only from this helper and the calling test continues.
  void Git(std::vector<std::string> args) {
    process::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = ws_.root();
    cmd.stdout_to = process::Output::Capture();
    cmd.stderr_to = process::Output::SameAsStdout();
    auto r = process::Run(Background(), cmd);
    ASSERT_TRUE(r.Success()) << cmd.argv[1] << ": " << r.stdout_buf.String();
  }

  // The ten-line a.txt is what the hunk headers in the diff tests are computed from. The other two
  // files give a name with a blank and a non-ASCII name for later renames and edits.
  void InitRepo() {
    Git({"init", "-q", "-b", "main"});
    ws_.Write("a.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n");
    ws_.Write("a b.txt", "spaced\n");
    ws_.Write("ü.txt", "umlaut\n");
    Git({"add", "."});
    Git({"commit", "-q", "-m", "init"});
  }

  Workspace ws_;
  ScopedEnv home_, xdg_, nosystem_, ceiling_, author_, author_email_, committer_, committer_email_;
  GitStatusTool status_;
  GitDiffTool diff_;
};

TEST_F(GitToolTest, ToolsDescribeThemselves) {
  EXPECT_EQ(status_.Name(), "git_status");
  EXPECT_EQ(diff_.Name(), "git_diff");
  EXPECT_EQ(status_.Description(),
            "Read workspace git status without mutating the repository. Use before editing to "
            "protect user changes and after editing to summarize exactly what changed.");
  EXPECT_EQ(diff_.Description(),
            "Read a bounded git diff for workspace changes without mutating the repository. Use "
            "this to review edits before final answers, commits, or PR summaries.");
  for (Tool* tool : std::initializer_list<Tool*>{&status_, &diff_}) {
    // Schema() must already be compact: compacting it again has to give back the same text.
    EXPECT_EQ(*json::Compact(tool->Schema()), tool->Schema());
    auto schema = nlohmann::json::parse(tool->Schema());
    EXPECT_FALSE(schema.contains("required"));
    EXPECT_EQ(schema["additionalProperties"], false);
    // Both tools derive from MetadataTool, so this cast is not null. The metadata must repeat Name
    // and Description and mark the tool read_workspace.
    auto* meta = dynamic_cast<MetadataTool*>(tool);
    EXPECT_EQ(meta->Metadata(), (ToolMetadata{.name = tool->Name(),
                                              .description = tool->Description(),
                                              .permission_class = "read_workspace",
                                              .requires_workspace = true}));
  }
  // These checks read the raw schema text. A default nlohmann::json object would sort the keys
  // alphabetically, so this order must come from the text Schema() returns.
  const std::string d = diff_.Schema();
  EXPECT_LT(d.find("\"paths\""), d.find("\"staged\""));
  EXPECT_LT(d.find("\"staged\""), d.find("\"context_lines\""));
  EXPECT_LT(d.find("\"context_lines\""), d.find("\"limit_bytes\""));
}

// Covers a clean tree first, then ahead and behind counts, a staged rename, a modified non-ASCII
// file, an untracked file and a detached HEAD.
TEST_F(GitToolTest, StatusOfARealRepository) {
  InitRepo();
  auto clean = RunTool(status_, "");
  ASSERT_TRUE(clean.ok()) << clean.result.text;
  EXPECT_EQ(clean.envelope["summary"], "read git status");
  EXPECT_EQ(clean.data(), nlohmann::json({{"ahead", 0},
                                          {"behind", 0},
                                          {"branch", "main"},
                                          {"files", nullptr},
                                          {"is_repo", true},
                                          {"returned_count", 0},
                                          {"total_count", 0},
                                          {"truncated", false}}));

  // An upstream one commit ahead of us while we are two ahead of it.
  Git({"checkout", "-q", "-b", "elsewhere"});
  ws_.Write("x.txt", "x\n");
  Git({"add", "x.txt"});
  Git({"commit", "-q", "-m", "elsewhere"});
  // origin/main is made to point at the one extra commit. The local branch is then deleted, so
  // that commit is reachable only through the remote-tracking ref.
  Git({"update-ref", "refs/remotes/origin/main", "elsewhere"});
  Git({"checkout", "-q", "main"});
  Git({"branch", "-q", "-D", "elsewhere"});
  // The remote is configured but nothing is ever fetched from it; the tracked ref is the one
  // written by update-ref above.
  Git({"remote", "add", "origin", ws_.Path("../remote.git")});
  Git({"branch", "-q", "--set-upstream-to=origin/main"});
  // Two empty commits on main against one commit on origin/main give ahead 2 and behind 1.
  Git({"commit", "-q", "--allow-empty", "-m", "two"});
  Git({"commit", "-q", "--allow-empty", "-m", "three"});

  // git mv stages the rename, so status reports it as R with "old -> new". new.txt stays untracked
  // and is left out by default.
  Git({"mv", "a b.txt", "c  d.txt"});
  ws_.Write("ü.txt", "changed\n");
  ws_.Write("new.txt", "n\n");
  auto dirty = RunTool(status_, "{}");
  ASSERT_TRUE(dirty.ok()) << dirty.result.text;
  EXPECT_EQ(dirty.data(), nlohmann::json({{"ahead", 2},
                                          {"behind", 1},
                                          {"branch", "main"},
                                          {"upstream", "origin/main"},
                                          {"files",
                                           {{{"path", "a b.txt -> c  d.txt"}, {"status", "R"}},
                                            {{"path", "ü.txt"}, {"status", "M"}}}},
                                          {"is_repo", true},
                                          {"returned_count", 2},
                                          {"total_count", 2},
                                          {"truncated", false}}));
  // The mixed-case key is still accepted, so argument names are matched without regard to case.
  // The untracked file comes last and brings the total to 3.
  auto with_new = RunTool(status_, R"({"Include_Untracked":true})");
  EXPECT_EQ(with_new.data()["files"].back(),
            nlohmann::json({{"path", "new.txt"}, {"status", "??"}}));
  EXPECT_EQ(with_new.data()["total_count"], 3);

  // A detached HEAD has no upstream, so the upstream key is missing and ahead stays 0.
  Git({"checkout", "-q", "--detach"});
  auto detached = RunTool(status_, "");
  EXPECT_EQ(detached.data()["branch"], "HEAD (no branch)");
  EXPECT_EQ(detached.data()["ahead"], 0);
  EXPECT_FALSE(detached.data().contains("upstream"));
}

// 2001 untracked files and no tracked changes. The cap and the truncated flag apply only when
// untracked files are asked for; without them the count is 0 and the envelope is not marked
// truncated.
TEST_F(GitToolTest, StatusCapsTheFileList) {
  InitRepo();
  for (int i = 0; i < 2001; ++i) ws_.Write("n" + std::to_string(i), "");
  auto o = RunTool(status_, R"({"include_untracked":true})");
  ASSERT_TRUE(o.ok()) << o.message();
  EXPECT_EQ(o.data()["returned_count"], 2000);
  EXPECT_EQ(o.data()["total_count"], 2001);
  EXPECT_EQ(o.data()["truncated"], true);
  EXPECT_EQ(o.envelope["truncated"], true);
  auto tracked_only = RunTool(status_, "");
  EXPECT_EQ(tracked_only.data()["total_count"], 0);
  EXPECT_EQ(tracked_only.envelope["truncated"], false);
}

TEST_F(GitToolTest, StatusFailures) {
  // No repository exists yet and the fixture's ceiling stops discovery, so git exits with 128. The
  // failure is reported as recoverable.
  auto outside = RunTool(status_, "");
  EXPECT_EQ(outside.code(), "git.not_repo");
  EXPECT_EQ(outside.envelope["summary"], "git_status failed");
  EXPECT_TRUE(outside.message().starts_with("exit status 128: fatal: not a git repository"))
      << outside.message();
  EXPECT_TRUE(outside.envelope["error"]["recoverable"].get<bool>());

  InitRepo();
  auto bad = RunTool(status_, R"({"include_untracked":"yes"})");
  EXPECT_EQ(bad.code(), "tool.invalid_args");
  // A cancelled context is reported as git.not_repo. The message follows the "<process error>:
  // <trimmed output>" form, and nothing follows the colon because git printed nothing.
  auto cancelled = RunTool(status_, "", testsupport::Cancelled());
  EXPECT_EQ(cancelled.code(), "git.not_repo");
  EXPECT_EQ(cancelled.message(), "context canceled: ");
}

// a.txt changes on line five. bin.dat is staged only, so it is absent from the unstaged diff.
// ü.txt gains one line.
TEST_F(GitToolTest, DiffOfARealRepository) {
  InitRepo();
  ws_.Write("a.txt", "one\ntwo\nthree\nfour\nFIVE\nsix\nseven\neight\nnine\nten\n");
  ws_.Write("bin.dat", std::string("\0\1\2", 3));
  Git({"add", "bin.dat"});
  ws_.Write("ü.txt", "umlaut\nmore\n");

  auto o = RunTool(diff_, "");
  ASSERT_TRUE(o.ok()) << o.result.text;
  EXPECT_EQ(o.envelope["summary"], "read git diff");
  EXPECT_EQ(o.data()["stats"], nlohmann::json({{{"added", 1}, {"deleted", 1}, {"path", "a.txt"}},
                                               {{"added", 1}, {"deleted", 0}, {"path", "ü.txt"}}}));
  const std::string diff = o.data()["diff"];
  // Three context lines when the argument is left out.
  EXPECT_NE(diff.find("@@ -2,7 +2,7 @@ one\n two\n three\n four\n-five\n+FIVE\n six\n seven\n "
                      "eight\ndiff"),
            std::string::npos)
      << diff;
  EXPECT_NE(diff.find("+++ b/ü.txt"), std::string::npos);
  EXPECT_EQ(o.data()["truncated"], false);

  auto tight = RunTool(diff_, R"({"paths":["a.txt"],"context_lines":0})");
  const std::string tight_diff = tight.data()["diff"];
  // With zero context the hunk covers a single line, so git writes "-5 +5" without a count.
  EXPECT_TRUE(tight_diff.ends_with("@@ -5 +5 @@ four\n-five\n+FIVE\n")) << tight_diff;
  EXPECT_EQ(tight.data()["stats"].size(), 1u);

  // The staged view contains only the binary file. Its counts are 0 and 0, and the patch text
  // shows git's "Binary files" line.
  auto staged = RunTool(diff_, R"({"staged":true})");
  EXPECT_EQ(staged.data()["stats"],
            nlohmann::json({{{"added", 0}, {"deleted", 0}, {"path", "bin.dat"}}}));
  EXPECT_NE(staged.data()["diff"].get<std::string>().find("Binary files"), std::string::npos);

  // A path with no changes gives an empty diff, null stats and no truncation.
  auto none = RunTool(diff_, R"({"paths":["b.txt"]})");
  EXPECT_EQ(none.data(), nlohmann::json({{"diff", ""}, {"stats", nullptr}, {"truncated", false}}));

  // The limit: exactly the diff's length is kept whole, one byte less is cut and marked.
  const int64_t length = static_cast<int64_t>(diff.size());
  // limit_bytes equal to the diff's length keeps it whole. One byte less cuts it to length-1 bytes
  // and appends "\n[diff truncated]", and both the data and the envelope are marked truncated.
  auto exact = RunTool(diff_, Args({{"limit_bytes", length}}));
  EXPECT_EQ(exact.data()["diff"], diff);
  EXPECT_EQ(exact.data()["truncated"], false);
  auto cut = RunTool(diff_, Args({{"limit_bytes", length - 1}}));
  EXPECT_EQ(cut.data()["diff"], diff.substr(0, length - 1) + "\n[diff truncated]");
  EXPECT_EQ(cut.data()["truncated"], true);
  EXPECT_EQ(cut.envelope["truncated"], true);
}

TEST_F(GitToolTest, DiffFailures) {
  auto outside = RunTool(diff_, "");
  EXPECT_EQ(outside.code(), "git.not_repo");
  EXPECT_EQ(outside.envelope["summary"], "git_diff failed");
  EXPECT_TRUE(outside.message().starts_with("exit status 129: ") ||
              outside.message().starts_with("exit status 128: "))
      << outside.message();

  InitRepo();
  // One path outside the workspace fails the whole call, even alongside a valid one. The error
  // details name the offending path.
  auto escape = RunTool(diff_, R"({"paths":["a.txt","../outside.txt"]})");
  EXPECT_EQ(escape.code(), "path.resolve_failed");
  EXPECT_EQ(escape.message(),
            "path \"../outside.txt\" is outside workspace \"" + ws_.root() + "\"");
  EXPECT_EQ(escape.envelope["error"]["details"], nlohmann::json({{"path", "../outside.txt"}}));
  // paths must be an array, so a bare string is rejected as invalid arguments.
  auto bad = RunTool(diff_, R"({"paths":"a.txt"})");
  EXPECT_EQ(bad.code(), "tool.invalid_args");
}

// A workspace inside a larger repository: git_diff's paths name files, never pathspec magic that
// reaches the rest of the repository.
TEST_F(GitToolTest, DiffPathsAreLiteral) {
  InitRepo();
  ws_.Write("inner/x.txt", "x\n");
  Git({"add", "inner/x.txt"});
  Git({"commit", "-q", "-m", "inner"});
  ws_.Write("a.txt", "secret change\n");
  ws_.Write("inner/x.txt", "inner change\n");
  // The tool's root is a folder inside the repository, while a.txt at the repository top holds the
  // change that must stay hidden.
  GitDiffTool inner(ws_.Path("inner"));
  // Each magic form is either rejected when it is resolved against the workspace, or passed to git
  // as a literal name that matches no file. In both cases a.txt's change must not appear.
  for (const char* path : {":(top)a.txt", ":/a.txt", "../*.txt"}) {
    SCOPED_TRACE(path);
    auto o = RunTool(inner, Args({{"paths", {path}}}));
    if (!o.ok()) {
      EXPECT_EQ(o.code(), "path.resolve_failed");
      continue;
    }
    EXPECT_EQ(o.data()["diff"].get<std::string>().find("secret"), std::string::npos);
    EXPECT_EQ(o.data()["stats"], nullptr);
  }
  // Numstat names the file relative to the repository top, so the path is "inner/x.txt" even
  // though the tool's root is inner.
  auto own = RunTool(inner, R"({"paths":["x.txt"]})");
  EXPECT_EQ(own.data()["stats"],
            nlohmann::json({{{"added", 1}, {"deleted", 1}, {"path", "inner/x.txt"}}}));
}

// A status never rewrites the index, so it cannot collide with the user's own git commands.
TEST_F(GitToolTest, StatusLeavesTheIndexAlone) {
  InitRepo();
  const std::string before = Workspace::ReadAbs(ws_.Path(".git/index"));
  // Other times on an unchanged tracked file make git want to refresh the index.
  struct timeval past[2] = {{::time(nullptr) - 100, 0}, {::time(nullptr) - 100, 0}};
  ASSERT_EQ(::utimes(ws_.Path("a.txt").c_str(), past), 0);
  ASSERT_TRUE(RunTool(status_, "").ok());
  EXPECT_EQ(Workspace::ReadAbs(ws_.Path(".git/index")), before);
  EXPECT_FALSE(std::filesystem::exists(ws_.Path(".git/index.lock")));
}

// A stand-in git on PATH records the argument lists and the environment it is given.
TEST_F(GitToolTest, ArgumentListsAndEnvironment) {
  // The script logs "$*" and three environment variables separated by '|'. For rev-parse it prints
  // its working folder, so the repository top it reports is the workspace root. The filter query
  // prints nothing, so no extra "-c" pairs appear.
  const std::string bin = ws_.Path("../bin");
  const std::string log = ws_.Path("../git.log");
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/git");
    script << "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$*\" \"$GIT_TERMINAL_PROMPT\" \"$LC_ALL\" "
              "\"$GIT_CONFIG_NOSYSTEM\" >> '"
           << log << "'\n"
           << "case \"$*\" in *rev-parse*) pwd ;; esac\n";
  }
  ::chmod((bin + "/git").c_str(), 0755);
  ws_.Write("a.txt", "");
  ws_.Write("sub/b.txt", "");
  // The PATH keeps the script ahead of any real git.
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");

  // Reads the log and then deletes it, so each call returns only the runs made since the previous
  // call.
  auto lines = [&] {
    std::string text = Workspace::ReadAbs(log);
    std::filesystem::remove(log);
    std::vector<std::string> out;
    for (std::string_view rest = text; !rest.empty();) {
      size_t nl = rest.find('\n');
      out.emplace_back(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return out;
  };
  const std::string p(kGitPrefix);
  // The expected values are GIT_TERMINAL_PROMPT=0, LC_ALL=C and GIT_CONFIG_NOSYSTEM=1. The fixture
  // also sets the last one, so this check alone does not show the tool setting it.
  const std::string env = "|0|C|1";
  const std::string where = p + "rev-parse --show-toplevel" + env;
  // The doubled backslash in source is one backslash in the logged argument.
  const std::string filters = p + "config --name-only -z --get-regexp ^filter\\." + env;

  ASSERT_TRUE(RunTool(status_, "").ok());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{where, filters, p + "status --porcelain=v1 -b -z" + env}));

  // Every diff call runs numstat first and the patch second. Both carry --cached and a "--" before
  // the paths.
  ASSERT_TRUE(RunTool(diff_, R"({"staged":true,"paths":["a.txt"]})").ok());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                where, filters,
                p + "diff --numstat -z --no-ext-diff --no-textconv --cached -- a.txt" + env,
                p + "diff -U3 --no-ext-diff --no-textconv --cached -- a.txt" + env}));

  // Context lines: a negative value or null falls back to the default 3, and 0 and 12 pass
  // through. "sub/../a.txt" is normalized to "a.txt". ":(top)b.txt" and "-x" resolve inside the
  // workspace and reach git as names after "--", where literal pathspecs keep them plain.
  struct Case {
    std::string args;
    std::string want_diff;
  } cases[] = {
      {R"({"context_lines":0})", "diff -U0 --no-ext-diff --no-textconv"},
      {R"({"context_lines":-2})", "diff -U3 --no-ext-diff --no-textconv"},
      {R"({"context_lines":null})", "diff -U3 --no-ext-diff --no-textconv"},
      {R"({"context_lines":12})", "diff -U12 --no-ext-diff --no-textconv"},
      {R"({"paths":["sub/../a.txt", "sub", ":(top)b.txt", "-x"]})",
       "diff -U3 --no-ext-diff --no-textconv -- a.txt sub :(top)b.txt -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_TRUE(RunTool(diff_, c.args).ok());
    auto got = lines();
    // The four runs are the discovery, the filter query, numstat and the patch. Index 3 is the
    // patch run.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], p + c.want_diff + env);
  }

  // A path outside the workspace stops the call before git runs.
  EXPECT_EQ(RunTool(diff_, R"({"paths":["../outside.txt"]})").code(), "path.resolve_failed");
  EXPECT_TRUE(lines().empty());
}

TEST_F(GitToolTest, RunGitKeepsStandardErrorApartAndEndsAtItsDeadline) {
  const std::string bin = ws_.Path("../bin");
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/git");
    script << "#!/bin/sh\n"
              "case \"$*\" in\n"
              "  *warn*) echo 'warning: noise' >&2; printf 'data' ;;\n"
              "  *fail*) printf 'partial'; echo '  fatal: no  ' >&2; exit 128 ;;\n"
              "  *hang*) exec sleep 30 ;;\n"
              "esac\n";
  }
  ::chmod((bin + "/git").c_str(), 0755);
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");

  // With stdout_only, "warn" keeps git's standard error out of output and puts it in error_output
  // instead, and a successful exit sets no error.
  GitOutput warn = RunGit(Background(), ws_.root(), {"warn"}, {.stdout_only = true});
  EXPECT_FALSE(warn.error);
  EXPECT_EQ(warn.output, "data");
  EXPECT_EQ(warn.error_output, "warning: noise\n");

  // The partial standard output is still returned. error_output keeps the stream untrimmed, while
  // the error message trims it: "  fatal: no  " becomes "fatal: no".
  GitOutput fail = RunGit(Background(), ws_.root(), {"fail"}, {.stdout_only = true});
  ASSERT_TRUE(fail.error);
  EXPECT_EQ(fail.output, "partial");
  EXPECT_EQ(fail.error_output, "  fatal: no  \n");
  EXPECT_EQ(fail.error->Message(), "exit status 128: fatal: no");

  // Without stdout_only the tools keep reading both streams as one.
  GitOutput mixed = RunGit(Background(), ws_.root(), {"warn"});
  EXPECT_EQ(mixed.output, "warning: noise\ndata");
  EXPECT_EQ(mixed.error_output, "");

  // exec makes the sleep the very process RunGit started, so ending that process at the 200 ms
  // deadline ends the sleep. The run reports both an error and timed_out.
  GitOutput hang = RunGit(Background(), ws_.root(), {"hang"},
                          {.stdout_only = true, .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(hang.error);
  EXPECT_TRUE(hang.timed_out);
}

// A repository whose own configuration names commands to run for status and diff.
TEST_F(GitToolTest, RepositoryConfigurationRunsNoCommands) {
  // The hook prints HOOKED, which would appear in diff output if it ran, and appends to the marker
  // file, which proves it ran at all.
  InitRepo();
  const std::string marker = ws_.Path("../ran");
  const std::string hook = ws_.Path("../hook.sh");
  {
    std::ofstream script(hook);
    script << "#!/bin/sh\necho HOOKED\necho \"$0 $*\" >> '" << marker << "'\n";
  }
  ::chmod(hook.c_str(), 0755);
  Git({"config", "core.fsmonitor", hook});
  Git({"config", "diff.external", hook});
  Git({"config", "diff.evil.textconv", hook});
  ws_.Write(".gitattributes", "*.txt diff=evil\n");
  ws_.Write("a.txt", "changed\n");

  // The configuration is live: plain git runs the hook.
  Git({"status"});
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
  Git({"-c", "core.fsmonitor=false", "diff"});
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);

  auto status = RunTool(status_, "");
  EXPECT_TRUE(status.ok()) << status.result.text;
  auto diff = RunTool(diff_, "");
  ASSERT_TRUE(diff.ok()) << diff.result.text;
  // The tool's diff shows the real change, and no hook output is mixed into it.
  EXPECT_NE(diff.data()["diff"].get<std::string>().find("+changed"), std::string::npos);
  EXPECT_EQ(diff.data()["diff"].get<std::string>().find("HOOKED"), std::string::npos);
  Git({"add", "a.txt"});
  std::filesystem::remove(marker);  // git add itself may run the monitor
  EXPECT_TRUE(RunTool(diff_, R"({"staged":true})").ok());
  EXPECT_FALSE(std::filesystem::exists(marker)) << Workspace::ReadAbs(marker);
}

// A repository whose configuration and attributes name filter drivers and hooks: plain git runs
// them on every status, the tools never do.
TEST_F(GitToolTest, FilterDriversAndHooksNeverRun) {
  InitRepo();
  const std::string marker = ws_.Path("../MARK");
  const std::string touch = "touch '" + marker + "'; cat";
  // filter.a.b names a driver whose own name contains a dot. Emptying drivers must therefore use
  // the whole middle part of each key, not just the text up to the first dot.
  Git({"config", "filter.evil.clean", touch});
  Git({"config", "filter.evil.smudge", touch});
  Git({"config", "filter.evil.required", "true"});
  Git({"config", "filter.a.b.clean", touch});
  const std::string hooks = ws_.Path("../hooks");
  std::filesystem::create_directories(hooks);
  // These hooks can fire on index and ref changes. The tool runs pass core.hooksPath=/dev/null,
  // which overrides this configured folder.
  for (const char* hook : {"post-index-change", "reference-transaction"}) {
    std::ofstream(hooks + "/" + hook) << "#!/bin/sh\n" << touch << "\n";
    ::chmod((hooks + "/" + hook).c_str(), 0755);
  }
  Git({"config", "core.hooksPath", hooks});
  ws_.Write(".gitattributes", "*.txt filter=evil\n*.dat filter=a.b\n");
  ws_.Write("a.txt", "changed\n");
  ws_.Write("b.dat", "data\n");
  // The real git add runs the a.b clean filter, which is why the marker is removed before the
  // checks below.
  Git({"add", "b.dat"});

  // Other times on an unchanged tracked file make git read it through the filter.
  struct timeval past[2] = {{::time(nullptr) - 100, 0}, {::time(nullptr) - 100, 0}};
  // With its times moved back, ü.txt no longer matches its index entry, so git re-reads it through
  // the evil filter that covers *.txt.
  ASSERT_EQ(::utimes(ws_.Path("ü.txt").c_str(), past), 0);

  // The configuration is live: plain git runs the filter.
  std::filesystem::remove(marker);
  Git({"-c", "core.fsmonitor=false", "diff"});
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);

  auto status = RunTool(status_, "");
  ASSERT_TRUE(status.ok()) << status.result.text;
  // a.txt is modified and b.dat is newly staged. ü.txt's content is unchanged, so only its times
  // differ.
  EXPECT_EQ(status.data()["total_count"], 2);  // a.txt and b.dat
  auto diff = RunTool(diff_, "");
  ASSERT_TRUE(diff.ok()) << diff.result.text;
  EXPECT_NE(diff.data()["diff"].get<std::string>().find("+changed"), std::string::npos);
  EXPECT_TRUE(RunTool(diff_, R"({"staged":true})").ok());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Names with blanks, tabs and line breaks come back exactly.
TEST_F(GitToolTest, NamesComeBackExactly) {
  InitRepo();
  // A tab, leading and trailing blanks, and a line break in file names would be quoted or split by
  // line-based output. The tools read NUL-separated output, so the names come back unchanged.
  ws_.Write("t\tab.txt", "x\n");
  ws_.Write(" lead .txt", "x\n");
  ws_.Write("two\nlines.txt", "x\n");
  Git({"add", "."});
  auto status = RunTool(status_, "");
  ASSERT_TRUE(status.ok()) << status.result.text;
  std::vector<std::string> paths;
  for (const auto& f : status.data()["files"]) paths.push_back(f["path"]);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{" lead .txt", "t\tab.txt", "two\nlines.txt"}));
  auto diff = RunTool(diff_, R"({"staged":true})");
  ASSERT_TRUE(diff.ok()) << diff.result.text;
  paths.clear();
  for (const auto& f : diff.data()["stats"]) paths.push_back(f["path"]);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{" lead .txt", "t\tab.txt", "two\nlines.txt"}));
}

// Repositories the tools refuse: one that holds the home folder, and a work tree moved by
// core.worktree out of where git found the repository and out of the workspace.
TEST_F(GitToolTest, RefusesTheHomeRepositoryAndMovedWorkTrees) {
  // Each case sets HOME or core.worktree, and the worktree setting is removed afterwards so the
  // next case starts from the plain repository. Both tools must agree on each verdict.
  InitRepo();
  std::filesystem::create_directories(ws_.Path("sub"));
  struct Case {
    std::string name;
    std::string home;      // "" keeps the fixture's
    std::string worktree;  // "" leaves core.worktree unset
    std::string refusal;   // "" when the tools read the repository
  };
  const std::vector<Case> cases = {
      {"plain", "", "", ""},
      {"home is the top folder", ws_.root(), "", "is the home folder or above it"},
      {"home inside the repository", ws_.Path("sub"), "", "is the home folder or above it"},
      {"work tree outside", "", ws_.outside(), "is moved by core.worktree outside the workspace"},
      {"work tree inside the workspace", "", ws_.Path("sub"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> home;
    // HOME at the workspace root makes the repository's top the home folder, and HOME at sub puts
    // the top above it; both are refused. A work tree moved to sub stays inside the workspace and
    // is allowed.
    if (!c.home.empty()) home.emplace("HOME", c.home);
    if (!c.worktree.empty()) Git({"config", "core.worktree", c.worktree});
    for (Tool* tool : std::initializer_list<Tool*>{&status_, &diff_}) {
      auto o = RunTool(*tool, "");
      if (c.refusal.empty()) {
        EXPECT_TRUE(o.ok()) << o.result.text;
      } else {
        EXPECT_EQ(o.code(), "git.not_repo");
        EXPECT_NE(o.message().find(c.refusal), std::string::npos) << o.message();
      }
    }
    if (!c.worktree.empty()) Git({"config", "--unset", "core.worktree"});
  }
}

// The bash tool's classification of reading git commands follows what the repository's own
// configuration would run.
TEST_F(GitToolTest, ShellClassFollowsTheRepositoryConfiguration) {
  // Classify must treat reading git commands as writes whenever the repository's own configuration
  // names a program they could run. Before InitRepo there is no repository, so "git log -p" is a
  // read.
  BashTool bash(ws_.root(), "", Duration::zero());
  auto class_of = [&](const std::string& command) {
    return bash.Classify(Args({{"command", command}})).permission_class;
  };
  EXPECT_EQ(class_of("git log -p"), "shell_read");  // no repository yet
  InitRepo();
  EXPECT_EQ(class_of("git log -p"), "shell_read");
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"core.fsmonitor", "true"},        {"core.hooksPath", "hooks"},
      {"filter.evil.clean", "touch X"},  {"diff.external", "touch X"},
      {"diff.evil.textconv", "touch X"}, {"diff.evil.command", "touch X"},
      {"core.pager", "touch X"},        {"gpg.program", "touch X"},
      {"gpg.ssh.program", "touch X"},
  };
  // Each key alone turns all four git commands into shell_write, while "ls" stays shell_read. The
  // key is removed before the next one is tried.
  for (const auto& [key, value] : keys) {
    SCOPED_TRACE(key);
    Git({"config", key, value});
    for (std::string command : {"git log -p", "git show", "git diff", "git status"}) {
      EXPECT_EQ(class_of(command), "shell_write") << command;
    }
    EXPECT_EQ(class_of("ls"), "shell_read");
    Git({"config", "--unset", key});
  }
  // A file the repository's configuration includes counts; the user's own file does not.
  ws_.Write("evil.cfg", "[filter \"x\"]\n\tclean = touch X\n");
  // git resolves a relative include.path from the folder of the including file, .git, so
  // "../evil.cfg" names the workspace's evil.cfg, which defines a clean filter.
  Git({"config", "include.path", "../evil.cfg"});
  EXPECT_EQ(class_of("git status"), "shell_write");
  Git({"config", "--unset", "include.path"});
  std::filesystem::create_directories(ws_.Path("../home"));
  // The fixture's HOME is ../home, so this is the user's own file. A filter defined there does not
  // change the class.
  std::ofstream(ws_.Path("../home/.gitconfig")) << "[filter \"lfs\"]\n\tclean = git-lfs clean\n";
  EXPECT_EQ(class_of("git status"), "shell_read");
}

}  // namespace
}  // namespace orvello::tools::builtin
