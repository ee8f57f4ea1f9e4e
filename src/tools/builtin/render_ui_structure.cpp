// The process and structure templates: ProcessExplorer, StructureExplorer (tree, tape and
// proof) and StructureCard.
#include <fmt/core.h>

#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "tools/builtin/render_ui_internal.h"

namespace orvello::tools::builtin::renderui {

namespace {

// ---------------------------------------------------------------------------------------
// Records

struct ProcessStep {
  // All five members are plain strings. ValidateSteps reads an empty status as "pending", and
  // evidence counts toward the ProcessExplorer anchor rule whenever it is non-empty.
  std::string id, title, description, status, evidence;
};

// The JSON keys map to these members, with activeId read into active_id. An empty orientation is
// treated as "vertical", and an empty active_id means none is set.
struct ProcessExplorerData {
  std::string summary;
  std::vector<ProcessStep> steps;
  std::string active_id;
  std::string orientation;
};

struct StructureNode {
  // An empty parent marks a root. A non-empty parent must equal some node's id, and parent links
  // may not form a loop.
  std::string id, label, parent, value, status;
};

struct StructureSegment {
  // An empty tone is read as "neutral". text is the required field, with 240 passed as its limit.
  std::string id, label, text, tone;
};

struct StructureProof {
  // The proof's steps use the same record and the same ValidateSteps rules as ProcessExplorer
  // steps, under the path data.proof.steps.
  std::string claim, assumption, contradiction;
  std::vector<ProcessStep> steps;
};

// The variant decides which of nodes, segments and proof may be filled. The validator for each
// variant rejects data in the other two.
struct StructureExplorerData {
  std::string variant;
  std::string summary;
  std::string focus_id;
  std::vector<StructureNode> nodes;
  std::vector<StructureSegment> segments;
  std::optional<StructureProof> proof;  // null is absent, {} is present
};

struct StructureKeyValue {
  std::string key, value;
};

struct StructureTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// The kind decides which of items, key_values and table is checked. Members meant for other kinds
// are not examined, and tone is checked only for callout.
struct StructureCardSection {
  std::string id, title, kind;
  std::vector<std::string> items;
  std::vector<StructureKeyValue> key_values;
  std::optional<StructureTable> table;
  std::string tone;
};

struct StructureCardData {
  std::string summary;
  std::vector<StructureCardSection> sections;
  std::vector<std::string> provenance;
};

// Every ReadJson first rejects keys outside its list, so a misspelled member fails the request
// instead of being dropped.
void ReadJson(json::ObjectReader& r, ProcessStep& out) {
  r.RejectUnknown({"id", "title", "description", "status", "evidence"});
  r.Get("id", out.id);
  r.Get("title", out.title);
  r.Get("description", out.description);
  r.Get("status", out.status);
  r.Get("evidence", out.evidence);
}

void ReadJson(json::ObjectReader& r, ProcessExplorerData& out) {
  r.RejectUnknown({"summary", "steps", "activeId", "orientation"});
  r.Get("summary", out.summary);
  GetList(r, "steps", out.steps);
  r.Get("activeId", out.active_id);
  r.Get("orientation", out.orientation);
}

void ReadJson(json::ObjectReader& r, StructureNode& out) {
  r.RejectUnknown({"id", "label", "parent", "value", "status"});
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("parent", out.parent);
  r.Get("value", out.value);
  r.Get("status", out.status);
}

void ReadJson(json::ObjectReader& r, StructureSegment& out) {
  r.RejectUnknown({"id", "label", "text", "tone"});
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("text", out.text);
  r.Get("tone", out.tone);
}

void ReadJson(json::ObjectReader& r, StructureProof& out) {
  r.RejectUnknown({"claim", "assumption", "contradiction", "steps"});
  r.Get("claim", out.claim);
  r.Get("assumption", out.assumption);
  r.Get("contradiction", out.contradiction);
  GetList(r, "steps", out.steps);
}

void ReadJson(json::ObjectReader& r, StructureExplorerData& out) {
  r.RejectUnknown({"variant", "summary", "focusId", "nodes", "segments", "proof"});
  r.Get("variant", out.variant);
  r.Get("summary", out.summary);
  r.Get("focusId", out.focus_id);
  GetList(r, "nodes", out.nodes);
  GetList(r, "segments", out.segments);
  // Because an empty proof object still counts as present, the tree and tape variants reject it
  // just as they would a full proof.
  GetOptionalRecord(r, "proof", out.proof);
}

void ReadJson(json::ObjectReader& r, StructureKeyValue& out) {
  r.RejectUnknown({"key", "value"});
  r.Get("key", out.key);
  r.Get("value", out.value);
}

void ReadJson(json::ObjectReader& r, StructureTable& out) {
  r.RejectUnknown({"columns", "rows"});
  r.Get("columns", out.columns);
  // Rows are read through GetTextRows rather than Get; the section checks below only require that
  // there is at least one row.
  GetTextRows(r, "rows", out.rows);
}

void ReadJson(json::ObjectReader& r, StructureCardSection& out) {
  r.RejectUnknown({"id", "title", "kind", "items", "keyValues", "table", "tone"});
  r.Get("id", out.id);
  r.Get("title", out.title);
  r.Get("kind", out.kind);
  r.Get("items", out.items);
  GetList(r, "keyValues", out.key_values);
  GetOptionalRecord(r, "table", out.table);
  r.Get("tone", out.tone);
}

void ReadJson(json::ObjectReader& r, StructureCardData& out) {
  r.RejectUnknown({"summary", "sections", "provenance"});
  r.Get("summary", out.summary);
  GetList(r, "sections", out.sections);
  r.Get("provenance", out.provenance);
}

// ---------------------------------------------------------------------------------------
// Rules

// Registers each step's id and checks its title and status; `path` is "data.steps" or
// "data.proof.steps".
Status ValidateSteps(const std::vector<ProcessStep>& steps, std::string_view path, IDSet& ids) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ProcessStep& s = steps[i];
    // Each check runs only while the previous ones passed, so the first failure is the one
    // reported. The status is tested only after the id and title pass.
    Status st = ids.Require(s.id, fmt::format("{}[{}].id", path, i));
    if (st) st = RequireText(s.title, fmt::format("{}[{}].title", path, i), 100);
    if (!st) return st;
    if (!OneOf(s.status.empty() ? "pending" : s.status, {"done", "active", "pending", "blocked"})) {
      return Fail(fmt::format("{}[{}].status must be done, active, pending, or blocked", path, i));
    }
  }
  return Ok();
}

