// The pieces of the render_ui tool that its files share: the version 3 request record, the
// decoding and text rules every validator applies, the result writers, and the entry points of
// the channels, the nine templates and the group. Only render_ui_*.cpp include this header.
//
// Every check answers the first failure as a plain Error whose text is the one the model sees;
// the JSON reader's own errors pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvello::tools::builtin::renderui {

// The most argument text one call may carry, in bytes.
inline constexpr std::size_t kMaxPayloadBytes = 131072;

inline constexpr std::string_view kTemplateChannel = "template-component";
inline constexpr std::string_view kChartChannel = "declarative-chart";
inline constexpr std::string_view kDiagramChannel = "dsl-diagram";
inline constexpr std::string_view kSandboxChannel = "sandbox-widget";
inline constexpr std::string_view kGroupChannel = "genui-group";

// A member that holds raw JSON: its text exactly as the model wrote it (empty when the member
// is absent) and its parsed value. A given null is present, with the text "null".
// The value belongs to the parsed arguments and must not outlive them.
struct RawJSON {
  std::string text;
  const nlohmann::json* value = nullptr;

  bool present() const { return value != nullptr; }
};

// The arguments of a version 3 call; also built for the template, chart and diagram items of a
// group.
struct V3Request {
  int64_t version = 0;
  std::string channel;
  std::string ui_id;
  std::string template_name;  // as written
  std::string title;
  RawJSON data;
  std::string config;         // raw text; empty when absent
  std::size_t actions = 0;    // number of elements
  std::string renderer_hint;  // raw text; empty when absent
};

// Reads the request strictly: every other key is refused. The reader must be bound to the
// argument text (json::DecodeObject), so that raw members come out as written.
void ReadJson(json::ObjectReader& r, V3Request& out);

// ---------------------------------------------------------------------------------------
// Text, id and enumeration rules

// Surrounding Unicode white space removed.
std::string_view Trim(std::string_view s);
bool Blank(std::string_view s);

// The key of a refused-key error of the JSON reader, without its quotes.
std::optional<std::string> UnknownJSONField(const Error& err);
// False for a raw text that is empty, "null", "{}" or "[]" once trimmed.
bool NonEmptyRawJSON(std::string_view raw);
// 1 to 80 bytes of ASCII letters, digits, "_" and "-" once trimmed.
bool ValidTemplateID(std::string_view id);

// The ids of one list, registered and looked up exactly as written (surrounding white space
// included).
class IDSet {
 public:
  // "<field> must be a non-empty id using letters, numbers, _ or -",
  // "<field> \"<id>\" is duplicated"; otherwise registers the id.
  Status Require(std::string_view id, std::string_view field);
  bool Has(std::string_view id) const { return ids_.contains(id); }

 private:
  std::set<std::string, std::less<>> ids_;
};

// "<field> is required", "<field> is too long: N bytes (max M)" (trimmed length).
Status RequireText(std::string_view text, std::string_view field, std::size_t max);
// Each text of a list by RequireText under "<prefix>[<k>]".
Status RequireTexts(const std::vector<std::string>& texts, std::string_view prefix,
                    std::size_t max);
// "<field> is too long: N bytes (max M)" (length as written).
Status OptionalText(std::string_view text, std::string_view field, std::size_t max);
bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed);
// The text of a JSON value as tables show it: "" for absent or null, strings as they are,
// numbers in shortest form, "true"/"false", arrays and objects as compact JSON.
std::string CellText(const nlohmann::json* value);

// ---------------------------------------------------------------------------------------
// Decoding

// Decodes a data value into a record whose ReadJson refuses undeclared keys:
// "<name> data is required" when absent, "unknown field data.<key>" for a refused key,
// "invalid <name> data: <reader error>" for any other decoding failure. A null data value
// reads as a record without fields.
Status DecodeData(const RawJSON& data, std::string_view name,
                  const std::function<void(json::ObjectReader&)>& read);
template <class T>
Status DecodeData(const RawJSON& data, std::string_view name, T& out) {
  return DecodeData(data, name, [&out](json::ObjectReader& r) { ReadJson(r, out); });
}

