/*
 * Checks AtomicWriteFile under a 0077 umask. The folders it creates get 0700, the file gets
 * exactly the requested mode on every write, and no temporary file is left behind. It also checks
 * that a failed rename, or a file standing where a parent folder should be, leaves the folder's
 * contents as they were.
 */
#include "longmemory/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "longmemory/test_support.h"

namespace orvello::longmemory {
namespace {

using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::ScopedUmask;
using testsupport::TempDir;

// The names are sorted so that ElementsAre can compare them in a fixed order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWriteFileTest, ReplacesWholeWithExplicitModes) {
  ScopedUmask mask(0077);
  TempDir dir;
  const std::string target = dir / "new/sub/index.json";
  ASSERT_TRUE(AtomicWriteFile(target, "one", 0600));
  EXPECT_EQ(ReadFile(target), "one");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(dir / "new"), 0700u);
  EXPECT_EQ(ModeOf(dir / "new/sub"), 0700u);
  ASSERT_TRUE(AtomicWriteFile(target, "two", 0644));
  EXPECT_EQ(ReadFile(target), "two");
  // A mode of 0644 is applied even though the umask would clear the group and other bits.
  EXPECT_EQ(ModeOf(target), 0644u);  // set whatever the umask
  EXPECT_THAT(Names(dir / "new/sub"), ::testing::ElementsAre("index.json"));
}

TEST(AtomicWriteFileTest, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "target");
  // The target is a folder, so the rename fails, and the error names both the temporary path and
  // the target.
  Result<void> got = AtomicWriteFile(dir / "target", "data", 0600);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(
      got.error().Message(),
      ::testing::MatchesRegex(R"(rename .*/\.target\.tmp-[0-9a-f]{16} .*/target: is a directory)"));
  EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("target"));

  // A file where the parent folder should be.
  testsupport::WriteFile(dir / "file", "x");
  // MakePrivateDirs finds a file where a folder is expected and fails before anything is written.
  ASSERT_FALSE(AtomicWriteFile(dir / "file/child", "data", 0600).has_value());
  EXPECT_EQ(ReadFile(dir / "file"), "x");
}

}  // namespace
}  // namespace orvello::longmemory