Status ValidateStructureTree(const StructureExplorerData& d) {
  // Node count must be 1-60. With at most 60 nodes, the cycle walk below takes at most 3,600 hops.
  if (d.nodes.empty() || d.nodes.size() > 60) {
    return Fail("StructureExplorer tree nodes must contain 1-60 items");
  }
  // Any proof, even an empty object, fails here.
  if (!d.segments.empty() || d.proof) {
    return Fail("StructureExplorer tree cannot include segments or proof data");
  }
  IDSet ids;
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    const StructureNode& n = d.nodes[i];
    Status st = ids.Require(n.id, fmt::format("data.nodes[{}].id", i));
    if (st) st = RequireText(n.label, fmt::format("data.nodes[{}].label", i), 120);
    if (!st) return st;
    if (!OneOf(n.status.empty() ? "normal" : n.status,
               {"normal", "active", "muted", "danger", "success"})) {
      return Fail(fmt::format(
          "data.nodes[{}].status must be normal, active, muted, danger, or success", i));
    }
  }
  // Parents may name nodes later in the list, so they are resolved once every id is known.
  std::unordered_map<std::string_view, std::size_t> position;
  // The keys are views into d.nodes ids, which stay valid for the life of this function.
  for (std::size_t i = 0; i < d.nodes.size(); ++i) position.emplace(d.nodes[i].id, i);
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    const std::string& parent = d.nodes[i].parent;
    // Once this loop passes, every non-empty parent is a known id, so position.at in the cycle
    // walk cannot miss.
    if (!parent.empty() && !ids.Has(parent)) {
      return Fail(fmt::format("data.nodes[{}].parent {} does not reference a node", i,
                              text::Quote(parent)));
    }
  }
  // A node on a loop of parent links would never reach a root, and a renderer would have to
  // hide it; the model is told which link to fix instead.
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    // The walk follows parents from node i for at most n hops, and fails only if it comes back to
    // i. With a→b and b→a, starting at a reaches b and then a, so node 0 is reported. A
    // self-parent fails on the first hop. A node that only leads into a loop stops at the hop
    // limit, and the loop's own members report it instead.
    std::size_t at = i;
    for (std::size_t hops = 0; hops < d.nodes.size() && !d.nodes[at].parent.empty(); ++hops) {
      at = position.at(d.nodes[at].parent);
      if (at == i) {
        return Fail(fmt::format("data.nodes[{}].parent {} forms a cycle", i,
                                text::Quote(d.nodes[i].parent)));
      }
    }
  }
  // The focus, when set, must name a node rather than any other kind of id.
  if (!d.focus_id.empty() && !ids.Has(d.focus_id)) {
    return Fail(fmt::format("data.focusId {} does not reference a node", text::Quote(d.focus_id)));
  }
  return Ok();
}

