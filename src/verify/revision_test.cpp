/*
 * Checks CurrentRevision against real git repositories in a Sandbox: the fallback outside a
 * repository or before the first commit, which workspace changes move the git-based revision and
 * which do not, that repository configuration pointing at a hook script never runs it, and that an
 * already cancelled context answers the fallback.
 */
#include "verify/revision.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hash.h"
#include "verify/test_support.h"

namespace orvello::verify {
namespace {

using testsupport::Exists;
using testsupport::Sandbox;

TEST(CurrentRevisionTest, OutsideARepositoryTheRootDecides) {
  Sandbox box;
  // An empty root answers empty before git is tried.
  EXPECT_EQ(CurrentRevision(Background(), ""), "");
  const std::string want = "workspace:" + Sha256Hex(box.ws());
  EXPECT_EQ(CurrentRevision(Background(), box.ws()), want);
  box.Write("a.txt", "changed");
  EXPECT_EQ(CurrentRevision(Background(), box.ws()), want);
  // White space around the root is trimmed before hashing, so this padded root gives the same
  // fallback.
  EXPECT_EQ(CurrentRevision(Background(), " " + box.ws() + "\n"), want);

  // A repository without a commit has no HEAD to compare with.
  box.Git({"init", "-q"});
  // With no commit, git diff HEAD fails, so the root hash still decides.
  EXPECT_EQ(CurrentRevision(Background(), box.ws()), want);
}

TEST(CurrentRevisionTest, WhatChangesTheRevisionInARepository) {
  struct Step {
    std::string name;
    std::function<void(const Sandbox&)> change;
    bool changes;
  } steps[] = {
      {"nothing", [](const Sandbox&) {}, false},
      {"tracked edit", [](const Sandbox& b) { b.Write("tracked.txt", "two\n"); }, true},
      {"untracked create", [](const Sandbox& b) { b.Write("new.txt", "x"); }, true},
      {"untracked content", [](const Sandbox& b) { b.Write("new.txt", "y"); }, false},
      {"untracked delete", [](const Sandbox& b) { b.Remove("new.txt"); }, true},
      {"binary tracked edit",
       [](const Sandbox& b) { b.Write("tracked.txt", std::string("\0\1\2two\n", 7)); }, true},
  };
  Sandbox box;
  box.InitRepo();
  std::string before = CurrentRevision(Background(), box.ws());
  ASSERT_TRUE(before.starts_with("gitworkspace:")) << before;
  // 13 characters of the "gitworkspace:" prefix plus 64 hex digits of the SHA-256.
  ASSERT_EQ(before.size(), 13u + 64u);
  // Steps run in order on one repository, each compared with the revision just before it;
  // rewriting new.txt does not count because the status listing only names the untracked file and
  // the diff covers tracked files.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(box);
    std::string after = CurrentRevision(Background(), box.ws());
    EXPECT_EQ(after != before, s.changes);
    before = after;
  }
}

TEST(CurrentRevisionTest, RepositoryConfigurationRunsNothing) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> setup;
  } cases[] = {
      {"fsmonitor", {{"config", "core.fsmonitor", "<hook>"}}},
      {"external diff", {{"config", "diff.external", "<hook>"}}},
      {"diff driver", {{"config", "diff.evil.command", "<hook>"}}},
      {"text conversion", {{"config", "diff.evil.textconv", "<hook>"}}},
      {"clean filter", {{"config", "filter.evil.clean", "<hook>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.InitRepo();
    const std::string marker = box.base() + "/ran";
    const std::string hook = box.base() + "/hook.sh";
    // The hook leaves a marker file when it runs and passes its input through with cat, so any run
    // of it shows without breaking git.
    std::ofstream(hook) << "#!/bin/sh\ntouch " << marker << "\ncat\n";
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    for (std::vector<std::string> args : c.setup) {
      for (std::string& a : args) {
        if (a == "<hook>") a = hook;
      }
      box.Git(args);
    }
    // Routes .txt files through the evil diff driver and filter, and the edit below gives the diff
    // work to do, so each configured hook would be reached if git were let run it.
    box.Write(".gitattributes", "*.txt diff=evil filter=evil\n");
    box.Write("tracked.txt", "changed\n");
    std::string rev = CurrentRevision(Background(), box.ws());
    EXPECT_TRUE(rev.starts_with("gitworkspace:")) << rev;
    EXPECT_FALSE(Exists(marker));
  }
}

TEST(CurrentRevisionTest, CancelledContextGivesTheFallbackAtOnce) {
  Sandbox box;
  box.InitRepo();
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so the git runs end at once and the root hash is the answer.
  cancel();
  EXPECT_EQ(CurrentRevision(ctx, box.ws()), "workspace:" + Sha256Hex(box.ws()));
}

}  // namespace
}  // namespace orvello::verify
