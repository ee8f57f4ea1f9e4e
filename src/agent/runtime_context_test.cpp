/*
 * Runs real git in temporary repositories. HOME and XDG_CONFIG_HOME point at a temporary folder
 * and the system git config is disabled, so the machine's git settings cannot change the results.
 * The tests cover clean, dirty and non-repository status, the exact block text, a blank workspace,
 * a missing or slow git, and the hook's per-turn cache. Fake git scripts placed on PATH show
 * whether git ran and stand in for a git that hangs.
 */
#include "agent/runtime_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/test_support.h"
#include "base/text.h"
#include "process/command.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace orvello::agent {
namespace {

using testing::ScopedEnv;
using testsupport::Lines;

// The file is truncated and written in binary mode, and an executable file gets mode 0755 so that
// PATH lookup can run the script.
void WriteFile(const std::string& path, std::string_view content, bool executable = false) {
  std::ofstream(path, std::ios::binary) << content;
  if (executable) ::chmod(path.c_str(), 0755);
}

// Real git in temporary repositories; HOME points at a temporary folder.
class RuntimeContextTest : public ::testing::Test {
 protected:
  // The identity is passed with -c because HOME is an empty temporary folder, and a commit would
  // otherwise have no author. The ASSERT leaves only this helper on failure, not the calling test.
  void Git(const std::string& repo, std::vector<std::string> args) {
    process::Command cmd;
    cmd.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com", "-C", repo};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.stdout_to = process::Output::Capture();
    cmd.stderr_to = process::Output::SameAsStdout();
    process::RunResult r = process::Run(Background(), cmd);
    ASSERT_TRUE(r.Success()) << r.stdout_buf.String();
  }
  // Gives a repository on branch "main" with one committed README, so its status is clean.
  std::string NewRepo(const std::string& name) {
    std::string repo = dir_.Path(name);
    std::filesystem::create_directories(repo);
    Git(repo, {"init", "-q", "-b", "main"});
    WriteFile(repo + "/README", "hello\n");
    Git(repo, {"add", "README"});
    Git(repo, {"commit", "-q", "-m", "first"});
    return repo;
  }