Status ValidateStructureTape(const StructureExplorerData& d) {
  // Segment count must be 1-40, and a proof here fails even if it is empty.
  if (d.segments.empty() || d.segments.size() > 40) {
    return Fail("StructureExplorer tape segments must contain 1-40 items");
  }
  if (!d.nodes.empty() || d.proof) {
    return Fail("StructureExplorer tape cannot include nodes or proof data");
  }
  IDSet ids;
  for (std::size_t i = 0; i < d.segments.size(); ++i) {
    const StructureSegment& s = d.segments[i];
    Status st = ids.Require(s.id, fmt::format("data.segments[{}].id", i));
    if (st) st = RequireText(s.text, fmt::format("data.segments[{}].text", i), 240);
    if (!st) return st;
    if (!OneOf(s.tone.empty() ? "neutral" : s.tone,
               {"neutral", "info", "success", "warning", "danger"})) {
      return Fail(fmt::format(
          "data.segments[{}].tone must be neutral, info, success, warning, or danger", i));
    }
  }
  // The focus must name a segment id from this same list.
  if (!d.focus_id.empty() && !ids.Has(d.focus_id)) {
    return Fail(
        fmt::format("data.focusId {} does not reference a segment", text::Quote(d.focus_id)));
  }
  return Ok();
}

Status ValidateStructureProof(const StructureExplorerData& d) {
  // Proof requires the proof object and no nodes or segments. Only the claim and the steps are
  // checked here, and a proof may have zero steps.
  if (!d.proof) return Fail("StructureExplorer proof data is required");
  if (!d.nodes.empty() || !d.segments.empty()) {
    return Fail("StructureExplorer proof cannot include nodes or segments");
  }
  if (auto st = RequireText(d.proof->claim, "data.proof.claim", 600); !st) return st;
  IDSet ids;
  // A fresh IDSet, so proof step ids are checked only against each other.
  if (auto st = ValidateSteps(d.proof->steps, "data.proof.steps", ids); !st) return st;
  // A proof without steps has nothing to focus on, so any focus passes.
  if (!d.proof->steps.empty() && !d.focus_id.empty() && !ids.Has(d.focus_id)) {
    return Fail(
        fmt::format("data.focusId {} does not reference a proof step", text::Quote(d.focus_id)));
  }
  return Ok();
}

