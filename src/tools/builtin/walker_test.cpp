/*
 * Tests for the workspace walker. Most of them build one shared tree and record each visit as a
 * line of type and workspace-relative path, followed by the counters. The whole text is then
 * compared with an expected string, so order, filtering and counts are checked at once. The
 * parallel test replays cases that are stopped, failed or cancelled at chosen visits with 2, 3 and
 * 8 readers, and demands the exact trace of one reader. Smaller tests probe the skip rules,
 * gitignore matching and reading, link handling and byte order directly.
 */
#include "tools/builtin/walker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tools/builtin/internal.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::Workspace;

// The tree the walker tests share: nested .gitignore files with negations, hidden folders,
// binary extensions, dependency folders, links in and out, and a FIFO.
void BuildTree(const Workspace& ws) {
  // The root .gitignore has a comment, a blank line, *.log with keep.log re-included, secret/ for
  // folders only, and /anchored.txt anchored to the root. Its last line ends in CRLF, and
  // anchored.txt is still excluded below.
  ws.Write(".gitignore", "# comment\n\n*.log\n!keep.log\nsecret/\n/anchored.txt\r\n");
  ws.Write(".env", "KEY=1\n");
  ws.Write(".git/config", "[core]\n");
  ws.Write(".github/workflows/ci.yml", "on: push\n");
  ws.Write(".hidden/x.txt", "x\n");
  // A name that is all extension: it is both hidden and binary.
  ws.Write(".png", "");
  ws.Write("B.txt", "B\n");
  ws.Write("Photo.PNG", "");
  ws.Write("_x.txt", "_\n");
  ws.Write("a.txt", "a\n");
  ws.Write("anchored.txt", "ignored at the root only\n");
  // Only app.min.js is dropped, so the minified rule compares with case.
  ws.Write("app.MIN.JS", "kept: the minified rule compares with case\n");
  ws.Write("app.min.js", "skipped\n");
  ws.Write("debug.log", "ignored\n");
  ws.Write("dist/out.js", "skipped folder\n");
  ws.Write("keep.log", "re-included\n");
  ws.Write("node_modules/pkg/index.js", "skipped folder\n");
  ws.Write("secret/key.txt", "folder ignored\n");
  ws.Write("sub/.gitignore", "!trace.log\nlocal.txt\n");
  ws.Write("sub/anchored.txt", "not anchored here\n");
  ws.Write("sub/deep/inner.txt", "inner\n");
  // A .git that is a file, refused by the path rule even when hidden paths are allowed.
  ws.Write("sub/deep/.git", "gitdir: elsewhere\n");
  ws.Write("sub/local.txt", "ignored by sub\n");
  ws.Write("sub/other.log", "ignored by the root\n");
  // A file, so the root's secret/ pattern, which matches folders only, keeps it.
  ws.Write("sub/secret", "a file, not a folder\n");
  ws.Write("sub/trace.log", "re-included by sub\n");
  // Written outside the root; to_out points at it, and the walk lists the link without following
  // it.
  ws.Write("../outside/secret.txt", "outside\n");
  ws.Symlink("../sub", "links/to_sub");
  ws.Symlink(ws.outside() + "/secret.txt", "links/to_out");
  ws.Symlink("../a.txt", "links/to_a");
  ws.Fifo("fifo");
}

// Shows the entry's own S_IFMT kind, so a link or FIFO appears as itself, not as its target.
std::string TypeName(mode_t type) {
  if (S_ISDIR(type)) return "dir";
  if (S_ISLNK(type)) return "link";
  if (S_ISFIFO(type)) return "fifo";
  if (S_ISREG(type)) return "file";
  return "other";
}

// Leaves out non_utf8_files and scan_limit_reached; WalkTrace prints the limit on a line of its
// own.
std::string StatsLine(const WalkStats& s) {
  return "scanned_files=" + std::to_string(s.scanned_files) +
         " scanned_dirs=" + std::to_string(s.scanned_dirs) +
         " skipped_files=" + std::to_string(s.skipped_files) +
         " skipped_dirs=" + std::to_string(s.skipped_dirs) +
         " ignored_files=" + std::to_string(s.ignored_files) +
         " ignored_dirs=" + std::to_string(s.ignored_dirs) +
         " binary_files=" + std::to_string(s.binary_files) + "\n";
}

