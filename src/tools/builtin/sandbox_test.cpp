#include "tools/builtin/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/builtin/internal.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::Workspace;

TEST(ResolveTest, Paths) {
  Workspace ws;
  ws.Write("a/b.txt", "x");
  ws.Write("file.txt", "x");
  ws.Symlink(ws.root() + "/a", "inner");  // a link that stays inside
  ws.Symlink(ws.outside(), "out");        // a link that leads outside
  ws.Symlink(ws.outside() + "/gone", "dangling");
  const std::string& root = ws.root();
  auto outside_error = [&](const std::string& path) {
    return "path \"" + path + "\" is outside workspace \"" + root + "\"";
  };

  struct Case {
    std::string path;
    std::string want;   // the resolved path, when resolving succeeds
    std::string error;  // else the error text
  };
  const Case cases[] = {
      {"", root, ""},
      {".", root, ""},
      {"a/b.txt", root + "/a/b.txt", ""},
      {"a//./b.txt", root + "/a/b.txt", ""},
      {"a/../file.txt", root + "/file.txt", ""},
      {"inner/b.txt", root + "/a/b.txt", ""},
      {root + "/inner/b.txt", root + "/a/b.txt", ""},  // absolute inside, link-resolved
      {"x/y/z.txt", root + "/x/y/z.txt", ""},          // a missing tail is appended
      {"inner/new/deeper.txt", root + "/a/new/deeper.txt", ""},
      {"..x", root + "/..x", ""},  // a child whose name begins with two dots
      {"../outside", "", outside_error("../outside")},
      {"a/../../outside/f", "", outside_error("a/../../outside/f")},
      {"/etc/passwd", "", outside_error("/etc/passwd")},
      {"/", "", outside_error("/")},
      {"out", "", outside_error("out")},
      {"out/new.txt", "", outside_error("out/new.txt")},  // does not exist yet below the link
      {"dangling", "", "lstat " + root + "/dangling: no such file or directory"},
      {"file.txt/sub", "", "lstat " + root + "/file.txt/sub: not a directory"},
      {std::string("a\0/../../x", 10), "", "lstat " + root + "/a\0: invalid argument"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(root, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " -> " << *got;
      if (c.path.find('\0') == std::string::npos) {
        EXPECT_EQ(got.error().Message(), c.error) << c.path;
      }
    }
  }
}

TEST(ResolveTest, Roots) {
  Workspace ws;
  ws.Write("f.txt", "x");
  ws.Symlink(ws.root(), "../link-to-ws");  // a root reached through a link
  const std::string linked = ws.root() + "/../link-to-ws";

  auto got = Resolve(linked, "f.txt");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, ws.root() + "/f.txt");
  auto outside = Resolve(linked, "../outside");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "path \"../outside\" is outside workspace \"" + ws.root() + "\"");

  auto missing = Resolve(ws.root() + "/nope/deeper", "f.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "resolve workspace root: lstat " + ws.root() +
                                           "/nope/deeper: no such file or directory");

  // An empty root is the current folder; a relative root is taken from it.
  char* before = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(ws.root().c_str()), 0);
  auto here = Resolve("", "f.txt");
  auto relative = Resolve(".", "f.txt");
  auto norm = internal::NormalizeRoot("");
  ASSERT_EQ(::chdir(before), 0);
  std::free(before);
  ASSERT_TRUE(here);
  EXPECT_EQ(*here, ws.root() + "/f.txt");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, ws.root() + "/f.txt");
  EXPECT_EQ(norm, ws.root());

  EXPECT_EQ(internal::NormalizeRoot(linked), ws.root());
  EXPECT_EQ(internal::NormalizeRoot(ws.root() + "/missing/../missing2"), ws.root() + "/missing2");
}

TEST(IsHiddenTest, Components) {
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {".git/config", true}, {"src/.git/HEAD", true},
      {".env", true},        {"a/.b/c", true},
      {"./.env", true},      {".", false},
      {"..", false},         {"../../src/main.go", false},
      {"a/b.c", false},      {"", false},
      {"a./b", false},       {"/abs/.hidden", true},
      {"a/./b", false},      {"..x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHidden(c.path), c.want) << c.path;
}

TEST(SandboxHelpersTest, WithinAndNonEmptyPaths) {
  struct Case {
    std::string root, target;
    bool want;
  };
  const Case cases[] = {
      {"/w", "/w", true}, {"/w", "/w/a", true},  {"/w", "/w/..x", true},   {"/w", "/wx", false},
      {"/w", "/", false}, {"/w/a", "/w", false}, {"/", "/anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::Within(c.root, c.target), c.want) << c.root << " " << c.target;
  }
  EXPECT_EQ(internal::NonEmptyPaths({"", "a", "", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(internal::NonEmptyPaths({""}).empty());
}

TEST(ReadRegularFileLimitedTest, CapsAndRefusals) {
  Workspace ws;
  ws.Write("eight.txt", "12345678");
  ws.Write("nine.txt", "123456789");
  ws.Symlink(ws.root() + "/eight.txt", "link");
  ASSERT_EQ(::mkfifo(ws.Path("fifo").c_str(), 0600), 0);
  const std::string too_large = "file exceeds 8 byte limit";

  struct Case {
    std::string path;
    std::string root;  // "" reads by path alone
    std::string want;  // the content, when the read succeeds
    std::string error;
  };
  const Case cases[] = {
      {ws.Path("eight.txt"), "", "12345678", ""},
      {ws.Path("eight.txt"), ws.root(), "12345678", ""},
      {ws.Path("nine.txt"), "", "", too_large},
      {ws.Path("nine.txt"), ws.root(), "", too_large},
      // A FIFO answers at once instead of waiting for a writer.
      {ws.Path("fifo"), "", "", "open " + ws.Path("fifo") + ": not a regular file"},
      {ws.Path("fifo"), ws.root(), "", "open " + ws.Path("fifo") + ": not a regular file"},
      {ws.Path("link"), "", "", "open " + ws.Path("link") + ": not a regular file"},
      {ws.Path("missing"), "", "", "open " + ws.Path("missing") + ": no such file or directory"},
      {"/dev/null", "", "", "open /dev/null: not a regular file"},
      // The kernel reports no size for this file; the cap holds all the same.
      {"/proc/self/status", "", "", too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " beneath \"" + c.root + "\"");
    auto got = ReadRegularFileLimited(c.path, 8, c.root);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ReadRegularFileLimitedTest, BeneathTheRootALinkOnTheWayCannotLeadOutside) {
  Workspace ws;
  ws.Write("sub/a.txt", "inside");
  std::filesystem::create_directories(ws.outside() + "/sub");
  { std::ofstream(ws.outside() + "/sub/a.txt") << "outside"; }
  auto resolved = Resolve(ws.root(), "sub/a.txt");
  ASSERT_TRUE(resolved);
  // The folder is swapped for a link to the outside after Resolve judged the path.
  std::filesystem::remove_all(ws.Path("sub"));
  ws.Symlink(ws.outside() + "/sub", "sub");

  auto got = ReadRegularFileLimited(*resolved, 100, ws.root());
  ASSERT_FALSE(got) << *got;
  // "path leads outside the workspace" with openat2, the link's own refusal without it.
  EXPECT_TRUE(got.error().Message().starts_with("open " + ws.Path("sub") + ": "))
      << got.error().Message();
  // Read by path alone, the caller's judgement is trusted.
  auto plain = ReadRegularFileLimited(*resolved, 100);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "outside");
}

}  // namespace
}  // namespace orvello::tools::builtin