Status ValidateStructureCardSection(std::size_t i, const StructureCardSection& s) {
  // Kind names are compared exactly, and any other value falls through to the failure at the end.
  if (s.kind == "bullets") {
    if (s.items.empty() || s.items.size() > 20) {
      return Fail(fmt::format("data.sections[{}].items must contain 1-20 bullets", i));
    }
  } else if (s.kind == "keyValue") {
    if (s.key_values.empty() || s.key_values.size() > 20) {
      return Fail(fmt::format("data.sections[{}].keyValues must contain 1-20 items", i));
    }
  } else if (s.kind == "table") {
    // A table needs the table object plus at least one column and one row.
    if (!s.table || s.table->columns.empty() || s.table->rows.empty()) {
      return Fail(fmt::format("data.sections[{}].table requires columns and rows", i));
    }
  } else if (s.kind == "callout") {
    // A callout needs at least one item, with no upper bound checked here. Its empty tone reads as
    // "info", and "neutral" is not accepted.
    if (s.items.empty())
      return Fail(fmt::format("data.sections[{}].items is required for callout", i));
    if (!OneOf(s.tone.empty() ? "info" : s.tone, {"info", "success", "warning", "danger"})) {
      return Fail(
          fmt::format("data.sections[{}].tone must be info, success, warning, or danger", i));
    }
  } else {
    return Fail(
        fmt::format("data.sections[{}].kind must be bullets, keyValue, table, or callout", i));
  }
  return Ok();
}

}  // namespace

// Steps must be decoded before anything else is checked. After that come the step count, the
// orientation, the per-step rules, the activeId reference and finally the anchor rule.
Status ValidateProcessExplorer(const V3Request& req) {
  ProcessExplorerData d;
  if (auto st = DecodeData(req.data, req.template_name, d); !st) return st;
  if (d.steps.empty() || d.steps.size() > 20) {
    return Fail("ProcessExplorer steps must contain 1-20 items");
  }
  if (!OneOf(d.orientation.empty() ? "vertical" : d.orientation, {"horizontal", "vertical"})) {
    return Fail("data.orientation must be horizontal or vertical");
  }
  IDSet ids;
  if (auto st = ValidateSteps(d.steps, "data.steps", ids); !st) return st;
  if (!d.active_id.empty() && !ids.Has(d.active_id)) {
    return Fail(
        fmt::format("data.activeId {} does not reference a step", text::Quote(d.active_id)));
  }
  // The view must point the user somewhere.
  bool anchored = !Blank(d.active_id);
  for (const ProcessStep& s : d.steps) {
    anchored = anchored || s.status == "active" || s.status == "blocked" || !s.evidence.empty();
  }
  if (!anchored) {
    return Fail("ProcessExplorer needs an activeId, active/blocked step, or evidence anchor");
  }
  return Ok();
}

Status ValidateStructureExplorer(const V3Request& req) {
  StructureExplorerData d;
  if (auto st = DecodeData(req.data, req.template_name, d); !st) return st;
  // The variant must match exactly one of three names, and each validator enforces its own
  // exclusions.
  if (d.variant == "tree") return ValidateStructureTree(d);
  if (d.variant == "tape") return ValidateStructureTape(d);
  if (d.variant == "proof") return ValidateStructureProof(d);
  return Fail("data.variant must be tree, tape, or proof");
}

Status ValidateStructureCard(const V3Request& req) {
  StructureCardData d;
  if (auto st = DecodeData(req.data, req.template_name, d); !st) return st;
  // Sections must number 1-12.
  if (d.sections.empty() || d.sections.size() > 12) {
    return Fail("StructureCard sections must contain 1-12 items");
  }
  // One section around one long text is prose in disguise.
  if (d.sections.size() == 1 && d.sections[0].items.size() == 1 &&
      d.sections[0].items[0].size() > 600) {
    return Fail(
        "StructureCard cannot wrap a single Markdown-like blob; use prose or a richer template");
  }
  IDSet ids;
  for (std::size_t i = 0; i < d.sections.size(); ++i) {
    const StructureCardSection& s = d.sections[i];
    // Section ids share one IDSet across the whole card, and the first failing check in a section
    // ends validation.
    Status st = ids.Require(s.id, fmt::format("data.sections[{}].id", i));
    if (st) st = RequireText(s.title, fmt::format("data.sections[{}].title", i), 120);
    if (st) st = ValidateStructureCardSection(i, s);
    if (!st) return st;
  }
  return Ok();
}

}  // namespace orvello::tools::builtin::renderui