// Every visit as "<type> <rel>", then the statistics.
std::string Trace(const Workspace& ws, const std::string& start, bool allow_hidden,
                  Status* status = nullptr) {
  std::string out;
  WalkResult r = WalkWorkspace(Background(), ws.root(), start, allow_hidden,
                               [&](const std::string& path, const std::string& rel,
                                   const DirEntry& entry, WalkStats&) -> Status {
                                 // The absolute path must be the root joined with rel, with "."
                                 // standing for the root; the entry name must be the last part of
                                 // that path.
                                 EXPECT_EQ(path, rel == "." ? ws.root() : ws.Path(rel));
                                 EXPECT_EQ(entry.Name(), internal::Base(path));
                                 out += TypeName(entry.Type()) + " " + rel + "\n";
                                 return Ok();
                               });
  // Callers that expect a failure pass status to read it; otherwise any failure fails the test
  // here. The counters are appended in both cases.
  if (status != nullptr) {
    *status = r.status;
  } else {
    EXPECT_TRUE(r.status) << r.status.error().Message();
  }
  return out + StatsLine(r.stats);
}

TEST(WalkWorkspace, WholeTreeInOrder) {
  Workspace ws;
  BuildTree(ws);
  // scanned_dirs 4 is the root, links, sub and sub/deep. The 6 left-out folders are .git, .github,
  // .hidden, dist, node_modules and secret, none of them entered. binary_files 2 is Photo.PNG and
  // .png, so the hidden .png is still counted as binary. The 11 skipped files include both
  // .gitignore files, which take effect without being visited.
  EXPECT_EQ(Trace(ws, ws.root(), false),
            "file B.txt\n"
            "file _x.txt\n"
            "file a.txt\n"
            "file app.MIN.JS\n"
            "fifo fifo\n"
            "file keep.log\n"
            "dir links\n"
            "link links/to_a\n"
            "link links/to_out\n"
            "link links/to_sub\n"
            "dir sub\n"
            "file sub/anchored.txt\n"
            "dir sub/deep\n"
            "file sub/deep/inner.txt\n"
            "file sub/secret\n"
            "file sub/trace.log\n"
            "scanned_files=13 scanned_dirs=4 skipped_files=11 skipped_dirs=6 ignored_files=11 "
            "ignored_dirs=6 binary_files=2\n");
}

TEST(WalkWorkspace, HiddenAllowedStillSkipsGitInternals) {
  Workspace ws;
  BuildTree(ws);
  // With hidden paths allowed the .gitignore files appear, but .git and the file sub/deep/.git
  // still do not. scanned_dirs 7 adds .github, .github/workflows and .hidden to the four above,
  // and skipped_dirs drops to 4.
  EXPECT_EQ(Trace(ws, ws.root(), true),
            "file .env\n"
            "dir .github\n"
            "dir .github/workflows\n"
            "file .github/workflows/ci.yml\n"
            "file .gitignore\n"
            "dir .hidden\n"
            "file .hidden/x.txt\n"
            "file B.txt\n"
            "file _x.txt\n"
            "file a.txt\n"
            "file app.MIN.JS\n"
            "fifo fifo\n"
            "file keep.log\n"
            "dir links\n"
            "link links/to_a\n"
            "link links/to_out\n"
            "link links/to_sub\n"
            "dir sub\n"
            "file sub/.gitignore\n"
            "file sub/anchored.txt\n"
            "dir sub/deep\n"
            "file sub/deep/inner.txt\n"
            "file sub/secret\n"
            "file sub/trace.log\n"
            "scanned_files=18 scanned_dirs=7 skipped_files=8 skipped_dirs=4 ignored_files=8 "
            "ignored_dirs=4 binary_files=2\n");
}

TEST(WalkWorkspace, SubfolderStartIgnoresGitignoresAbove) {
  Workspace ws;
  // The start folder below the root is visited first, and rel stays relative to the root. The 3
  // skipped files are sub/.gitignore (hidden), local.txt and deep/.git.
  BuildTree(ws);
  // The root's *.log no longer applies; sub's own lines do.
  EXPECT_EQ(Trace(ws, ws.Path("sub"), false),
            "dir sub\n"
            "file sub/anchored.txt\n"
            "dir sub/deep\n"
            "file sub/deep/inner.txt\n"
            "file sub/other.log\n"
            "file sub/secret\n"
            "file sub/trace.log\n"
            "scanned_files=5 scanned_dirs=2 skipped_files=3 skipped_dirs=0 ignored_files=3 "
            "ignored_dirs=0 binary_files=0\n");
}

