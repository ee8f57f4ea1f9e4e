/*
 * Folds a list of component states into one overall state and reads and writes Component and
 * Snapshot as JSON objects. NewSnapshot works on a copy of the input: it scans the states in
 * order, stops at the first failed one, then sorts the copy by id. The JSON helpers omit an empty
 * summary and empty details.
 */
#include "diagnostics/diagnostics.h"

#include <algorithm>

namespace orvello::diagnostics {

Snapshot NewSnapshot(const std::vector<Component>& components) {
  Snapshot snap;
  snap.overall = std::string(kStateOK);
  // active records whether any ok or degraded component was seen. Only active can lift the final
  // result out of "unknown".
  bool active = false;
  bool failed = false;
  for (const Component& c : components) {
    if (c.state == kStateOK) {
      active = true;
    } else if (c.state == kStateDegraded) {
      snap.overall = std::string(kStateDegraded);
      active = true;
    } else if (c.state == kStateFailed) {
      snap.overall = std::string(kStateFailed);
      failed = true;
      // Stopping here means later states cannot change a failed result; for example,
      // {"failed","bogus"} gives "failed".
      break;
    } else if (c.state == kStateUnknown || c.state == kStateDisabled) {
      // Neither healthy nor broken: says nothing about the whole.
    } else {
      // An unrecognised state only sets "unknown" and does not stop the scan. A later degraded
      // component still overrides it, so {"bogus","degraded"} gives "degraded", while
      // {"degraded","bogus"} gives "unknown".
      snap.overall = std::string(kStateUnknown);
    }
  }
  // This covers empty input and inputs of only disabled or unknown components. For {"bogus","ok"},
  // overall is already "unknown", and the ok component does not reset it.
  if (!failed && !active && snap.overall == kStateOK) snap.overall = std::string(kStateUnknown);
  snap.components = components;
  // A stable sort keeps components with equal ids in their input order.
  std::stable_sort(snap.components.begin(), snap.components.end(),
                   [](const Component& a, const Component& b) { return a.id < b.id; });
  return snap;
}

void WriteJson(json::Writer& w, const Component& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("label", v.label)
      .Field("state", v.state)
      .FieldOmitEmpty("summary", v.summary);
  // The details key is written only when the map has entries.
  if (!v.details.empty()) {
    w.Key("details");
    types::WriteJsonMap(w, v.details);
  }
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, Component& out) {
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("state", out.state);
  r.Get("summary", out.summary);
  types::ReadJsonMap(r, "details", out.details);
}

void WriteJson(json::Writer& w, const Snapshot& v) {
  w.BeginObject().Field("overall", v.overall);
  // An empty components list is written as null rather than [].
  types::WriteRecordsOrNull(w, "components", v.components);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, Snapshot& out) {
  r.Get("overall", out.overall);
  types::ReadRecords(r, "components", out.components);
}

}  // namespace orvello::diagnostics
