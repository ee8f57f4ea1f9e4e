/*
 * Checks GitignorePattern against a table of single patterns, then checks that a compiled
 * GitignoreSet gives the same answer as trying each parsed pattern from the last line up, for
 * fixed and for seeded random line lists, and finally checks PathGlob against a table and a list
 * of malformed patterns. The reference answer in both set tests comes only from
 * GitignorePattern::Match, so the set is judged against the single-pattern matcher that the first
 * table pins down.
 */
#include "tools/builtin/gitignore.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/builtin/glob.h"

namespace orvello::tools::builtin {
namespace {

// Splits a slash-separated path into its names as views into the argument's text, which must
// outlive the result: "a/b" gives {"a", "b"}, "a" gives {"a"} and an empty path gives one empty
// name.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Each case parses one pattern with its domain and matches one path; cases with the domain {"sub"}
// spell that folder in the path, and paths outside it expect kNoMatch.
TEST(GitignorePattern, Table) {
  constexpr auto kEx = GitignoreResult::kExclude;
  constexpr auto kIn = GitignoreResult::kInclude;
  constexpr auto kNo = GitignoreResult::kNoMatch;
  struct Case {
    std::string pattern;
    std::vector<std::string> domain;
    std::string path;
    bool is_dir;
    GitignoreResult want;
  };
  // Besides ordinary syntax, the table pins down malformed lines: an unclosed "[", an unknown
  // class name, a trailing backslash, a lone "!" and a lone "/" all give kNoMatch.
  const Case cases[] = {
      {"*.log", {}, "a.log", false, kEx},
      {"*.log", {}, "x/y/a.log", false, kEx},
      {"*.log", {}, "a.log.txt", false, kNo},
      {"!keep.log", {}, "keep.log", false, kIn},
      {"secret/", {}, "secret", true, kEx},
      {"secret/", {}, "secret", false, kNo},
      {"secret/", {}, "a/secret", true, kEx},
      {"/anchored.txt", {}, "anchored.txt", false, kEx},
      {"/anchored.txt", {}, "sub/anchored.txt", false, kNo},
      {"doc/*.md", {}, "doc/a.md", false, kEx},
      {"doc/*.md", {}, "doc/x/a.md", false, kNo},
      {"doc/*.md", {}, "x/doc/a.md", false, kNo},
      {"**/foo", {}, "foo", false, kEx},
      {"**/foo", {}, "a/b/foo", true, kEx},
      {"a/**/b", {}, "a/b", false, kEx},
      {"a/**/b", {}, "a/x/y/b", false, kEx},
      {"a/**/b", {}, "b", false, kNo},
      {"abc/**", {}, "abc", true, kNo},
      {"abc/**", {}, "abc/x", false, kEx},
      {"abc/**", {}, "abc/x/y", true, kEx},
      {"**", {}, "any/thing", false, kEx},
      {"*.txt", {"sub"}, "sub/a.txt", false, kEx},
      {"*.txt", {"sub"}, "a.txt", false, kNo},
      {"*.txt", {"sub"}, "other/a.txt", false, kNo},
      {"/x.txt", {"sub"}, "sub/x.txt", false, kEx},
      {"/x.txt", {"sub"}, "sub/d/x.txt", false, kNo},
      {"build", {}, "src/build", true, kEx},
      {"build", {}, "build", false, kEx},
      {"*", {}, ".env", false, kEx},
      {"f?o.c", {}, "foo.c", false, kEx},
      {"f?o.c", {}, "fo.c", false, kNo},
      {"f*o.c", {}, "f/o.c", false, kNo},
      {"[a-c]*.txt", {}, "b1.txt", false, kEx},
      {"[a-c]*.txt", {}, "d1.txt", false, kNo},
      {"[!a]x", {}, "bx", false, kEx},
      {"[^a]x", {}, "ax", false, kNo},
      {"[]]x", {}, "]x", false, kEx},
      {"[[:digit:]]*.log", {}, "1.log", false, kEx},
      {"[[:digit:]]*.log", {}, "a.log", false, kNo},
      {"\\!important", {}, "!important", false, kEx},
      {"\\#hash", {}, "#hash", false, kEx},
      {"\\*", {}, "*", false, kEx},
      {"\\*", {}, "a", false, kNo},
      {"日本?.txt", {}, "日本語.txt", false, kEx},
      {"[unclosed", {}, "[unclosed", false, kNo},
      {"[[:nope:]]", {}, "a", false, kNo},
      {"trailing\\", {}, "trailing\\", false, kNo},
      {"!", {}, "x", false, kNo},
      {"/", {}, "x", true, kNo},
      {"a*b*c", {}, "axxbyyc", false, kEx},
      {"a*b*c", {}, "axxbyyd", false, kNo},
  };
  for (const Case& c : cases) {
    GitignorePattern p = GitignorePattern::Parse(c.pattern, c.domain);
    EXPECT_EQ(p.Match(Split(c.path), c.is_dir), c.want) << c.pattern << " vs " << c.path;
  }
}

// A compiled set answers what trying every pattern from the last line up answers, for lists
// that mix plain names, "*.ext" forms, re-includes and general globs in every order.
TEST(GitignoreSet, AgreesWithTryingEveryPattern) {
  // Each list mixes the forms the set files differently (plain names, "*.ext", fixed starts,
  // general globs, re-includes) in orders where a later line overrides an earlier one: in the
  // second list keep.log is judged by "!*.log", the last line it matches, so it is re-included
  // although "keep.log" stands above it.
  const std::vector<std::vector<std::string>> lists = {
      {"*.log", "!keep.log", "build/", "/root.txt", "doc/*.md", "a/**/b", "**/tmp", "*~"},
      {"!keep.log", "*.log", "keep.log", "!*.log", "x*", "!xkeep.log"},
      {"*.tar.gz", "!a.tar.gz", "*.gz", "!b.gz", "[ab].gz", "*.GZ", "b.gz/"},
      {"*", "!*.c", "!*/", "generated.c", "gen*.c", "!gen?.c", "*.[ch]"},
      {"abc/**", "!abc/keep", "abc", "**/abc/x", "f?o.c", "f*o*.c", "\\*", "日本?.txt"},
      {"[unclosed", "!", "/", "obj/", "!obj/", "*.o", "/part*/pkg*/obj/", "!/**/*.o"},
  };
  // Paths are written relative to the domain and get the domain's name put in front below.
  const std::vector<std::string> paths = {
      "a.log", "keep.log", "x/keep.log", "xkeep.log", "build", "x/build", "root.txt",
      "x/root.txt", "doc/a.md", "doc/x/a.md", "a/b", "a/x/b", "tmp", "q/tmp", "f~",
      "a.tar.gz", "b.tar.gz", "b.gz", "c.gz", "x.GZ", "a.c", "gen1.c", "gen12.c",
      "generated.c", "dir", "abc", "abc/keep", "abc/x", "z/abc/x", "foo.c", "fxoyo.c",
      "*", "日本語.txt", "obj", "part1/pkg2/obj", "part1/obj", "m.o", "p/m.o", "x.h",
  };
  // Building each path reads only domain[0], so the domains here hold at most one name.
  for (const std::vector<std::string>& domain :
       std::vector<std::vector<std::string>>{{}, {"sub"}}) {
    for (const std::vector<std::string>& lines : lists) {
      std::vector<GitignorePattern> patterns;
      for (const std::string& line : lines) patterns.push_back(GitignorePattern::Parse(line, domain));
      // The constructor takes the vector by value, so this copies it and `patterns` stays usable
      // as the reference below.
      GitignoreSet set(patterns);
      for (const std::string& p : paths) {
        const std::string path = domain.empty() ? p : domain[0] + "/" + p;
        // Both kinds are tried because lines ending in "/" match folders only.
        for (bool is_dir : {false, true}) {
          GitignoreResult want = GitignoreResult::kNoMatch;
          // The reference answer is the first result other than kNoMatch walking from the last
          // line up, that is, the last matching line decides; with no match it stays kNoMatch.
          for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
            want = it->Match(Split(path), is_dir);
            if (want != GitignoreResult::kNoMatch) break;
          }
          EXPECT_EQ(set.Match(Split(path), is_dir), want)
              << lines.front() << "... vs " << path << (is_dir ? "/" : "");
        }
      }
    }
  }
}

// Lines built at random from pieces that meet every path of the compiled matcher (plain
// names shared by many lines, "*.ext" forms, fixed starts, runs of stars, "?", classes,
// escapes, text other than ASCII and invalid bytes) judge random paths as trying each line
// in turn does.
TEST(GitignoreSet, AgreesWithTryingEveryPatternOnRandomLines) {
  // Pieces are joined freely, so lines also hold ill-formed runs such as "[" followed by "/" or a
  // lone trailing backslash, which both matchers must judge alike.
  const std::vector<std::string> pieces = {"a",  "b",   "ab", ".c",   "*",   "**",    "***", "?",
                                           "/",  "/",   "[ab]", "[!a]", "\\*", "é",  "\xff", "x.c",
                                           "a*", "*.c", "?b", "\\",  "[",  "[[:alpha:]]"};
  // The literal is split into two adjacent strings so that "b" stays its own character instead of
  // being read as part of the hex escape before it.
  const std::vector<std::string> names = {"a",   "b",    "ab",  "a.c", "x.c",  "ab.c", "ba",
                                          "é",   "aé",   "éb",  "\xff", "a\xff" "b", "*",    "[",
                                          "aab", "abab", "é.c", ".c",  "\\",   "bbbb", "a*b"};
  // A fixed seed makes every run draw the same lines and paths, so a failure can be reproduced
  // from its printed lines.
  std::mt19937 rng(18);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int round = 0; round < 400; ++round) {
    // Every third round binds the lines to folder "a"; each path below starts with that name, so
    // the lines are tried on the names beneath it.
    const std::vector<std::string> domain =
        round % 3 == 0 ? std::vector<std::string>{"a"} : std::vector<std::string>{};
    std::vector<GitignorePattern> patterns;
    // Each line goes both to the Builder, which compiles it on arrival, and to Parse, so the set
    // built from finished patterns is checked as well.
    GitignoreSet::Builder builder(domain);
    std::vector<std::string> lines;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      // About one line in four is a re-include and, below, about one in five gets a trailing "/".
      std::string line = rng() % 4 == 0 ? "!" : "";
      const int size = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < size; ++k) line += pick(pieces);
      if (rng() % 5 == 0) line += "/";
      lines.push_back(line);
      patterns.push_back(GitignorePattern::Parse(line, domain));
      builder.Add(line);
    }
    const GitignoreSet built = std::move(builder).Build();
    const GitignoreSet from_patterns(patterns);
    for (int n = 0; n < 60; ++n) {
      std::vector<std::string> path = domain;
      const int depth = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < depth; ++k) {
        path.push_back(pick(names));
        // A name joins one to three entries, giving names such as "a.cab" that no single entry
        // spells.
        for (int more = static_cast<int>(rng() % 3); more > 0; --more) path.back() += pick(names);
      }
      // The views point into `path`, which lives until every Match call below has returned.
      const std::vector<std::string_view> view(path.begin(), path.end());
      for (bool is_dir : {false, true}) {
        GitignoreResult want = GitignoreResult::kNoMatch;
        for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
          want = it->Match(view, is_dir);
          if (want != GitignoreResult::kNoMatch) break;
        }
        std::string shown;
        for (const std::string& line : lines) shown += line + "\n";
        // On failure the whole list is printed, one line per row, followed by the last name of the
        // path.
        EXPECT_EQ(built.Match(view, is_dir), want) << shown << "vs " << path.back();
        EXPECT_EQ(from_patterns.Match(view, is_dir), want) << shown << "vs " << path.back();
      }
    }
  }
}

TEST(PathGlob, Table) {
  struct Case {
    std::string pattern;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"*", "anything/at/all", true},
      {"*.go", "main.go", true},
      {"*.go", "internal/x.go", true},
      {"*.GO", "main.go", false},
      {"docs/*.md", "docs/guide/intro.md", true},
      {"docs/*.md", "other/docs/a.md", false},
      {"internal/**/*.go", "internal/a/b/c.go", true},
      {"internal/**/*.go", "internal/a.go", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", "é.txt", true},
      {"[a-c].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[^a-c].txt", "d.txt", true},
      {"[\\]].txt", "].txt", true},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    auto glob = PathGlob::Compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->Match(c.text), c.want) << c.pattern << " vs " << c.text;
  }
  // Each of these fails Compile: an unclosed or empty class, a range without an end, a "-" where a
  // class character is due, a "^" with nothing after it, or a trailing backslash.
  for (const char* bad : {"[", "[]", "[a", "[a-", "[a-]", "[-a]", "[^]", "abc\\", "x[b-"}) {
    auto glob = PathGlob::Compile(bad);
    ASSERT_FALSE(glob) << bad;
    EXPECT_EQ(glob.error().Message(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace orvello::tools::builtin
