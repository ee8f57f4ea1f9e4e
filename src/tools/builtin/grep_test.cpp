/*
 * Tests the grep tool end to end in a temporary workspace. Most tests write files, run GrepTool
 * through RunTool with JSON arguments, and check the answer envelope, its data counters and its
 * matches. Several tests compare the tool against LineByLine, a reference that matches each line
 * on its own with RE2, so every way the tool reads must answer as that plain search does. Others
 * pin the byte budgets, match limits, context windows, walk order, skipped files, the exact answer
 * text, and that one reader and eight readers give identical text.
 */
#include "tools/builtin/grep.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using nlohmann::json;
using testsupport::Args;
using testsupport::Outcome;
using testsupport::RunTool;
using testsupport::Workspace;

// Used for the line that is too long and for the per-file and total byte sizes below.
constexpr int64_t kMiB = 1024 * 1024;

// "path:line:text" per match.
std::vector<std::string> Hits(const Outcome& o) {
  std::vector<std::string> out;
  // Keeps the answer's order, because the tests compare whole vectors and order is part of what
  // they check.
  for (const json& m : o.data()["matches"]) {
    out.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<int64_t>()) +
                  ":" + m["text"].get<std::string>());
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(GrepTool, PatternModes) {
  Workspace ws;
  ws.Write("a.txt", "Foo\nFOO\nfoo\nbar a.b( baz\naxb(\n");
  ws.Write("crlf.txt", "one end\r\ntwo\r\nlast end\r\n");
  ws.Write("words.txt", "word\nswordfish\nwords word\n");
  GrepTool tool(ws.root(), false);
  struct Case {
    json args;
    Lines hits;
  };
  // An empty expected list means no line matches, not that the case is skipped.
  const Case cases[] = {
      {{{"pattern", "foo"}}, {"a.txt:3:foo"}},
      {{{"pattern", "foo"}, {"case_sensitive", false}},
       {"a.txt:1:Foo", "a.txt:2:FOO", "a.txt:3:foo"}},
      {{{"pattern", "FOO"}, {"case_sensitive", false}, {"literal", true}},
       {"a.txt:1:Foo", "a.txt:2:FOO", "a.txt:3:foo"}},
      {{{"pattern", "a.b("}, {"literal", true}}, {"a.txt:4:bar a.b( baz"}},
      {{{"pattern", "a.b\\("}}, {"a.txt:4:bar a.b( baz", "a.txt:5:axb("}},
      {{{"pattern", "end$"}}, {"crlf.txt:1:one end", "crlf.txt:3:last end"}},
      {{{"pattern", "^two$"}}, {"crlf.txt:2:two"}},
      {{{"pattern", "\\Aword"}}, {"words.txt:1:word", "words.txt:3:words word"}},
      {{{"pattern", "\\bword\\b"}}, {"words.txt:1:word", "words.txt:3:words word"}},
      {{{"pattern", "^word$"}}, {"words.txt:1:word"}},
      {{{"pattern", "(?i)^FOO$"}}, {"a.txt:1:Foo", "a.txt:2:FOO", "a.txt:3:foo"}},
      {{{"pattern", "(?-m)o$"}}, {"a.txt:1:Foo", "a.txt:3:foo", "crlf.txt:2:two"}},
      // Never across lines, although "\s" and "[^x]" match a line end in a block of text.
      {{{"pattern", "foo\\s+bar"}}, {}},
      {{{"pattern", "o[^x]b"}}, {}},
      {{{"pattern", "fish\nwords"}, {"literal", true}}, {}},
  };
  for (const Case& c : cases) {
    auto o = RunTool(tool, c.args.dump());
    ASSERT_TRUE(o.ok()) << o.result.text;
    EXPECT_EQ(Hits(o), c.hits) << c.args.dump();
  }
}

using Files = std::vector<std::pair<std::string, std::string>>;