  // Members are built in declaration order, so dir_ exists before the environment overrides use
  // its path. The overrides are undone when the fixture ends.
  testing::TempDir dir_{"orvello-runtime"};
  ScopedEnv home_{"HOME", dir_.path()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.Path("xdg")};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(RuntimeContextTest, GitStatusTable) {
  const std::string clean = NewRepo("clean");
  const std::string dirty = NewRepo("dirty");
  // Twelve untracked files plus the modified README make thirteen entries. Only the first ten
  // survive: "M README" and f01 to f09, while f10 to f12 are dropped.
  for (int i = 1; i <= 12; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%02d.txt", i);
    WriteFile(dirty + name, "x");
  }
  WriteFile(dirty + "/README", "changed\n");
  std::filesystem::create_directories(dir_.Path("plain"));

  auto [branch, status] = gitRuntimeContext(Background(), clean);
  EXPECT_EQ(branch, "main");
  EXPECT_EQ(status, "clean");

  std::tie(branch, status) = gitRuntimeContext(Background(), dirty);
  EXPECT_EQ(branch, "main");
  EXPECT_EQ(status,
            "dirty; first changed files: M README; ?? f01.txt; ?? f02.txt; ?? f03.txt; ?? "
            "f04.txt; ?? f05.txt; ?? f06.txt; ?? f07.txt; ?? f08.txt; ?? f09.txt");

  // A plain folder fails both commands with exit status 128, so the branch is empty and both
  // failures are listed.
  std::tie(branch, status) = gitRuntimeContext(Background(), dir_.Path("plain"));
  EXPECT_EQ(branch, "");
  EXPECT_TRUE(
      status.starts_with("unavailable (branch: exit status 128: fatal: not a git "
                         "repository"))
      << status;
  EXPECT_NE(status.find("; status: exit status 128: fatal: not a git repository"),
            std::string::npos)
      << status;
  EXPECT_TRUE(status.ends_with(")"));
}

TEST_F(RuntimeContextTest, BlockLines) {
  const std::string repo = NewRepo("repo");
  // The padded path with "/./" must come out as the clean repository path. The date is formatted
  // with %F, which gives the same year-month-day shape as LocalDate.
  std::string block = buildRuntimeContextBlock(Background(), "  " + repo + "/./  ");
  time_t now = ::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%F", std::localtime(&now));
  EXPECT_EQ(block, "Runtime context:\n- Workspace: " + repo + "\n- Date: " + date +
                       "\n- Git branch: main\n- Git status: clean\n- OS: linux");
}

// The fake git would create "ran" if it were ever run. Its absence proves that a blank workspace
// starts no process, while the block still has all six lines.
TEST_F(RuntimeContextTest, BlankWorkspaceRunsNoGit) {
  testing::TempDir bin("orvello-bin");
  WriteFile(bin.Path("git"), "#!/bin/sh\ntouch " + bin.Path("ran") + "\n", true);
  ScopedEnv path("PATH", bin.path());
  std::vector<std::string> lines = Lines(buildRuntimeContextBlock(Background(), " \t "));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "- Workspace: unknown");
  EXPECT_EQ(lines[3], "- Git branch: unknown");
  EXPECT_EQ(lines[4], "- Git status: unavailable (workspace not set)");
  EXPECT_EQ(lines[5], "- OS: linux");
  EXPECT_FALSE(std::filesystem::exists(bin.Path("ran")));
}

TEST_F(RuntimeContextTest, MissingOrLateGitNeverFails) {
  const std::string repo = NewRepo("repo");
  testing::TempDir empty("orvello-nogit");
  {
    ScopedEnv path("PATH", empty.path());
    // With no git on PATH, each command fails at exec with no output, hence the "...$PATH: "
    // endings.
    auto [branch, status] = gitRuntimeContext(Background(), repo);
    EXPECT_EQ(branch, "");
    EXPECT_EQ(status,
              "unavailable (branch: exec: \"git\": executable file not found in $PATH: ; "
              "status: exec: \"git\": executable file not found in $PATH: )");
  }
  {
    // A stand-in that outlives the shared deadline: the first command is killed, the second
    // fails at once on the ended deadline.
    testing::TempDir bin("orvello-slowgit");
    // The script sleeps far past the 200 ms deadline. The first command is killed, and the second
    // then fails at once on the expired deadline.
    WriteFile(bin.Path("git"), "#!/bin/sh\nsleep 30\n", true);
    ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    auto [branch, status] =
        gitRuntimeContext(Background(), repo, {.git_deadline = std::chrono::milliseconds(200)});
    EXPECT_EQ(branch, "");
    EXPECT_TRUE(status.starts_with("unavailable (branch: ")) << status;
    EXPECT_TRUE(status.ends_with("; status: context deadline exceeded: )")) << status;
  }
}

// The handler caches one block per turn. A file added after the first request does not change turn
// t1's block, while the new turn t2 builds again and sees the file.
TEST_F(RuntimeContextTest, OneBlockPerTurn) {
  const std::string repo = NewRepo("repo");
  auto state = std::make_shared<runtimeContextHookState>(RuntimeContextOptions{});
  hooks::BeforeProviderRequestHandler handler = runtimeContextHook(state, repo);
  auto fire = [&](std::string turn, std::string prompt) {
    auto request = std::make_shared<provider::Request>();
    request->system_prompt = std::move(prompt);
    request->max_tokens = 77;
    Result<hooks::BeforeProviderRequestOutcome> out =
        handler(Background(), {.turn_id = std::move(turn), .request = request});
    EXPECT_TRUE(out.has_value());
    EXPECT_TRUE(out->errors.empty());
    // The handler must return a copy. The caller's prompt must never gain the block, and other
    // fields such as max_tokens must carry over.
    EXPECT_EQ(request->system_prompt.find("Runtime context:"), std::string::npos)
        << "the caller's request is copied, never changed";
    EXPECT_EQ(out->request->max_tokens, 77);
    return out->request->system_prompt;
  };

  std::string first = fire("t1", "  Base prompt.\n");
  ASSERT_TRUE(first.starts_with("Base prompt.\n\nRuntime context:\n")) << first;
  EXPECT_TRUE(first.ends_with("- Git status: clean\n- OS: linux"));
  WriteFile(repo + "/new.txt", "x");
  // The padded turn id trims to "t1", so the cached block is reused even though the repository
  // changed and the base prompt differs in whitespace.
  EXPECT_EQ(fire(" t1 ", "Base prompt."), first) << "the second step of a turn reuses its block";
  std::string next = fire("t2", "");
  EXPECT_TRUE(next.starts_with("Runtime context:\n")) << "a blank prompt becomes the block";
  EXPECT_NE(next.find("- Git status: dirty; first changed files: ?? new.txt"), std::string::npos);

  // An event without a request gives an outcome whose request is null.
  Result<hooks::BeforeProviderRequestOutcome> none = handler(Background(), {.turn_id = "t3"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->request, nullptr);
}

// A "\r" before the newline is trimmed away, and a value that is not blank keeps its padding.
TEST(NonEmptyLinesTest, TrimsAndDropsBlankLines) {
  EXPECT_EQ(nonEmptyLines(" a \n\n\t\n b\r\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(nonEmptyLines("").empty());
  EXPECT_EQ(emptyDefault(" \t", "unknown"), "unknown");
  EXPECT_EQ(emptyDefault(" x ", "unknown"), " x ");
}

}  // namespace
}  // namespace orvello::agent