TEST(WalkWorkspace, StartFoldersLeftOut) {
  Workspace ws;
  BuildTree(ws);
  // Each start folder is caught by a rule before it is entered: nothing is visited, scanned_dirs
  // stays 0, and the folder counts once as skipped and once as ignored.
  for (const std::string start : {"node_modules", "dist", ".hidden"}) {
    EXPECT_EQ(Trace(ws, ws.Path(start), false),
              "scanned_files=0 scanned_dirs=0 skipped_files=0 skipped_dirs=1 ignored_files=0 "
              "ignored_dirs=1 binary_files=0\n")
        << start;
  }
}

TEST(WalkWorkspace, SingleFileStart) {
  Workspace ws;
  BuildTree(ws);
  // .gitignore files are not consulted for a single file.
  EXPECT_EQ(Trace(ws, ws.Path("debug.log"), false),
            "file debug.log\n"
            "scanned_files=1 scanned_dirs=0 skipped_files=0 skipped_dirs=0 ignored_files=0 "
            "ignored_dirs=0 binary_files=0\n");
  // Refused by the path rule even with hidden paths allowed.
  EXPECT_EQ(Trace(ws, ws.Path(".git/config"), true),
            "scanned_files=0 scanned_dirs=0 skipped_files=1 skipped_dirs=0 ignored_files=1 "
            "ignored_dirs=0 binary_files=0\n");
  // A binary start counts in binary_files as well as in the skipped and ignored counts.
  EXPECT_EQ(Trace(ws, ws.Path("Photo.PNG"), false),
            "scanned_files=0 scanned_dirs=0 skipped_files=1 skipped_dirs=0 ignored_files=1 "
            "ignored_dirs=0 binary_files=1\n");
  // Refused as hidden, since hidden paths are not allowed here.
  EXPECT_EQ(Trace(ws, ws.Path(".env"), false),
            "scanned_files=0 scanned_dirs=0 skipped_files=1 skipped_dirs=0 ignored_files=1 "
            "ignored_dirs=0 binary_files=0\n");
}

TEST(WalkWorkspace, RootNamedLikeASkippedFolderIsWalked) {
  Workspace ws;
  // The root itself is named build, so the name rule applies only below it. build/build is left
  // out (skipped_dirs 1), while the root is entered (scanned_dirs 1) but not visited, so rel is
  // relative to it.
  ws.Write("build/x.txt", "x\n");
  ws.Write("build/build/y.txt", "y\n");
  std::string out;
  WalkResult r = WalkWorkspace(
      Background(), ws.Path("build"), ws.Path("build"), false,
      [&](const std::string&, const std::string& rel, const DirEntry&, WalkStats&) -> Status {
        out += rel + "\n";
        return Ok();
      });
  ASSERT_TRUE(r.status);
  EXPECT_EQ(out, "x.txt\n");
  EXPECT_EQ(r.stats.skipped_dirs, 1);
  EXPECT_EQ(r.stats.scanned_dirs, 1);
}

TEST(WalkWorkspace, ByteOrderOfNames) {
  Workspace ws;
  for (const char* name : {"a", "_x", "B", "a-b", "é"}) ws.Write(name, "");
  std::string out;
  WalkResult r = WalkWorkspace(
      Background(), ws.root(), ws.root(), false,
      [&](const std::string&, const std::string& rel, const DirEntry&, WalkStats&) -> Status {
        out += rel + " ";
        return Ok();
      });
  ASSERT_TRUE(r.status);
  // Byte order puts B (0x42) before _ (0x5F) before a (0x61), and a before a-b as its prefix. é
  // comes last because its UTF-8 bytes start above ASCII.
  EXPECT_EQ(out, "B _x a a-b é ");
}

