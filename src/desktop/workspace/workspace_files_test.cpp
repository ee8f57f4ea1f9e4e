/*
 * Checks listing, reading and deleting workspace entries against a fixture workspace with a folder
 * outside it, comparing exact results and exact error texts. Each test writes files and links
 * under root() and outside(), then calls the public functions with the fixture's registry and
 * session id, or calls removeWorkspaceEntry directly where its options or its seam are needed.
 * After each refusal or swap, content outside is read back to show it was left intact. The
 * permission and descriptor tests change process state (a folder's mode, the descriptor limit) and
 * restore it before any assertion can return early.
 */
#include "desktop/workspace/workspace_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "desktop/workspace/test_support.h"

namespace orvello::desktop::workspace {
namespace {

using testsupport::WorkspaceTest;
using views::FileInfo;

// Keeps only rel_path, in the order given, so one comparison checks both the order and the form of
// the paths.
std::vector<std::string> RelPaths(const std::vector<FileInfo>& files) {
  std::vector<std::string> out;
  for (const FileInfo& f : files) out.push_back(f.rel_path);
  return out;
}

class WorkspaceFilesTest : public WorkspaceTest {};

TEST_F(WorkspaceFilesTest, ListsFoldersFirstAndNeverHiddenEntries) {
  Write("b.txt", "bbb");
  Write("a/x.txt", "");
  Write("c/y.txt", "");
  Write(".env", "SECRET=1");
  Write(".github/workflows/ci.yml", "");
  Write("sub/dir/f.txt", "12345");
  Write("sub/dir/.hidden", "");

  struct Case {
    std::string folder;
    std::vector<std::string> want;
  };
  // "" and "." both list the root, "\\" is read as "/", a trailing slash is dropped, and
  // "./sub/../a" is cleaned lexically to "a". A hidden folder lists as empty instead of failing.
  // At the root, the folders a, c and sub come before b.txt, and .env and .github are left out.
  const Case cases[] = {
      {"", {"a", "c", "sub", "b.txt"}},
      {".", {"a", "c", "sub", "b.txt"}},
      {"sub\\dir", {"sub/dir/f.txt"}},
      {"sub/dir/", {"sub/dir/f.txt"}},
      {"./sub/../a", {"a/x.txt"}},
      {".github", {}},
      {".github/workflows", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = ListWorkspaceFiles(registry(), id(), c.folder);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(RelPaths(*got), c.want);
  }

  auto root = ListWorkspaceFiles(registry(), id(), "");
  ASSERT_TRUE(root);
  // The folder's size depends on the file system, so it is copied from the result and only the
  // file sizes are pinned: 3 for "bbb", 5 for "12345".
  EXPECT_EQ((*root)[0], (FileInfo{.name = "a", .rel_path = "a", .is_dir = true,
                                  .size = (*root)[0].size}));
  EXPECT_EQ((*root)[3], (FileInfo{.name = "b.txt", .rel_path = "b.txt", .size = 3}));
  auto deep = ListWorkspaceFiles(registry(), id(), "sub\\dir");
  ASSERT_TRUE(deep);
  // The backslash folder still gives a rel_path joined with "/".
  EXPECT_EQ((*deep)[0], (FileInfo{.name = "f.txt", .rel_path = "sub/dir/f.txt", .size = 5}));
}

TEST_F(WorkspaceFilesTest, ListsLinksAsThemselves) {
  Write("a/x.txt", "");
  WriteAbs(outside() + "/secret.txt", "");
  Symlink(outside(), "to-outside");
  Symlink(root() + "/a", "to-a");
  Symlink(root() + "/gone", "dangling");

  auto got = ListWorkspaceFiles(registry(), id(), ".");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> names;
  for (const FileInfo& f : *got) {
    names.push_back(f.name + (f.is_dir ? "/" : ""));
    if (f.name == "to-outside") {
      // A link is described by lstat, so its size is the length of its target text (the outside
      // path), not the size of what it points to.
      EXPECT_EQ(f.size, static_cast<int64_t>(outside().size()));
    }
  }
  // No link gets "/", not even to-a, which points at a folder, and the dangling link is listed
  // too. Only the real folder "a" sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "dangling", "to-a", "to-outside"}));

  // Listing through a link that stays inside works; one that leads out is the sandbox's.
  auto inner = ListWorkspaceFiles(registry(), id(), "to-a");
  ASSERT_TRUE(inner);
  // The rel_path keeps the link's name "to-a" and not the resolved "a".
  EXPECT_EQ(RelPaths(*inner), std::vector<std::string>{"to-a/x.txt"});
  auto out = ListWorkspaceFiles(registry(), id(), "to-outside");
  ASSERT_FALSE(out);
  // The error quotes the folder as the caller gave it, not its resolved target.
  EXPECT_EQ(out.error().Message(),
            "path \"to-outside\" is outside workspace " + text::Quote(root()));
}

TEST_F(WorkspaceFilesTest, SkipsAnEntryThatVanishesWhileListing) {
  Write("keep.txt", "");
  Write("going.txt", "");
  Write("gone-dir/x", "");
  // The hook runs after the names are read, so a file and a whole folder vanish before they are
  // described; both are dropped and no error is raised.
  auto got = ListWorkspaceFiles(registry(), id(), "", [&] {
    std::filesystem::remove(Path("going.txt"));
    std::filesystem::remove_all(Path("gone-dir"));
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(RelPaths(*got), std::vector<std::string>{"keep.txt"});
}

TEST_F(WorkspaceFilesTest, ListFailures) {
  Write("file.txt", "");
  struct Case {
    std::string session;
    std::string folder;
    std::string error;
  };
  const Case cases[] = {
      {"", ".", "session id is required"},
      {"nope", ".", "session \"nope\" not found"},
      {id(), "file.txt", "\"file.txt\" is not a directory"},
      {id(), "../outside", "path \"../outside\" is outside workspace " + text::Quote(root())},
      {id(), "missing", "lstat " + Path("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = ListWorkspaceFiles(registry(), c.session, c.folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST_F(WorkspaceFilesTest, ReadsTextUpToTheLimit) {
  // The boundary: exactly kFileSizeLimit bytes is read, and one more byte is refused.
  Write("exact.txt", std::string(kFileSizeLimit, 'a'));
  Write("over.txt", std::string(kFileSizeLimit + 1, 'a'));
  // A NUL is valid UTF-8, so this file reaches the binary check and not the UTF-8 one.
  Write("nul.txt", std::string("a\0b", 3));
  // The lone byte 0xE9 opens a multi-byte sequence that the file ends before completing, so the
  // file is not valid UTF-8.
  Write("latin1.txt", "caf\xE9");
  Write("dir/x", "");
  Write("link-target.txt", "through a link");
  Symlink(root() + "/link-target.txt", "link.txt");
  WriteAbs(outside() + "/secret.txt", "secret");
  Symlink(outside() + "/secret.txt", "out.txt");
  std::filesystem::copy_file(ORVELLO_TESTDATA_DIR "/attachments/pixel.png", Path("pixel.png"));
  // Opening a FIFO for reading with no writer would block, so this case would hang unless the file
  // type is refused before any wait.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

  auto exact = ReadWorkspaceFile(registry(), id(), "exact.txt");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), static_cast<size_t>(kFileSizeLimit));

  struct Case {
    std::string session;
    std::string path;
    std::string want;
    std::string error;
  };
  const Case cases[] = {
      {id(), "link.txt", "through a link", ""},
      {"", "a.txt", "", "session id is required"},
      {id(), "", "", "path is required"},
      {"nope", "a.txt", "", "session \"nope\" not found"},
      {id(), "over.txt", "", "file exceeds 10485760 byte limit"},
      {id(), "pixel.png", "", "file is not valid UTF-8 text"},
      {id(), "latin1.txt", "", "file is not valid UTF-8 text"},
      {id(), "nul.txt", "", "file appears to be binary"},
      {id(), "dir", "", "\"dir\" is a directory"},
      {id(), "fifo", "", "open " + Path("fifo") + ": not a regular file"},  // at once
      {id(), "out.txt", "", "path \"out.txt\" is outside workspace " + text::Quote(root())},
      {id(), "missing.txt", "", "lstat " + Path("missing.txt") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadWorkspaceFile(registry(), c.session, c.path);
    // An empty error text marks a case that must succeed with want.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(WorkspaceFilesTest, DeleteRefusals) {
  Write("a/x.txt", "");
  const std::string q_root = text::Quote(root());
  struct Case {
    std::string session;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "a", "session id is required"},
      {id(), "/etc/passwd", "path must be relative to the workspace"},
      {id(), Path("a/x.txt"), "path must be relative to the workspace"},
      {id(), "", "workspace root cannot be deleted"},
      {id(), ".", "workspace root cannot be deleted"},
      {id(), "a/..", "workspace root cannot be deleted"},
      {"nope", "a", "session \"nope\" not found"},
      {id(), "../outside", "path \"../outside\" is outside workspace " + q_root},
      {id(), "a/../../x", "path \"a/../../x\" is outside workspace " + q_root},
      {id(), "missing", "lstat " + Path("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = DeleteWorkspaceEntry(registry(), c.session, c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // After every refusal, nothing inside or outside was removed.
  EXPECT_TRUE(Exists("a/x.txt"));
  EXPECT_TRUE(ExistsAbs(outside()));
}

TEST_F(WorkspaceFilesTest, DeleteRemovesLinksAsThemselvesAndNothingOutside) {
  WriteAbs(outside() + "/keep/secret.txt", "secret");
  WriteAbs(outside() + "/target.txt", "target");
  Write("plain.txt", "");
  Symlink(outside() + "/target.txt", "out-link");
  Symlink(outside() + "/keep", "folder/to-outside");
  Write("folder/deeper/f.txt", "");
  Symlink(outside() + "/keep/secret.txt", "folder/deeper/secret-link");
  Write("inner/f.txt", "");
  Symlink(root() + "/inner", "via");

  // Deleting "folder" removes the links to-outside and secret-link beneath it without following
  // them. "via/f.txt" reaches its parent through a link that stays inside.
  for (const char* path : {"plain.txt", "out-link", "folder", "via/f.txt"}) {
    SCOPED_TRACE(path);
    auto st = DeleteWorkspaceEntry(registry(), id(), path);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_FALSE(Exists(path));
  }
  EXPECT_TRUE(Exists("via"));  // the link on the way stays, the file behind it went
  EXPECT_FALSE(Exists("inner/f.txt"));
  EXPECT_EQ(ReadAbs(outside() + "/target.txt"), "target");
  EXPECT_EQ(ReadAbs(outside() + "/keep/secret.txt"), "secret");
}

TEST_F(WorkspaceFilesTest, ParentSwappedForAnOutwardLinkAfterResolving) {
  Write("sub/victim.txt", "inside");
  WriteAbs(outside() + "/sub/victim.txt", "outside");
  // The seam swaps the resolved parent "sub" for a link to outside. The walk beneath the root does
  // not follow links, so it fails at opening "sub".
  auto st = removeWorkspaceEntry(root(), "sub/victim.txt", {.seam = [&] {
                                   std::filesystem::remove_all(Path("sub"));
                                   Symlink(outside() + "/sub", "sub");
                                 }});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("open " + Path("sub") + ": "))
      << st.error().Message();
  EXPECT_EQ(ReadAbs(outside() + "/sub/victim.txt"), "outside");

  // A parent that leads out before the removal starts is the sandbox's refusal.
  auto out = DeleteWorkspaceEntry(registry(), id(), "sub/victim.txt");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "path \"sub\" is outside workspace " + text::Quote(root()));
  EXPECT_EQ(ReadAbs(outside() + "/sub/victim.txt"), "outside");
}

TEST_F(WorkspaceFilesTest, RemovalOptions) {
  Write("dir/x", "");
  // shown is used as given: "dir\\" is quoted with its backslash escaped, and the folder is kept.
  auto folder = removeWorkspaceEntry(root(), "dir", {.shown = "dir\\", .folders = false});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "\"dir\\\\\" is a directory");
  EXPECT_TRUE(Exists("dir/x"));
  // missing_ok turns an entry that does not exist into success.
  EXPECT_TRUE(removeWorkspaceEntry(root(), "gone", {.missing_ok = true}));
}

TEST_F(WorkspaceFilesTest, RemovalFailingMidwayAnswersItsError) {
  // The superuser ignores permission bits, so the locked folder would not stop the removal.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  Write("tree/a/locked/f.txt", "");
  Write("tree/b.txt", "");
  // At mode 0500 the folder can be listed but its entries cannot be unlinked, so removing f.txt
  // fails partway through the tree.
  ASSERT_EQ(::chmod(Path("tree/a/locked").c_str(), 0500), 0);
  auto st = DeleteWorkspaceEntry(registry(), id(), "tree");
  ::chmod(Path("tree/a/locked").c_str(), 0700);
  ASSERT_FALSE(st);
  // The error names the entry that failed deep in the tree, not the folder that was asked for.
  EXPECT_EQ(st.error().Message(), "remove " + Path("tree/a/locked/f.txt") + ": permission denied");
}

// The same for anyone, the superuser included: the removal runs out of descriptors deep
// below the folder.
TEST_F(WorkspaceFilesTest, RemovalRunningOutOfDescriptorsAnswersItsError) {
  std::string deep = "deep";
  // 101 nested folders, far more than the 15 descriptors left below.
  for (int i = 0; i < 100; ++i) deep += "/d";
  Write(deep + "/f.txt", "");
  int highest = 0;
  // The highest descriptor open now. Iterating /proc/self/fd opens one more itself, which the loop
  // counts.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(fd.path().filename().string()));
  }
  // Fill the gaps below the highest descriptor, so that 15 are left.
  std::vector<UniqueFd> fillers;
  // open returns the lowest free descriptor, so these calls fill every gap below highest. The last
  // one stops the loop once it lands at or above highest.
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    const bool last = fd.Get() >= highest;
    fillers.push_back(std::move(fd));
    if (last) break;
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The limit is one past the highest usable number, so last+16 leaves last+1 through last+15: 15
  // free descriptors.
  low.rlim_cur = static_cast<rlim_t>(fillers.back().Get()) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto st = DeleteWorkspaceEntry(registry(), id(), "deep");
  // The old limit is restored, and the fillers closed, before any assertion can return early.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  fillers.clear();
  ASSERT_FALSE(st);
  // The walk runs out of descriptors while opening a folder somewhere under deep/d/ and reports
  // that open's error.
  EXPECT_TRUE(st.error().Message().starts_with("open " + Path("deep/d/")))
      << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": too many open files")) << st.error().Message();
  // The bottom of the tree is never reached, so f.txt survives.
  EXPECT_TRUE(Exists(deep + "/f.txt"));
}

TEST(PathWithinTest, Table) {
  struct Case {
    std::string root, target;
    bool want;
  };
  const Case cases[] = {
      {"/w", "/w", true},       {"/w", "/w/a/b", true},  {"/w", "/w/..x", true},
      {"/w", "/wx", false},     {"/w", "/", false},      {"/w", "/w/../x", false},
      {"/", "/anything", true}, {"/w", "rel", false},    {".", "a", true},
      {".", "..", false},       {".", "../a", false},    {"/w/", "/w/a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathWithin(c.root, c.target), c.want) << c.root << " " << c.target;
  }
}

}  // namespace
}  // namespace orvello::desktop::workspace
