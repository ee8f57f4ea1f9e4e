/*
 * Tests the git changes view against real git repositories in a temporary workspace, and tests the
 * parsers and path mapping on hand-made input. GitChangesTest runs git the way a user would, with
 * system config ignored. It stops git's upward search at the test's base folder, so no repository
 * above it is found. List, Diff and Revert call the three bound methods with the current session
 * and options_. Most tests build a repository with InitRepo, change files, then check the listed
 * statuses, diff contents, exact refusal texts and what each revert leaves on disk.
 */
#include "desktop/workspace/git_changes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "desktop/workspace/test_support.h"
#include "process/command.h"

namespace orvello::desktop::workspace {
namespace {

using testsupport::WorkspaceTest;
using views::GitChange;
using views::GitFileDiff;

}  // namespace
}  // namespace orvello::desktop::workspace

namespace orvello::desktop::views {
// gtest prints a failing value as its JSON, or "?" when encoding fails.
void PrintTo(const GitChange& c, std::ostream* os) { *os << json::Encode(c).value_or("?"); }
void PrintTo(const GitFileDiff& d, std::ostream* os) { *os << json::Encode(d).value_or("?"); }
}  // namespace orvello::desktop::views

namespace orvello::desktop::workspace {
namespace {

class GitChangesTest : public WorkspaceTest {
 protected:
  // GIT_CONFIG_NOSYSTEM keeps the machine's system config out. GIT_CEILING_DIRECTORIES stops the
  // repository search at base(), so OutsideARepository finds none.
  GitChangesTest()
      : nosystem_("GIT_CONFIG_NOSYSTEM", "1"), ceiling_("GIT_CEILING_DIRECTORIES", base()) {}

  // git as the user would run it, in the workspace folder.
  std::string Git(std::vector<std::string> args) {
    process::Command cmd;
    // An identity is passed with "-c" so commits work where none is configured.
    cmd.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = root();
    cmd.stdout_to = process::Output::Capture();
    // Standard error joins the captured output, so a failing command's message appears in the
    // EXPECT text.
    cmd.stderr_to = process::Output::SameAsStdout();
    auto r = process::Run(Background(), cmd);
    EXPECT_TRUE(r.Success()) << args[0] << ": " << r.stdout_buf.String();
    return r.stdout_buf.String();
  }

  // Commits a.txt, sub/b.txt and other/c.txt on branch main. Later tests rely on their contents
  // "one\n", "two\n" and "three\n".
  void InitRepo() {
    Git({"init", "-q", "-b", "main"});
    Write("a.txt", "one\n");
    Write("sub/b.txt", "two\n");
    Write("other/c.txt", "three\n");
    Git({"add", "."});
    Git({"commit", "-q", "-m", "init"});
  }

  void Commit(const std::string& message) {
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", message});
  }

  Result<std::vector<GitChange>> List() {
    return ListGitChanges(Background(), registry(), id(), options_);
  }
  Result<GitFileDiff> Diff(const std::string& path) {
    return GetGitFileDiff(Background(), registry(), id(), path, options_);
  }
  Status Revert(const std::string& path) {
    return RevertGitChange(Background(), registry(), id(), path, options_);
  }

  // Tests change these limits mid-test and reset them with {}.
  GitViewOptions options_;

 private:
  // Both variables stay set for the whole test.
  testing::ScopedEnv nosystem_, ceiling_;
};

TEST_F(GitChangesTest, OutsideARepository) {
  Write("a.txt", "x");
  auto list = List();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "not a git repository");
  auto diff = Diff("a.txt");
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().Message(), "not a git repository");
  auto revert = Revert("a.txt");
  ASSERT_FALSE(revert);
  EXPECT_EQ(revert.error().Message(), "not a git repository");

  // The session checks come before the repository check, so their texts win over "not a git
  // repository".
  EXPECT_EQ(ListGitChanges(Background(), registry(), "").error().Message(),
            "session id is required");
  EXPECT_EQ(GetGitFileDiff(Background(), registry(), "nope", "a").error().Message(),
            "session \"nope\" not found");
  EXPECT_EQ(Diff("").error().Message(), "path is required");
  EXPECT_EQ(Revert("").error().Message(), "path is required");
}

