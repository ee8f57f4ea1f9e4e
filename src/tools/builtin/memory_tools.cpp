/*
 * Implements the long-memory tools. Four of them (search, write, update, forget) always work
 * through the memory service, and the daily_memory_* tools talk to a remote daily backend that the
 * same service may expose. Each Run decodes its JSON arguments into a small record, checks
 * required fields and enum values, looks up the service and, where needed, the backend, makes one
 * or a few calls and writes the answer as a Data record with json::Writer. When the backend
 * exists, some requests go to it instead of the local store: daily and all searches, daily writes,
 * and updates or forgets of ids without a user_ or soul_ prefix. NewMemoryTools registers the
 * daily tools only in that case. Every schema is built by ObjectSchema from a list of Prop values.
 */
#include "tools/builtin/memory_tools.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "longmemory/ostrel_backend.h"
#include "longmemory/service.h"
#include "tools/builtin/internal.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {
namespace {

namespace lm = longmemory;

// Returned when the service or its store is missing. Every tool checks this before any remote
// call.
constexpr std::string_view kServiceMissing = "long memory service is not configured";
// Used when the service exists but exposes no remote daily backend.
constexpr std::string_view kOstrelMissing = "Ostrel daily memory backend is not configured";
// memory_update gives this text when it refuses a non-profile id while the backend exists.
constexpr std::string_view kDailyUpdateRefused =
    "daily memory updates are governed by Ostrel; use daily_memory_write to add corrected "
    "evidence or daily_memory_forget to delete";
// Search bounds: a top_k below 1 becomes 6 and one above 20 becomes 20. The search schemas
// advertise the same numbers.
constexpr int kDefaultTopK = 6;
constexpr int kMaxTopK = 20;

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The summary of each failure is the tool name followed by " failed". details defaults to JSON
// null, so only callers that pass an object add error details.
RunResult Failed(std::string_view tool, std::string_view code, const Error& err,
                 const nlohmann::json& details = nullptr) {
  return internal::ToolFailure(std::string(tool) + " failed", code, err, details);
}

// ---------------------------------------------------------------------------------------
// Schemas: compact JSON with "type", "properties", "required", "additionalProperties" in that
// order, and inside a property "type", "enum", "minimum", "maximum", "format" or "items",
// "description".

struct Prop {
  // One schema property. Empty or unset members are left out of the written schema.
  std::string_view name;
  std::string_view type;
  std::vector<std::string_view> enums = {};
  std::optional<int64_t> minimum = std::nullopt;
  std::optional<int64_t> maximum = std::nullopt;
  std::string_view format = {};
  // Spliced in unescaped, which lets a whole nested schema, such as report_outcome's attribution
  // item, serve as the items.
  std::string items = {};  // raw JSON of "items"
  std::string_view description = {};
};

std::string StringItems() { return R"({"type":"string"})"; }

// Writes the schema in the fixed key order described above. required is written only when the list
// is non-empty, so the consolidation run and list schemas have none. additionalProperties is
// always false, in nested item schemas built here as well.
std::string ObjectSchema(const std::vector<Prop>& props,
                         const std::vector<std::string_view>& required) {
  json::Writer w;
  w.BeginObject().Field("type", "object").Key("properties").BeginObject();
  for (const Prop& p : props) {
    w.Key(p.name).BeginObject().Field("type", p.type);
    if (!p.enums.empty()) {
      w.Key("enum").BeginArray();
      for (std::string_view e : p.enums) w.String(e);
      w.EndArray();
    }
    if (p.minimum) w.Field("minimum", *p.minimum);
    if (p.maximum) w.Field("maximum", *p.maximum);
    w.FieldOmitEmpty("format", p.format);
    if (!p.items.empty()) (void)w.RawField("items", p.items);
    w.FieldOmitEmpty("description", p.description);
    w.EndObject();
  }
  w.EndObject();
  if (!required.empty()) {
    w.Key("required").BeginArray();
    for (std::string_view r : required) w.String(r);
    w.EndArray();
  }
  w.Field("additionalProperties", false).EndObject();
  return w.Take();
}

// ---------------------------------------------------------------------------------------
// Service and backend

Result<MemoryServicePtr> MemoryToolService(const MemoryServicePtr& service) {
  // A service without a store counts as unconfigured. Every tool therefore fails on this check
  // even when a remote backend is present.
  if (service == nullptr || service->GetStore() == nullptr) {
    return Fail(std::string(kServiceMissing));
  }
  return service;
}

// Accepts a null service and then returns no backend. NewMemoryTools uses this test to decide
// whether to add the daily tools.
std::shared_ptr<lm::OstrelHTTPDailyBackend> RemoteDaily(const MemoryServicePtr& service) {
  return service != nullptr ? service->GetOstrelHTTPDailyBackend() : nullptr;
}

// The service is checked first, so a missing store is reported with the service message even when
// a backend exists. Only then is a missing backend reported.
Result<std::shared_ptr<lm::OstrelHTTPDailyBackend>> DailyToolBackend(
    const MemoryServicePtr& service) {
  Result<MemoryServicePtr> s = MemoryToolService(service);
  if (!s) return Fail(s.error());
  auto backend = RemoteDaily(*s);
  if (backend == nullptr) return Fail(std::string(kOstrelMissing));
  return backend;
}

// ---------------------------------------------------------------------------------------
// Result data

void WriteStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Every timestamp goes through FormatMemoryTime, so a zero time becomes "" and FieldOmitEmpty
// drops the key.
void WriteSourceData(json::Writer& w, const lm::Entry& e) {
  w.BeginObject()
      .FieldOmitEmpty("source", e.source)
      .FieldOmitEmpty("source_session_id", e.source_session_id)
      .FieldOmitEmpty("source_turn_id", e.source_turn_id)
      .FieldOmitEmpty("event_at", FormatMemoryTime(e.event_at.time))
      .FieldOmitEmpty("created_at", FormatMemoryTime(e.created_at))
      .FieldOmitEmpty("updated_at", FormatMemoryTime(e.updated_at))
      .EndObject();
}

// Flattened metadata shared by local entries and remote daily hits. Remote hits fill only status
// and confidence.
struct EntryMeta {
  std::string ns, date, status;
  int64_t importance = 0;
  double confidence = 0;
  std::vector<std::string> entities, replaces;
  std::string replaced_by;
  int64_t recall_count = 0;
  std::string last_recalled_at;
};

// The positional initialisation follows EntryMeta's field order exactly. Swapping two members of
// the same type, such as date and status, would still compile but write wrong values.
EntryMeta MetaOf(const lm::Entry& e) {
  return {e.namespace_,  e.date,     e.status,         e.importance,
          e.confidence,  e.entities, e.replaces,       e.replaced_by,
          e.recall_count, FormatMemoryTime(e.last_recalled_at)};
}

// importance and confidence are always written, and the two lists always appear as arrays,
// possibly empty. The remaining members are written through FieldOmitEmpty.
void WriteEntryMeta(json::Writer& w, const EntryMeta& m) {
  w.BeginObject()
      .FieldOmitEmpty("namespace", m.ns)
      .FieldOmitEmpty("date", m.date)
      .FieldOmitEmpty("status", m.status)
      .Field("importance", m.importance)
      .Field("confidence", m.confidence);
  WriteStrings(w, "entities", m.entities);
  WriteStrings(w, "replaces", m.replaces);
  w.FieldOmitEmpty("replaced_by", m.replaced_by)
      .FieldOmitEmpty("recall_count", m.recall_count)
      .FieldOmitEmpty("last_recalled_at", m.last_recalled_at)
      .EndObject();
}

// The shape of one stored entry in write, update and forget results: id, kind, text, tags and
// source, then nested source_metadata and metadata objects.
void WriteEntryData(json::Writer& w, const lm::Entry& e) {
  w.BeginObject().Field("id", e.id).Field("kind", e.kind).Field("text", e.text);
  WriteStrings(w, "tags", e.tags);
  w.FieldOmitEmpty("source", e.source).Key("source_metadata");
  WriteSourceData(w, e);
  w.Key("metadata");
  WriteEntryMeta(w, MetaOf(e));
  w.EndObject();
}

// One hit of a search: a local result, or an admitted DAILY memory of Ostrel with the trace.
struct DailyHit {
  lm::DailySearchResult result;
  std::string trace_id;
};
using Hit = std::variant<lm::SearchResult, DailyHit>;

// A local hit: the entry's fields plus its score and per-component breakdown. An empty governance
// object gives local and remote hits the same key set.
void WriteHit(json::Writer& w, const lm::SearchResult& r) {
  const lm::Entry& e = r.entry;
  w.BeginObject()
      .Field("id", e.id)
      .Field("kind", e.kind)
      .Field("text", e.text)
      .Field("score", r.score)
      .Key("breakdown")
      .BeginObject();
  for (const auto& [k, v] : r.breakdown) w.Field(k, v);
  w.EndObject();
  WriteStrings(w, "tags", e.tags);
  w.FieldOmitEmpty("source", e.source).Key("source_metadata");
  WriteSourceData(w, e);
  w.Key("metadata");
  WriteEntryMeta(w, MetaOf(e));
  w.Key("governance").BeginObject().EndObject();
  w.EndObject();
}

// A remote hit in the same shape as a local one. kind is fixed to "daily", the governance score
// fills both the breakdown and confidence, and tags and source_metadata are empty. The governance
// object holds the trace id shared by all hits of one response, plus this hit's own governance
// fields.
void WriteHit(json::Writer& w, const DailyHit& h) {
  const lm::DailySearchResult& r = h.result;
  w.BeginObject()
      .Field("id", r.id)
      .Field("kind", "daily")
      .Field("text", r.content)
      .Field("score", r.score)
      .Key("breakdown")
      .BeginObject()
      .Field("governance_score", r.score)
      .EndObject()
      .Key("tags")
      .BeginArray()
      .EndArray()
      .Key("source_metadata")
      .BeginObject()
      .EndObject()
      .Key("metadata");
  EntryMeta meta;
  meta.status = r.status;
  meta.confidence = r.score;
  WriteEntryMeta(w, meta);
  w.Key("governance")
      .BeginObject()
      .FieldOmitEmpty("trace_id", h.trace_id)
      .FieldOmitEmpty("engine_memory_id", r.engine_memory_id)
      .FieldOmitEmpty("allowed_effect", r.allowed_effect)
      .FieldOmitEmpty("memory_type", r.memory_type)
      .FieldOmitEmpty("reason", r.reason)
      .FieldOmitEmpty("temporal_role", r.temporal_role)
      .EndObject();
  w.EndObject();
}

// One collected search answer. Local and remote hits share one list, in the order they were
// gathered.
struct SearchData {
  std::string query;
  std::string kind;
  int top_k = 0;
  bool record_access = false;
  std::vector<Hit> results;
  std::vector<lm::DailyBlockedResult> blocked;
};

// count is the number of hits written. blocked is written only when the remote backend blocked
// something, so local-only searches never carry the key.
Data SearchDataOf(const SearchData& d) {
  json::Writer w;
  w.BeginObject()
      .Field("query", d.query)
      .Field("kind", d.kind)
      .Field("top_k", static_cast<int64_t>(d.top_k))
      .Field("record_access", d.record_access)
      .Field("count", static_cast<int64_t>(d.results.size()))
      .Key("results")
      .BeginArray();
  // std::visit calls the WriteHit overload that matches the alternative the variant holds.
  for (const Hit& h : d.results) std::visit([&w](const auto& v) { WriteHit(w, v); }, h);
  w.EndArray();
  if (!d.blocked.empty()) {
    w.Key("blocked").BeginArray();
    for (const lm::DailyBlockedResult& b : d.blocked) {
      w.BeginObject()
          .Field("id", b.id)
          .FieldOmitEmpty("engine_memory_id", b.engine_memory_id)
          .Field("reason", b.reason)
          .Field("score", b.score)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return Data::Record(w.Finish());
}

// USER then SOUL hits of the local search (kind "all" only), then Ostrel's admitted DAILY
// hits, unsorted and uncut; any failure fails the whole search.
Result<SearchData> RemoteAwareMemorySearch(const ContextPtr& ctx, lm::Service& service,
                                           lm::OstrelHTTPDailyBackend& backend,
                                           const std::string& query, const std::string& kind,
                                           int top_k) {
  // record_access is not set here, so searches that take this path report it as false.
  SearchData d{.query = query, .kind = kind, .top_k = top_k};
  // Only "all" adds the local USER and SOUL searches; "daily" goes straight to the remote backend.
  if (kind == "all") {
    // Each local search asks for top_k results on its own. With top_k 6 and kind all, the answer
    // can hold up to 12 local hits plus the remote ones.
    for (std::string_view k : {"user", "soul"}) {
      lm::SearchOutcome out =
          service.Search(ctx, {.query = query, .kind = std::string(k), .top_k = top_k});
      // A local failure returns before the remote call is made.
      if (out.error) return Fail(*out.error);
      for (lm::SearchResult& r : out.results) d.results.emplace_back(std::move(r));
    }
  }
  Result<lm::DailySearchResponse> daily = backend.SearchDaily(ctx, query, top_k);
  if (!daily) return Fail(daily.error());
  for (lm::DailySearchResult& r : daily->results) {
    // Every remote hit is tagged with the response's single trace id.
    d.results.emplace_back(DailyHit{std::move(r), daily->trace_id});
  }
  // Blocked results go into the data record but are not counted among the results.
  d.blocked = std::move(daily->blocked);
  return d;
}

// The write result: the stored entry, whether it was a duplicate, and the ids it replaced.
Data WriteDataOf(const lm::WriteResult& r) {
  json::Writer w;
  w.BeginObject().Key("entry");
  WriteEntryData(w, r.entry);
  w.Field("duplicate", r.duplicate);
  WriteStrings(w, "replaced", r.replaced);
  w.EndObject();
  return Data::Record(w.Finish());
}

// mode is written only when given, which forget does and update does not. reason is written only
// when non-empty.
Data EntryWithDataOf(const lm::Entry& e, std::optional<std::string_view> mode,
                     std::string_view reason) {
  json::Writer w;
  w.BeginObject().Key("entry");
  WriteEntryData(w, e);
  if (mode) w.Field("mode", *mode);
  w.FieldOmitEmpty("reason", reason).EndObject();
  return Data::Record(w.Finish());
}

Data DailyWriteDataOf(const lm::DailyAddResponse& r) {
  json::Writer w;
  w.BeginObject().Key("decisions");
  // Zero decisions are written as null rather than an empty array, with count 0.
  if (r.decisions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const lm::DailyAddDecision& d : r.decisions) lm::WriteJson(w, d);
    w.EndArray();
  }
  w.Field("count", static_cast<int64_t>(r.decisions.size())).EndObject();
  return Data::Record(w.Finish());
}

Data DailyDeleteDataOf(const lm::DailyDeleteResponse& r, std::string_view reason) {
  json::Writer w;
  w.BeginObject()
      .Field("memory_id", r.memory_id)
      .Field("deleted", r.deleted)
      .FieldOmitEmpty("reason", reason)
      .EndObject();
  return Data::Record(w.Finish());
}

Data DailyOutcomeDataOf(const lm::DailyOutcomeReportResponse& r) {
  json::Writer w;
  w.BeginObject().Field("outcome_id", r.outcome_id).Field("outcome", r.outcome);
  WriteStrings(w, "admitted_memory_ids", r.admitted_memory_ids);
  w.Key("utility_updates");
  // Utility updates follow the same rule: none gives null.
  if (r.utility_updates.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const lm::DailyUtilityUpdate& u : r.utility_updates) {
      w.BeginObject()
          .Field("memory_id", u.memory_id)
          .Field("before", u.before)
          .Field("delta", u.delta)
          .Field("after", u.after)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return Data::Record(w.Finish());
}

// Numbers become doubles, as a generic decoder reads them.
void NumbersAsDoubles(nlohmann::json& v) {
  // Integer values, signed or unsigned, become doubles, so 3 becomes 3.0. Floats, strings and
  // booleans are unchanged, and arrays and objects are walked recursively.
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (nlohmann::json& child : v) NumbersAsDoubles(child);
  }
}

// Ostrel's answer as data: the decoded value (keys sorted by the envelope), the body as one
// string when it does not decode, no data for JSON null.
Data RawJSONData(std::string_view body) {
  // A body that does not parse is kept as one JSON string instead of failing the tool.
  Result<nlohmann::json> v = json::Parse(body);
  if (!v) return Data(nlohmann::json(std::string(body)));
  // A literal null gives a Data with no value.
  if (v->is_null()) return Data(nullptr);
  NumbersAsDoubles(*v);
  return Data(std::move(*v));
}

// ---------------------------------------------------------------------------------------
// Argument records

struct SearchArgs {
  std::string query;
  std::string kind;
  // Stays 0 unless given. Any value below 1 becomes the default of 6, and any value above 20 is
  // cut to 20.
  int64_t top_k = 0;
  bool record_access = false;
};
void ReadJson(json::ObjectReader& r, SearchArgs& a) {
  r.Get("query", a.query);
  r.Get("kind", a.kind);
  r.Get("top_k", a.top_k);
  r.Get("record_access", a.record_access);
}

struct WriteArgs {
  std::string kind;
  std::string text;
  int importance = 0;
  double confidence = 0;
  std::vector<std::string> tags;
  std::vector<std::string> entities;
  std::string event_at;
  std::string source;
};
void ReadJson(json::ObjectReader& r, WriteArgs& a) {
  r.Get("kind", a.kind);
  r.Get("text", a.text);
  r.Get("importance", a.importance);
  r.Get("confidence", a.confidence);
  r.Get("tags", a.tags);
  r.Get("entities", a.entities);
  r.Get("event_at", a.event_at);
  r.Get("source", a.source);
}

struct UpdateArgs {
  std::string id;
  std::string text;
  std::string status;
  int importance = 0;
  double confidence = 0;
  // optional tells an absent list apart from an explicit empty one. An explicit empty list is
  // passed on as a replacement, while an absent one is passed on as nullopt.
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> entities;
  std::string reason;
};
void ReadJson(json::ObjectReader& r, UpdateArgs& a) {
  r.Get("id", a.id);
  r.Get("text", a.text);
  r.Get("status", a.status);
  r.Get("importance", a.importance);
  r.Get("confidence", a.confidence);
  r.Get("tags", a.tags);
  r.Get("entities", a.entities);
  r.Get("reason", a.reason);
}

struct ForgetArgs {
  std::string id;
  std::string mode;
  std::string reason;
};
void ReadJson(json::ObjectReader& r, ForgetArgs& a) {
  r.Get("id", a.id);
  r.Get("mode", a.mode);
  r.Get("reason", a.reason);
}

struct DailySearchArgs {
  std::string query;
  int64_t top_k = 0;
};
void ReadJson(json::ObjectReader& r, DailySearchArgs& a) {
  r.Get("query", a.query);
  r.Get("top_k", a.top_k);
}

struct TextArgs {
  std::string text;
};
void ReadJson(json::ObjectReader& r, TextArgs& a) { r.Get("text", a.text); }

struct IDArgs {
  std::string id;
  std::string reason;
};
void ReadJson(json::ObjectReader& r, IDArgs& a) {
  r.Get("id", a.id);
  r.Get("reason", a.reason);
}

struct RunArgs {
  int64_t limit = 0;
  std::string project_id;
};
void ReadJson(json::ObjectReader& r, RunArgs& a) {
  r.Get("limit", a.limit);
  r.Get("project_id", a.project_id);
}

struct ListArgs {
  std::string status;
};
void ReadJson(json::ObjectReader& r, ListArgs& a) { r.Get("status", a.status); }

struct ProposalArgs {
  std::string proposal_id;
  std::string reason;
};
void ReadJson(json::ObjectReader& r, ProposalArgs& a) {
  r.Get("proposal_id", a.proposal_id);
  r.Get("reason", a.reason);
}

// Turns a decode failure into tool.invalid_args with the decoder's message. nullopt means the
// caller should continue.
template <class T>
std::optional<RunResult> Decode(std::string_view tool, std::string_view args, T& out) {
  if (Status st = DecodeArgs(args, out); !st) {
    return Failed(tool, "tool.invalid_args", st.error());
  }
  return std::nullopt;
}

// Decoding, then the context (the four tools of the local family check it).
template <class T>
std::optional<RunResult> DecodeChecked(const ContextPtr& ctx, std::string_view tool,
                                       std::string_view args, T& out) {
  // Decoding comes first, so malformed arguments are reported even when the context is already
  // cancelled.
  if (auto failed = Decode(tool, args, out)) return failed;
  if (ctx != nullptr) {
    if (auto err = ctx->Err()) return Failed(tool, "context.canceled", *err);
  }
  return std::nullopt;
}

// Trims the value and returns it if it is one of allowed; matching is case sensitive, so "Hard"
// fails. A blank value returns empty, unless empty is a default-constructed view, which marks the
// value as required. Examples: " hard " gives "hard", and "" with empty "soft" gives "soft".
Result<std::string> ParseEnum(std::string_view value, std::string_view empty,
                              std::initializer_list<std::string_view> allowed,
                              std::string_view error) {
  std::string v = Trimmed(value);
  if (v.empty()) {
    // A literal "" has non-null data, so ParseUpdatableMemoryStatus returns an empty status.
    // std::string_view() from ParseWritableMemoryKind instead makes the kind required.
    if (empty.data() == nullptr) return Fail(std::string(error));
    return std::string(empty);
  }
  if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
    return Fail(std::string(error));
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared

Result<std::string> ParseSearchMemoryKind(std::string_view kind) {
  // A blank kind means search every kind.
  return ParseEnum(kind, "all", {"user", "soul", "daily", "all"},
                   "kind must be one of user, soul, daily, all");
}

Result<std::string> ParseWritableMemoryKind(std::string_view kind) {
  return ParseEnum(kind, std::string_view(), {"user", "soul", "daily"},
                   "kind must be one of user, soul, daily");
}

Result<std::string> ParseUpdatableMemoryStatus(std::string_view status) {
  // A blank status is accepted and passed on as "".
  return ParseEnum(status, "", {"active", "invalid"}, "status must be active or invalid");
}

Result<std::string> ParseForgetMode(std::string_view mode) {
  // A blank mode means soft.
  return ParseEnum(mode, "soft", {"soft", "hard"}, "mode must be soft or hard");
}

Result<std::string> ParseMemorySource(std::string_view source) {
  // A blank source means manual.
  return ParseEnum(source, "manual", {"user", "assistant", "tool", "manual"},
                   "source must be one of user, assistant, tool, manual");
}

// A blank timestamp gives a default ZonedTime rather than an error. A malformed one keeps the
// parser's message after the event_at prefix.
Result<ZonedTime> ParseOptionalRFC3339(std::string_view text) {
  std::string_view t = text::TrimSpace(text);
  if (t.empty()) return ZonedTime{};
  Result<ZonedTime> parsed = ParseRFC3339Zoned(t);
  if (!parsed) return Fail("event_at must be RFC3339: " + parsed.error().Message());
  return parsed;
}

// A zero time maps to "", so optional timestamps vanish from the output. Any other time is written
// as RFC3339 with fractional seconds and a zero offset.
std::string FormatMemoryTime(Time t) {
  if (t.IsZero()) return "";
  return FormatRFC3339Nano(ZonedTime{t, 0});
}

// Only ids that start with user_ or soul_ after trimming count as local profile memories. Whenever
// the backend exists, update and forget treat any other id as a remote daily id.
bool IsProfileMemoryID(std::string_view id) {
  std::string_view t = text::TrimSpace(id);
  return t.starts_with("user_") || t.starts_with("soul_");
}

// Example: 0 gives 6, 25 gives 20 and 7 stays 7. Clamping before the cast keeps large int64 values
// from overflowing int.
int NormalizeMemorySearchTopK(int64_t top_k) {
  if (top_k < 1) return kDefaultTopK;
  if (top_k > kMaxTopK) return kMaxTopK;
  return static_cast<int>(top_k);
}

// Memory tools need no workspace and touch no paths. The permission comes from each tool's own
// Class.
ToolMetadata MemoryToolBase::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = Class(),
          .requires_workspace = false,
          .affects_paths = false};
}

// The four local tools are always returned. The nine daily tools are added only when the service
// exposes a remote backend, so without one no daily_memory_* tool is offered.
std::vector<ToolPtr> NewMemoryTools(MemoryServicePtr service) {
  std::vector<ToolPtr> tools = {NewMemorySearchTool(service), NewMemoryWriteTool(service),
                                NewMemoryUpdateTool(service), NewMemoryForgetTool(service)};
  if (RemoteDaily(service) != nullptr) {
    tools.push_back(NewDailyMemorySearchTool(service));
    tools.push_back(NewDailyMemoryWriteTool(service));
    tools.push_back(NewDailyMemoryGetTool(service));
    tools.push_back(NewDailyMemoryForgetTool(service));
    tools.push_back(NewDailyMemoryReportOutcomeTool(service));
    tools.push_back(NewDailyMemoryConsolidationRunTool(service));
    tools.push_back(NewDailyMemoryConsolidationListTool(service));
    tools.push_back(NewDailyMemoryConsolidationCommitTool(service));
    tools.push_back(NewDailyMemoryConsolidationRejectTool(service));
  }
  return tools;
}

// Each use defines the factory function and the Name, Description and Class methods of one tool
// type. That type's Schema and Run are written separately after it.
#define ORVELLO_MEMORY_TOOL_COMMON(Type, Constructor, name, cls, description) \
  std::shared_ptr<Type> Constructor(MemoryServicePtr service) {              \
    return std::make_shared<Type>(std::move(service));                       \
  }                                                                          \
  std::string Type::Name() const { return name; }                            \
  std::string Type::Description() const { return description; }              \
  PermissionClass Type::Class() const { return PermissionClass(cls); }

// ---------------------------------------------------------------------------------------
// memory_search

ORVELLO_MEMORY_TOOL_COMMON(MemorySearchTool, NewMemorySearchTool, "memory_search",
                           kPermissionReadWorkspace,
                           "Search long-term memory for relevant USER, SOUL, or DAILY entries. "
                           "Use this for explicit recall; do not use read_memory for long-term "
                           "memory.")

std::string MemorySearchTool::Schema() const {
  return ObjectSchema(
      {{.name = "query",
        .type = "string",
        .description = "Search query for relevant long-term memories."},
       {.name = "kind",
        .type = "string",
        .enums = {"user", "soul", "daily", "all"},
        .description = "Memory kind to search. Defaults to all."},
       {.name = "top_k",
        .type = "integer",
        .minimum = 1,
        .maximum = 20,
        .description = "Maximum results to return. Defaults to 6 and is capped at 20."},
       {.name = "record_access",
        .type = "boolean",
        .description = "When true, record recall metadata for returned DAILY entries."}},
      {"query"});
}

RunResult MemorySearchTool::Run(const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kTool = "memory_search";
  SearchArgs a;
  if (auto failed = DecodeChecked(ctx, kTool, args, a)) return *failed;
  const std::string query = Trimmed(a.query);
  // A blank or whitespace-only query is refused before the service is looked up.
  if (query.empty()) return Failed(kTool, "memory.query_required", Error("query is required"));
  Result<std::string> kind = ParseSearchMemoryKind(a.kind);
  // The details echo the kind exactly as given, untrimmed.
  if (!kind) return Failed(kTool, "memory.invalid_kind", kind.error(), {{"kind", a.kind}});
  Result<MemoryServicePtr> service = MemoryToolService(service_);
  if (!service) return Failed(kTool, "memory.store_unavailable", service.error());
  const int top_k = NormalizeMemorySearchTopK(a.top_k);

  SearchData data;
  auto backend = RemoteDaily(*service);
  // user and soul searches stay local even when a backend exists. Only daily and all go through
  // RemoteAwareMemorySearch.
  if (backend != nullptr && (*kind == "daily" || *kind == "all")) {
    Result<SearchData> remote =
        RemoteAwareMemorySearch(ctx, **service, *backend, query, *kind, top_k);
    if (!remote) return Failed(kTool, "memory.search_failed", remote.error());
    data = std::move(*remote);
  } else {
    // Without a backend, daily is searched in the local store too. record_access reaches the
    // service only on this path.
    lm::SearchOutcome out = (*service)->Search(
        ctx, {.query = query, .kind = *kind, .top_k = top_k, .record_access = a.record_access});
    if (out.error) return Failed(kTool, "memory.search_failed", *out.error);
    data = {.query = query, .kind = *kind, .top_k = top_k, .record_access = a.record_access};
    for (lm::SearchResult& r : out.results) data.results.emplace_back(std::move(r));
  }
  // The count covers every hit, local and remote.
  const std::string summary = "found " + std::to_string(data.results.size()) + " memory results";
  return {Success(summary, SearchDataOf(data)), std::nullopt};
}

// ---------------------------------------------------------------------------------------
// memory_write

ORVELLO_MEMORY_TOOL_COMMON(MemoryWriteTool, NewMemoryWriteTool, "memory_write",
                           kPermissionSharedState,
                           "Write a durable USER, SOUL, or DAILY long-term memory entry with "
                           "source metadata.")

std::string MemoryWriteTool::Schema() const {
  return ObjectSchema(
      {{.name = "kind",
        .type = "string",
        .enums = {"user", "soul", "daily"},
        .description = "Memory kind to write."},
       {.name = "text",
        .type = "string",
        .description = "Memory text to persist. Secrets and instruction-like text are rejected."},
       {.name = "importance",
        .type = "integer",
        .minimum = 1,
        .maximum = 10,
        .description = "Importance from 1 to 10. Defaults in the memory store."},
       {.name = "confidence",
        .type = "number",
        .minimum = 0,
        .maximum = 1,
        .description = "Confidence from 0 to 1. Defaults in the memory store."},
       {.name = "tags",
        .type = "array",
        .items = StringItems(),
        .description = "Tags for retrieval and governance."},
       {.name = "entities",
        .type = "array",
        .items = StringItems(),
        .description = "Optional canonical entities this memory is about."},
       {.name = "event_at",
        .type = "string",
        .format = "date-time",
        .description = "Optional RFC3339 event timestamp."},
       {.name = "source",
        .type = "string",
        .enums = {"user", "assistant", "tool", "manual"},
        .description = "Source of this memory. Defaults to manual."}},
      {"kind", "text"});
}

RunResult MemoryWriteTool::Run(const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kTool = "memory_write";
  WriteArgs a;
  if (auto failed = DecodeChecked(ctx, kTool, args, a)) return *failed;
  // Every argument check runs before the service lookup, so a bad kind, timestamp or source is
  // reported even when memory is unconfigured.
  Result<std::string> kind = ParseWritableMemoryKind(a.kind);
  if (!kind) return Failed(kTool, "memory.invalid_kind", kind.error(), {{"kind", a.kind}});
  Result<ZonedTime> event_at = ParseOptionalRFC3339(a.event_at);
  if (!event_at) {
    return Failed(kTool, "memory.invalid_event_at", event_at.error(), {{"event_at", a.event_at}});
  }
  Result<std::string> source = ParseMemorySource(a.source);
  if (!source) {
    return Failed(kTool, "memory.invalid_source", source.error(), {{"source", a.source}});
  }
  Result<MemoryServicePtr> service = MemoryToolService(service_);
  if (!service) return Failed(kTool, "memory.store_unavailable", service.error());

  // With a backend, daily writes go remote and only the text is sent. Importance, confidence,
  // tags, entities, event_at and source are checked but not forwarded.
  if (auto backend = RemoteDaily(*service); backend != nullptr && *kind == "daily") {
    Result<lm::DailyAddResponse> sent = backend->AddDailyText(ctx, a.text, {});
    if (!sent) return Failed(kTool, "memory.write_failed", sent.error());
    return {Success("sent daily memory to Ostrel", DailyWriteDataOf(*sent)), std::nullopt};
  }
  // Otherwise the local store gets every field, including the parsed event time and the defaulted
  // source.
  Result<lm::WriteResult> written = (*service)->Write(ctx, {.kind = *kind,
                                                            .text = a.text,
                                                            .importance = a.importance,
                                                            .confidence = a.confidence,
                                                            .tags = a.tags,
                                                            .entities = a.entities,
                                                            .event_at = *event_at,
                                                            .source = *source});
  if (!written) return Failed(kTool, "memory.write_failed", written.error());
  // The summary uses the id the store assigned to the entry.
  return {Success("wrote memory " + written->entry.id, WriteDataOf(*written)), std::nullopt};
}

// ---------------------------------------------------------------------------------------
// memory_update

ORVELLO_MEMORY_TOOL_COMMON(MemoryUpdateTool, NewMemoryUpdateTool, "memory_update",
                           kPermissionSharedState,
                           "Correct, retag, reprioritize, or invalidate an existing long-term "
                           "memory entry.")

std::string MemoryUpdateTool::Schema() const {
  return ObjectSchema(
      {{.name = "id", .type = "string", .description = "Memory id to update."},
       {.name = "text", .type = "string", .description = "Optional replacement text."},
       {.name = "status",
        .type = "string",
        .enums = {"active", "invalid"},
        .description = "Optional status change. Use memory_forget for deletion."},
       {.name = "importance",
        .type = "integer",
        .minimum = 1,
        .maximum = 10,
        .description = "Optional importance from 1 to 10."},
       {.name = "confidence",
        .type = "number",
        .minimum = 0,
        .maximum = 1,
        .description = "Optional confidence from 0 to 1."},
       {.name = "tags",
        .type = "array",
        .items = StringItems(),
        .description = "Optional full replacement tag list."},
       {.name = "entities",
        .type = "array",
        .items = StringItems(),
        .description = "Optional full replacement entity list."},
       {.name = "reason", .type = "string", .description = "Reason for audit context."}},
      {"id"});
}

RunResult MemoryUpdateTool::Run(const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kTool = "memory_update";
  UpdateArgs a;
  if (auto failed = DecodeChecked(ctx, kTool, args, a)) return *failed;
  const std::string id = Trimmed(a.id);
  if (id.empty()) return Failed(kTool, "memory.id_required", Error("id is required"));
  // Status is checked before the service lookup, so an invalid status is reported even when memory
  // is unconfigured.
  Result<std::string> status = ParseUpdatableMemoryStatus(a.status);
  if (!status) {
    return Failed(kTool, "memory.invalid_status", status.error(), {{"status", a.status}});
  }
  Result<MemoryServicePtr> service = MemoryToolService(service_);
  if (!service) return Failed(kTool, "memory.store_unavailable", service.error());
  // With a backend, only profile ids are updated locally; any other id is refused and sent
  // nowhere. Without a backend, every id goes to the local store.
  if (RemoteDaily(*service) != nullptr && !IsProfileMemoryID(id)) {
    return Failed(kTool, "memory.unsupported_daily_update", Error(std::string(kDailyUpdateRefused)),
                  {{"id", id}});
  }
  // The trimmed reason goes both to the store and into the result data.
  const std::string reason = Trimmed(a.reason);
  Result<lm::Entry> updated = (*service)->Update(ctx, {.id = id,
                                                        .text = a.text,
                                                        .status = *status,
                                                        .importance = a.importance,
                                                        .confidence = a.confidence,
                                                        .tags = a.tags,
                                                        .entities = a.entities,
                                                        .reason = reason});
  if (!updated) return Failed(kTool, "memory.update_failed", updated.error(), {{"id", id}});
  return {Success("updated memory " + updated->id, EntryWithDataOf(*updated, std::nullopt, reason)),
          std::nullopt};
}

// ---------------------------------------------------------------------------------------
// memory_forget

ORVELLO_MEMORY_TOOL_COMMON(MemoryForgetTool, NewMemoryForgetTool, "memory_forget",
                           kPermissionSharedState,
                           "Forget a long-term memory entry. Soft forget marks it deleted; hard "
                           "forget also replaces remembered text with a tombstone where feasible.")

std::string MemoryForgetTool::Schema() const {
  return ObjectSchema({{.name = "id", .type = "string", .description = "Memory id to forget."},
                       {.name = "mode",
                        .type = "string",
                        .enums = {"soft", "hard"},
                        .description = "Defaults to soft."},
                       {.name = "reason", .type = "string", .description = "Reason for audit context."}},
                      {"id"});
}

RunResult MemoryForgetTool::Run(const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kTool = "memory_forget";
  ForgetArgs a;
  if (auto failed = DecodeChecked(ctx, kTool, args, a)) return *failed;
  const std::string id = Trimmed(a.id);
  if (id.empty()) return Failed(kTool, "memory.id_required", Error("id is required"));
  Result<std::string> mode = ParseForgetMode(a.mode);
  if (!mode) return Failed(kTool, "memory.invalid_forget_mode", mode.error(), {{"mode", a.mode}});
  Result<MemoryServicePtr> service = MemoryToolService(service_);
  if (!service) return Failed(kTool, "memory.store_unavailable", service.error());
  const std::string reason = Trimmed(a.reason);
  const nlohmann::json details = {{"id", id}, {"mode", *mode}};

  // With a backend, non-profile ids are deleted remotely without the mode, though the mode still
  // appears in failure details. The result data then holds memory_id, deleted and reason instead
  // of an entry.
  if (auto backend = RemoteDaily(*service); backend != nullptr && !IsProfileMemoryID(id)) {
    Result<lm::DailyDeleteResponse> deleted = backend->DeleteDaily(ctx, id);
    if (!deleted) return Failed(kTool, "memory.forget_failed", deleted.error(), details);
    return {Success("deleted daily memory " + id, DailyDeleteDataOf(*deleted, reason)),
            std::nullopt};
  }
  // Profile ids, or any id when no backend exists, are forgotten locally with the chosen mode.
  Result<lm::Entry> forgotten = (*service)->Forget(ctx, id, *mode);
  if (!forgotten) return Failed(kTool, "memory.forget_failed", forgotten.error(), details);
  return {Success("forgot memory " + forgotten->id, EntryWithDataOf(*forgotten, *mode, reason)),
          std::nullopt};
}

// ---------------------------------------------------------------------------------------
// daily_memory_search

ORVELLO_MEMORY_TOOL_COMMON(DailyMemorySearchTool, NewDailyMemorySearchTool, "daily_memory_search",
                           kPermissionReadWorkspace,
                           "Search governed DAILY memory in Ostrel. Use for episodic events, "
                           "project context, past outcomes, and follow-ups; USER/SOUL profile "
                           "memory remains local.")

std::string DailyMemorySearchTool::Schema() const {
  return ObjectSchema(
      {{.name = "query", .type = "string", .description = "Search query for daily memories."},
       {.name = "top_k",
        .type = "integer",
        .minimum = 1,
        .maximum = 20,
        .description = "Maximum results to return."}},
      {"query"});
}

RunResult DailyMemorySearchTool::Run(const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kTool = "daily_memory_search";
  DailySearchArgs a;
  // Unlike the four local-family tools, this one does not check the context itself after decoding.
  if (auto failed = Decode(kTool, args, a)) return *failed;
  Result<MemoryServicePtr> service = MemoryToolService(service_);
  if (!service) return Failed(kTool, "memory.store_unavailable", service.error());
  auto backend = RemoteDaily(*service);
  if (backend == nullptr) {
    return Failed(kTool, "memory.daily_backend_unavailable", Error(std::string(kOstrelMissing)));
  }
  const std::string query = Trimmed(a.query);
  // The query is checked only after the backend, so a missing backend is reported first.
  if (query.empty()) return Failed(kTool, "memory.query_required", Error("query is required"));
  // The daily kind skips the local searches, so only remote hits and blocked results come back.
  Result<SearchData> data = RemoteAwareMemorySearch(ctx, **service, *backend, query, "daily",
                                                    NormalizeMemorySearchTopK(a.top_k));
  if (!data) return Failed(kTool, "memory.search_failed", data.error());
  const std::string summary =
      "found " + std::to_string(data->results.size()) + " daily memory results";
  return {Success(summary, SearchDataOf(*data)), std::nullopt};
}

// ---------------------------------------------------------------------------------------
// The eight thin daily_memory_* tools: decode, find the backend, one call.

namespace {

// The shared sequence of the thin tools: decode into Args, then find the service and backend,
// where either missing gives memory.daily_backend_unavailable. Then run call and wrap its summary
// and data in a success. A failing call returns the tool's own error code, with no details.
template <class Args, class Call>
RunResult RunDailyTool(const MemoryServicePtr& service, std::string_view tool,
                       std::string_view args, std::string_view code, Call call) {
  Args a;
  if (auto failed = Decode(tool, args, a)) return *failed;
  auto backend = DailyToolBackend(service);
  if (!backend) return Failed(tool, "memory.daily_backend_unavailable", backend.error());
  // The lambda receives the backend itself, already checked to be non-null.
  Result<std::pair<std::string, Data>> done = call(**backend, a);
  if (!done) return Failed(tool, code, done.error());
  return {Success(done->first, done->second), std::nullopt};
}

using Answer = Result<std::pair<std::string, Data>>;

}  // namespace

ORVELLO_MEMORY_TOOL_COMMON(DailyMemoryWriteTool, NewDailyMemoryWriteTool, "daily_memory_write",
                           kPermissionSharedState,
                           "Send explicit DAILY memory evidence to Ostrel write governance. Use "
                           "only for durable episodic/project context; Ostrel may reject, "
                           "quarantine, supersede, or write it.")

std::string DailyMemoryWriteTool::Schema() const {
  return ObjectSchema(
      {{.name = "text", .type = "string", .description = "Evidence or fact to submit to Ostrel."}},
      {"text"});
}

RunResult DailyMemoryWriteTool::Run(const ContextPtr& ctx, std::string_view args) {
  return RunDailyTool<TextArgs>(
      service_, Name(), args, "memory.write_failed",
      [&ctx](lm::OstrelHTTPDailyBackend& b, const TextArgs& a) -> Answer {
        // Only the text is submitted, with an empty-initialised third argument as in memory_write.
        Result<lm::DailyAddResponse> r = b.AddDailyText(ctx, a.text, {});
        if (!r) return Fail(r.error());
        // The summary reports how many decisions the backend returned.
        return std::pair<std::string, Data>("Ostrel returned " +
                                                std::to_string(r->decisions.size()) +
                                                " write decision(s)",
                                            DailyWriteDataOf(*r));
      });
}

ORVELLO_MEMORY_TOOL_COMMON(DailyMemoryGetTool, NewDailyMemoryGetTool, "daily_memory_get",
                           kPermissionReadWorkspace,
                           "Get a DAILY memory atom from Ostrel by id for explicit inspection.")

std::string DailyMemoryGetTool::Schema() const {
  return ObjectSchema({{.name = "id", .type = "string", .description = "Ostrel memory id."}},
                      {"id"});
}

RunResult DailyMemoryGetTool::Run(const ContextPtr& ctx, std::string_view args) {
  return RunDailyTool<IDArgs>(service_, Name(), args, "memory.get_failed",
                              [&ctx](lm::OstrelHTTPDailyBackend& b, const IDArgs& a) -> Answer {
                                // The id goes to the backend as given; only the summary uses the
                                // trimmed form.
                                Result<std::string> r = b.GetDaily(ctx, a.id);
                                if (!r) return Fail(r.error());
                                return std::pair<std::string, Data>(
                                    "fetched daily memory " + Trimmed(a.id), RawJSONData(*r));
                              });
}

ORVELLO_MEMORY_TOOL_COMMON(DailyMemoryForgetTool, NewDailyMemoryForgetTool, "daily_memory_forget",
                           kPermissionSharedState,
                           "Delete/tombstone a DAILY memory through Ostrel governance.")

std::string DailyMemoryForgetTool::Schema() const {
  return ObjectSchema(
      {{.name = "id", .type = "string", .description = "Ostrel memory id."},
       {.name = "reason", .type = "string", .description = "Reason for audit context."}},
      {"id"});
}

RunResult DailyMemoryForgetTool::Run(const ContextPtr& ctx, std::string_view args) {
  return RunDailyTool<IDArgs>(
      service_, Name(), args, "memory.forget_failed",
      [&ctx](lm::OstrelHTTPDailyBackend& b, const IDArgs& a) -> Answer {
        // The reason is not sent to the backend. It only comes back, trimmed, in the result data.
        Result<lm::DailyDeleteResponse> r = b.DeleteDaily(ctx, a.id);
        if (!r) return Fail(r.error());
        return std::pair<std::string, Data>("deleted daily memory " + Trimmed(a.id),
                                            DailyDeleteDataOf(*r, Trimmed(a.reason)));
      });
}

ORVELLO_MEMORY_TOOL_COMMON(DailyMemoryReportOutcomeTool, NewDailyMemoryReportOutcomeTool,
                           "daily_memory_report_outcome", kPermissionSharedState,
                           "Report whether admitted Ostrel DAILY memories helped or hurt a task "
                           "outcome, so Ostrel can update utility scores.")

std::string DailyMemoryReportOutcomeTool::Schema() const {
  // The attribution item schema is built on its own and nested raw as the items of attributions,
  // so it carries its own required list and refuses extra keys.
  const std::string item = ObjectSchema(
      {{.name = "memory_id", .type = "string"},
       {.name = "recall_trace_id", .type = "string"},
       {.name = "effect", .type = "string", .enums = {"helpful", "harmful", "neutral", "unknown"}},
       {.name = "evidence_type",
        .type = "string",
        .enums = {"user_feedback", "tool_result", "test_result", "llm_judge", "agent_report"}},
       {.name = "confidence", .type = "number", .minimum = 0, .maximum = 1},
       {.name = "rationale", .type = "string"},
       {.name = "metadata", .type = "object"}},
      {"memory_id", "effect", "evidence_type", "confidence"});
  return ObjectSchema(
      {{.name = "outcome", .type = "string", .enums = {"success", "partial", "failure", "unknown"}},
       {.name = "admitted_memory_ids",
        .type = "array",
        .items = StringItems(),
        .description = "Ostrel memory IDs that were admitted into context."},
       {.name = "task_id", .type = "string"},
       {.name = "recall_trace_id", .type = "string"},
       {.name = "attributions", .type = "array", .items = item},
       {.name = "verification", .type = "object"}},
      {"outcome"});
}

RunResult DailyMemoryReportOutcomeTool::Run(const ContextPtr& ctx, std::string_view args) {
  // The arguments are decoded straight into the backend's request type and sent unchanged.
  return RunDailyTool<lm::DailyOutcomeReportRequest>(
      service_, Name(), args, "memory.outcome_failed",
      [&ctx](lm::OstrelHTTPDailyBackend& b, const lm::DailyOutcomeReportRequest& a) -> Answer {
        Result<lm::DailyOutcomeReportResponse> r = b.ReportOutcome(ctx, a);
        if (!r) return Fail(r.error());
        return std::pair<std::string, Data>("reported daily memory outcome " + r->outcome_id,
                                            DailyOutcomeDataOf(*r));
      });
}

ORVELLO_MEMORY_TOOL_COMMON(DailyMemoryConsolidationRunTool, NewDailyMemoryConsolidationRunTool,
                           "daily_memory_consolidation_run", kPermissionSharedState,
                           "Ask Ostrel to create low-risk DAILY memory consolidation proposals.")

std::string DailyMemoryConsolidationRunTool::Schema() const {
  return ObjectSchema({{.name = "limit",
                        .type = "integer",
                        .minimum = 1,
                        .maximum = 200,
                        .description = "Maximum proposals to create."},
                       {.name = "project_id", .type = "string", .description = "Optional project scope."}},
                      {});
}

RunResult DailyMemoryConsolidationRunTool::Run(const ContextPtr& ctx, std::string_view args) {
  return RunDailyTool<RunArgs>(service_, Name(), args, "memory.consolidation_failed",
                               [&ctx](lm::OstrelHTTPDailyBackend& b, const RunArgs& a) -> Answer {
                                 // limit and project_id are passed to the backend as decoded, with
                                 // no local clamping or trimming.
                                 Result<std::string> r = b.RunConsolidation(ctx, a.limit, a.project_id);
                                 if (!r) return Fail(r.error());
                                 return std::pair<std::string, Data>(
                                     "ran daily memory consolidation", RawJSONData(*r));
                               });
}

ORVELLO_MEMORY_TOOL_COMMON(DailyMemoryConsolidationListTool, NewDailyMemoryConsolidationListTool,
                           "daily_memory_consolidation_list", kPermissionReadWorkspace,
                           "List Ostrel DAILY memory consolidation proposals for review.")

std::string DailyMemoryConsolidationListTool::Schema() const {
  return ObjectSchema({{.name = "status",
                        .type = "string",
                        .enums = {"proposed", "committed", "rejected"},
                        .description = "Defaults to all statuses."}},
                      {});
}

RunResult DailyMemoryConsolidationListTool::Run(const ContextPtr& ctx, std::string_view args) {
  return RunDailyTool<ListArgs>(service_, Name(), args, "memory.consolidation_failed",
                                [&ctx](lm::OstrelHTTPDailyBackend& b, const ListArgs& a) -> Answer {
                                  // An empty status is passed through; the schema describes that
                                  // as all statuses.
                                  Result<std::string> r = b.ListConsolidationProposals(ctx, a.status);
                                  if (!r) return Fail(r.error());
                                  return std::pair<std::string, Data>(
                                      "listed daily memory consolidation proposals",
                                      RawJSONData(*r));
                                });
}

ORVELLO_MEMORY_TOOL_COMMON(DailyMemoryConsolidationCommitTool,
                           NewDailyMemoryConsolidationCommitTool,
                           "daily_memory_consolidation_commit", kPermissionSharedState,
                           "Commit a reviewed Ostrel DAILY memory consolidation proposal.")

std::string DailyMemoryConsolidationCommitTool::Schema() const {
  return ObjectSchema({{.name = "proposal_id",
                        .type = "string",
                        .description = "Ostrel consolidation proposal id."}},
                      {"proposal_id"});
}

RunResult DailyMemoryConsolidationCommitTool::Run(const ContextPtr& ctx, std::string_view args) {
  return RunDailyTool<ProposalArgs>(
      service_, Name(), args, "memory.consolidation_failed",
      [&ctx](lm::OstrelHTTPDailyBackend& b, const ProposalArgs& a) -> Answer {
        // The proposal id is sent as given; only the summary trims it.
        Result<std::string> r = b.CommitConsolidationProposal(ctx, a.proposal_id);
        if (!r) return Fail(r.error());
        return std::pair<std::string, Data>(
            "committed daily memory consolidation proposal " + Trimmed(a.proposal_id),
            RawJSONData(*r));
      });
}

ORVELLO_MEMORY_TOOL_COMMON(DailyMemoryConsolidationRejectTool,
                           NewDailyMemoryConsolidationRejectTool,
                           "daily_memory_consolidation_reject", kPermissionSharedState,
                           "Reject an Ostrel DAILY memory consolidation proposal with an audit "
                           "reason.")

std::string DailyMemoryConsolidationRejectTool::Schema() const {
  return ObjectSchema({{.name = "proposal_id",
                        .type = "string",
                        .description = "Ostrel consolidation proposal id."},
                       {.name = "reason", .type = "string", .description = "Audit reason."}},
                      {"proposal_id"});
}

RunResult DailyMemoryConsolidationRejectTool::Run(const ContextPtr& ctx, std::string_view args) {
  return RunDailyTool<ProposalArgs>(
      service_, Name(), args, "memory.consolidation_failed",
      [&ctx](lm::OstrelHTTPDailyBackend& b, const ProposalArgs& a) -> Answer {
        // Unlike daily_memory_forget, this tool sends the reason to the backend.
        Result<std::string> r = b.RejectConsolidationProposal(ctx, a.proposal_id, a.reason);
        if (!r) return Fail(r.error());
        return std::pair<std::string, Data>(
            "rejected daily memory consolidation proposal " + Trimmed(a.proposal_id),
            RawJSONData(*r));
      });
}

#undef ORVELLO_MEMORY_TOOL_COMMON

}  // namespace orvello::tools::builtin
