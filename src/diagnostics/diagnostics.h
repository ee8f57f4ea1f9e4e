// The health of the runtime's components folded into one snapshot for the health view.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "types/json_fields.h"

namespace orvello::diagnostics {

using State = std::string;
inline constexpr std::string_view kStateOK = "ok";
inline constexpr std::string_view kStateDegraded = "degraded";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateDisabled = "disabled";

// The health of one runtime component.
struct Component {
  std::string id;
  std::string label;  // shown to the user
  State state;
  std::string summary;
  types::JsonMap details;  // values are JSON texts

  friend bool operator==(const Component&, const Component&) = default;
};

struct Snapshot {
  State overall;
  std::vector<Component> components;  // by id; written as null when empty

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Folds the components' states into the overall state: "failed" wins at once, then
// "degraded"; a state outside the five makes it "unknown"; without any "ok" or "degraded"
// component it is "unknown". The components are copied and sorted by id (stable).
Snapshot NewSnapshot(const std::vector<Component>& components);

void WriteJson(json::Writer& w, const Component& v);
void ReadJson(json::ObjectReader& r, Component& out);
void WriteJson(json::Writer& w, const Snapshot& v);
void ReadJson(json::ObjectReader& r, Snapshot& out);

}  // namespace orvello::diagnostics