// Reader pieces the generic reader lacks. Each records the reader's type error for a member of
// the wrong type, in the reader's own wording.
void TypeMismatch(json::ObjectReader& r, std::string_view key, const nlohmann::json& value,
                  std::string_view type);
// The member is there and not null.
bool IsGiven(const json::ObjectReader& r, std::string_view key);
// The member's value as written plus its parsed value.
void GetRaw(json::ObjectReader& r, std::string_view key, RawJSON& out);
// A list of numbers; null elements read as 0.
void GetNumbers(json::ObjectReader& r, std::string_view key, std::vector<double>& out);
// A list of lists of texts; null lists and texts read as empty.
void GetTextRows(json::ObjectReader& r, std::string_view key,
                 std::vector<std::vector<std::string>>& out);
// The number of elements of a list of any values (0 for null).
std::size_t CountList(json::ObjectReader& r, std::string_view key);
// The keys of an object of any values, in ascending byte order; false when absent or null.
bool GetKeys(json::ObjectReader& r, std::string_view key, std::vector<std::string>& out);

template <class T>
void GetList(json::ObjectReader& r, std::string_view key, std::vector<T>& out) {
  r.ForEach(key, [&out](json::ObjectReader& element) {
    T value{};
    ReadJson(element, value);
    out.push_back(std::move(value));
  });
}

template <class T>
void GetRecord(json::ObjectReader& r, std::string_view key, T& out) {
  json::ObjectReader sub = r.Object(key);
  ReadJson(sub, out);
}

// Absent and null leave the record absent; any object (an empty one included) is present.
template <class T>
void GetOptionalRecord(json::ObjectReader& r, std::string_view key, std::optional<T>& out) {
  if (!IsGiven(r, key)) return;
  out.emplace();
  GetRecord(r, key, *out);
}

// ---------------------------------------------------------------------------------------
// Results

// Opens the result object with "type", "version", "title" and "uiId" (both trimmed) and
// "channel".
void BeginResult(json::Writer& w, int version, std::string_view title, std::string_view ui_id,
                 std::string_view channel);
// {"name", "channel": "template-component", "data"} as a member "template".
Status WriteTemplateMetadata(json::Writer& w, std::string_view name, std::string_view data);
// {"channel", "kind" (left out when empty), "data"} as a member "channelMetadata".
Status WriteChannelMetadata(json::Writer& w, std::string_view channel, std::string_view kind,
                            std::string_view data);

// ---------------------------------------------------------------------------------------
// Entry points

// The probes read one member leniently, as the first steps of a run do: an exact name first,
// else a member whose name differs only in letter case (found by reading args again, which
// only happens when the exact name is missing). A member of the wrong type is the reader's
// error.
Result<int64_t> ProbeInt(json::ObjectReader& r, std::string_view args, std::string_view key);
Result<std::string> ProbeText(json::ObjectReader& r, std::string_view args, std::string_view key);

// The versions, over the reader of the whole argument text (json::DecodeObject) and that text.
// Every failure is returned; a reader error is also recorded in r.
Result<std::string> RunV3(json::ObjectReader& r, std::string_view args);
Result<std::string> RunV4(json::ObjectReader& r);

// The template channel's envelope, then the template's data rules.
Status ValidateV3TemplateRequest(const V3Request& req);
// The envelope of the chart and diagram channels.
Status ValidateV3ChannelEnvelope(const V3Request& req);
// Envelope plus data; each answers the data's kind.
Result<std::string> DecodeDeclarativeChart(const V3Request& req);
Result<std::string> DecodeDSLDiagram(const V3Request& req);

// The nine template validators, dispatched by name.
Status ValidateRenderUITemplate(const V3Request& req);
Status ValidateComparisonExplorer(const V3Request& req);
Status ValidateActionReviewPanel(const V3Request& req);
Status ValidateDiffReviewPanel(const V3Request& req);
Status ValidateProcessExplorer(const V3Request& req);
Status ValidateStructureExplorer(const V3Request& req);
Status ValidateStructureCard(const V3Request& req);
Status ValidateResearchDashboard(const V3Request& req);
Status ValidateDataSliceExplorer(const V3Request& req);
Status ValidateIncidentTraceExplorer(const V3Request& req);

}  // namespace orvello::tools::builtin::renderui