// What a plain search answers, one line after the other: each line without its "\n" (and a "\r"
// before it) matched on its own; a file that is not valid UTF-8 answers nothing.
Lines LineByLine(const Files& files, const std::string& pattern, bool case_sensitive) {
  // Errors are not logged, so an invalid pattern writes nothing to stderr. Case sensitivity
  // follows the tool argument, so both sides fold letters the same way.
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  const re2::RE2 re(pattern, options);
  Lines out;
  for (const auto& [path, content] : files) {
    // Drops the whole file, including lines before the bad bytes, as the tool does with non-UTF-8
    // files.
    if (!text::ValidUTF8(content)) continue;
    int line = 0;
    // A file ending in "\n" yields no extra empty line, because at then equals size and the loop
    // stops. A last line without "\n" takes end = size. For example, "x\n\ny" gives "x", "" and
    // "y".
    for (size_t at = 0; at < content.size();) {
      size_t end = content.find('\n', at);
      if (end == std::string::npos) end = content.size();
      std::string_view text(content.data() + at, end - at);
      // Only one "\r" is removed, the one right before the "\n" or at the end of the file.
      if (text.ends_with('\r')) text.remove_suffix(1);
      ++line;
      // PartialMatch finds the pattern anywhere in the line, which is what a grep hit means.
      if (re2::RE2::PartialMatch(text, re)) {
        out.push_back(path + ":" + std::to_string(line) + ":" + std::string(text));
      }
      at = end + 1;
    }
  }
  return out;
}

// Regular expressions answer exactly what matching each line on its own answers, whatever
// texts the search looks for first to pass over lines: with and without texts every match
// must hold, alternations, repetitions, classes, anchors, word boundaries, case folding,
// characters outside ASCII, a file with an invalid line, a match at the very end of a file
// without a final newline, lines beyond the first 64 KiB read. The same search with a context
// window (read line by line) reads the same bytes.
TEST(GrepTool, RegexesAnswerAsLineByLineMatching) {
  std::string filler;
  // Each filler line reads "\tint value_N = struct_size(ops, N);\n", repeated until the filler
  // passes 70 KiB. The lines after each filler therefore lie beyond the first 64 KiB read, and the
  // "value_1[0-9]{2}" case hits only filler lines.
  for (int i = 0; filler.size() < 70 * 1024; ++i) {
    filler += "\tint value_" + std::to_string(i) + " = struct_size(ops, " + std::to_string(i) +
              ");\n";
  }
  // a.c holds the ASCII shapes. b.txt holds characters outside ASCII. c.txt has CRLF ends. d.txt
  // has a bad line between two lines that would match, so it is the one non-UTF-8 file. e.txt ends
  // in a match without a final newline.
  const Files files = {
      {"a.c",
       "static const struct file_operations foo_ops = {\n"
       "struct inode_ops *ops;\n"
       "struct Inode_ops upper;\n"
       "astruct x_ops glued\n"
       "struct x_opsy tail\n"
       "struct  two_spaces_ops\n"
       "ac abc abbc abbbc\n"
       "ab\n"
       "bc\n"
       "a.b( a+b a*b {2}\n"
       "foo bar foobaz barbaz\n"
       "xw xyzw xyw\n"
       "colour\n"
       "color\n" +
           filler +
           "STRUCT LOUD_OPS\n"
           "A.B a-b 123 items, 7 items\n"
           "line\t9 ends;\n"
           "[bracket] ]bc abc\n"
           "static_ops_table\n" +
           filler + "struct last_ops"},
      {"b.txt",
       "caf\xc3\xa9 au lait\n"
       "cafe\n"
       "Gr\xc3\xbc\xc3\x9f" "e GR\xc3\x9c\xc3\x9f" "E\n"
       "\xe2\x98\xba smile \xe2\x98\xba\n"
       "\xc3\xa9t\xc3\xa9 \xc3\xa9\xc3\xa9t\n"
       "\xce\xb1\xce\xb2\xce\xb3_ops \xce\xb4\n"},
      {"c.txt", "struct crlf_ops\r\nfoo\r\nac abc\r\n"},
      {"d.txt", "struct early_ops found\nabc\n\xff\xfe not text\nstruct late_ops\n"},
      {"e.txt", "no match here\nfoo\nstruct end_ops"},
  };
  Workspace ws;
  for (const auto& [path, content] : files) ws.Write(path, content);
  GrepTool tool(ws.root(), false);
  struct Case {
    std::string pattern;
    bool case_sensitive = true;
  };
  const Case cases[] = {
      {R"(\bstruct [a-z_]+_ops\b)"},
      {R"(struct [a-z_]+_ops)"},
      {R"(_ops\b)"},
      {R"(\Bstruct)"},
      {R"(struct [A-Za-z]+_ops)"},
      {R"(struct [a-z_]+_ops)", false},
      {R"((?i)struct [a-z_]+_ops)"},
      {R"(str(?i:UCT) \w+_ops)"},
      {R"(xyz?w)"},
      {R"(colou?r)"},
      {R"(colou*r)"},
      {R"(ab?c)"},
      {R"(ab*c)"},
      {R"(ab+c)"},
      {R"(ab{2}c)"},
      {R"(ab{0,1}c)"},
      {R"(ab{2,}c)"},
      {R"(ab\{2\}c|a\.b\()"},
      {R"(a\.b\( a\+b)"},
      {R"(foo|barbaz)"},
      {R"((foo|bar)baz)"},
      {R"(x(?:yz)?w)"},
      {R"(^struct [a-z]+_ops)"},
      {R"(_ops$)"},
      {R"(\Astruct)"},
      {R"(_ops\z)"},
      {R"((?-m)^static)"},
      {R"(= \{$)"},
      {R"([[:alpha:]]+_ops)"},
      {R"([[:space:]]x_ops)"},
      {R"([]a]bc)"},
      {R"(\[bracket\] \]bc)"},
      {R"(\d+ items)"},
      {R"(line\s\d ends)"},
      {R"(\x41\.B)"},
      {R"(caf\x{e9} au)"},
      {"caf\xc3\xa9 au"},
      {R"(caf. au)"},
      {"\xc3\xa9+t"},
      {"\xe2\x98\xba smile"},
      {"gr\xc3\xbc\xc3\x9f" "e", false},
      {R"(\pL+_ops)"},
      {R"(\p{Greek}+_ops)"},
      {R"(\QA.B\E a-b)"},
      {R"((?s)struct.x_ops)"},
      {R"((?U)ab+c)"},
      {R"((?P<kw>struct) inode_ops)"},
      {R"((?P<kind>i(n)ode)_ops)"},
      {R"(STRUCT (?i:loud)_OPS)"},
      {R"(STRUCT (?i)loud_ops)"},
      {R"(struct\ntwo)"},
      {R"(static_ops_table)"},
      {R"(end_ops)"},
      {R"(last_ops)"},
      {R"(late_ops)"},
      {R"(crlf_ops$)"},
      {R"(value_1[0-9]{2} = struct_size)"},
      {R"(nothing_like_this_anywhere)"},
  };
  for (const Case& c : cases) {
    // limit 1000 keeps the default cap of 200 from cutting any case short, so the lists can be
    // compared whole.
    const json args = {{"pattern", c.pattern}, {"case_sensitive", c.case_sensitive}, {"limit", 1000}};
    auto o = RunTool(tool, args.dump());
    ASSERT_TRUE(o.ok()) << o.result.text;
    EXPECT_EQ(Hits(o), LineByLine(files, c.pattern, c.case_sensitive)) << c.pattern;
    // d.txt is counted for every pattern, because no case reaches its limit before the bad line.
    EXPECT_EQ(o.data()["non_utf8_files"], 1) << c.pattern;
    // A context window makes the tool read line by line. Equal hits and equal scanned_bytes show
    // that both ways of reading stop at the same bytes.
    json with_context = args;
    with_context["context_before"] = 1;
    auto line_by_line = RunTool(tool, with_context.dump());
    EXPECT_EQ(Hits(line_by_line), Hits(o)) << c.pattern;
    EXPECT_EQ(line_by_line.data()["scanned_bytes"], o.data()["scanned_bytes"]) << c.pattern;
  }
}

