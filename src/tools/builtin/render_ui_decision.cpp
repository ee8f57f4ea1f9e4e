// The decision and review templates: ComparisonExplorer, ActionReviewPanel, DiffReviewPanel.
#include <fmt/core.h>

#include <map>

#include "base/text.h"
#include "tools/builtin/render_ui_internal.h"

namespace orvello::tools::builtin::renderui {

namespace {

// ---------------------------------------------------------------------------------------
// ComparisonExplorer

struct ComparisonOption {
  // Each field maps onto the JSON key of the same name. The validator caps label at 80 through
  // RequireText and summary at 240 bytes, and an empty summary passes.
  std::string id, label, summary;
};

// One row of the comparison grid. values holds one cell per option, keyed by option id, and
// verdict tags the whole row.
struct ComparisonCriterion {
  std::string id, label;
  std::map<std::string, std::string> values;  // option id → text
  // An empty verdict is accepted and counts as neutral.
  std::string verdict;
};

// The option the view recommends. option_id must name an entry of options, and rationale is capped
// at 600.
struct ComparisonRecommendation {
  std::string option_id, rationale;
};

// The validator bounds options to 2-8 items and criteria to 1-12.
struct ComparisonExplorerData {
  std::vector<ComparisonOption> options;
  std::vector<ComparisonCriterion> criteria;
  ComparisonRecommendation recommendation;
};

// RejectUnknown gets the full key list of the record, so a stray or misspelled key is a refused
// key from the reader, not a silently dropped one; the camelCase JSON keys land in snake_case
// fields.
void ReadJson(json::ObjectReader& r, ComparisonOption& out) {
  r.RejectUnknown({"id", "label", "summary"});
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("summary", out.summary);
}

void ReadJson(json::ObjectReader& r, ComparisonCriterion& out) {
  r.RejectUnknown({"id", "label", "values", "verdict"});
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("values", out.values);
  r.Get("verdict", out.verdict);
}

void ReadJson(json::ObjectReader& r, ComparisonRecommendation& out) {
  r.RejectUnknown({"optionId", "rationale"});
  r.Get("optionId", out.option_id);
  r.Get("rationale", out.rationale);
}

// Record-typed members go through GetList and GetRecord, while plain strings and the string map
// use Get.
void ReadJson(json::ObjectReader& r, ComparisonExplorerData& out) {
  r.RejectUnknown({"options", "criteria", "recommendation"});
  GetList(r, "options", out.options);
  GetList(r, "criteria", out.criteria);
  GetRecord(r, "recommendation", out.recommendation);
}

// ---------------------------------------------------------------------------------------
// ActionReviewPanel

struct ActionOption {
  // intent must be approve, reject, revise or ask. It has no default, so an empty intent fails.
  std::string id, label, intent, description;
};

struct ActionReviewPanelData {
  std::string summary;
  // An empty risk counts as medium; otherwise it must be low, medium or high.
  std::string risk;
  std::vector<std::string> impact;
  std::string rollback;
  std::vector<ActionOption> options;
  // Optional: empty means no recommendation; otherwise it must equal one of the option ids.
  std::string recommended_option_id;
};

void ReadJson(json::ObjectReader& r, ActionOption& out) {
  r.RejectUnknown({"id", "label", "intent", "description"});
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("intent", out.intent);
  r.Get("description", out.description);
}

// impact is a plain string list, so Get reads it; only options needs GetList.
void ReadJson(json::ObjectReader& r, ActionReviewPanelData& out) {
  r.RejectUnknown({"summary", "risk", "impact", "rollback", "options", "recommendedOptionId"});
  r.Get("summary", out.summary);
  r.Get("risk", out.risk);
  r.Get("impact", out.impact);
  r.Get("rollback", out.rollback);
  GetList(r, "options", out.options);
  r.Get("recommendedOptionId", out.recommended_option_id);
}

// ---------------------------------------------------------------------------------------
// DiffReviewPanel

struct DiffReviewFile {
  // change_type and risk have no empty defaults: both must be one of their listed words.
  std::string id, path, change_type, risk;
  // Signed and zero by default; the validator rejects values below zero.
  int64_t additions = 0;
  int64_t deletions = 0;
  std::string notes;
  // RequireTexts checks every element of these lists, with caps of 180, 240 and 300 respectively.
  std::vector<std::string> tests, sources, annotations;
};

// All three fields are required. intent allows approve, revise or reject (no ask, unlike
// ActionOption), label is capped at 80 and rationale at 600.
struct DiffReviewRecommendation {
  std::string intent, label, rationale;
};

struct DiffReviewPanelData {
  std::string summary;
  std::vector<DiffReviewFile> files;
  // Optional; when set, it must match a file id.
  std::string focus_file_id;
  DiffReviewRecommendation recommendation;
};

void ReadJson(json::ObjectReader& r, DiffReviewFile& out) {
  r.RejectUnknown({"id", "path", "changeType", "risk", "additions", "deletions", "notes", "tests",
                   "sources", "annotations"});
  r.Get("id", out.id);
  r.Get("path", out.path);
  r.Get("changeType", out.change_type);
  r.Get("risk", out.risk);
  r.Get("additions", out.additions);
  r.Get("deletions", out.deletions);
  r.Get("notes", out.notes);
  r.Get("tests", out.tests);
  r.Get("sources", out.sources);
  r.Get("annotations", out.annotations);
}

void ReadJson(json::ObjectReader& r, DiffReviewRecommendation& out) {
  r.RejectUnknown({"intent", "label", "rationale"});
  r.Get("intent", out.intent);
  r.Get("label", out.label);
  r.Get("rationale", out.rationale);
}

void ReadJson(json::ObjectReader& r, DiffReviewPanelData& out) {
  r.RejectUnknown({"summary", "files", "focusFileId", "recommendation"});
  r.Get("summary", out.summary);
  GetList(r, "files", out.files);
  r.Get("focusFileId", out.focus_file_id);
  GetRecord(r, "recommendation", out.recommendation);
}

}  // namespace

// Checks run in a fixed order and return the first failure: decode, list sizes, each option, the
// recommendation, then each criterion. A bad recommendation is therefore reported before any
// criterion error.
Status ValidateComparisonExplorer(const V3Request& req) {
  ComparisonExplorerData d;
  if (auto st = DecodeData(req.data, req.template_name, d); !st) return st;
  // Counts are checked before any item, so both a single option and nine options fail here without
  // any option being inspected.
  if (d.options.size() < 2 || d.options.size() > 8) {
    return Fail("ComparisonExplorer options must contain 2-8 items");
  }
  if (d.criteria.empty() || d.criteria.size() > 12) {
    return Fail("ComparisonExplorer criteria must contain 1-12 items");
  }
  // Collects option ids so the recommendation and each criterion's values can be resolved against
  // them.
  IDSet options;
  for (std::size_t i = 0; i < d.options.size(); ++i) {
    const ComparisonOption& o = d.options[i];
    Status st = options.Require(o.id, fmt::format("data.options[{}].id", i));
    // The label check runs only if the id passed, so each option reports at most one of the two
    // errors.
    if (st) st = RequireText(o.label, fmt::format("data.options[{}].label", i), 80);
    if (!st) return st;
    // size() counts bytes, not characters.
    if (o.summary.size() > 240) return Fail(fmt::format("data.options[{}].summary is too long", i));
  }
  // Unlike in ActionReviewPanel, the recommendation is mandatory here: an empty optionId has no
  // exemption.
  if (!options.Has(d.recommendation.option_id)) {
    return Fail(fmt::format("data.recommendation.optionId {} does not reference an option",
                            text::Quote(d.recommendation.option_id)));
  }
  if (auto st = RequireText(d.recommendation.rationale, "data.recommendation.rationale", 600);
      !st) {
    return st;
  }
  IDSet criteria;
  for (std::size_t i = 0; i < d.criteria.size(); ++i) {
    const ComparisonCriterion& c = d.criteria[i];
    Status st = criteria.Require(c.id, fmt::format("data.criteria[{}].id", i));
    if (st) st = RequireText(c.label, fmt::format("data.criteria[{}].label", i), 80);
    if (!st) return st;
    // Mapping an empty verdict to neutral before the check lets the key be left out.
    if (!OneOf(c.verdict.empty() ? "neutral" : c.verdict, {"neutral", "good", "warn", "bad"})) {
      return Fail(fmt::format("data.criteria[{}].verdict must be neutral, good, warn, or bad", i));
    }
    // With distinct option ids and unique map keys, an equal size plus containment of every option
    // id means the keys are exactly the option ids. Example: for options a, b, c, the values {a,
    // b} fail this size check, while {a, b, d} pass it but fail below on c.
    if (c.values.size() != d.options.size()) {
      return Fail(
          fmt::format("data.criteria[{}].values must include every optionId exactly once", i));
    }
    for (const ComparisonOption& o : d.options) {
      if (!c.values.contains(o.id)) {
        return Fail(
            fmt::format("data.criteria[{}].values is missing optionId {}", i, text::Quote(o.id)));
      }
    }
  }
  return Ok();
}

// Order: decode, summary (up to 600), risk, option count, each option, then the optional
// recommendation.
Status ValidateActionReviewPanel(const V3Request& req) {
  ActionReviewPanelData d;
  if (auto st = DecodeData(req.data, req.template_name, d); !st) return st;
  if (auto st = RequireText(d.summary, "data.summary", 600); !st) return st;
  if (!OneOf(d.risk.empty() ? "medium" : d.risk, {"low", "medium", "high"})) {
    return Fail("data.risk must be low, medium, or high");
  }
  // Unlike ComparisonExplorer, a single option is enough here, with at most 6.
  if (d.options.empty() || d.options.size() > 6) {
    return Fail("ActionReviewPanel options must contain 1-6 executable items");
  }
  IDSet options;
  for (std::size_t i = 0; i < d.options.size(); ++i) {
    const ActionOption& o = d.options[i];
    Status st = options.Require(o.id, fmt::format("data.options[{}].id", i));
    if (st) st = RequireText(o.label, fmt::format("data.options[{}].label", i), 80);
    if (!st) return st;
    if (!OneOf(o.intent, {"approve", "reject", "revise", "ask"})) {
      return Fail(
          fmt::format("data.options[{}].intent must be approve, reject, revise, or ask", i));
    }
  }
  // An empty id skips the lookup, which keeps the recommendation optional.
  if (!d.recommended_option_id.empty() && !options.Has(d.recommended_option_id)) {
    return Fail(fmt::format("data.recommendedOptionId {} does not reference an option",
                            text::Quote(d.recommended_option_id)));
  }
  return Ok();
}

// The summary and the recommendation are checked before any file, so when several problems exist,
// a recommendation error wins over file errors.
Status ValidateDiffReviewPanel(const V3Request& req) {
  DiffReviewPanelData d;
  if (auto st = DecodeData(req.data, req.template_name, d); !st) return st;
  if (auto st = RequireText(d.summary, "data.summary", 800); !st) return st;
  if (d.files.empty() || d.files.size() > 50) {
    return Fail("DiffReviewPanel files must contain 1-50 items");
  }
  const DiffReviewRecommendation& rec = d.recommendation;
  // No empty default applies here, so an empty intent fails.
  if (!OneOf(rec.intent, {"approve", "revise", "reject"})) {
    return Fail("data.recommendation.intent must be approve, revise, or reject");
  }
  if (auto st = RequireText(rec.label, "data.recommendation.label", 80); !st) return st;
  if (auto st = RequireText(rec.rationale, "data.recommendation.rationale", 600); !st) return st;
  IDSet files;
  for (std::size_t i = 0; i < d.files.size(); ++i) {
    const DiffReviewFile& f = d.files[i];
    Status st = files.Require(f.id, fmt::format("data.files[{}].id", i));
    if (st) st = RequireText(f.path, fmt::format("data.files[{}].path", i), 240);
    if (!st) return st;
    if (!OneOf(f.change_type, {"added", "modified", "deleted", "renamed"})) {
      return Fail(
          fmt::format("data.files[{}].changeType must be added, modified, deleted, or renamed", i));
    }
    if (!OneOf(f.risk, {"low", "medium", "high"})) {
      return Fail(fmt::format("data.files[{}].risk must be low, medium, or high", i));
    }
    // Zero is allowed for both counts; only values below zero fail.
    if (f.additions < 0 || f.deletions < 0) {
      return Fail(fmt::format("data.files[{}].additions and deletions must be non-negative", i));
    }
    // notes may be empty. The list checks short-circuit, so only the first failing list of a file
    // is reported.
    st = OptionalText(f.notes, fmt::format("data.files[{}].notes", i), 600);
    if (st) st = RequireTexts(f.tests, fmt::format("data.files[{}].tests", i), 180);
    if (st) st = RequireTexts(f.sources, fmt::format("data.files[{}].sources", i), 240);
    if (st) st = RequireTexts(f.annotations, fmt::format("data.files[{}].annotations", i), 300);
    if (!st) return st;
  }
  // An empty focusFileId skips the lookup; any other value must match a file id collected above.
  if (!d.focus_file_id.empty() && !files.Has(d.focus_file_id)) {
    return Fail(
        fmt::format("data.focusFileId {} does not reference a file", text::Quote(d.focus_file_id)));
  }
  return Ok();
}

}  // namespace orvello::tools::builtin::renderui
