/*
 * Tests read_memory against a real store under a temporary workspace: the fixed name, description,
 * schema and metadata, line windows with their defaults, cap and past-end cases, echoing of the id
 * as given, and each failure code, including a tool built with no store.
 */
#include "tools/builtin/read_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "memory/memory.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using ::testing::HasSubstr;
using testsupport::Outcome;
using testsupport::RunTool;
using testsupport::Workspace;
using json = nlohmann::json;

class ReadMemoryTest : public ::testing::Test {
 protected:
  // Stores content under session s1 and turn t1 and returns its id, or "" after recording a test
  // failure.
  std::string Save(const std::string& content) {
    auto p = store_->Save(Background(), content, {.session_id = "s1", .turn_id = "t1",
                                                  .source = "tool_read"});
    EXPECT_TRUE(p) << p.error().Message();
    return p ? p->ref.id : "";
  }
  // Serializes args to JSON text and runs them through the tool.
  Outcome Read(const json& args) { return RunTool(tool_, args.dump()); }

  Workspace ws_;
  // Member order matters: ws_ must be constructed first because the store's root comes from it,
  // and tool_ shares this same store.
  std::shared_ptr<memory::Store> store_ = memory::NewStore(ws_.root() + "/offload");
  ReadMemoryTool tool_{store_};
};

TEST_F(ReadMemoryTest, DescriptionSchemaMetadata) {
  EXPECT_EQ(tool_.Name(), "read_memory");
  EXPECT_EQ(tool_.Description(),
            "Read archived session memory by memory_id. Use this when context contains a Memory "
            "offload/archive pointer and you need the full original user input, tool arguments, "
            "or tool output.");
  EXPECT_EQ(tool_.Schema(),
            R"({"type":"object","properties":{"memory_id":{"type":"string","description":"Memory id shown in a Memory offload/archive pointer."},"offset":{"type":"integer","minimum":1,"description":"1-based starting line. Defaults to 1."},"limit":{"type":"integer","minimum":1,"description":"Number of lines to read. Defaults to 200 and is capped by the runtime."}},"required":["memory_id"],"additionalProperties":false})");
  ToolMetadata m = tool_.Metadata();
  EXPECT_EQ(m.permission_class, "read_workspace");
  EXPECT_EQ(m.permission_class, DefaultPermissionClassForName("read_memory"));
  EXPECT_FALSE(m.requires_workspace);
}

// One 3-line entry, one of 2500 lines to reach the default and the cap, and an empty entry.
TEST_F(ReadMemoryTest, Windows) {
  const std::string three = Save("one\ntwo\nthree\n");
  std::string many;
  for (int i = 1; i <= 2500; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string big = Save(many);
  const std::string empty = Save("");
  struct Case {
    std::string name;
    std::string id;
    json window;
    int64_t start, end, total;
    bool truncated;
    std::string content;  // "" with lines > 0: not checked
    int64_t lines;
  } cases[] = {
      {"offset 2 limit 1", three, {{"offset", 2}, {"limit", 1}}, 2, 2, 3, true, "2\ttwo\n", 1},
      {"defaults", three, json::object(), 1, 3, 3, false, "1\tone\n2\ttwo\n3\tthree\n", 3},
      {"offset 0", three, {{"offset", 0}, {"limit", 2}}, 1, 2, 3, true, "1\tone\n2\ttwo\n", 2},
      {"past the end", three, {{"offset", 10}}, 10, 0, 3, false, "", 0},
      {"empty content", empty, {{"offset", 3}}, 3, 0, 0, false, "", 0},
      {"default limit 200", big, json::object(), 1, 200, 2500, true, "", 200},
      {"limit capped at 2000", big, {{"limit", 5000}}, 1, 2000, 2500, true, "", 2000},
      {"negative limit", big, {{"offset", 2400}, {"limit", -1}}, 2400, 2500, 2500, false, "", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.window;
    args["memory_id"] = c.id;
    Outcome o = Read(args);
    ASSERT_TRUE(o.ok()) << o.result.text;
    EXPECT_EQ(o.envelope["summary"],
              "read " + std::to_string(c.lines) + " lines from memory " + c.id);
    EXPECT_EQ(o.data()["start_line"], c.start);
    EXPECT_EQ(o.data()["end_line"], c.end);
    EXPECT_EQ(o.data()["total_lines"], c.total);
    EXPECT_EQ(o.data()["truncated"], c.truncated);
    EXPECT_EQ(o.envelope["truncated"], c.truncated);
    // Content is compared for empty windows and wherever the case lists it.
    if (c.lines == 0 || !c.content.empty()) EXPECT_EQ(o.data()["content"], c.content);
  }
  // bytes and sha256 describe the whole content.
  Outcome o = Read({{"memory_id", big}, {"limit", 1}});
  EXPECT_EQ(o.data()["bytes"], many.size());
  EXPECT_EQ(o.data()["sha256"], Sha256Hex(many));
  EXPECT_EQ(o.data()["content"], "1\tline 1\n");
  // Data keys in sorted order.
  EXPECT_LT(o.result.text.find("\"bytes\""), o.result.text.find("\"truncated\""));
}

// The padded id is what the caller sees in data and summary; "a\nb" without a final newline still
// counts 2 lines.
TEST_F(ReadMemoryTest, TheIdIsEchoedAsGiven) {
  const std::string id = Save("a\nb");
  Outcome o = Read({{"memory_id", "  " + id + " "}});
  ASSERT_TRUE(o.ok()) << o.result.text;
  EXPECT_EQ(o.data()["memory_id"], "  " + id + " ");
  EXPECT_EQ(o.envelope["summary"], "read 2 lines from memory   " + id + " ");
}

// "null" decodes to no memory_id rather than invalid args, a numeric id fails decoding, and store
// misses carry the id in details.
TEST_F(ReadMemoryTest, Failures) {
  struct Case {
    std::string args;
    std::string code;
    json details;
  } cases[] = {
      {"{", "tool.invalid_args", nullptr},
      {R"({"memory_id":7})", "tool.invalid_args", nullptr},
      {R"({"memory_id":"   "})", "memory.id_required", nullptr},
      {"null", "memory.id_required", nullptr},
      {R"({"memory_id":"../x"})", "memory.read_failed", {{"memory_id", "../x"}}},
      {R"({"memory_id":"s1/missing.txt "})", "memory.read_failed",
       {{"memory_id", "s1/missing.txt "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = RunTool(tool_, c.args);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.envelope["summary"], "read memory failed");
    EXPECT_EQ(o.code(), c.code);
    EXPECT_TRUE(o.envelope["error"]["recoverable"].get<bool>());
    if (c.details.is_null()) {
      EXPECT_FALSE(o.envelope["error"].contains("details"));
    } else {
      EXPECT_EQ(o.envelope["error"]["details"], c.details);
    }
  }
  Outcome blank = RunTool(tool_, R"({"memory_id":" "})");
  EXPECT_EQ(blank.message(), "memory_id is required");
  // A tool with no store fails like a store miss, with a message mentioning "not configured".
  ReadMemoryTool unconfigured{nullptr};
  Outcome none = RunTool(unconfigured, R"({"memory_id":"x"})");
  EXPECT_EQ(none.code(), "memory.read_failed");
  EXPECT_THAT(none.message(), HasSubstr("not configured"));
}

}  // namespace
}  // namespace orvello::tools::builtin
