/*
 * Tests for RenderUITool. A table-driven case list runs arguments through Run and pins the order
 * of checks: reader errors first, then the version probe, then the size cap, then dispatch. It
 * also covers nesting depth and how deep raw values are measured. Separate tests cover a cancelled
 * context, pin the schema's byte count and one-property-per-line layout, and pin the description's
 * paragraph count and key sentences. The last test confirms that the tool implements no optional
 * interfaces and needs no confirmation in a registry. Helper functions build payloads of an exact
 * byte size, split text, and build nested arrays.
 */
#include "tools/builtin/render_ui_tool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "tools/registry.h"

namespace orvello::tools::builtin {
namespace {

// Mirrors the tool's payload cap; SizeMessage hard-codes the same figure.
constexpr std::size_t kCap = 131072;
constexpr std::string_view kVersionMessage =
    "render_ui only accepts version 3 or 4; use a V3 channel/template data contract or V4 "
    "genui-group";

std::string SizeMessage(std::size_t n) {
  return "render_ui payload is too large: " + std::to_string(n) +
         " bytes (max 131072); reduce the data size or shorten content";
}

// A valid diagram call of exactly `size` bytes (white space before the closing brace).
std::string DiagramOfSize(std::size_t size, std::string_view version = "3") {
  // The fixed prefix is a valid one-node flow diagram. Spaces pad it out to the requested total.
  std::string text = R"({"version":)" + std::string(version) +
                     R"(,"channel":"dsl-diagram","uiId":"d","title":"T",)"
                     R"("data":{"kind":"flow","nodes":[{"id":"a","label":"A"}]})";
  // Pads with size minus the prefix length minus one spaces, leaving room for the closing brace.
  // For example, kCap gives 131,072 bytes in all. The size must exceed the prefix length, because
  // the subtraction is unsigned.
  text.append(size - text.size() - 1, ' ');
  return text + "}";
}

// Returns one more part than there are separators, keeping empty parts. So "a\n" gives {"a", ""},
// and text with no separator gives the whole text.
std::vector<std::string> Split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + sep.size();
  }
}

// Yields 2*depth characters. Depth 9000 gives 18,000 bytes, which is the length the filter-value
// case expects in its error message.
std::string Nested(char open, char close, std::size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

// Each case expects one of three outcomes: acceptance, a reader error matched by prefix, or an
// exact message. The cases show that malformed text beats the size check, and that the size check
// beats an unknown version.
TEST(RenderUIToolTest, VersionThenSizeThenDispatchAndBadInput) {
  const std::string at_cap = DiagramOfSize(kCap);
  const std::string over_cap = DiagramOfSize(kCap + 1);
  struct Case {
    const char* name;
    std::string args;
    std::string want_error;  // empty: accepted; "reader": an error of the JSON reader
  };
  // The third case replaces the closing brace with a space, so the text keeps its oversized length
  // but is no longer JSON. 10 << 20 is 10,485,760 bytes.
  const Case cases[] = {
      {"131,072 bytes pass the size check", at_cap, ""},
      {"131,073 bytes fail with the size message", over_cap, SizeMessage(kCap + 1)},
      {"oversized text that is not JSON fails as such",
       over_cap.substr(0, over_cap.size() - 1) + " ", "reader"},
      {"oversized valid text with version 7 fails on its size", DiagramOfSize(kCap + 1, "7"),
       SizeMessage(kCap + 1)},
      {"ten MiB of arguments", DiagramOfSize(10 << 20), SizeMessage(10 << 20)},
      {"small text with version 7", DiagramOfSize(200, "7"), std::string(kVersionMessage)},
      {"missing version", R"({"channel":"dsl-diagram"})", std::string(kVersionMessage)},
      {"version given as text", R"({"version":"3"})", "reader"},
      {"version with a fraction", R"({"version":3.5})", "reader"},
      {"nesting beyond the reader's depth limit", Nested('[', ']', 20000), "reader"},
      {"nesting beyond the depth limit inside data",
       R"({"version":3,"channel":"dsl-diagram","data":)" + Nested('[', ']', 20000) + "}", "reader"},
      // Deep but allowed nesting in a raw member is carried without trouble.
      {"deeply nested reserved field",
       R"({"version":3,"channel":"dsl-diagram","uiId":"d","title":"T","config":)" +
           Nested('[', ']', 9000) + "}",
       "config is reserved for future render_ui channel versions and is not available in V3"},
      {"deeply nested filter value is measured as compact text",
       R"({"version":3,"channel":"template-component","template":"DataSliceExplorer",)"
       R"("uiId":"d","title":"T","data":{"columns":[{"id":"c","label":"C","type":"string"}],)"
       R"("rows":[{"id":"r","cells":{}}],"filters":[{"columnId":"c","value":)" +
           Nested('[', ']', 9000) + "}]}}",
       "data.filters[0].value is too long: 18000 bytes (max 120)"},
  };
  RenderUITool tool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Background supplies a context that is never cancelled, so only the arguments decide the
    // outcome.
    RunResult out = tool.Run(Background(), c.args);
    if (c.want_error.empty()) {
      ASSERT_FALSE(out.failed()) << out.error->Message();
      // A successful V3 result is the compact payload, whose first members are type and version.
      EXPECT_TRUE(out.text.starts_with(R"({"type":"render_ui","version":3,)")) << out.text;
      continue;
    }
    ASSERT_TRUE(out.failed());
    EXPECT_EQ(out.text, "");
    const std::string& msg = out.error->Message();
    // Reader errors are matched loosely because their wording comes from the JSON reader, not from
    // the tool.
    if (c.want_error == "reader") {
      EXPECT_TRUE(msg.starts_with("json: ") || msg.starts_with("invalid character ") ||
                  msg == "unexpected end of JSON input")
          << msg;
    } else {
      EXPECT_EQ(msg, c.want_error);
    }
  }
}