TEST_F(GitChangesTest, WorkspaceAtTheTopAndInASubFolder) {
  InitRepo();
  Write("a.txt", "one changed\n");
  Write("sub/b.txt", "two changed\n");
  Write("sub/new.txt", "new\n");
  Write("other/c.txt", "three changed\n");

  auto top = List();
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(*top, (std::vector<GitChange>{{"a.txt", "M"},
                                          {"other/c.txt", "M"},
                                          {"sub/b.txt", "M"},
                                          {"sub/new.txt", "??"}}));

  // With the workspace moved to sub, only sub's changes are listed, relative to sub.
  UseWorkspace(Path("sub"));
  auto below = List();
  ASSERT_TRUE(below) << below.error().Message();
  EXPECT_EQ(*below, (std::vector<GitChange>{{"b.txt", "M"}, {"new.txt", "??"}}));

  auto diff = Diff("b.txt");
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_EQ(*diff, (GitFileDiff{"b.txt", "M", "two\n", "two changed\n"}));

  // Nothing outside the workspace is reached, by a relative path or an absolute one.
  const std::string q_sub = text::Quote(Path("sub"));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"../a.txt", "path \"../a.txt\" is outside workspace " + q_sub},
      {"x/../../a.txt", "path \"x/../../a.txt\" is outside workspace " + q_sub},
      {Path("a.txt"), "path " + text::Quote(root()) + " is outside workspace " + q_sub},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = Diff(c.path);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.error);
    auto r = Revert(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // None of the refused calls changed the file outside the workspace.
  EXPECT_EQ(ReadAbs(Path("a.txt")), "one changed\n");

  // b.txt is restored by git, while new.txt is untracked and is removed.
  ASSERT_TRUE(Revert("b.txt"));
  ASSERT_TRUE(Revert("new.txt"));
  EXPECT_EQ(ReadAbs(Path("sub/b.txt")), "two\n");
  EXPECT_FALSE(Exists("sub/new.txt"));
  auto after = List();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // The revert of sub's files left other/c.txt, outside the workspace, untouched.
  EXPECT_EQ(ReadAbs(Path("other/c.txt")), "three changed\n");
}

TEST_F(GitChangesTest, NamesComeBackExactly) {
  InitRepo();
  // These names hold an arrow, a quote, a line break, a non-ASCII letter, edge spaces and a
  // backslash. All must come back byte for byte through the NUL-separated output.
  const std::vector<std::string> names = {"a -> b.txt", "q\"uote.txt", "line\nbreak.txt",
                                          "ü.txt", " spaced .txt", "back\\slash.txt"};
  for (const std::string& name : names) Write(name, "old\n");
  Write("from.txt", "moved\n");
  Commit("names");
  // A staged move is listed once, under its new name, with status "R".
  Git({"mv", "from.txt", "to.txt"});
  for (const std::string& name : names) Write(name, "new\n");
  // The untracked folder is listed file by file, nested files included.
  Write("newdir/x.txt", "x\n");
  Write("newdir/deep/y.txt", "y\n");

  auto list = List();
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<GitChange> want;
  for (const std::string& name : names) want.push_back({name, "M"});
  want.push_back({"to.txt", "R"});
  want.push_back({"newdir/deep/y.txt", "??"});
  want.push_back({"newdir/x.txt", "??"});
  // Both lists are sorted so the comparison does not depend on git's output order.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.path < b.path; });
  std::sort(list->begin(), list->end(), [](auto& a, auto& b) { return a.path < b.path; });
  EXPECT_EQ(*list, want);

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto diff = Diff(name);
    ASSERT_TRUE(diff) << diff.error().Message();
    EXPECT_EQ(diff->status, "M");
    EXPECT_EQ(diff->old_content, "old\n");
    EXPECT_EQ(diff->new_content, "new\n");
    auto reverted = Revert(name);
    ASSERT_TRUE(reverted) << reverted.error().Message();
    EXPECT_EQ(ReadAbs(Path(name)), "old\n");
  }
  // Asked about the new name alone, git sees the move's new side: an added file.
  auto moved = Diff("to.txt");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, (GitFileDiff{"to.txt", "A", "", "moved\n"}));
}