// Case-insensitive literals find exactly the lines whose lower-cased form holds the
// lower-cased needle, whatever letters the needle has, among lines passed over in bulk.
TEST(GrepTool, CaseInsensitiveLiterals) {
  Workspace ws;
  std::string filler;
  for (int i = 0; i < 200; ++i) filler += "nothing to see on line " + std::to_string(i) + "\n";
  ws.Write("t.txt", filler + "MIXED Init\n" + filler + "\u0130nit here\nINITIAL\n" + filler +
                        "KELVIN \u212A\nStra\u00dfe\nSTRASSE\n\u00c4rger\n\u00e4rger\n" +
                        "dotless \u0131nit\n");
  GrepTool tool(ws.root(), false);
  struct Case {
    std::string pattern;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"init", {201, 402, 403}},
      {"\u0130NIT", {201, 402, 403}},
      {"iNiTiAl", {403}},
      {"kelvin \u212A", {604}},
      {"\u212A", {604}},
      {"stra\u00dfe", {605}},
      {"STRASSE", {606}},
      {"\u00e4RGER", {607, 608}},
      {"\u0131nit", {609}},
      {"line 19\n", {}},
      {"absent", {}},
  };
  for (const Case& c : cases) {
    auto o = RunTool(tool, json{{"pattern", c.pattern}, {"literal", true}, {"case_sensitive", false},
                                {"limit", 1000}}
                               .dump());
    ASSERT_TRUE(o.ok()) << o.result.text;
    std::vector<int> lines;
    for (const json& m : o.data()["matches"]) lines.push_back(m["line"].get<int>());
    EXPECT_EQ(lines, c.lines) << c.pattern;
  }
}

