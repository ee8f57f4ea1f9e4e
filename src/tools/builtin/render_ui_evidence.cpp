// The evidence templates: ResearchDashboard, DataSliceExplorer, IncidentTraceExplorer.
#include <fmt/core.h>

#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "tools/builtin/render_ui_internal.h"

namespace orvello::tools::builtin::renderui {

namespace {

// ---------------------------------------------------------------------------------------
// ResearchDashboard

struct ResearchClaim {
  // confidence and status may be empty; the validator reads them as unknown and unverified.
  std::string id, text, confidence, status;
};

struct ResearchSource {
  // An empty type counts as other and an empty credibility as unknown.
  std::string id, title, url, type, credibility;
};

// One edge from a claim to a source; both ids must resolve to declared items.
struct ResearchMapping {
  std::string claim_id, source_id, note;
};

// The validator bounds claims and sources to 1-30 items each and mapping to 1-100.
struct ResearchDashboardData {
  std::string summary;
  std::vector<ResearchClaim> claims;
  std::vector<ResearchSource> sources;
  std::vector<ResearchMapping> mapping;
  std::vector<std::string> open_questions;
};

void ReadJson(json::ObjectReader& r, ResearchClaim& out) {
  r.RejectUnknown({"id", "text", "confidence", "status"});
  r.Get("id", out.id);
  r.Get("text", out.text);
  r.Get("confidence", out.confidence);
  r.Get("status", out.status);
}

void ReadJson(json::ObjectReader& r, ResearchSource& out) {
  r.RejectUnknown({"id", "title", "url", "type", "credibility"});
  r.Get("id", out.id);
  r.Get("title", out.title);
  r.Get("url", out.url);
  r.Get("type", out.type);
  r.Get("credibility", out.credibility);
}

void ReadJson(json::ObjectReader& r, ResearchMapping& out) {
  r.RejectUnknown({"claimId", "sourceId", "note"});
  r.Get("claimId", out.claim_id);
  r.Get("sourceId", out.source_id);
  r.Get("note", out.note);
}

// openQuestions is a plain string list, so it uses Get rather than GetList.
void ReadJson(json::ObjectReader& r, ResearchDashboardData& out) {
  r.RejectUnknown({"summary", "claims", "sources", "mapping", "openQuestions"});
  r.Get("summary", out.summary);
  GetList(r, "claims", out.claims);
  GetList(r, "sources", out.sources);
  GetList(r, "mapping", out.mapping);
  r.Get("openQuestions", out.open_questions);
}

// ---------------------------------------------------------------------------------------
// DataSliceExplorer

struct DataSliceColumn {
  // type must be string, number, boolean, date or enum. Only number columns can feed a sum or
  // average chart.
  std::string id, label, type;
};

// Only the keys of the cells object are kept, which is enough to check that each key names a
// column; the cell values are not stored.
struct DataSliceRow {
  std::string id;
  bool has_cells = false;  // absent and null are missing; {} is given
  std::vector<std::string> cell_keys;
};

// Because value points into the parsed arguments, a filter stays usable only while the request it
// came from is alive.
struct DataSliceFilter {
  std::string column_id;
  const nlohmann::json* value = nullptr;  // any JSON value; points into the arguments
};

struct DataSliceChart {
  // value_column_id is consulted only for sum and average; with count it is ignored.
  std::string column_id, value_column_id, aggregation;
};

struct DataSliceExplorerData {
  std::string summary;
  std::vector<DataSliceColumn> columns;
  std::vector<DataSliceRow> rows;
  std::string default_search;
  std::vector<DataSliceFilter> filters;
  // Left empty when the request has no chart, and then no chart check runs.
  std::optional<DataSliceChart> chart;
};

void ReadJson(json::ObjectReader& r, DataSliceColumn& out) {
  r.RejectUnknown({"id", "label", "type"});
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("type", out.type);
}

void ReadJson(json::ObjectReader& r, DataSliceRow& out) {
  r.RejectUnknown({"id", "cells"});
  r.Get("id", out.id);
  // GetKeys both fills the key list and reports whether cells was present; has_cells keeps that
  // answer so the validator can refuse a row without cells.
  out.has_cells = GetKeys(r, "cells", out.cell_keys);
}

void ReadJson(json::ObjectReader& r, DataSliceFilter& out) {
  r.RejectUnknown({"columnId", "value"});
  r.Get("columnId", out.column_id);
  // Find keeps a reference to the value in place, whatever its JSON type; the validator later
  // turns it into text with CellText.
  out.value = r.Find("value");
}

void ReadJson(json::ObjectReader& r, DataSliceChart& out) {
  r.RejectUnknown({"columnId", "valueColumnId", "aggregation"});
  r.Get("columnId", out.column_id);
  r.Get("valueColumnId", out.value_column_id);
  r.Get("aggregation", out.aggregation);
}

void ReadJson(json::ObjectReader& r, DataSliceExplorerData& out) {
  r.RejectUnknown({"summary", "columns", "rows", "defaultSearch", "filters", "chart"});
  r.Get("summary", out.summary);
  GetList(r, "columns", out.columns);
  GetList(r, "rows", out.rows);
  r.Get("defaultSearch", out.default_search);
  GetList(r, "filters", out.filters);
  // The chart is the only optional record among these templates.
  GetOptionalRecord(r, "chart", out.chart);
}

// ---------------------------------------------------------------------------------------
// IncidentTraceExplorer

struct IncidentEvent {
  // time is a free label of up to 80, not parsed as a date here. status must be ok, warning, error
  // or active.
  std::string id, time, title, detail, status;
  // Ids of entries in the artifacts list. They are resolved only after every artifact has passed
  // its checks.
  std::vector<std::string> artifact_ids;
};

struct IncidentArtifact {
  std::string id, label, type, value;
};

struct IncidentHypothesis {
  // Unlike ResearchClaim, confidence and status have no empty defaults: they must be low, medium
  // or high, and open, ruled_out or confirmed.
  std::string id, text, confidence, status;
};

struct IncidentTraceExplorerData {
  std::string summary;
  // Required: low, medium, high or critical.
  std::string severity;
  std::vector<IncidentEvent> events;
  std::string focus_event_id;
  std::vector<IncidentArtifact> artifacts;
  std::vector<IncidentHypothesis> hypotheses;
};

void ReadJson(json::ObjectReader& r, IncidentEvent& out) {
  r.RejectUnknown({"id", "time", "title", "detail", "status", "artifactIds"});
  r.Get("id", out.id);
  r.Get("time", out.time);
  r.Get("title", out.title);
  r.Get("detail", out.detail);
  r.Get("status", out.status);
  r.Get("artifactIds", out.artifact_ids);
}

void ReadJson(json::ObjectReader& r, IncidentArtifact& out) {
  r.RejectUnknown({"id", "label", "type", "value"});
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("type", out.type);
  r.Get("value", out.value);
}

void ReadJson(json::ObjectReader& r, IncidentHypothesis& out) {
  r.RejectUnknown({"id", "text", "confidence", "status"});
  r.Get("id", out.id);
  r.Get("text", out.text);
  r.Get("confidence", out.confidence);
  r.Get("status", out.status);
}

void ReadJson(json::ObjectReader& r, IncidentTraceExplorerData& out) {
  r.RejectUnknown({"summary", "severity", "events", "focusEventId", "artifacts", "hypotheses"});
  r.Get("summary", out.summary);
  r.Get("severity", out.severity);
  GetList(r, "events", out.events);
  r.Get("focusEventId", out.focus_event_id);
  GetList(r, "artifacts", out.artifacts);
  GetList(r, "hypotheses", out.hypotheses);
}

}  // namespace

// All three list sizes are checked first. Claims and sources then build their id sets, and mapping
// entries are resolved last against both.
Status ValidateResearchDashboard(const V3Request& req) {
  ResearchDashboardData d;
  if (auto st = DecodeData(req.data, req.template_name, d); !st) return st;
  if (d.claims.empty() || d.claims.size() > 30) {
    return Fail("ResearchDashboard claims must contain 1-30 items");
  }
  if (d.sources.empty() || d.sources.size() > 30) {
    return Fail("ResearchDashboard sources must contain 1-30 items");
  }
  if (d.mapping.empty() || d.mapping.size() > 100) {
    return Fail("ResearchDashboard mapping must contain 1-100 items");
  }
  IDSet claims;
  for (std::size_t i = 0; i < d.claims.size(); ++i) {
    const ResearchClaim& c = d.claims[i];
    Status st = claims.Require(c.id, fmt::format("data.claims[{}].id", i));
    if (st) st = RequireText(c.text, fmt::format("data.claims[{}].text", i), 600);
    if (!st) return st;
    // An empty confidence is replaced by unknown before the check, so "" passes while any word
    // outside the list fails.
    if (!OneOf(c.confidence.empty() ? "unknown" : c.confidence,
               {"low", "medium", "high", "mixed", "unknown"})) {
      return Fail(fmt::format(
          "data.claims[{}].confidence must be low, medium, high, mixed, or unknown", i));
    }
    if (!OneOf(c.status.empty() ? "unverified" : c.status,
               {"supported", "contested", "unverified", "risk"})) {
      return Fail(fmt::format(
          "data.claims[{}].status must be supported, contested, unverified, or risk", i));
    }
  }
  // Sources are validated only after every claim passed, so a claim error always hides a source
  // error.
  IDSet sources;
  for (std::size_t i = 0; i < d.sources.size(); ++i) {
    const ResearchSource& s = d.sources[i];
    Status st = sources.Require(s.id, fmt::format("data.sources[{}].id", i));
    if (st) st = RequireText(s.title, fmt::format("data.sources[{}].title", i), 160);
    if (!st) return st;
    if (!OneOf(s.type.empty() ? "other" : s.type,
               {"official", "paper", "docs", "code", "internal", "news", "other"})) {
      return Fail(fmt::format(
          "data.sources[{}].type must be official, paper, docs, code, internal, news, or other",
          i));
    }
    if (!OneOf(s.credibility.empty() ? "unknown" : s.credibility,
               {"low", "medium", "high", "unknown"})) {
      return Fail(
          fmt::format("data.sources[{}].credibility must be low, medium, high, or unknown", i));
    }
  }
  // Mapping runs after both sets are complete, so its entries may cite claims and sources in any
  // order. A claim or source that no entry cites is still accepted.
  for (std::size_t i = 0; i < d.mapping.size(); ++i) {
    const ResearchMapping& m = d.mapping[i];
    if (!claims.Has(m.claim_id)) {
      return Fail(fmt::format("data.mapping[{}].claimId {} does not reference a claim", i,
                              text::Quote(m.claim_id)));
    }
    if (!sources.Has(m.source_id)) {
      return Fail(fmt::format("data.mapping[{}].sourceId {} does not reference a source", i,
                              text::Quote(m.source_id)));
    }
  }
  return Ok();
}

// Order: decode, list sizes, the optional summary and defaultSearch, columns, rows, filters, then
// the optional chart; the first failure is returned.
Status ValidateDataSliceExplorer(const V3Request& req) {
  DataSliceExplorerData d;
  if (auto st = DecodeData(req.data, req.template_name, d); !st) return st;
  if (d.columns.empty() || d.columns.size() > 12) {
    return Fail("DataSliceExplorer columns must contain 1-12 items");
  }
  if (d.rows.empty() || d.rows.size() > 100) {
    return Fail("DataSliceExplorer rows must contain 1-100 items");
  }
  if (auto st = OptionalText(d.summary, "data.summary", 600); !st) return st;
  if (auto st = OptionalText(d.default_search, "data.defaultSearch", 120); !st) return st;
  IDSet columns;
  // Views into the id and type strings of d.columns, valid for the rest of this function. An entry
  // is added only after its column passed every check, so each id appears once.
  std::unordered_map<std::string_view, std::string_view> column_type;
  for (std::size_t i = 0; i < d.columns.size(); ++i) {
    const DataSliceColumn& c = d.columns[i];
    Status st = columns.Require(c.id, fmt::format("data.columns[{}].id", i));
    if (st) st = RequireText(c.label, fmt::format("data.columns[{}].label", i), 80);
    if (!st) return st;
    if (!OneOf(c.type, {"string", "number", "boolean", "date", "enum"})) {
      return Fail(
          fmt::format("data.columns[{}].type must be string, number, boolean, date, or enum", i));
    }
    column_type.emplace(c.id, c.type);
  }
  IDSet rows;
  for (std::size_t i = 0; i < d.rows.size(); ++i) {
    const DataSliceRow& row = d.rows[i];
    if (auto st = rows.Require(row.id, fmt::format("data.rows[{}].id", i)); !st) return st;
    // Cells may leave columns out; only keys that name no column are refused.
    if (!row.has_cells) return Fail(fmt::format("data.rows[{}].cells is required", i));
    for (const std::string& key : row.cell_keys) {
      if (!columns.Has(key)) {
        return Fail(
            fmt::format("data.rows[{}].cells contains unknown columnId {}", i, text::Quote(key)));
      }
    }
  }
  // Filters may be absent. Each must name a column, and its value, of any JSON type, must render
  // through CellText to text of at most 120.
  for (std::size_t i = 0; i < d.filters.size(); ++i) {
    const DataSliceFilter& f = d.filters[i];
    if (!columns.Has(f.column_id)) {
      return Fail(fmt::format("data.filters[{}].columnId {} does not reference a column", i,
                              text::Quote(f.column_id)));
    }
    if (auto st = RequireText(CellText(f.value), fmt::format("data.filters[{}].value", i), 120);
        !st) {
      return st;
    }
  }
  // The chart is checked last because the count branch below returns early.
  if (d.chart) {
    const DataSliceChart& c = *d.chart;
    if (!columns.Has(c.column_id)) {
      return Fail(fmt::format("data.chart.columnId {} does not reference a column",
                              text::Quote(c.column_id)));
    }
    if (!OneOf(c.aggregation, {"count", "sum", "average"})) {
      return Fail("data.chart.aggregation must be count, sum, or average");
    }
    // count needs no value column, so valueColumnId is not inspected. Returning here ends the
    // whole function, which stays correct only while the chart block is the last check.
    if (c.aggregation == "count") return Ok();
    // One lookup in column_type both confirms the column exists and yields its type. Example: sum
    // over valueColumnId revenue passes only if revenue was declared as a number column; a string
    // column fails on the next check.
    auto value_column = column_type.find(c.value_column_id);
    if (value_column == column_type.end()) {
      return Fail(fmt::format("data.chart.valueColumnId {} does not reference a column",
                              text::Quote(c.value_column_id)));
    }
    if (value_column->second != "number") {
      return Fail(fmt::format("data.chart.valueColumnId {} must reference a number column",
                              text::Quote(c.value_column_id)));
    }
  }
  return Ok();
}

// Order: decode, summary, severity, event count, events (collecting artifact references), focus
// event, artifacts, the deferred references, then hypotheses.
Status ValidateIncidentTraceExplorer(const V3Request& req) {
  IncidentTraceExplorerData d;
  if (auto st = DecodeData(req.data, req.template_name, d); !st) return st;
  if (auto st = OptionalText(d.summary, "data.summary", 800); !st) return st;
  if (!OneOf(d.severity, {"low", "medium", "high", "critical"})) {
    return Fail("data.severity must be low, medium, high, or critical");
  }
  if (d.events.empty() || d.events.size() > 100) {
    return Fail("IncidentTraceExplorer events must contain 1-100 items");
  }
  // Artifacts are declared after the events that cite them, so references are resolved once
  // every artifact passed.
  struct Reference {
    std::string path;
    // Views an id string inside d.events, which is not changed after decoding, so the view stays
    // valid until the loop over references ends.
    std::string_view id;
  };
  std::vector<Reference> references;
  IDSet events;
  for (std::size_t i = 0; i < d.events.size(); ++i) {
    const IncidentEvent& e = d.events[i];
    Status st = events.Require(e.id, fmt::format("data.events[{}].id", i));
    if (st) st = RequireText(e.time, fmt::format("data.events[{}].time", i), 80);
    if (st) st = RequireText(e.title, fmt::format("data.events[{}].title", i), 140);
    if (st) st = OptionalText(e.detail, fmt::format("data.events[{}].detail", i), 800);
    if (!st) return st;
    if (!OneOf(e.status, {"ok", "warning", "error", "active"})) {
      return Fail(fmt::format("data.events[{}].status must be ok, warning, error, or active", i));
    }
    // Each reference gets its own path, such as data.events[2].artifactIds[0], so a dangling id is
    // reported where it was written.
    for (std::size_t k = 0; k < e.artifact_ids.size(); ++k) {
      std::string path = fmt::format("data.events[{}].artifactIds[{}]", i, k);
      if (auto st = RequireText(e.artifact_ids[k], path, 80); !st) return st;
      references.push_back({std::move(path), e.artifact_ids[k]});
    }
  }
  // An empty focusEventId skips the lookup; any other value must match an event id.
  if (!d.focus_event_id.empty() && !events.Has(d.focus_event_id)) {
    return Fail(fmt::format("data.focusEventId {} does not reference an event",
                            text::Quote(d.focus_event_id)));
  }
  // The artifacts list may be empty only if no event cites an artifact, because every collected
  // reference must resolve below.
  IDSet artifacts;
  for (std::size_t i = 0; i < d.artifacts.size(); ++i) {
    const IncidentArtifact& a = d.artifacts[i];
    Status st = artifacts.Require(a.id, fmt::format("data.artifacts[{}].id", i));
    if (st) st = RequireText(a.label, fmt::format("data.artifacts[{}].label", i), 120);
    if (!st) return st;
    if (!OneOf(a.type, {"log", "stack", "request", "metric"})) {
      return Fail(fmt::format("data.artifacts[{}].type must be log, stack, request, or metric", i));
    }
    if (auto st = RequireText(a.value, fmt::format("data.artifacts[{}].value", i), 2000); !st) {
      return st;
    }
  }
  // References are checked in event order, so the error reported is the first unresolved id in the
  // events.
  for (const Reference& ref : references) {
    if (!artifacts.Has(ref.id)) {
      return Fail(
          fmt::format("{} {} does not reference an artifact", ref.path, text::Quote(ref.id)));
    }
  }
  // Hypotheses may be an empty list; each one must still pass the id, text (up to 600), confidence
  // and status checks.
  IDSet hypotheses;
  for (std::size_t i = 0; i < d.hypotheses.size(); ++i) {
    const IncidentHypothesis& h = d.hypotheses[i];
    Status st = hypotheses.Require(h.id, fmt::format("data.hypotheses[{}].id", i));
    if (st) st = RequireText(h.text, fmt::format("data.hypotheses[{}].text", i), 600);
    if (!st) return st;
    if (!OneOf(h.confidence, {"low", "medium", "high"})) {
      return Fail(fmt::format("data.hypotheses[{}].confidence must be low, medium, or high", i));
    }
    if (!OneOf(h.status, {"open", "ruled_out", "confirmed"})) {
      return Fail(
          fmt::format("data.hypotheses[{}].status must be open, ruled_out, or confirmed", i));
    }
  }
  return Ok();
}

}  // namespace orvello::tools::builtin::renderui
