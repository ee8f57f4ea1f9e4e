#include "tools/builtin/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/builtin/apply_patch.h"
#include "tools/builtin/edit.h"
#include "tools/builtin/link_race_support.h"
#include "tools/builtin/test_support.h"
#include "tools/builtin/write.h"

namespace orvello::tools::builtin {
namespace {

using internal::BeneathWalk;
using internal::OpenFolderBeneath;
using testsupport::Args;
using testsupport::RunTool;
using testsupport::Workspace;

// Opening folders beneath the root, with openat2 and with the component walk.
TEST(OpenFolderBeneath, Table) {
  Workspace ws;
  std::filesystem::create_directories(ws.Path("a/b"));
  ws.Symlink(ws.outside(), "out");
  ws.Symlink(ws.Path("a"), "abs_in");  // absolute, but inside
  ws.Symlink("a", "rel_in");
  ws.Write("file", "x");
  UniqueFd root(::open(ws.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.Valid());
  struct Case {
    std::string rel;
    BeneathWalk walk;
    std::string error;  // "" opens
  };
  const std::string shown = "/shown";
  const std::vector<Case> cases = {
      {".", BeneathWalk::kAuto, ""},
      {"a/b", BeneathWalk::kAuto, ""},
      {"a/b", BeneathWalk::kComponents, ""},
      {"rel_in/b", BeneathWalk::kAuto, ""},
      {"rel_in/b", BeneathWalk::kComponents, "open /shown: not a directory"},
      {"out", BeneathWalk::kAuto, "open /shown: path leads outside the workspace"},
      {"out", BeneathWalk::kComponents, "open /shown: not a directory"},
      {"abs_in", BeneathWalk::kAuto, "open /shown: path leads outside the workspace"},
      {"a/../../outside", BeneathWalk::kAuto, "open /shown: path leads outside the workspace"},
      {"missing", BeneathWalk::kAuto, "open /shown: no such file or directory"},
      {"missing", BeneathWalk::kComponents, "open /shown: no such file or directory"},
      {"file", BeneathWalk::kAuto, "open /shown: not a directory"},
      {"file", BeneathWalk::kComponents, "open /shown: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel + (c.walk == BeneathWalk::kAuto ? " (auto)" : " (components)"));
    auto dir = OpenFolderBeneath(root.Get(), c.rel, shown, false, c.walk);
    if (c.error.empty()) {
      EXPECT_TRUE(dir.has_value()) << dir.error().Message();
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().Message(), c.error);
    }
  }

  // Creating makes the missing folders owner-only, and never through a link.
  mode_t old_umask = ::umask(022);
  ASSERT_TRUE(OpenFolderBeneath(root.Get(), "n1/n2", shown, true).has_value());
  EXPECT_EQ(ws.Mode("n1"), 0700);
  EXPECT_EQ(ws.Mode("n1/n2"), 0700);
  auto through = OpenFolderBeneath(root.Get(), "out/n3", shown, true);
  ASSERT_FALSE(through.has_value());
  EXPECT_FALSE(std::filesystem::exists(ws.outside() + "/n3"));
  ::umask(old_umask);
}

// A user's own file at the name "<target>.tmp" is never touched, and a replaced file keeps its
// permission bits, whichever tool writes.
TEST(WorkspaceWrites, KeepOtherFilesAndModes) {
  struct Case {
    std::string tool;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"write", R"({"path":"keep.txt","content":"new\n","if_exists":"overwrite"})"},
      {"edit", R"({"path":"keep.txt","old":"old","new":"new"})"},
      {"apply_patch", R"({"patch":"*** Update File: keep.txt\n-old\n+new"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Workspace ws;
    ws.Write("keep.txt", "old\n", 0600);
    ws.Write("keep.txt.tmp", "mine\n", 0640);
    WriteTool write(ws.root());
    EditTool edit(ws.root());
    ApplyPatchTool patch(ws.root());
    Tool& tool = c.tool == "write"  ? static_cast<Tool&>(write)
                 : c.tool == "edit" ? static_cast<Tool&>(edit)
                                    : static_cast<Tool&>(patch);
    auto out = RunTool(tool, c.args);
    ASSERT_TRUE(out.ok()) << out.result.text;
    EXPECT_EQ(ws.Read("keep.txt"), "new\n");
    EXPECT_EQ(ws.Mode("keep.txt"), 0600);
    EXPECT_EQ(ws.Read("keep.txt.tmp"), "mine\n");
    EXPECT_EQ(ws.Mode("keep.txt.tmp"), 0640);
    // Nothing else is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws.root()),
                            std::filesystem::directory_iterator()),
              2);
  }
  // A new file gets 0644 (less the umask).
  Workspace ws;
  mode_t old_umask = ::umask(022);
  WriteTool write(ws.root());
  ASSERT_TRUE(RunTool(write, R"({"path":"fresh.txt","content":"x"})").ok());
  EXPECT_EQ(ws.Mode("fresh.txt"), 0644);
  ::umask(old_umask);
}

// A sparse 3 GiB file named by a patch: updates are refused by the edit limit without reading
// it, deletions move it aside and back instead of reading it.
TEST(WorkspaceWrites, HugeFilesInPatches) {
  Workspace ws;
  constexpr off_t kHuge = off_t{3} << 30;
  {
    int fd = ::open(ws.Path("big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kHuge), 0);
    ::close(fd);
  }
  struct stat before {};
  ASSERT_EQ(::stat(ws.Path("big.bin").c_str(), &before), 0);
  ApplyPatchTool tool(ws.root());

  auto update = RunTool(tool, Args({{"patch", "*** Update File: big.bin\n-a\n+b\n"}}));
  EXPECT_EQ(update.code(), "patch.hunk_failed");
  EXPECT_EQ(update.message(), "file exceeds 4194304 byte edit limit: big.bin");

  // Deleted, then the patch fails on a later write: the file is back, the same file.
  auto failed = RunTool(tool, Args({{"patch",
                                     "*** Delete File: big.bin\n"
                                     "*** Add File: z\n+file\n"
                                     "*** Add File: z/x\n+x\n"}}));
  EXPECT_EQ(failed.code(), "patch.apply_failed");
  struct stat after {};
  ASSERT_EQ(::stat(ws.Path("big.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, kHuge);
  EXPECT_EQ(after.st_mode & 0777, 0640);
  EXPECT_FALSE(ws.Exists("z"));

  auto deleted = RunTool(tool, Args({{"patch", "*** Delete File: big.bin\n"}}));
  ASSERT_TRUE(deleted.ok()) << deleted.result.text;
  EXPECT_TRUE(std::filesystem::is_empty(ws.root()));
}

// Links swapped in between the check and the use never lead a tool outside (before files were
// reached beneath the root, a few calls in every hundred did). The long run (10 s per tool) is the
// link_race_bench program.
class LinkSwapRace : public ::testing::TestWithParam<testsupport::RaceTool> {};

TEST_P(LinkSwapRace, NoEscapes) {
  // In memory where there is such a folder: flushing files to disk is what takes the time.
  std::filesystem::path parent;
  if (::access("/dev/shm", W_OK) == 0) parent = "/dev/shm";
  testsupport::LinkSwapRace race(std::chrono::microseconds(20), parent);
  testsupport::RaceOutcome out =
      race.Run(GetParam(), [](const testsupport::RaceOutcome& o) { return o.calls < 500; });
  EXPECT_EQ(out.escapes, 0);
  EXPECT_GT(out.succeeded, 0);
  EXPECT_GT(out.swaps, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, LinkSwapRace,
    ::testing::Values(testsupport::RaceTool::kRead, testsupport::RaceTool::kWrite,
                      testsupport::RaceTool::kEdit, testsupport::RaceTool::kApplyPatch,
                      testsupport::RaceTool::kGrep),
    [](const auto& info) { return std::string(testsupport::RaceToolName(info.param)); });

}  // namespace
}  // namespace orvello::tools::builtin