TEST(WalkWorkspace, VisitorAnswers) {
  Workspace ws;
  BuildTree(ws);
  int visits = 0;
  auto stop_at_third = [&](const std::string&, const std::string&, const DirEntry&,
                           WalkStats& stats) -> Status {
    if (++visits == 3) {
      stats.scan_limit_reached = true;
      return Fail(kStopWalk);
    }
    return Ok();
  };
  // The first three visits are B.txt, _x.txt and a.txt, all files, so the visit that stops still
  // counts in scanned_files. The flag the visitor sets is kept in the result.
  WalkResult stopped = WalkWorkspace(Background(), ws.root(), ws.root(), false, stop_at_third);
  EXPECT_TRUE(stopped.status);
  EXPECT_EQ(visits, 3);
  EXPECT_EQ(stopped.stats.scanned_files, 3);
  EXPECT_TRUE(stopped.stats.scan_limit_reached);

  WalkResult failed = WalkWorkspace(
      Background(), ws.root(), ws.root(), false,
      [](const std::string&, const std::string& rel, const DirEntry& entry, WalkStats&) {
        return entry.IsDir() ? Status(Fail("no folders: " + rel)) : Ok();
      });
  // The root is never visited, so the first folder met is links, after the root's files.
  // scanned_dirs 2 counts the root and the refused links folder.
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().Message(), "no folders: links");
  EXPECT_EQ(failed.stats.scanned_dirs, 2);

  // A context cancelled before the walk ends it with the canceled error.
  WalkResult cancelled = WalkWorkspace(testsupport::Cancelled(), ws.root(), ws.root(), false,
                                       [](auto&&...) { return Ok(); });
  ASSERT_FALSE(cancelled.status);
  EXPECT_TRUE(Is(cancelled.status.error(), kCanceled));

  // A start that does not exist fails with the file-system message rather than being counted as
  // skipped.
  WalkResult missing = WalkWorkspace(Background(), ws.root(), ws.Path("nope"), false,
                                     [](auto&&...) { return Ok(); });
  ASSERT_FALSE(missing.status);
  EXPECT_NE(missing.status.error().Message().find("no such file or directory"), std::string::npos);
}

// BuildTree with many folders below it, so that several threads read at once: .gitignore files
// at three depths, names that sort differently as names and as paths, hidden folders, links.
void BuildWideTree(const Workspace& ws) {
  BuildTree(ws);
  for (int i = 0; i < 12; ++i) {
    const std::string pkg = "pkg" + std::to_string(i);
    // Even packages ignore .tmp files except keep.tmp, and any folder starting with build, which
    // catches each builder folder. pkg0 and pkg6 also get the src/.gitignore below, so three
    // .gitignore files stack there.
    if (i % 2 == 0) ws.Write(pkg + "/.gitignore", "*.tmp\n!keep.tmp\nbuild*/\n");
    // In every third package, src/.gitignore drops m3 and re-includes the .log files the root
    // ignores.
    if (i % 3 == 0) ws.Write(pkg + "/src/.gitignore", "m3/\n!*.log\n");
    // As names these sort m-1, m.d, m0, m3, m4, since '-' is 0x2D, '.' is 0x2E and '0' is 0x30.
    for (const std::string mod : {"m0", "m-1", "m.d", "m3", "m4"}) {
      const std::string dir = pkg + "/src/" + mod;
      ws.Write(dir + "/a.c", "");
      ws.Write(dir + "/b.tmp", "");
      ws.Write(dir + "/keep.tmp", "");
      ws.Write(dir + "/trace.log", "");
      ws.Write(dir + "/x.o", "");
      ws.Write(dir + "/.dot", "");
      ws.Write(dir + "/builder/y.c", "");
      ws.Write(dir + "/.cache/z.c", "");
    }
    ws.Write(pkg + "/src/m0/deep/er/est.c", "");
    // As a name, src sorts before src.c; as a path, src.c sorts before src/m0 because '.' is below
    // '/'. A walk in path order would differ here.
    ws.Write(pkg + "/src.c", "");
    // A link to a folder: listed, not entered.
    ws.Symlink("src/m0", pkg + "/link_m0");
  }
}

// One walk scenario. Visits count from 1, so a zero in stop_at, fail_at or cancel_at means that
// answer is never given.
struct WalkCase {
  std::string name;
  std::string start;  // relative to the root; "" for the root
  bool allow_hidden = false;
  int stop_at = 0;    // the visit that answers kStopWalk (and marks the limit)
  int fail_at = 0;    // the visit that answers an error
  int cancel_at = 0;  // the visit that cancels the context
};

