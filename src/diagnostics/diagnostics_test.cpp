/*
 * Tests NewSnapshot's fold of component states into an overall state, the sorting of its component
 * copy, and the Snapshot JSON round trip. WithStates builds components from bare state strings,
 * and each case checks the overall value or the encoded text.
 */
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvello::diagnostics {
namespace {

// Ids are indexes written as text. This keeps them distinct and in input order for the short lists
// used here.
std::vector<Component> WithStates(const std::vector<std::string>& states) {
  std::vector<Component> out;
  for (size_t i = 0; i < states.size(); ++i) {
    out.push_back({.id = std::to_string(i), .label = "C", .state = states[i]});
  }
  return out;
}

// The cases are chosen to pin down the order rules. A failed state wins at once, a later degraded
// state overrides an earlier unrecognised one, and state matching is case-sensitive ("OK" is
// unrecognised).
TEST(SnapshotTest, OverallFoldsComponentStates) {
  struct Case {
    std::vector<std::string> states;
    std::string want;
  };
  const Case cases[] = {
      {{"ok", "degraded"}, "degraded"},
      {{"ok", "ok"}, "ok"},
      {{"disabled", "unknown"}, "unknown"},
      {{"ok", "failed", "degraded"}, "failed"},
      {{"failed", "bogus"}, "failed"},
      {{"degraded", "bogus"}, "unknown"},
      {{"bogus", "degraded"}, "degraded"},
      {{"bogus", "ok"}, "unknown"},
      {{"disabled"}, "unknown"},
      {{"ok", "disabled", "unknown"}, "ok"},
      {{"OK"}, "unknown"},
      {{}, "unknown"},
  };
  for (const auto& c : cases) {
    std::string label;
    // The joined state list labels a failing case in the output.
    for (const auto& s : c.states) label += s + ",";
    EXPECT_EQ(NewSnapshot(WithStates(c.states)).overall, c.want) << label;
  }
}

// The two "memory" entries share an id, so the stable sort must keep "first" before "second". The
// overall state is "degraded": "disabled" counts for nothing, and the second memory entry is
// degraded.
TEST(SnapshotTest, ComponentsSortedStablyWithoutTouchingTheInput) {
  std::vector<Component> in = {
      {.id = "tape", .label = "Tape", .state = "ok"},
      {.id = "memory", .label = "first", .state = "disabled"},
      {.id = "kernel", .label = "Kernel", .state = "ok"},
      {.id = "memory", .label = "second", .state = "degraded"},
  };
  // Comparing against this copy shows that NewSnapshot sorted its own copy and left the caller's
  // vector untouched.
  const auto before = in;
  Snapshot snap = NewSnapshot(in);
  EXPECT_EQ(in, before);
  ASSERT_EQ(snap.components.size(), 4u);
  EXPECT_EQ(snap.components[0].id, "kernel");
  EXPECT_EQ(snap.components[1].label, "first");
  EXPECT_EQ(snap.components[2].label, "second");
  EXPECT_EQ(snap.components[3].id, "tape");
  EXPECT_EQ(snap.overall, "degraded");
}

// An empty snapshot encodes components as null. Components are written in id order ("agent" before
// "mcp"), and details keys are sorted with their values embedded as raw JSON.
TEST(SnapshotTest, JsonForm) {
  struct Case {
    Snapshot in;
    std::string want;
  };
  const Case cases[] = {
      {NewSnapshot({}), R"({"overall":"unknown","components":null})"},
      {NewSnapshot({{.id = "mcp",
                     .label = "MCP",
                     .state = "degraded",
                     .summary = "1 of 2 servers",
                     .details = {{"servers", "2"}, {"failed", R"(["a"])"}}},
                    {.id = "agent", .label = "Agent", .state = "ok"}}),
       R"({"overall":"degraded","components":[{"id":"agent","label":"Agent","state":"ok"},)"
       R"({"id":"mcp","label":"MCP","state":"degraded","summary":"1 of 2 servers",)"
       R"("details":{"failed":["a"],"servers":2}}]})"},
  };
  for (const auto& c : cases) {
    auto text = json::Encode(c.in);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto back = json::Decode<Snapshot>(*text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace orvello::diagnostics
