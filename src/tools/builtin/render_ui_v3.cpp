// Version 3: one interface on the template, chart or diagram channel.
#include <fmt/core.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tools/builtin/render_ui_internal.h"

namespace orvello::tools::builtin::renderui {

namespace {

// Every chart value must be finite with a magnitude of at most this bound; the error message
// prints it with {:.0f}, so it reads 1000000000000.
constexpr double kChartBound = 1e12;

// ---------------------------------------------------------------------------------------
// Chart data

struct ChartSeries {
  std::string name;
  // Must hold exactly one number per entry of ChartData::labels; DecodeDeclarativeChart rejects
  // any other length.
  std::vector<double> data;
  std::string unit;
};

struct ChartData {
  std::string summary;
  // One of bar, line, area or pie once decoded; it becomes the kind returned to MarshalV3Result
  // for the channel metadata.
  std::string kind;
  std::vector<std::string> labels;
  std::vector<ChartSeries> series;
  bool stacked = false;
};

void ReadJson(json::ObjectReader& r, ChartSeries& out) {
  // Only these three keys are accepted; any other key in a series object fails through
  // RejectUnknown.
  r.RejectUnknown({"name", "data", "unit"});
  r.Get("name", out.name);
  GetNumbers(r, "data", out.data);
  r.Get("unit", out.unit);
}

void ReadJson(json::ObjectReader& r, ChartData& out) {
  // The chart data object takes exactly these five keys; GetList reads each entry of "series" as a
  // ChartSeries.
  r.RejectUnknown({"summary", "kind", "labels", "series", "stacked"});
  r.Get("summary", out.summary);
  r.Get("kind", out.kind);
  r.Get("labels", out.labels);
  GetList(r, "series", out.series);
  r.Get("stacked", out.stacked);
}

// ---------------------------------------------------------------------------------------
// Diagram data

struct DiagramNode {
  // id is the name that edges and focusId must match; label is required, while group, status and
  // detail are optional (see DecodeDSLDiagram).
  std::string id, label, group, status, detail;
};

struct DiagramEdge {
  // from and to must each name the id of a node in the same diagram, or decoding fails.
  std::string from, to, label, status;
};

struct DiagramGroup {
  std::string id, label;
};

struct DiagramData {
  std::string summary;
  std::string kind;
  std::vector<DiagramNode> nodes;
  std::vector<DiagramEdge> edges;
  std::vector<DiagramGroup> groups;
  // Read from the JSON key "focusId"; optional, but when it is not blank it must name a node id.
  std::string focus_id;
};

void ReadJson(json::ObjectReader& r, DiagramNode& out) {
  r.RejectUnknown({"id", "label", "group", "status", "detail"});
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("group", out.group);
  r.Get("status", out.status);
  r.Get("detail", out.detail);
}

void ReadJson(json::ObjectReader& r, DiagramEdge& out) {
  r.RejectUnknown({"from", "to", "label", "status"});
  r.Get("from", out.from);
  r.Get("to", out.to);
  r.Get("label", out.label);
  r.Get("status", out.status);
}

void ReadJson(json::ObjectReader& r, DiagramGroup& out) {
  r.RejectUnknown({"id", "label"});
  r.Get("id", out.id);
  r.Get("label", out.label);
}

void ReadJson(json::ObjectReader& r, DiagramData& out) {
  r.RejectUnknown({"summary", "kind", "nodes", "edges", "groups", "focusId"});
  r.Get("summary", out.summary);
  r.Get("kind", out.kind);
  GetList(r, "nodes", out.nodes);
  GetList(r, "edges", out.edges);
  GetList(r, "groups", out.groups);
  r.Get("focusId", out.focus_id);
}

// ---------------------------------------------------------------------------------------
// Envelope

// The envelope rules of the template channel ("template") and of the chart and diagram
// channels ("channel"), whose reserved-field messages name their own kind of version.
Status CheckEnvelope(const V3Request& req, std::string_view family) {
  // The checks run in a fixed order and stop at the first failure: title, uiId, template presence
  // (for the "channel" family only), then the reserved fields.
  if (Blank(req.title)) return Fail("title is required");
  if (Blank(req.ui_id)) return Fail("uiId is required for render_ui version 3");
  // The "template" family does not check template_name here; ValidateRenderUITemplate looks it up
  // afterwards.
  if (family == "channel" && !Blank(req.template_name)) {
    return Fail("template must be omitted for non-template render_ui version 3 channels");
  }
  // Only the first reserved field found, in the order config, actions, rendererHint, is reported.
  // For example, with family "channel" and both config and actions set, the error is "config is
  // reserved for future render_ui channel versions and is not available in V3".
  const char* reserved = nullptr;
  if (NonEmptyRawJSON(req.config)) {
    reserved = "config";
  } else if (req.actions > 0) {
    reserved = "actions";
  } else if (NonEmptyRawJSON(req.renderer_hint)) {
    reserved = "rendererHint";
  }
  if (reserved != nullptr) {
    return Fail(
        fmt::format("{} is reserved for future render_ui {} versions and is not available in V3",
                    reserved, family));
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Runs

// Reads the request strictly from the reader of the whole argument text.
template <class Fn>
Result<std::string> WithRequest(json::ObjectReader& r, Fn&& fn) {
  // ReadJson fills the request from the same reader that RunV3 probed. The reader's status is
  // checked once, after the whole read, so a read error is returned and fn never runs.
  V3Request req;
  ReadJson(r, req);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return fn(req);
}

// The version 3 result: "template" for the template channel, else "channelMetadata" with
// the data's kind (marshalV3ChannelResult).
Result<std::string> MarshalV3Result(const V3Request& req, std::string_view kind = {}) {
  // The channel is trimmed here as it is in RunV3, so a padded name such as " chart " writes the
  // same result as "chart".
  std::string_view channel = Trim(req.channel);
  json::Writer w;
  // BeginResult opens the result object, the metadata is written into it, and EndObject closes it
  // before Finish. If the metadata fails, the half-written writer is discarded.
  BeginResult(w, 3, req.title, req.ui_id, channel);
  Status st = channel == kTemplateChannel
                  ? WriteTemplateMetadata(w, Trim(req.template_name), req.data.text)
                  : WriteChannelMetadata(w, channel, kind, req.data.text);
  if (!st) return std::unexpected(st.error());
  w.EndObject();
  return w.Finish();
}

Result<std::string> RunV3Template(json::ObjectReader& r) {
  // Template requests carry no data kind, so MarshalV3Result is called with an empty kind.
  return WithRequest(r, [](const V3Request& req) -> Result<std::string> {
    if (auto st = ValidateV3TemplateRequest(req); !st) return std::unexpected(st.error());
    return MarshalV3Result(req);
  });
}

// decode both validates the request and returns the data's kind; that kind becomes the channel
// metadata's kind, and a decode error ends the run.
Result<std::string> RunV3Channel(json::ObjectReader& r,
                                 Result<std::string> (*decode)(const V3Request&)) {
  return WithRequest(r, [decode](const V3Request& req) -> Result<std::string> {
    auto kind = decode(req);
    if (!kind) return std::unexpected(kind.error());
    return MarshalV3Result(req, *kind);
  });
}

}  // namespace

Result<std::string> RunV3(json::ObjectReader& r, std::string_view args) {
  // Only "channel" is probed from the raw argument text, to choose a handler; the chosen handler
  // then reads the full request through the same reader.
  auto probe = ProbeText(r, args, "channel");
  if (!probe) return std::unexpected(probe.error());
  std::string_view channel = Trim(*probe);
  if (channel == kTemplateChannel) return RunV3Template(r);
  // For example, a channel of " chart " trims to "chart" and is decoded by DecodeDeclarativeChart.
  if (channel == kChartChannel) return RunV3Channel(r, DecodeDeclarativeChart);
  if (channel == kDiagramChannel) return RunV3Channel(r, DecodeDSLDiagram);
  // The sandbox channel is recognised by name but always refused in version 3.
  if (channel == kSandboxChannel) {
    return Fail("sandbox-widget is not available for render_ui version 3");
  }
  return Fail(fmt::format("unknown render_ui version 3 channel {}", text::Quote(channel)));
}

Status ValidateV3TemplateRequest(const V3Request& req) {
  // The envelope is checked before the template, so a request missing its title fails before its
  // template name is looked up.
  if (auto st = CheckEnvelope(req, "template"); !st) return st;
  return ValidateRenderUITemplate(req);
}

Status ValidateRenderUITemplate(const V3Request& req) {
  using Validator = Status (*)(const V3Request&);
  struct Entry {
    std::string_view name;
    Validator validate;
  };
  // The templates are matched by a linear scan of these nine entries, with an exact,
  // case-sensitive comparison against the trimmed name.
  static constexpr Entry kTemplates[] = {
      {"ComparisonExplorer", ValidateComparisonExplorer},
      {"ActionReviewPanel", ValidateActionReviewPanel},
      {"DiffReviewPanel", ValidateDiffReviewPanel},
      {"ProcessExplorer", ValidateProcessExplorer},
      {"StructureExplorer", ValidateStructureExplorer},
      {"StructureCard", ValidateStructureCard},
      {"ResearchDashboard", ValidateResearchDashboard},
      {"DataSliceExplorer", ValidateDataSliceExplorer},
      {"IncidentTraceExplorer", ValidateIncidentTraceExplorer},
  };
  std::string_view name = Trim(req.template_name);
  for (const Entry& e : kTemplates) {
    if (e.name == name) return e.validate(req);
  }
  // The error quotes req.template_name as given, with no trimming.
  return Fail(fmt::format("unknown template {}", text::Quote(req.template_name)));
}

Status ValidateV3ChannelEnvelope(const V3Request& req) { return CheckEnvelope(req, "channel"); }

Result<std::string> DecodeDeclarativeChart(const V3Request& req) {
  // The checks run in this order: envelope, data decoding, summary, kind, label count, each label,
  // series count, the pie rule, then each series' name, unit, length and values. The first failure
  // is returned.
  if (auto st = ValidateV3ChannelEnvelope(req); !st) return std::unexpected(st.error());
  ChartData d;
  if (auto st = DecodeData(req.data, kChartChannel, d); !st) return std::unexpected(st.error());
  if (auto st = OptionalText(d.summary, "data.summary", 600); !st) {
    return std::unexpected(st.error());
  }
  if (!OneOf(d.kind, {"bar", "line", "area", "pie"})) {
    return Fail("data.kind must be bar, line, area, or pie");
  }
  // For example, three labels with a series of two values passes this check but fails the length
  // check below with "data.series[0].data length must match data.labels length".
  if (d.labels.empty() || d.labels.size() > 80) return Fail("data.labels must contain 1-80 labels");
  if (auto st = RequireTexts(d.labels, "data.labels", 80); !st) return std::unexpected(st.error());
  if (d.series.empty() || d.series.size() > 8) return Fail("data.series must contain 1-8 series");
  // A pie chart with two series fails here even though two is within the 1-8 range.
  if (d.kind == "pie" && d.series.size() != 1) {
    return Fail("data.series must contain exactly one series for pie charts");
  }
  for (std::size_t i = 0; i < d.series.size(); ++i) {
    const ChartSeries& s = d.series[i];
    if (auto st = OptionalText(s.name, fmt::format("data.series[{}].name", i), 80); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = OptionalText(s.unit, fmt::format("data.series[{}].unit", i), 40); !st) {
      return std::unexpected(st.error());
    }
    if (s.data.size() != d.labels.size()) {
      return Fail(fmt::format("data.series[{}].data length must match data.labels length", i));
    }
    for (std::size_t k = 0; k < s.data.size(); ++k) {
      // NaN and both infinities fail isfinite; -1e12 and 1e12 themselves pass, while 1.0000001e12
      // fails.
      if (!std::isfinite(s.data[k]) || std::fabs(s.data[k]) > kChartBound) {
        return Fail(fmt::format("data.series[{}].data[{}] must be finite and within +/-{:.0f}", i,
                                k, kChartBound));
      }
    }
  }
  return d.kind;
}

Result<std::string> DecodeDSLDiagram(const V3Request& req) {
  // The checks run in this order: envelope, data, summary, kind, the three count limits, nodes,
  // groups, edges, focusId. Edges are checked only after every node id is recorded, so an edge may
  // point at a node listed after it.
  if (auto st = ValidateV3ChannelEnvelope(req); !st) return std::unexpected(st.error());
  DiagramData d;
  if (auto st = DecodeData(req.data, kDiagramChannel, d); !st) return std::unexpected(st.error());
  if (auto st = OptionalText(d.summary, "data.summary", 600); !st) {
    return std::unexpected(st.error());
  }
  if (!OneOf(d.kind, {"flow", "dependency", "trace"})) {
    return Fail("data.kind must be flow, dependency, or trace");
  }
  if (d.nodes.empty() || d.nodes.size() > 80) return Fail("data.nodes must contain 1-80 nodes");
  if (d.edges.size() > 160) return Fail("data.edges must contain at most 160 edges");
  if (d.groups.size() > 80) return Fail("data.groups must contain at most 80 groups");
  IDSet nodes;
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    const DiagramNode& n = d.nodes[i];
    // The ids recorded by nodes.Require are what the later Has checks for edges and focusId look
    // up.
    Status st = nodes.Require(n.id, fmt::format("data.nodes[{}].id", i));
    // Each step runs only while st is still OK, so a node reports only its first failing field.
    if (st) st = RequireText(n.label, fmt::format("data.nodes[{}].label", i), 120);
    if (st) st = OptionalText(n.group, fmt::format("data.nodes[{}].group", i), 80);
    if (st) st = OptionalText(n.status, fmt::format("data.nodes[{}].status", i), 40);
    if (st) st = OptionalText(n.detail, fmt::format("data.nodes[{}].detail", i), 400);
    if (!st) return std::unexpected(st.error());
  }
  // Group ids are recorded in a set of their own, separate from node ids.
  IDSet groups;
  for (std::size_t i = 0; i < d.groups.size(); ++i) {
    const DiagramGroup& g = d.groups[i];
    Status st = groups.Require(g.id, fmt::format("data.groups[{}].id", i));
    if (st) st = OptionalText(g.label, fmt::format("data.groups[{}].label", i), 120);
    if (!st) return std::unexpected(st.error());
  }
  for (std::size_t i = 0; i < d.edges.size(); ++i) {
    const DiagramEdge& e = d.edges[i];
    if (!nodes.Has(e.from)) {
      return Fail(
          fmt::format("data.edges[{}].from {} does not reference a node", i, text::Quote(e.from)));
    }
    if (!nodes.Has(e.to)) {
      return Fail(
          fmt::format("data.edges[{}].to {} does not reference a node", i, text::Quote(e.to)));
    }
    Status st = OptionalText(e.label, fmt::format("data.edges[{}].label", i), 120);
    if (st) st = OptionalText(e.status, fmt::format("data.edges[{}].status", i), 40);
    if (!st) return std::unexpected(st.error());
  }
  // A blank focusId skips the lookup entirely.
  if (!Blank(d.focus_id) && !nodes.Has(d.focus_id)) {
    return Fail(fmt::format("data.focusId {} does not reference a node", text::Quote(d.focus_id)));
  }
  return d.kind;
}

}  // namespace orvello::tools::builtin::renderui