// The answer as written, byte for byte: members in ascending byte order at every level, texts
// escaped, context lines.
TEST(GrepTool, AnswerText) {
  Workspace ws;
  // The line holds a quote, a backslash, a tab, a 0x01 byte and a two-byte character. The expected
  // text shows the first four as JSON escapes and the last one as written. q.txt is 21 + 15 + 9 +
  // 6 = 51 bytes, and r.txt adds 8 bytes for 59 scanned bytes.
  ws.Write("q.txt", "say \"hi\" \\ there\ttab\nctrl \x01 char \xc3\xa9\nhit here\nafter\n");
  ws.Write("r.txt", "nothing\n");
  GrepTool tool(ws.root(), false);
  auto o = RunTool(tool, Args({{"pattern", "hit|char"}, {"context_before", 1}, {"context_after", 1}}));
  EXPECT_EQ(o.result.text, R"({
  "ok": true,
  "summary": "found 2 matches",
  "data": {
    "has_more": false,
    "ignored_dirs": 0,
    "ignored_files": 0,
    "matches": [
      {
        "context_after": [
          {
            "line": 3,
            "text": "hit here"
          }
        ],
        "context_before": [
          {
            "line": 1,
            "text": "say \"hi\" \\ there\ttab"
          }
        ],
        "line": 2,
        "path": "q.txt",
        "text": "ctrl \u0001 char é"
      },
      {
        "context_after": [
          {
            "line": 4,
            "text": "after"
          }
        ],
        "context_before": [
          {
            "line": 2,
            "text": "ctrl \u0001 char é"
          }
        ],
        "line": 3,
        "path": "q.txt",
        "text": "hit here"
      }
    ],
    "non_utf8_files": 0,
    "returned_matches": 2,
    "scan_limit_reached": false,
    "scanned_bytes": 59,
    "scanned_files": 2,
    "skipped_dirs": 0,
    "skipped_files": 0,
    "truncated": false
  },
  "truncated": false
})");
  // A match on the first line has nothing before it; no context after was asked for.
  auto first = RunTool(tool, Args({{"pattern", "say"}, {"context_before", 1}}));
  // scanned_bytes is still 59, since with no limit reached both files are read to the end. The
  // match has neither context key.
  EXPECT_EQ(first.result.text, R"({
  "ok": true,
  "summary": "found 1 matches",
  "data": {
    "has_more": false,
    "ignored_dirs": 0,
    "ignored_files": 0,
    "matches": [
      {
        "line": 1,
        "path": "q.txt",
        "text": "say \"hi\" \\ there\ttab"
      }
    ],
    "non_utf8_files": 0,
    "returned_matches": 1,
    "scan_limit_reached": false,
    "scanned_bytes": 59,
    "scanned_files": 2,
    "skipped_dirs": 0,
    "skipped_files": 0,
    "truncated": false
  },
  "truncated": false
})");
}

TEST(GrepTool, EmptyPatternMatchesEveryLine) {
  Workspace ws;
  ws.Write("a.txt", "x\n\ny");
  GrepTool tool(ws.root(), false);
  auto o = RunTool(tool, "{}");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(Hits(o), (Lines{"a.txt:1:x", "a.txt:2:", "a.txt:3:y"}));
  EXPECT_EQ(o.data()["scanned_bytes"], 5);
}

