// Runs every case of the shared render_ui fixtures (testdata/render_ui/*.json), which the
// front end's tests read too. A file is {"cases": [...]}; a case has a "name", the arguments as
// "args" (an object, used as its compact text) or "argsText" (the exact text), and one
// expectation: "error" (the exact text), "errorPrefix", "errorKind": "reader" (an error of the
// JSON reader itself, whose wording is ours) or "result" (the exact payload). "agent" and "fe"
// belong to other suites and are only carried along.
//
// RENDER_UI_UPDATE_GOLDEN=1 rewrites the "result" of every accepted case with what the tool
// answers now, and writes the file back in its canonical two-space form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "tools/builtin/render_ui_tool.h"

namespace orvello::tools::builtin {
namespace {

namespace fs = std::filesystem;

fs::path FixtureDir() { return fs::path(ORVELLO_TESTDATA_DIR) / "render_ui"; }

struct FixtureCase {
  std::string name;
  std::optional<std::string> args;  // raw text as written in the file
  std::optional<std::string> args_text;
  std::optional<std::string> error;
  std::optional<std::string> error_kind;
  std::optional<std::string> error_prefix;
  std::optional<std::string> result;
  std::string agent;  // raw; empty when absent
  std::string fe;     // raw; empty when absent
};

struct FixtureFile {
  std::vector<FixtureCase> cases;
};

void ReadJson(json::ObjectReader& r, FixtureCase& c) {
  r.RejectUnknown(
      {"name", "args", "argsText", "error", "errorKind", "errorPrefix", "result", "agent", "fe"});
  r.Get("name", c.name);
  if (r.Has("args")) r.GetRaw("args", c.args.emplace());
  r.Get("argsText", c.args_text);
  r.Get("error", c.error);
  r.Get("errorKind", c.error_kind);
  r.Get("errorPrefix", c.error_prefix);
  r.Get("result", c.result);
  if (r.Has("agent")) r.GetRaw("agent", c.agent);
  if (r.Has("fe")) r.GetRaw("fe", c.fe);
}

void ReadJson(json::ObjectReader& r, FixtureFile& f) {
  r.RejectUnknown({"cases"});
  r.ForEach("cases", [&f](json::ObjectReader& c) { ReadJson(c, f.cases.emplace_back()); });
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Canonical(const FixtureFile& f) {
  json::Writer w;
  w.BeginObject().Key("cases").BeginArray();
  for (const FixtureCase& c : f.cases) {
    w.BeginObject().Field("name", c.name);
    if (c.args) {
      EXPECT_TRUE(w.RawField("args", *c.args).has_value());
    } else {
      w.FieldOmitEmpty("argsText", c.args_text);
    }
    w.FieldOmitEmpty("error", c.error)
        .FieldOmitEmpty("errorKind", c.error_kind)
        .FieldOmitEmpty("errorPrefix", c.error_prefix)
        .FieldOmitEmpty("result", c.result);
    if (!c.agent.empty()) {
      EXPECT_TRUE(w.RawField("agent", c.agent).has_value());
    }
    if (!c.fe.empty()) {
      EXPECT_TRUE(w.RawField("fe", c.fe).has_value());
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  auto compact = w.Finish();
  EXPECT_TRUE(compact.has_value());
  auto indented = json::Indent(compact.value_or("{}"));
  return indented.value_or("") + "\n";
}

// The errors of the JSON reader itself: malformed text, a value of the wrong type, a refused
// key, a number beyond the double range.
bool IsReaderError(std::string_view msg) {
  return msg.starts_with("json: ") || msg.starts_with("invalid character ") ||
         msg == "unexpected end of JSON input";
}

std::vector<std::string> FixtureFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(FixtureDir(), ec)) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class RenderUIFixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RenderUIFixtureTest, EveryCaseAnswersAsWritten) {
  const fs::path path = FixtureDir() / (GetParam() + ".json");
  auto file = json::Decode<FixtureFile>(ReadFile(path));
  ASSERT_TRUE(file.has_value()) << path << ": " << file.error().Message();
  ASSERT_FALSE(file->cases.empty()) << path;
  const char* update_env = std::getenv("RENDER_UI_UPDATE_GOLDEN");
  const bool update = update_env != nullptr && std::string_view(update_env) == "1";

  RenderUITool tool;
  std::set<std::string> names;
  for (FixtureCase& c : file->cases) {
    SCOPED_TRACE(GetParam() + ": " + c.name);
    ASSERT_FALSE(c.name.empty());
    ASSERT_TRUE(names.insert(c.name).second) << "case name repeats";
    ASSERT_NE(c.args.has_value(), c.args_text.has_value()) << "give args or argsText";
    ASSERT_EQ(int(c.error.has_value()) + int(c.error_kind.has_value()) +
                  int(c.error_prefix.has_value()) + int(c.result.has_value()),
              1)
        << "give one expectation";
    if (!c.agent.empty()) {
      EXPECT_TRUE(c.result.has_value()) << "agent data needs a result";
    }

    std::string args = c.args_text.value_or("");
    if (c.args) {
      auto compact = json::Compact(*c.args);
      ASSERT_TRUE(compact.has_value());
      args = *compact;
    }
    RunResult out = tool.Run(Background(), args);

    if (c.result) {
      ASSERT_FALSE(out.failed()) << out.error->Message();
      auto parsed = json::Parse(out.text);
      ASSERT_TRUE(parsed.has_value()) << out.text;
      EXPECT_EQ((*parsed)["type"], "render_ui");
      EXPECT_EQ(out.text.find('\n'), std::string::npos) << "the payload is compact";
      if (update) {
        c.result = out.text;
      } else {
        EXPECT_EQ(out.text, *c.result);
      }
      continue;
    }
    ASSERT_TRUE(out.failed()) << "accepted: " << out.text;
    EXPECT_EQ(out.text, "") << "no partial payload";
    const std::string& msg = out.error->Message();
    if (c.error) {
      EXPECT_EQ(msg, *c.error);
    } else if (c.error_prefix) {
      EXPECT_TRUE(msg.starts_with(*c.error_prefix)) << msg;
    } else {
      EXPECT_EQ(*c.error_kind, "reader");
      EXPECT_TRUE(IsReaderError(msg)) << msg;
    }
  }

  if (update && !HasFailure()) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Canonical(*file);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RenderUIFixtureTest, ::testing::ValuesIn(FixtureFiles()),
                         [](const auto& info) { return info.param; });

TEST(RenderUIFixtureFolderTest, HoldsEveryArea) {
  const std::vector<std::string> want = {
      "envelope",      "chart",       "diagram",  "large",     "comparison",
      "action_review", "diff_review", "process",  "structure", "structure_card",
      "research",      "data_slice",  "incident", "group",     "sandbox"};
  const std::vector<std::string> have = FixtureFiles();
  for (const std::string& name : want) {
    EXPECT_NE(std::find(have.begin(), have.end(), name), have.end()) << name;
  }
}

TEST(RenderUIFixtureFolderTest, LargeViewExceedsTheOffloadThreshold) {
  auto file = json::Decode<FixtureFile>(ReadFile(FixtureDir() / "large.json"));
  ASSERT_TRUE(file.has_value());
  bool found = false;
  for (const FixtureCase& c : file->cases) {
    if (c.result && c.result->size() > 24576) found = true;
  }
  EXPECT_TRUE(found) << "large.json needs an accepted view above 24,576 bytes";
}

}  // namespace
}  // namespace orvello::tools::builtin