// The visits of a walk with `readers` threads, each as "<type> <rel> <path>", then the status
// and the statistics.
std::string WalkTrace(const Workspace& ws, const WalkCase& c, int readers) {
  // A cancellable context, so a visit can cancel the walk partway through.
  auto [ctx, cancel] = WithCancel(Background());
  std::string out;
  int visits = 0;
  WalkResult r = WalkWorkspace(
      ctx, ws.root(), c.start.empty() ? ws.root() : ws.Path(c.start), c.allow_hidden,
      [&](const std::string& path, const std::string& rel, const DirEntry& entry,
          WalkStats& stats) -> Status {
        ++visits;
        out += TypeName(entry.Type()) + " " + rel + " " + path + "\n";
        // The visitor still answers Ok after cancelling; the walk must notice the cancelled
        // context itself, and at the same point whatever the number of readers.
        if (visits == c.cancel_at) cancel();
        if (visits == c.fail_at) return Fail("refused at " + rel);
        if (visits == c.stop_at) {
          stats.scan_limit_reached = true;
          return Fail(kStopWalk);
        }
        return Ok();
      },
      readers);
  // The absolute paths, the status text and the limit flag are all part of the trace, so any
  // difference from the one-reader walk fails the string comparison.
  out += r.status ? std::string("ok\n") : "error: " + r.status.error().Message() + "\n";
  out += StatsLine(r.stats);
  out += r.stats.scan_limit_reached ? "limit reached\n" : "";
  return out;
}

TEST(WalkWorkspace, ParallelWalkIsTheWalkOnOneThread) {
  Workspace ws;
  BuildWideTree(ws);
  // In "stop at a folder" the hidden pkg6/.gitignore is skipped, so the visits run dir pkg6, link
  // pkg6/link_m0, dir pkg6/src. The walk must stop before showing anything inside src, even if a
  // reader has already listed it.
  const std::vector<WalkCase> cases = {
      {.name = "whole tree"},
      {.name = "whole tree with hidden", .allow_hidden = true},
      {.name = "subfolder start", .start = "pkg0"},
      {.name = "subfolder below a .gitignore", .start = "pkg3/src", .allow_hidden = true},
      {.name = "stop at the first visit", .stop_at = 1},
      {.name = "stop mid-tree", .stop_at = 40},
      {.name = "stop deep in the tree", .stop_at = 150},
      {.name = "stop at a folder", .start = "pkg6", .stop_at = 3},
      {.name = "error mid-tree", .fail_at = 77},
      {.name = "cancelled mid-tree", .cancel_at = 55},
      {.name = "cancelled with hidden", .allow_hidden = true, .cancel_at = 120},
  };
  for (const WalkCase& c : cases) {
    // The one-reader trace is the reference every other reader count must reproduce.
    const std::string want = WalkTrace(ws, c, 1);
    // Each case stops where it says it does.
    EXPECT_EQ(want.find("limit reached") != std::string::npos, c.stop_at > 0) << c.name;
    EXPECT_EQ(want.find("error: refused at") != std::string::npos, c.fail_at > 0) << c.name;
    EXPECT_EQ(want.find("error: context canceled") != std::string::npos, c.cancel_at > 0)
        << c.name;
    // 8 equals kMaxWalkReaders.
    for (int readers : {2, 3, 8}) {
      // Each a few times: which thread reads which folder changes from run to run.
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(WalkTrace(ws, c, readers), want) << c.name << ", readers " << readers;
      }
    }
  }
}

TEST(WalkWorkspace, EntryInfoDoesNotFollowLinks) {
  Workspace ws;
  ws.Write("d/file.txt", "12345");
  ws.Symlink("d", "link");
  std::vector<std::pair<std::string, off_t>> seen;
  WalkResult r = WalkWorkspace(
      Background(), ws.root(), ws.root(), false,
      [&](const std::string&, const std::string& rel, const DirEntry& entry, WalkStats&) -> Status {
        // Info does not follow the link, so the link's mode bits match its entry type rather than
        // its target folder.
        auto info = entry.Info();
        if (!info) return Fail(info.error());
        EXPECT_EQ(info->st_mode & S_IFMT, entry.Type()) << rel;
        if (!entry.IsDir()) seen.emplace_back(rel, info->st_size);
        return Ok();
      });
  ASSERT_TRUE(r.status);
  // d/file.txt (5 bytes) comes first, since d sorts before link. The link is recorded because a
  // link to a folder is not IsDir.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("d/file.txt"), off_t{5}));
  EXPECT_EQ(seen[1].first, "link");
}

