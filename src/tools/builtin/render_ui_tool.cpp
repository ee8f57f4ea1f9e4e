/*
 * Implements the render_ui tool. Name and Description return fixed text, and Schema returns a JSON
 * argument schema that is built once from a property table and then cached. Run reads the argument
 * text once through json::DecodeObject. Inside the reader callback it probes the version, checks
 * the context for cancellation, enforces the payload size cap, and then hands the reader to the V3
 * or V4 path. An error from the reader itself wins over whatever the callback produced. On
 * failure, RunResult carries empty text and the error.
 */
#include "tools/builtin/render_ui_tool.h"

#include <fmt/core.h>

#include <cstdint>

#include "tools/builtin/render_ui_internal.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kName = "render_ui";

// Nine paragraphs separated by blank lines, with no trailing newline. The tests pin its exact byte
// length and several whole sentences, so any edit here must be matched in render_ui_tool_test.cpp.
constexpr std::string_view kDescription =
    "Render a native interactive interface inline in the conversation using a closed, "
    "high-level generative UI contract. Use it when the answer gets better because the user "
    "can manipulate state, compare alternatives, inspect a structure, simulate a process, or "
    "submit choices. Do not use render_ui to wrap an explanation, proof, essay, or markdown "
    "outline; if the content is mostly prose, answer in prose instead.\n\n"
    "For one interface, set version=3 with channel, uiId, title, and data. For a grouped "
    "multi-interface answer, set version=4 with channel=genui-group, uiId, title, "
    "layout=timeline, an optional shared state, and items.\n\n"
    "Use channel=template-component for task-level workflow interfaces and also set template. "
    "Available templates are ComparisonExplorer, ProcessExplorer, StructureExplorer, "
    "ResearchDashboard, ActionReviewPanel, DataSliceExplorer, DiffReviewPanel, "
    "IncidentTraceExplorer, and StructureCard.\n\n"
    "Use channel=declarative-chart only for bounded chart data. Data must contain kind "
    "(bar|line|area|pie), labels, series, and optional summary/stacked.\n\n"
    "Use channel=dsl-diagram only for bounded flow, dependency, or trace graph data. Data "
    "must contain kind (flow|dependency|trace), nodes, edges, optional "
    "groups/focusId/summary.\n\n"
    "Use genui-group only when 2-4 distinct views work better together. Each item needs uiId, "
    "title, distinct purpose (overview|comparison|chart|diagram|data|detail|action|widget), "
    "and render. Item render supports template-component, declarative-chart, dsl-diagram, and "
    "sandbox-widget.\n\n"
    "Use sandbox-widget only for small self-contained widgets inside a V4 group item. Data "
    "may contain inline html, css, and js. Do not use external scripts, network calls, local "
    "files, storage, host APIs, tool calls, or iframe permissions.\n\n"
    "Do not use low-level Card/Text/Grid/element specs or arbitrary runtime code outside "
    "sandbox-widget. The host validates closed channel data and either renders the native "
    "interface or returns an error for you to fix.\n\n"
    "Do not repeat the payload JSON in your final answer; the interface renders directly in "
    "the conversation.";

// One row of the argument schema. The name, type and description are JSON-quoted when emitted;
// enum_values is pasted in as written.
struct SchemaProperty {
  std::string_view name;
  std::string_view type;
  std::string_view enum_values;  // JSON list text; empty for none
  std::string_view description;
};

// Properties are emitted in this order, one per line. The tests expect these twelve names in this
// exact order with these types and enums, so reordering or adding a row changes the schema byte
// count they check.
constexpr SchemaProperty kProperties[] = {
    {"version", "integer", "[3, 4]",
     "Required. Use V3 for one interface, or V4 with channel=genui-group for a timeline group of "
     "related interfaces."},
    {"channel", "string",
     R"(["template-component", "declarative-chart", "dsl-diagram", "genui-group"])",
     "Use template-component for task templates, declarative-chart for bounded chart data, "
     "dsl-diagram for bounded graph/flow data, or genui-group for V4 grouped interfaces."},
    {"template", "string",
     R"(["ComparisonExplorer", "ProcessExplorer", "StructureExplorer", "ResearchDashboard", )"
     R"("ActionReviewPanel", "StructureCard", "DataSliceExplorer", "DiffReviewPanel", )"
     R"("IncidentTraceExplorer"])",
     "Required only for channel=template-component."},
    {"data", "object", "",
     "Closed channel data. The server validates each template, chart, or diagram contract."},
    {"config", "object", "",
     "Reserved V3 configuration hook for future renderer versions. Omit or leave empty."},
    {"actions", "array", "",
     "Reserved V3 action hook. Omit or leave empty; templates put action options inside data."},
    {"rendererHint", "object", "",
     "Reserved V3 renderer hint hook. Omit or leave empty; sandbox-widget is only available as a "
     "V4 group item channel."},
    {"layout", "string", R"(["timeline"])",
     "V4 genui-group only. Initial grouped interface layout; only timeline is supported."},
    {"state", "object", "", "V4 genui-group only. Shared UI state schema for all grouped items."},
    {"items", "array", "",
     "V4 genui-group only. 2-4 grouped interface items with distinct purposes."},
    {"title", "string", "", "Short title for the interface."},
    {"uiId", "string", "", "Stable interface ID."},
};

