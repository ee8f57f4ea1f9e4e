/*
 * Tests the read tool on real files in a temporary workspace: its fixed metadata and schema, the
 * exact JSON envelope for a success and for a missing file, argument decoding, window clamping,
 * line endings, the byte budget, invalid UTF-8, path escapes, special files, and ReadLines on its
 * own.
 */
#include "tools/builtin/read.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::Args;
using testsupport::RunTool;
using testsupport::Workspace;

// File content: lines "line from" to "line to", each ending in a newline.
std::string NumberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Expected tool content for the same range: each line prefixed with its number and a tab.
std::string Numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\tline " + std::to_string(i) + "\n";
  return out;
}

TEST(ReadToolTest, DescriptionSchemaMetadata) {
  ReadTool tool("/w");
  EXPECT_EQ(tool.Name(), "read");
  EXPECT_EQ(tool.Description(),
            "Read a UTF-8 workspace file with line numbers. Use this before editing or explaining "
            "code; use offset/limit for bounded reads instead of shell cat/head/tail.");
  auto schema = nlohmann::json::parse(tool.Schema());
  EXPECT_EQ(schema["required"], nlohmann::json({"path"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["offset"]["minimum"], 1);
  // The schema string is already compact JSON.
  EXPECT_EQ(*json::Compact(tool.Schema()), tool.Schema());
  EXPECT_EQ(tool.Metadata(), (ToolMetadata{.name = "read",
                                           .description = tool.Description(),
                                           .permission_class = "read_workspace",
                                           .requires_workspace = true}));
}

TEST(ReadToolTest, GoldenEnvelope) {
  Workspace ws;
  ws.Write("a.txt", "one\r\ntwo <&>\nthree");
  ReadTool tool(ws.root());
  auto out = tool.Run(Background(), R"({"path":"a.txt","limit":2})");
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(out.text,
            "{\n"
            "  \"ok\": true,\n"
            "  \"summary\": \"read 2 lines from a.txt\",\n"
            "  \"data\": {\n"
            "    \"content\": \"1\\tone\\n2\\ttwo \\u003c\\u0026\\u003e\\n\",\n"
            "    \"end_line\": 2,\n"
            "    \"limit_applied\": 2,\n"
            "    \"next_offset\": 3,\n"
            "    \"path\": \"a.txt\",\n"
            "    \"start_line\": 1,\n"
            "    \"total_lines\": 3,\n"
            "    \"truncated\": true,\n"
            "    \"truncation_reason\": \"limit\"\n"
            "  },\n"
            "  \"truncated\": true\n"
            "}");

  // A missing file reports path.not_found with the stat error text and the path as given in
  // details.
  auto missing = tool.Run(Background(), R"({"path":"nope.txt"})");
  EXPECT_EQ(missing.text,
            "{\n"
            "  \"ok\": false,\n"
            "  \"summary\": \"read failed\",\n"
            "  \"error\": {\n"
            "    \"code\": \"path.not_found\",\n"
            "    \"message\": \"stat " +
                ws.root() +
                "/nope.txt: no such file or directory\",\n"
                "    \"recoverable\": true,\n"
                "    \"details\": {\n"
                "      \"path\": \"nope.txt\"\n"
                "    }\n"
                "  },\n"
                "  \"truncated\": false\n"
                "}");
}

TEST(ReadToolTest, Arguments) {
  Workspace ws;
  ws.Write("f.txt", NumberedLines(1, 10));
  ReadTool tool(ws.root());
  struct Case {
    std::string args;
    std::string code;  // empty: success
    std::string content;
  };
  const Case cases[] = {
      {R"({"path":"f.txt","offset":2,"limit":2})", "", Numbered(2, 3)},
      {R"({"PATH":"f.txt","Offset":9,"LIMIT":1})", "", Numbered(9, 9)},
      {R"({"path":"f.txt","offset":10,"extra":{"x":[1]},"other":true})", "", Numbered(10, 10)},
      {R"({"path":"f.txt","offset":null,"limit":null})", "", Numbered(1, 10)},
      {R"({})", "path.is_directory", ""},  // no path: the root itself
      {R"({"path":7})", "tool.invalid_args", ""},
      {R"({"path":"f.txt","offset":1.5})", "tool.invalid_args", ""},
      {R"({"path":"f.txt","limit":"5"})", "tool.invalid_args", ""},
      {"", "tool.invalid_args", ""},
      {"[1]", "tool.invalid_args", ""},
  };
  for (const auto& c : cases) {
    auto out = RunTool(tool, c.args);
    EXPECT_EQ(out.code(), c.code) << c.args;
    if (c.code.empty()) {
      EXPECT_EQ(out.data()["content"], c.content) << c.args;
    } else {
      EXPECT_EQ(out.envelope["summary"], "read failed");
      EXPECT_EQ(out.envelope["error"]["recoverable"], true);
      // Decode failures carry no details; every other failure here echoes the path.
      EXPECT_EQ(out.envelope["error"].contains("details"), c.code != "tool.invalid_args") << c.args;
    }
  }
  // A canceled context surfaces as context.canceled rather than a read failure.
  auto cancelled = RunTool(tool, R"({"path":"f.txt"})", testsupport::Cancelled());
  EXPECT_EQ(cancelled.code(), "context.canceled");
  EXPECT_EQ(cancelled.message(), "context canceled");
  // Decoding comes first, so bad arguments win over cancellation.
  auto bad_and_cancelled = RunTool(tool, "{", testsupport::Cancelled());
  EXPECT_EQ(bad_and_cancelled.code(), "tool.invalid_args");
}

// A 250-line file: the default window stops at 200 and next_offset continues at 201.
TEST(ReadToolTest, LineWindows) {
  Workspace ws;
  ws.Write("f.txt", NumberedLines(1, 250));
  ReadTool tool(ws.root());
  struct Case {
    std::string args;
    int start, end, limit;
    bool truncated;
    std::string reason;
    int next_offset;  // 0: absent
  };
  const Case cases[] = {
      {R"({"path":"f.txt"})", 1, 200, 200, true, "limit", 201},
      {R"({"path":"f.txt","offset":201})", 201, 250, 200, false, "", 0},
      {R"({"path":"f.txt","limit":5000})", 1, 250, 2000, false, "", 0},
      {R"({"path":"f.txt","limit":0,"offset":0})", 1, 200, 200, true, "limit", 201},
      {R"({"path":"f.txt","limit":-3,"offset":-9})", 1, 200, 200, true, "limit", 201},
      {R"({"path":"f.txt","offset":250,"limit":9223372036854775807})", 250, 250, 2000, false, "",
       0},
      {R"({"path":"f.txt","offset":100,"limit":1})", 100, 100, 1, true, "limit", 101},
  };
  for (const auto& c : cases) {
    auto out = RunTool(tool, c.args);
    ASSERT_TRUE(out.ok()) << out.result.text;
    const auto& d = out.data();
    EXPECT_EQ(d["start_line"], c.start) << c.args;
    EXPECT_EQ(d["end_line"], c.end) << c.args;
    EXPECT_EQ(d["total_lines"], 250) << c.args;
    EXPECT_EQ(d["limit_applied"], c.limit) << c.args;
    EXPECT_EQ(d["truncated"], c.truncated) << c.args;
    EXPECT_EQ(out.envelope["truncated"], c.truncated) << c.args;
    EXPECT_EQ(d["truncation_reason"], c.reason) << c.args;
    EXPECT_EQ(d.contains("next_offset"), c.next_offset != 0) << c.args;
    if (c.next_offset != 0) {
      EXPECT_EQ(d["next_offset"], c.next_offset) << c.args;
    }
    EXPECT_EQ(d["content"], Numbered(c.start, c.end)) << c.args;
    EXPECT_EQ(out.envelope["summary"],
              "read " + std::to_string(c.end - c.start + 1) + " lines from f.txt");
  }
}

TEST(ReadToolTest, LinesAndLimits) {
  Workspace ws;
  ws.Write("empty.txt", "");
  ws.Write("three.txt", "a\nb\nc\n");
  ws.Write("crlf.txt", "a\r\nb\r\n");
  ws.Write("nofinal.txt", "a\nlast");
  ws.Write("blank.txt", "\n\n");
  ws.Write("wide.txt", std::string(600 * 1024, 'w') + "\nshort\n");
  ws.Write("huge.txt", "ok\n" + std::string(1024 * 1024, 'h') + "\n");
  ws.Write("edge.txt", std::string(1024 * 1024 - 1, 'e') + "\n");
  ws.Write("latin1.txt", "fine\nbad \xff here\n");
  ReadTool tool(ws.root());

  auto empty = RunTool(tool, R"({"path":"empty.txt"})");
  EXPECT_EQ(empty.code(), "read.offset_out_of_range");
  EXPECT_EQ(empty.message(), "offset 1 is beyond total_lines 0; read from offset 1 or lower");
  EXPECT_EQ(empty.envelope["error"]["details"],
            (nlohmann::json{{"path", "empty.txt"},
                            {"offset", 1},
                            {"total_lines", 0},
                            {"suggestion",
                             "Use an offset between 1 and total_lines, or omit offset to read "
                             "from the beginning."}}));

  auto beyond = RunTool(tool, R"({"path":"three.txt","offset":9})");
  EXPECT_EQ(beyond.message(), "offset 9 is beyond total_lines 3; read from offset 3 or lower");

  // CRLF endings lose their CR.
  EXPECT_EQ(RunTool(tool, R"({"path":"crlf.txt"})").data()["content"], "1\ta\n2\tb\n");
  auto nofinal = RunTool(tool, R"({"path":"nofinal.txt"})");
  EXPECT_EQ(nofinal.data()["content"], "1\ta\n2\tlast\n");
  EXPECT_EQ(nofinal.data()["total_lines"], 2);
  // "\n\n" is two empty lines, not three.
  EXPECT_EQ(RunTool(tool, R"({"path":"blank.txt"})").data()["total_lines"], 2);

  // The first line of the window is over the output budget: nothing comes back.
  auto wide = RunTool(tool, R"({"path":"wide.txt"})");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide.data()["end_line"], 0);
  EXPECT_EQ(wide.data()["content"], "");
  EXPECT_EQ(wide.data()["truncated"], true);
  EXPECT_EQ(wide.data()["truncation_reason"], "output_bytes");
  EXPECT_FALSE(wide.data().contains("next_offset"));
  EXPECT_EQ(wide.envelope["summary"], "read 0 lines from wide.txt");

  // A line of 1 MiB with its line end fits; one byte more anywhere in the file does not.
  EXPECT_EQ(RunTool(tool, R"({"path":"edge.txt"})").data()["total_lines"], 1);
  auto huge = RunTool(tool, R"({"path":"huge.txt","limit":1})");
  EXPECT_EQ(huge.code(), "file.read_failed");
  auto latin = RunTool(tool, R"({"path":"latin1.txt","limit":1})");
  EXPECT_EQ(latin.code(), "file.read_failed");
  EXPECT_EQ(latin.message(), "file is not valid UTF-8 text");
}

// Paths that leave the root, directly or through a symlink, a directory, and a FIFO.
TEST(ReadToolTest, PathsAndSpecialFiles) {
  Workspace ws;
  ws.Write("dir/x.txt", "x\n");
  ws.Fifo("pipe");
  ws.Symlink(ws.outside(), "out");
  std::ofstream(ws.outside() + "/secret.txt") << "secret\n";
  ReadTool tool(ws.root());

  auto outside = RunTool(tool, R"({"path":"../outside/secret.txt"})");
  EXPECT_EQ(outside.code(), "path.resolve_failed");
  // The message quotes both the requested path and the root.
  EXPECT_NE(outside.message().find("\"../outside/secret.txt\""), std::string::npos);
  EXPECT_NE(outside.message().find("\"" + ws.root() + "\""), std::string::npos);
  // A symlink inside the root that points outside is refused as well.
  EXPECT_EQ(RunTool(tool, R"({"path":"out/secret.txt"})").code(), "path.resolve_failed");
  EXPECT_EQ(RunTool(tool, R"({"path":"dir"})").message(), "path is a directory");

  // A FIFO is refused at once instead of waiting for a writer.
  auto fifo = RunTool(tool, R"({"path":"pipe"})");
  EXPECT_EQ(fifo.code(), "path.read_failed");
  EXPECT_EQ(fifo.message(), "open " + ws.root() + "/pipe: not a regular file");
  EXPECT_EQ(fifo.envelope["error"]["details"]["path"], "pipe");
}

// Covers the empty text, a lone newline, CR kept in its line, and only one trailing newline
// dropped.
TEST(ReadLinesTest, Splits) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\n\nb", {"a\r", "", "b"}},
      {"a\n\n", {"a", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadLines(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvello::tools::builtin