TEST(WalkWorkspace, GitignoreFifoIsNotWaitedOn) {
  Workspace ws;
  // Opening a FIFO for reading blocks while no writer has it open, so the test returning at all
  // shows the walker does not wait on it. The FIFO adds no pattern and, being hidden, is not
  // visited.
  ws.Fifo(".gitignore");
  ws.Write("a.txt", "");
  std::string out;
  WalkResult r = WalkWorkspace(
      Background(), ws.root(), ws.root(), false,
      [&](const std::string&, const std::string& rel, const DirEntry&, WalkStats&) -> Status {
        out += rel + "\n";
        return Ok();
      });
  ASSERT_TRUE(r.status);
  EXPECT_EQ(out, "a.txt\n");
}

TEST(WalkWorkspace, DefaultSkipRules) {
  struct Case {
    std::string name;
    std::string rel;
    bool is_dir;
    bool skip;
  };
  // Folder names are compared with case (Build kept) and apply to folders only (a file named dist
  // kept). .git is refused as a file too, while .gitkeep is not. archive.tar.GZ shows the
  // extension taken from the last dot, regardless of case.
  const Case cases[] = {
      {"node_modules", "a/node_modules", true, true},
      {"vendor", "vendor", true, true},
      {"Build", "Build", true, false},
      {".git", ".git", true, true},
      {"app.min.js", "app.min.js", false, true},
      {"app.MIN.JS", "app.MIN.JS", false, false},
      {"Photo.PNG", "x/Photo.PNG", false, true},
      {".png", ".png", false, true},
      {"archive.tar.GZ", "archive.tar.GZ", false, true},
      {"lib.sqlite3", "lib.sqlite3", false, true},
      {"notes.txt", "notes.txt", false, false},
      {"Makefile", "Makefile", false, false},
      {"config", ".git/config", false, true},
      {".git", "sub/.git", false, true},
      {".gitkeep", "sub/.gitkeep", false, false},
      {"x", "a/.git/x", false, true},
      {"dist", "dist", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldSkipByDefault(c.name, c.rel, c.is_dir), c.skip) << c.rel;
  }
  EXPECT_FALSE(IsBinaryExtension("noext"));
  // The dot before the slash gives no extension.
  EXPECT_FALSE(IsBinaryExtension("a.png/x"));
  EXPECT_TRUE(IsBinaryExtension("A.JPEG"));
  EXPECT_TRUE(IsBinaryExtension("video.m\u212Av"));  // KELVIN SIGN lower-cases to k
}

TEST(WalkWorkspace, GitignoreMatchesLastPatternWins) {
  GitignorePatterns patterns;
  // The second argument is the folder the pattern came from: {} is the root, and {"sub"} confines
  // the negation to sub.
  patterns.push_back(GitignorePattern::Parse("*.log", {}));
  patterns.push_back(GitignorePattern::Parse("!keep.log", {}));
  patterns.push_back(GitignorePattern::Parse("!trace.log", {"sub"}));
  EXPECT_TRUE(GitignoreMatches(patterns, "a.log", false));
  EXPECT_FALSE(GitignoreMatches(patterns, "keep.log", false));
  // At the root only *.log matches trace.log, since the negation belongs to sub. For sub/trace.log
  // the negation is the last match and re-includes it.
  EXPECT_TRUE(GitignoreMatches(patterns, "trace.log", false));
  EXPECT_FALSE(GitignoreMatches(patterns, "sub/trace.log", false));
  // The root itself is never excluded, and an empty list excludes nothing.
  EXPECT_FALSE(GitignoreMatches(patterns, ".", true));
  EXPECT_FALSE(GitignoreMatches({}, "a.log", false));
}

TEST(WalkWorkspace, GitignoreLongLineStopsReading) {
  Workspace ws;
  // The 70 KiB line exceeds the 64 KiB limit. a.txt before it is kept, while the long line and
  // b.txt after it are dropped, leaving one pattern.
  ws.Write(".gitignore", "a.txt\n" + std::string(70 * 1024, 'x') + "\nb.txt\n");
  ws.Write("a.txt", "");
  ws.Write("b.txt", "");
  GitignorePatterns patterns;
  AppendGitignorePatterns(patterns, ws.root(), ws.root());
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_TRUE(GitignoreMatches(patterns, "a.txt", false));
  EXPECT_FALSE(GitignoreMatches(patterns, "b.txt", false));
}

}  // namespace
}  // namespace orvello::tools::builtin