TEST(RenderUIToolTest, CancelledContextFailsEvenValidArguments) {
  // Cancelling before Run makes the context check fail even though the 300-byte diagram is valid.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  RunResult out = RenderUITool().Run(ctx, DiagramOfSize(300));
  ASSERT_TRUE(out.failed());
  EXPECT_TRUE(Is(*out.error, kCanceled)) << out.error->Message();
  EXPECT_EQ(out.text, "");
}

TEST(RenderUIToolTest, SchemaListsTwelvePropertiesInOrderOnePerLine) {
  const std::string schema = RenderUITool().Schema();
  // Pins the whole schema text. Any change to a description, type or enum in the property table
  // shifts this count.
  EXPECT_EQ(schema.size(), 2045u);
  const std::vector<std::string> lines = Split(schema, "\n");
  // Three header lines, twelve property lines, then four closing lines ("  },", required,
  // additionalProperties, "}"), since the schema has no trailing newline.
  ASSERT_EQ(lines.size(), 19u);

  struct Property {
    const char* name;
    const char* type;
    std::vector<nlohmann::json> enum_values;
  };
  const std::vector<Property> want = {
      {"version", "integer", {3, 4}},
      {"channel",
       "string",
       {"template-component", "declarative-chart", "dsl-diagram", "genui-group"}},
      {"template",
       "string",
       {"ComparisonExplorer", "ProcessExplorer", "StructureExplorer", "ResearchDashboard",
        "ActionReviewPanel", "StructureCard", "DataSliceExplorer", "DiffReviewPanel",
        "IncidentTraceExplorer"}},
      {"data", "object", {}},
      {"config", "object", {}},
      {"actions", "array", {}},
      {"rendererHint", "object", {}},
      {"layout", "string", {"timeline"}},
      {"state", "object", {}},
      {"items", "array", {}},
      {"title", "string", {}},
      {"uiId", "string", {}},
  };
  auto parsed = json::Parse(schema);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  const nlohmann::json& props = (*parsed)["properties"];
  ASSERT_EQ(props.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    // One property per line, in this order, indented by four spaces.
    EXPECT_TRUE(lines[3 + i].starts_with("    \"" + std::string(want[i].name) + "\": {"))
        << lines[3 + i];
    // The parsed schema confirms each line's content, not just its prefix.
    const nlohmann::json& p = props[want[i].name];
    EXPECT_EQ(p["type"], want[i].type);
    EXPECT_FALSE(p.value("description", "").empty());
    if (want[i].enum_values.empty()) {
      EXPECT_FALSE(p.contains("enum"));
    } else {
      // Enums are compared as parsed JSON, so spacing inside enum_values does not matter.
      EXPECT_EQ(p["enum"], nlohmann::json(want[i].enum_values));
    }
  }
  EXPECT_EQ((*parsed)["type"], "object");
  EXPECT_EQ((*parsed)["required"], nlohmann::json({"version", "channel", "title", "uiId"}));
  EXPECT_EQ((*parsed)["additionalProperties"], false);
}