TEST_F(GitChangesTest, Diffs) {
  InitRepo();
  // bin.dat, latin1.txt and big.txt each fail on the side that is read. The old side comes from
  // HEAD and the new side from the workspace.
  Write("bin.dat", std::string("\x01\x02", 2));
  Write("latin1.txt", "caf\xE9");
  Write("big.txt", std::string(kFileSizeLimit + 1, 'b'));
  std::filesystem::create_symlink("a.txt", Path("link"));
  Write("gone.txt", "gone\n");
  Commit("more");
  Write("untracked.txt", "fresh\n");
  std::filesystem::remove(Path("gone.txt"));
  Write("bin.dat", std::string("\x01\x00\x02", 3));
  Write("latin1.txt", "caf\xE9!");
  Write("big.txt", "small now\n");
  std::filesystem::remove(Path("link"));
  // The link now points elsewhere, so its diff compares the two link texts, never the targets'
  // content.
  std::filesystem::create_symlink("sub/b.txt", Path("link"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    GitFileDiff want;
    std::string error;
  };
  const Case cases[] = {
      {"untracked.txt", {"untracked.txt", "??", "", "fresh\n"}, ""},
      {"gone.txt", {"gone.txt", "D", "gone\n", ""}, ""},
      {"a.txt", {"a.txt", "", "one\n", "one\n"}, ""},
      {"sub/./b.txt", {"sub/./b.txt", "", "two\n", "two\n"}, ""},
      {"link", {"link", "M", "a.txt", "sub/b.txt"}, ""},
      {"never.txt", {"never.txt", "", "", ""}, ""},
      {"bin.dat", {}, "file appears to be binary"},
      {"latin1.txt", {}, "file is not valid UTF-8 text"},
      {"big.txt", {}, "file exceeds 10485760 byte limit"},
      {"fifo", {}, "open " + Path("fifo") + ": not a regular file"},
      {".", {}, "\".\" is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = Diff(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(GitChangesTest, DiffBeforeTheFirstCommit) {
  Git({"init", "-q", "-b", "main"});
  Write("staged.txt", "first\n");
  Git({"add", "staged.txt"});
  // With no commit, HEAD is missing, so the old side is empty and the staged file is "A".
  auto got = Diff("staged.txt");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (GitFileDiff{"staged.txt", "A", "", "first\n"}));
}

TEST_F(GitChangesTest, Reverts) {
  InitRepo();
  WriteAbs(outside() + "/target.txt", "target\n");
  Write("untracked.txt", "x\n");
  // The link points outside the workspace; reverting it must remove the link and leave the target
  // intact.
  std::filesystem::create_symlink(outside() + "/target.txt", Path("out-link"));
  Write("a.txt", "staged\n");
  Git({"add", "a.txt"});
  Write("a.txt", "staged and more\n");
  std::filesystem::remove(Path("other/c.txt"));
  // A nested repository is reported as untracked but refused as a folder, so its .git survives.
  Git({"init", "-q", Path("nested")});

  for (const char* path : {"untracked.txt", "out-link", "a.txt", "other/c.txt"}) {
    SCOPED_TRACE(path);
    auto st = Revert(path);
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_FALSE(Exists("untracked.txt"));
  EXPECT_FALSE(Exists("out-link"));
  EXPECT_EQ(ReadAbs(outside() + "/target.txt"), "target\n");
  EXPECT_EQ(ReadAbs(Path("a.txt")), "one\n");
  // The staged change to a.txt was undone as well.
  EXPECT_EQ(Git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(ReadAbs(Path("other/c.txt")), "three\n");

  auto unchanged = Revert("a.txt");
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().Message(), "file has no changes to revert");
  auto nested = Revert("nested");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "\"nested\" is a directory");
  EXPECT_TRUE(Exists("nested/.git"));
}

TEST_F(GitChangesTest, RepositoryProgramsNeverRun) {
  InitRepo();
  const std::string marker = base() + "/marker";
  const std::string script = base() + "/mark.sh";
  // Each program writes a line to the marker when run, so an absent marker shows that no
  // fsmonitor, filter or hook ran.
  WriteAbs(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\ncat\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  Write(".gitattributes", "*.txt filter=mark\n");
  Git({"config", "core.fsmonitor", script});
  Git({"config", "filter.mark.clean", script});
  Git({"config", "filter.mark.smudge", script});
  Git({"config", "core.hooksPath", base()});
  Write("a.txt", "changed\n");

  ASSERT_TRUE(List());
  ASSERT_TRUE(Diff("a.txt"));
  ASSERT_TRUE(Revert("a.txt"));
  // Even with the smudge filter configured, the restored content is the committed text.
  EXPECT_EQ(ReadAbs(Path("a.txt")), "one\n");
  EXPECT_FALSE(ExistsAbs(marker)) << ReadAbs(marker);
}

TEST_F(GitChangesTest, CapsFailuresAndDeadlines) {
  InitRepo();
  Write("new-1.txt", "");
  Write("new-2.txt", "");
  // Two untracked files push status output past 16 bytes.
  options_.status_limit = 16;
  auto big = List();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "git status output exceeds 16 byte limit");
  options_ = {};

  // git's own failure answers its standard error.
  Write("a.txt", "changed\n");
  // A stale index lock makes git restore fail, and git's own standard error is the answer.
  Write(".git/index.lock", "");
  auto locked = Revert("a.txt");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Message().starts_with("fatal: Unable to create '"))
      << locked.error().Message();
  std::filesystem::remove(Path(".git/index.lock"));

  const std::string bin = base() + "/bin";
  // A fake git that sleeps comes first on PATH, so the first run, rev-parse in isGitRepo, hits the
  // 100ms deadline.
  WriteAbs(bin + "/git", "#!/bin/sh\nexec sleep 30\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  options_.timeout = std::chrono::milliseconds(100);
  auto hung = List();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Message(), "git rev-parse timed out after 100ms");
}

TEST(GitPorcelainTest, Records) {
  using namespace std::string_literals;
  struct Case {
    std::string output;
    std::vector<PorcelainEntry> want;
  };
  const Case cases[] = {
      {" M a.txt\0M  b\0MM c\0A  d\0 D e\0?? f g\0"s,
       {{"M", "a.txt"}, {"M", "b"}, {"M", "c"}, {"A", "d"}, {"D", "e"}, {"??", "f g"}}},
      // A move or copy: the new name, then the old one, which is not an entry of its own.
      {"R  new\0old\0C  copy\0orig\0RM x -> y\0a\0 M last\0"s,
       {{"R", "new"}, {"C", "copy"}, {"R", "x -> y"}, {"M", "last"}}},
      // Names as git wrote them: quotes, line breaks, spaces at the ends.
      {"?? \"q\"\0?? line\nbreak\0??  lead \0"s,
       {{"??", "\"q\""}, {"??", "line\nbreak"}, {"??", " lead "}}},
      {"UU both\0T  type\0AD gone\0DU del\0!! ignored\0"s,
       {{"UU", "both"}, {"T", "type"}, {"D", "gone"}, {"D", "del"}, {"!!", "ignored"}}},
      // Records too short or without the space are not entries.
      {" M\0 M \0XYZ\0"s, {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::Quote(c.output));
    EXPECT_EQ(parsePorcelainOutput(c.output), c.want);
  }
}

TEST(GitContextTest, PathsBetweenWorkspaceAndRepository) {
  const gitContext top{.workspace = "/r", .top = "/r"};
  const gitContext sub{.workspace = "/r/a/b", .top = "/r", .prefix = "a/b"};
  EXPECT_EQ(top.workspaceRelPath("d/x.txt"), "d/x.txt");
  EXPECT_EQ(top.workspaceRelPath("d\\x.txt"), "d\\x.txt");
  EXPECT_EQ(sub.workspaceRelPath("a/b/x.txt"), "x.txt");
  // "a/bc" shares the prefix's bytes but has no slash at the boundary, so it is outside.
  EXPECT_EQ(sub.workspaceRelPath("a/bc/x.txt"), std::nullopt);
  EXPECT_EQ(sub.workspaceRelPath("a/b"), std::nullopt);
  EXPECT_EQ(sub.workspaceRelPath("other.txt"), std::nullopt);
  EXPECT_EQ(top.repoRelPath("/r/d/x.txt"), "d/x.txt");
  EXPECT_EQ(sub.repoRelPath("/r/a/b/x.txt"), "a/b/x.txt");
  EXPECT_EQ(sub.repoRelPath("/r/a/b"), "a/b");
  // At the root, the resolved folder "/" still maps "/x.txt" to "x.txt".
  const gitContext root{.workspace = "/", .top = "/"};
  EXPECT_EQ(root.repoRelPath("/x.txt"), "x.txt");
}

}  // namespace
}  // namespace orvello::desktop::workspace