TEST(GrepTool, Failures) {
  Workspace ws;
  ws.Write("a.txt", "x\n");
  GrepTool tool(ws.root(), false);

  // An empty argument string is not JSON.
  EXPECT_EQ(RunTool(tool, "").code(), "tool.invalid_args");
  EXPECT_EQ(RunTool(tool, R"({"limit":"x"})").code(), "tool.invalid_args");
  EXPECT_EQ(RunTool(tool, R"({"pattern":"x"})", testsupport::Cancelled()).code(),
            "context.canceled");

  // An unbalanced parenthesis, a lookahead, a lookbehind and a backreference are each rejected by
  // RE2. The empty captured stderr shows the failure is not logged.
  for (const std::string pattern : {"a.b(", "(?=x)", "(?<!y)x", "(a)\\1"}) {
    testing::internal::CaptureStderr();
    auto o = RunTool(tool, Args({{"pattern", pattern}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(o.code(), "grep.invalid_pattern") << pattern;
    EXPECT_FALSE(o.message().empty());
    EXPECT_EQ(o.envelope["error"]["details"], json({{"pattern", pattern}}));
    EXPECT_EQ(o.envelope["summary"], "grep failed");
    EXPECT_EQ(o.envelope["error"]["recoverable"], true);
  }
  auto outside = RunTool(tool, Args({{"pattern", "x"}, {"path", "../outside"}}));
  EXPECT_EQ(outside.code(), "path.resolve_failed");
  EXPECT_EQ(outside.envelope["error"]["details"], json({{"path", "../outside"}}));

  auto glob = RunTool(tool, Args({{"pattern", "x"}, {"glob", "[a"}}));
  EXPECT_EQ(glob.code(), "grep.walk_failed");
  EXPECT_EQ(glob.message(), "invalid glob: syntax error in pattern");

  // long.txt is written only now, so the earlier calls in this test never see it. Its line of kMiB
  // + 10 bytes fails the whole call, with no data and an empty path in the details.
  ws.Write("long.txt", "x\n" + std::string(kMiB + 10, 'y') + "\n");
  auto long_line = RunTool(tool, Args({{"pattern", "x"}}));
  EXPECT_EQ(long_line.code(), "grep.walk_failed");
  EXPECT_EQ(long_line.envelope["error"]["details"], json({{"path", ""}}));
  EXPECT_FALSE(long_line.envelope.contains("data"));
}

TEST(GrepTool, DataKeysAndLimits) {
  Workspace ws;
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "hit " + std::to_string(i) + "\n";
  ws.Write("many.txt", many);
  GrepTool tool(ws.root(), false);

  auto o = RunTool(tool, Args({{"pattern", "hit"}}));
  ASSERT_TRUE(o.ok());
  const json& d = o.data();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The test pins all twelve keys in this order.
  EXPECT_EQ(keys, (Lines{"has_more", "ignored_dirs", "ignored_files", "matches", "non_utf8_files",
                         "returned_matches", "scan_limit_reached", "scanned_bytes", "scanned_files",
                         "skipped_dirs", "skipped_files", "truncated"}));
  // Without a limit the cap is 200. Having stopped there, the answer reports truncated, has_more
  // and scan_limit_reached.
  EXPECT_EQ(d["returned_matches"], 200);
  EXPECT_EQ(d["truncated"], true);
  EXPECT_EQ(d["has_more"], true);
  EXPECT_EQ(d["scan_limit_reached"], true);
  EXPECT_EQ(o.envelope["truncated"], true);
  EXPECT_EQ(o.envelope["summary"], "found 200 matches");
  // Reading stopped at the 200th line.
  int64_t bytes = 0;
  for (int i = 0; i < 200; ++i)
    bytes += static_cast<int64_t>(("hit " + std::to_string(i)).size()) + 1;
  EXPECT_EQ(d["scanned_bytes"], bytes);

  // A limit above 1000 is held to 1000, and a limit of 0 falls back to the default 200.
  EXPECT_EQ(RunTool(tool, Args({{"pattern", "hit"}, {"limit", 5000}})).data()["returned_matches"],
            1000);
  EXPECT_EQ(RunTool(tool, Args({{"pattern", "hit"}, {"limit", 0}})).data()["returned_matches"],
            200);
  // Only the line "hit 1" matches. No limit is reached, so the whole file counts toward
  // scanned_bytes.
  auto all = RunTool(tool, Args({{"pattern", "hit 1$"}}));
  EXPECT_EQ(all.data()["returned_matches"], 1);
  EXPECT_EQ(all.data()["truncated"], false);
  EXPECT_EQ(all.data()["scan_limit_reached"], false);
  EXPECT_EQ(all.data()["scanned_bytes"], static_cast<int64_t>(many.size()));
}

TEST(GrepTool, LongLinesAreCut) {
  Workspace ws;
  // "é" straddles the cut at 16,384 bytes.
  ws.Write("wide.txt", "match" + std::string(16378, 'x') + "é" + std::string(3620, 'z') + "\n");
  GrepTool tool(ws.root(), false);
  auto o = RunTool(tool, Args({{"pattern", "match"}}));
  ASSERT_TRUE(o.ok());
  const std::string text = o.data()["matches"][0]["text"];
  // The cut character becomes one U+FFFD instead of a broken byte, followed by the truncation
  // marker.
  EXPECT_EQ(text, "match" + std::string(16378, 'x') + "\uFFFD... truncated");
}

TEST(GrepTool, ByteBudgets) {
  Workspace ws;
  // 10 MiB with matches at the start and past 4 MiB.
  std::string big = "needle early\n";
  const std::string filler(1023, 'f');
  while (big.size() < 6 * kMiB) big += filler + "\n";
  big += "needle late\n";
  while (big.size() < 10 * kMiB) big += filler + "\n";
  // The first line is 13 bytes, and each filler line is 1,024 bytes with its "\n".
  ws.Write("big.txt", big);
  GrepTool tool(ws.root(), false);
  auto o = RunTool(tool, Args({{"pattern", "needle"}}));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(Hits(o), (Lines{"big.txt:1:needle early"}));
  EXPECT_EQ(o.data()["truncated"], true);
  EXPECT_EQ(o.data()["has_more"], true);
  EXPECT_EQ(o.data()["skipped_files"], 1);
  // The per-file budget skips the file (skipped_files) but does not set scan_limit_reached, which
  // the match limit and total budget set.
  EXPECT_EQ(o.data()["scan_limit_reached"], false);
  // Every line that fits (13 + 4095 * 1024 bytes), and the one that did not.
  EXPECT_EQ(o.data()["scanned_bytes"], 13 + 4096 * 1024);

  // Same with a context window, which reads line by line.
  auto ctx = RunTool(tool, Args({{"pattern", "needle"}, {"context_before", 1}}));
  EXPECT_EQ(ctx.data()["scanned_bytes"], o.data()["scanned_bytes"]);
  EXPECT_EQ(Hits(ctx), Hits(o));
}

TEST(GrepTool, TotalBudgetStopsTheWalk) {
  Workspace ws;
  // 4 MiB exactly per file: 4096 lines of 1,024 counted bytes.
  std::string chunk;
  // 4096 lines of 1,023 bytes plus "\n" make exactly 4 * kMiB per file.
  for (int i = 0; i < 4096; ++i) chunk += std::string(1023, 'c') + "\n";
  for (int i = 0; i < 18; ++i) {
    // Zero-padded names keep f00..f17 in walk order.
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    // f15 swaps its first two bytes for "\xff\n", so it stays 4 * kMiB long but fails on its first
    // line.
    ws.Write(name, i == 15 ? "\xff\n" + chunk.substr(2) : chunk);
  }
  GrepTool tool(ws.root(), false);
  auto o = RunTool(tool, Args({{"pattern", "nothing"}}));
  ASSERT_TRUE(o.ok());
  const json& d = o.data();
  // The 16th file is not valid UTF-8 (its first line already, 2 bytes counted) and does not
  // stop the walk itself; the next file read does.
  EXPECT_EQ(d["scanned_files"], 17);
  EXPECT_EQ(d["non_utf8_files"], 1);
  EXPECT_EQ(d["skipped_files"], 1);
  EXPECT_EQ(d["scan_limit_reached"], true);
  EXPECT_EQ(d["truncated"], true);
  EXPECT_EQ(d["scanned_bytes"], 16 * 4 * kMiB + 2);
  EXPECT_EQ(d["returned_matches"], 0);
}

TEST(GrepTool, NonUTF8FilesContributeNothing) {
  Workspace ws;
  // The bad line is "bad " plus 2 bytes plus " byte" plus "\n", 12 bytes. Reading stops there,
  // after "match one\n" (10) and "ok\n" (3), and good.txt adds 12.
  ws.Write("bad.txt", "match one\nok\nbad \xc3\x28 byte\nmatch two\n");
  ws.Write("good.txt", "match three\n");
  GrepTool tool(ws.root(), false);
  auto o = RunTool(tool, Args({{"pattern", "match"}}));
  ASSERT_TRUE(o.ok());
  // "match one" and "match two" are dropped with the file, because the bad line is met before the
  // end.
  EXPECT_EQ(Hits(o), (Lines{"good.txt:1:match three"}));
  EXPECT_EQ(o.data()["non_utf8_files"], 1);
  EXPECT_EQ(o.data()["skipped_files"], 1);
  EXPECT_EQ(o.data()["scanned_files"], 2);
  EXPECT_EQ(o.data()["scanned_bytes"], 10 + 3 + 12 + 12);
  // A limit reached before the bad line ends the file before it is seen.
  auto first = RunTool(tool, Args({{"pattern", "match"}, {"limit", 1}}));
  EXPECT_EQ(Hits(first), (Lines{"bad.txt:1:match one"}));
  EXPECT_EQ(first.data()["non_utf8_files"], 0);
}

TEST(GrepTool, ContextLines) {
  Workspace ws;
  ws.Write("c.txt", "m1\nx2\nm3\nx4\nx5\nm6\n");
  GrepTool tool(ws.root(), false);

  auto before = RunTool(tool, Args({{"pattern", "^m"}, {"context_before", 3}}));
  ASSERT_TRUE(before.ok());
  const json& m = before.data()["matches"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m[0].contains("context_before"));  // nothing read before line 1
  EXPECT_FALSE(m[0].contains("context_after"));
  EXPECT_EQ(m[1]["context_before"],
            json::parse(R"([{"line":1,"text":"m1"},{"line":2,"text":"x2"}])"));
  EXPECT_EQ(
      m[2]["context_before"],
      json::parse(R"([{"line":3,"text":"m3"},{"line":4,"text":"x4"},{"line":5,"text":"x5"}])"));

  auto after = RunTool(tool, Args({{"pattern", "^m"}, {"context_after", 2}}));
  const json& a = after.data()["matches"];
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["context_after"],
            json::parse(R"([{"line":2,"text":"x2"},{"line":3,"text":"m3"}])"));
  EXPECT_EQ(a[1]["context_after"],
            json::parse(R"([{"line":4,"text":"x4"},{"line":5,"text":"x5"}])"));
  EXPECT_EQ(a[2]["context_after"], json::array());  // last line

  // With limit 1 reading stops at the first match, so its context_after stays empty.
  auto limited = RunTool(tool, Args({{"pattern", "^m"}, {"context_after", 3}, {"limit", 1}}));
  ASSERT_EQ(limited.data()["matches"].size(), 1u);
  EXPECT_EQ(limited.data()["matches"][0]["context_after"], json::array());

  auto two = RunTool(tool, Args({{"pattern", "^m"}, {"context_after", 3}, {"limit", 2}}));
  EXPECT_EQ(two.data()["matches"][0]["context_after"],
            json::parse(R"([{"line":2,"text":"x2"},{"line":3,"text":"m3"}])"));
  EXPECT_EQ(two.data()["scanned_bytes"], 9);
}

TEST(GrepTool, PathsGlobsAndWalkOrder) {
  Workspace ws;
  ws.Write("a/b", "hit\n");
  ws.Write("a-b/x", "hit\n");
  ws.Write("src/top.txt", "hit\n");
  ws.Write("src/deep/inner.txt", "hit\n");
  ws.Write("src/code.go", "hit\n");
  // ignored.txt is listed in .gitignore and holds a hit that the default walk must not return.
  ws.Write(".gitignore", "ignored.txt\n");
  ws.Write("ignored.txt", "hit\n");
  ws.Write("node_modules/m.txt", "hit\n");
  ws.Write("image.png", "hit\n");
  ws.Write(".hidden/h.txt", "hit\n");
  GrepTool tool(ws.root(), false);
  struct Case {
    json args;
    Lines paths;
  };
  const Case cases[] = {
      {{{"pattern", "hit"}}, {"a/b", "a-b/x", "src/code.go", "src/deep/inner.txt", "src/top.txt"}},
      {{{"pattern", "hit"}, {"glob", "*.txt"}}, {"src/deep/inner.txt", "src/top.txt"}},
      {{{"pattern", "hit"}, {"glob", "src/*.txt"}}, {"src/deep/inner.txt", "src/top.txt"}},
      {{{"pattern", "hit"}, {"path", "src"}, {"glob", "*.go"}}, {"src/code.go"}},
      {{{"pattern", "hit"}, {"path", "ignored.txt"}}, {"ignored.txt"}},
      {{{"pattern", "hit"}, {"path", "image.png"}}, {}},
      {{{"pattern", "hit"}, {"path", ".hidden/h.txt"}}, {}},
  };
  for (const Case& c : cases) {
    auto o = RunTool(tool, c.args.dump());
    ASSERT_TRUE(o.ok()) << o.result.text;
    Lines paths;
    for (const json& m : o.data()["matches"]) paths.push_back(m["path"]);
    EXPECT_EQ(paths, c.paths) << c.args.dump();
  }
  // With allow_hidden the walk enters .hidden.
  GrepTool hidden(ws.root(), true);
  auto h = RunTool(hidden, Args({{"pattern", "hit"}, {"glob", "h.txt"}}));
  EXPECT_EQ(h.data()["returned_matches"], 1);
}

TEST(GrepTool, OnlyRegularFilesInsideTheWorkspaceAreRead) {
  Workspace ws;
  // A file outside the root, reached through the to_out link.
  ws.Write("../outside/id_rsa", "secret hit\n");
  ws.Write("inside.txt", "inside hit\n");
  ws.Symlink(ws.outside() + "/id_rsa", "to_out");
  ws.Symlink("inside.txt", "to_in");
  ws.Symlink("missing", "dangling");
  ws.Write("d/x.txt", "folder hit\n");
  ws.Symlink("d", "to_dir");
  ws.Fifo("pipe");
  GrepTool tool(ws.root(), false);
  auto o = RunTool(tool, Args({{"pattern", "hit"}}));
  ASSERT_TRUE(o.ok()) << o.result.text;
  // to_in is followed and reported under the link's own name. to_dir is not descended into, so
  // d/x.txt appears once.
  EXPECT_EQ(Hits(o),
            (Lines{"d/x.txt:1:folder hit", "inside.txt:1:inside hit", "to_in:1:inside hit"}));
  // The link out, the dangling link, the link to a folder and the FIFO.
  EXPECT_EQ(o.data()["skipped_files"], 4);
  // All seven entries are counted: the two regular files, the four links and the FIFO.
  EXPECT_EQ(o.data()["scanned_files"], 7);
  EXPECT_EQ(o.data()["ignored_files"], 0);
  // Named directly, a FIFO is not waited on either.
  auto pipe = RunTool(tool, Args({{"pattern", "hit"}, {"path", "pipe"}}));
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(pipe.data()["skipped_files"], 1);
}

// The answer does not depend on how many threads read: a tree with limits reached in the
// middle of a file, context lines, skipped and non-UTF-8 files, searched with one reader and
// with eight.
TEST(GrepTool, ParallelReadingAnswersAsOneReader) {
  Workspace ws;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 40; ++f) {
      std::string content;
      for (int l = 0; l < 30 + f; ++l) {
        content += (l % 7 == (d + f) % 7) ? "TODO item " + std::to_string(l) + "\n"
                                          : "plain line " + std::to_string(l) + "\n";
      }
      // f13 in each folder gets a bad last line after valid lines.
      if (f == 13) content += "\xfe\n";
      ws.Write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", content);
    }
  }
  // A link to a folder outside the workspace, skipped in both runs.
  ws.Symlink(ws.outside(), "out");
  GrepTool one(ws.root(), false, 1);
  GrepTool eight(ws.root(), false, 8);
  const json requests[] = {
      {{"pattern", "TODO"}},
      {{"pattern", "TODO"}, {"limit", 1000}},
      {{"pattern", "TODO item [0-9]$"}, {"limit", 37}, {"context_after", 2}},
      {{"pattern", "todo"}, {"literal", true}, {"case_sensitive", false}, {"limit", 333}},
      {{"pattern", "item 3"}, {"context_before", 2}, {"context_after", 1}, {"limit", 50}},
      {{"pattern", "line 4"}, {"glob", "d[24]/*"}, {"limit", 999}},
  };
  for (const json& r : requests) {
    auto a = RunTool(one, r.dump());
    auto b = RunTool(eight, r.dump());
    ASSERT_TRUE(a.ok()) << a.result.text;
    // Compares the full answer text, order and counters included, not only the matches.
    EXPECT_EQ(a.result.text, b.result.text) << r.dump();
  }
}

TEST(GrepTool, Metadata) {
  GrepTool tool("/tmp", false);
  ToolMetadata md = tool.Metadata();
  EXPECT_EQ(md.name, "grep");
  EXPECT_EQ(md.permission_class, PermissionClass(kPermissionReadWorkspace));
  EXPECT_TRUE(md.requires_workspace);
  json schema = json::parse(tool.Schema());
  EXPECT_EQ(schema["required"], json({"pattern"}));
  std::vector<std::string> order;
  for (const auto& [k, v] : schema["properties"].items()) order.push_back(k);
  EXPECT_EQ(order.size(), 8u);
  // The property order is checked on the raw schema text, with "path" listed first.
  EXPECT_EQ(tool.Schema().find(R"({"type":"object","properties":{"path":)"), 0u);
}

}  // namespace
}  // namespace orvello::tools::builtin