TEST(RenderUIToolTest, DescriptionHasNineParagraphsAndTheFixedSentences) {
  const std::string d = RenderUITool().Description();
  // Pins the description length; a one-character edit fails here.
  EXPECT_EQ(d.size(), 2077u);
  EXPECT_FALSE(d.ends_with("\n"));
  // Splitting on a blank line must give exactly nine parts, and the loop below rejects any single
  // newline inside a paragraph.
  const std::vector<std::string> paragraphs = Split(d, "\n\n");
  ASSERT_EQ(paragraphs.size(), 9u);
  for (const std::string& p : paragraphs) {
    EXPECT_FALSE(p.empty());
    EXPECT_EQ(p.find('\n'), std::string::npos) << p;
  }
  const std::vector<std::pair<int, std::string>> sentences = {
      {0,
       "Render a native interactive interface inline in the conversation using a closed, "
       "high-level generative UI contract."},
      {0,
       "Do not use render_ui to wrap an explanation, proof, essay, or markdown outline; if the "
       "content is mostly prose, answer in prose instead."},
      {2,
       "Available templates are ComparisonExplorer, ProcessExplorer, StructureExplorer, "
       "ResearchDashboard, ActionReviewPanel, DataSliceExplorer, DiffReviewPanel, "
       "IncidentTraceExplorer, and StructureCard."},
      {3,
       "Data must contain kind (bar|line|area|pie), labels, series, and optional "
       "summary/stacked."},
      {4,
       "Data must contain kind (flow|dependency|trace), nodes, edges, optional "
       "groups/focusId/summary."},
      {5,
       "Each item needs uiId, title, distinct purpose "
       "(overview|comparison|chart|diagram|data|detail|action|widget), and render."},
      {6, "Data may contain inline html, css, and js."},
      {6,
       "Do not use external scripts, network calls, local files, storage, host APIs, tool calls, "
       "or iframe permissions."},
      {7,
       "Do not use low-level Card/Text/Grid/element specs or arbitrary runtime code outside "
       "sandbox-widget. The host validates closed channel data and either renders the native "
       "interface or returns an error for you to fix."},
      {8,
       "Do not repeat the payload JSON in your final answer; the interface renders directly in "
       "the conversation."},
  };
  for (const auto& [index, sentence] : sentences) {
    // The message numbers paragraphs from one, while the table indexes them from zero.
    EXPECT_NE(paragraphs[index].find(sentence), std::string::npos)
        << "paragraph " << index + 1 << ": " << sentence;
  }
}

TEST(RenderUIToolTest, HasNoPermissionClassNorOptionalAbilities) {
  auto tool = std::make_shared<RenderUITool>();
  EXPECT_EQ(tool->Name(), "render_ui");
  // A null result from each dynamic_cast shows the tool implements none of these optional
  // interfaces.
  EXPECT_EQ(dynamic_cast<MetadataTool*>(tool.get()), nullptr);
  EXPECT_EQ(dynamic_cast<PermissionClassifier*>(tool.get()), nullptr);
  EXPECT_EQ(dynamic_cast<ConfirmationTool*>(tool.get()), nullptr);
  EXPECT_EQ(DefaultPermissionClassForName("render_ui"), "");
  Registry registry = NewRegistry();
  ASSERT_TRUE(registry.Register(tool).has_value());
  // Assessing with empty-object arguments must succeed and must not ask for confirmation.
  auto assessment = registry.Assess("render_ui", "{}");
  ASSERT_TRUE(assessment.has_value());
  EXPECT_FALSE(assessment->confirm);
  EXPECT_FALSE(registry.RequiresConfirmation("render_ui"));
}

}  // namespace
}  // namespace orvello::tools::builtin