// Two-space indentation with one property per line, so the model reads each one whole.
std::string RenderUIArgsSchema() {
  std::string out = "{\n  \"type\": \"object\",\n  \"properties\": {\n";
  for (std::size_t i = 0; i < std::size(kProperties); ++i) {
    const SchemaProperty& p = kProperties[i];
    out += "    " + json::QuoteString(p.name) + ": {\"type\": " + json::QuoteString(p.type);
    // The enum text is inserted raw rather than quoted, so each enum_values entry must already be
    // a valid JSON array.
    if (!p.enum_values.empty()) out += fmt::format(", \"enum\": {}", p.enum_values);
    out += ", \"description\": " + json::QuoteString(p.description) + "}";
    // A comma follows every property except the last, which keeps the output valid JSON.
    out += i + 1 < std::size(kProperties) ? ",\n" : "\n";
  }
  // Only these four names are required. additionalProperties false tells the model that no member
  // outside the table is accepted.
  out +=
      "  },\n"
      "  \"required\": [\"version\", \"channel\", \"title\", \"uiId\"],\n"
      "  \"additionalProperties\": false\n"
      "}";
  return out;
}

Result<std::string> RunRenderUI(const ContextPtr& ctx, std::string_view args) {
  // One reading of the text serves every step: the lenient version probe, the checks before
  // dispatch and the strict reading of the request.
  Result<std::string> out = Fail("render_ui: arguments were not read");
  auto st = json::DecodeObject(args, {}, [&](json::ObjectReader& r) {
    // A failed probe is returned as is. In the tests, a version written as text or with a fraction
    // fails as a reader error, while a missing version reaches the default branch below.
    auto version = renderui::ProbeInt(r, args, "version");
    if (!version) {
      out = std::unexpected(version.error());
      return;
    }
    // A null context skips this check. Cancellation is tested after the version probe and before
    // the size check, so a cancelled call with valid arguments still fails with the context's
    // error.
    if (ctx != nullptr) {
      if (auto err = ctx->Err()) {
        out = std::unexpected(*err);
        return;
      }
    }
    // The size is measured on the raw argument text, whitespace included, and is checked before
    // the version branch. So 131,073 bytes carrying version 7 fails with the size message, not the
    // version message.
    if (args.size() > renderui::kMaxPayloadBytes) {
      out = Fail(fmt::format(
          "render_ui payload is too large: {} bytes (max {}); reduce the data size or shorten "
          "content",
          args.size(), renderui::kMaxPayloadBytes));
      return;
    }
    switch (*version) {
      case 3:
        // Only the V3 path also receives the raw text alongside the reader.
        out = renderui::RunV3(r, args);
        return;
      case 4:
        out = renderui::RunV4(r);
        return;
      // A missing version also lands here, as the tests show, with the same message as version 7.
      default:
        out = Fail(fmt::format(
            "render_ui only accepts version {} or {}; use a V3 channel/template data contract "
            "or V4 genui-group",
            3, 4));
    }
  });
  // A reader error (malformed text, a member of the wrong type, a refused key) comes first.
  if (!st) return std::unexpected(st.error());
  // Holds the V3/V4 result or the failure set inside the callback.
  return out;
}

}  // namespace

std::string RenderUITool::Name() const { return std::string(kName); }

std::string RenderUITool::Description() const { return std::string(kDescription); }

std::string RenderUITool::Schema() const {
  // A function-local static is built on first use with thread-safe initialisation, and each call
  // returns a copy of it.
  static const std::string schema = RenderUIArgsSchema();
  return schema;
}

RunResult RenderUITool::Run(const ContextPtr& ctx, std::string_view args) {
  auto out = RunRenderUI(ctx, args);
  // Failure yields empty text plus the error. Success moves the payload text out with no error.
  if (!out) return {std::string(), out.error()};
  return {std::move(*out), std::nullopt};
}

}  // namespace orvello::tools::builtin
