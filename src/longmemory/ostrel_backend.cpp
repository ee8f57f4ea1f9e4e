/*
 * Connects daily memory to a remote memory service over HTTP with JSON bodies. The factory
 * normalizes the configuration: it strips, validates and checks the endpoint, fills blank or
 * non-positive settings with defaults, and opens an outbox when a directory is given. Every call
 * goes through DoJSON: EndpointURL joins the base path with the API path, Token supplies an
 * optional bearer token, and non-2xx statuses become auth, retryable or misconfiguration errors.
 * RecallDaily is guarded by a failure counter and cooldown kept under mu_. WriteDaily only queues
 * jobs in the outbox, which a worker later sends through SendDailyAdd. The remaining operations
 * call the service directly with the write timeout.
 */
#include "longmemory/ostrel_backend.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "longmemory/atomic_file.h"
#include "longmemory/sanitize.h"
#include "net/client.h"
#include "net/reader.h"
#include "netpolicy/policy.h"
#include "provider/http.h"

namespace orvello::longmemory {
namespace {

constexpr std::string_view kDefaultTenant = "tenant_local";
constexpr std::string_view kDefaultUser = "orvello_desktop_user";
constexpr std::string_view kDefaultAgent = "orvello-desktop";
constexpr std::string_view kDefaultDomain = "coding";
constexpr std::string_view kDefaultTaskType = "chat";
// Numeric defaults are applied by DefaultNumber whenever the configured value is zero or negative.
constexpr int64_t kDefaultOstrelTopK = 6;
constexpr int64_t kDefaultMaxContextChars = 3000;
constexpr Duration kDefaultTimeout = std::chrono::seconds(3);
constexpr Duration kDefaultWriteTimeout = std::chrono::seconds(30);
constexpr int64_t kDefaultCircuitFailures = 3;
constexpr Duration kDefaultCircuitCooldown = std::chrono::seconds(60);
constexpr int64_t kDefaultConsolidationLimit = 50;

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A value that is empty or only whitespace takes the fallback; anything else is kept untrimmed.
void DefaultText(std::string& value, std::string_view fallback) {
  if (text::TrimSpace(value).empty()) value = std::string(fallback);
}

template <class T>
void DefaultNumber(T& value, T fallback) {
  // Example: top_k of 0 or -1 becomes kDefaultOstrelTopK, while 4 stays 4.
  if (value <= T{}) value = fallback;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first malformed "%" escape of s, or "".
std::string BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Fewer than two bytes after the "%", or a non-hex byte among them, is malformed. The returned
    // text is at most three bytes: "a%4" gives "%4" and "%zz" gives "%zz".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    // Skips the two hex digits so the next check starts after the escape.
    i += 2;
  }
  return "";
}

// Bytes a URL path may hold as they are; the rest is escaped when a reference is read.
bool PathByteOK(unsigned char c) {
  // Control bytes, space, DEL and every non-ASCII byte must be escaped.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

std::string EscapeByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Uppercase hex of the high and low nibble, for example '/' (0x2F) becomes "%2F".
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

// One URL path segment: letters, digits, "-_.~" and "$&+:=@" stay; everything else, "/"
// included, is escaped.
std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // "/" is escaped, so an id such as "a/b" becomes "a%2Fb" and stays one segment instead of
    // reaching another route.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out += EscapeByte(c);
    }
  }
  return out;
}

Error Misconfigured(std::string_view detail) { return OstrelError(ErrOstrelMisconfigured, detail); }

// "<code> <reason>[: <first 4096 bytes of the body, trimmed>]".
std::string StatusMessage(int status, std::string_view body) {
  std::string out = std::to_string(status);
  if (std::string_view phrase = provider::StatusText(status); !phrase.empty()) {
    out.append(" ").append(phrase);
  }
  // The body is cut to kOstrelMaxErrorBody bytes before trimming; an empty or blank body leaves
  // just the code and reason.
  std::string_view head = text::TrimSpace(body.substr(0, kOstrelMaxErrorBody));
  if (!head.empty()) out.append(": ").append(head);
  return out;
}

const Sentinel& StatusClass(int status) {
  // Any status not listed here or below, other 4xx codes included, is classed as misconfiguration
  // and is not retried.
  if (status == 401 || status == 403) return ErrOstrelAuth;
  // A rate limit or a slow request passes; failing the job for good would lose the turn.
  if (status >= 500 || status == 408 || status == 425 || status == 429) return ErrOstrelRetryable;
  return ErrOstrelMisconfigured;
}

Error UnsafeText() { return Error(std::string(kErrTextUnsafe)); }

}  // namespace

// The answer of a search, as the service sends it.
struct internal::OstrelSearchAnswer {
  struct Admitted {
    std::string memory_id;
    std::string content;
    std::string allowed_effect;
    double score = 0;
    std::string memory_type;
    std::string reason;
    std::string status;
    std::string temporal_role;
    std::optional<std::string> superseded_by;  // read, not used
    std::string engine_memory_id;
  };
  struct Blocked {
    std::string memory_id;
    std::string engine_memory_id;
    std::string reason;
    double score = 0;
  };
  std::string trace_id;
  std::vector<Admitted> admitted;
  std::vector<Blocked> blocked;
  std::string prompt_context;
};

namespace {

using SearchAnswer = internal::OstrelSearchAnswer;

void ReadAnswer(json::ObjectReader& r, SearchAnswer& out) {
  r.Get("trace_id", out.trace_id);
  r.ForEach("admitted", [&out](json::ObjectReader& m) {
    SearchAnswer::Admitted a;
    m.Get("memory_id", a.memory_id);
    m.Get("content", a.content);
    m.Get("allowed_effect", a.allowed_effect);
    m.Get("score", a.score);
    m.Get("memory_type", a.memory_type);
    m.Get("reason", a.reason);
    m.Get("status", a.status);
    m.Get("temporal_role", a.temporal_role);
    m.Get("superseded_by", a.superseded_by);
    m.Get("engine_memory_id", a.engine_memory_id);
    out.admitted.push_back(std::move(a));
  });
  r.ForEach("blocked", [&out](json::ObjectReader& m) {
    SearchAnswer::Blocked b;
    m.Get("memory_id", b.memory_id);
    m.Get("engine_memory_id", b.engine_memory_id);
    m.Get("reason", b.reason);
    m.Get("score", b.score);
    out.blocked.push_back(std::move(b));
  });
  r.Get("prompt_context", out.prompt_context);
}

// "- [id] content" lines under the header while their code points fit in limit (the header
// not counted); the first line that does not fit ends the list.
std::string RenderOstrelAdmitted(const std::vector<const SearchAnswer::Admitted*>& memories,
                                 int64_t limit) {
  // No memories or a non-positive limit yields an empty string, which the caller treats as no
  // context.
  if (memories.empty() || limit < 1) return "";
  std::string out(kOstrelContextHeader);
  size_t used = 0;
  for (const SearchAnswer::Admitted* m : memories) {
    const std::string line = "- [" + m->memory_id + "] " + Trimmed(m->content) + "\n";
    const size_t n = text::RuneCount(line);
    // Each line is measured in code points, its trailing newline included. Example: with limit 30
    // and lines of 20 and 15 code points, only the first is kept. If the first line does not fit,
    // only the trimmed header remains.
    if (used + n > static_cast<size_t>(limit)) break;
    out += line;
    used += n;
  }
  return Trimmed(out);
}

std::string TrimContext(std::string_view s, int64_t limit) {
  std::string_view t = text::TrimSpace(s);
  // A non-positive limit disables truncation; otherwise text over limit code points is cut at a
  // code point boundary and trimmed again.
  if (limit <= 0 || text::RuneCount(t) <= static_cast<size_t>(limit)) return std::string(t);
  return Trimmed(text::TruncateRunes(t, static_cast<size_t>(limit)));
}

std::optional<ContextBlock> MakeContextBlock(const SearchAnswer& answer,
                                             const std::vector<std::string>& exclude_ids,
                                             int64_t max_chars) {
  std::unordered_set<std::string> excluded;
  for (const std::string& id : exclude_ids) {
    // Excluded ids are trimmed and blank ones dropped, while memory_id from the answer is compared
    // as received.
    if (std::string t = Trimmed(id); !t.empty()) excluded.insert(std::move(t));
  }
  std::vector<const SearchAnswer::Admitted*> kept;
  for (const SearchAnswer::Admitted& m : answer.admitted) {
    if (excluded.contains(m.memory_id) || text::TrimSpace(m.content).empty()) continue;
    kept.push_back(&m);
  }
  if (kept.empty()) return std::nullopt;
  // With exclusions the service's own rendering could repeat what the session has seen.
  std::string content = !text::TrimSpace(answer.prompt_context).empty() && excluded.empty()
                            ? std::string(kOstrelContextHeader) + Trimmed(answer.prompt_context)
                            : RenderOstrelAdmitted(kept, max_chars);
  // Both branches are capped here, so the service's rendering also obeys max_context_chars.
  content = TrimContext(content, max_chars);
  if (text::TrimSpace(content).empty()) return std::nullopt;
  ContextBlock block;
  for (const SearchAnswer::Admitted* m : kept) block.refs.push_back(m->memory_id);
  // bytes is the UTF-8 byte size of the final content, not its code point count.
  block.bytes = static_cast<int64_t>(content.size());
  block.content = std::move(content);
  return block;
}

// Takes the answer by value so every string can be moved into the response instead of copied.
DailySearchResponse SearchResponseFrom(SearchAnswer answer) {
  DailySearchResponse out;
  out.trace_id = std::move(answer.trace_id);
  out.prompt_context = std::move(answer.prompt_context);
  for (SearchAnswer::Admitted& a : answer.admitted) {
    out.results.push_back({std::move(a.memory_id), std::move(a.engine_memory_id),
                           std::move(a.content), std::move(a.allowed_effect), a.score,
                           std::move(a.memory_type), std::move(a.reason), std::move(a.status),
                           std::move(a.temporal_role)});
  }
  for (SearchAnswer::Blocked& b : answer.blocked) {
    out.blocked.push_back(
        {std::move(b.memory_id), std::move(b.engine_memory_id), std::move(b.reason), b.score});
  }
  return out;
}

// The text of a metadata value that is a JSON string, trimmed; "" otherwise.
std::string StringValue(const types::JsonMap& metadata, std::string_view key) {
  // Metadata values hold raw JSON text, so they are parsed. A value "\"s1\"" gives "s1", while 42
  // or unparsable text gives "".
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return "";
  Result<nlohmann::json> v = json::Parse(it->second);
  if (!v || !v->is_string()) return "";
  return Trimmed(v->get<std::string>());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

void WriteJson(json::Writer& w, const OstrelIdentity& v) {
  w.BeginObject()
      .Field("auth_mode", v.auth_mode)
      .Field("tenant_id", v.tenant_id)
      .Field("user_id", v.user_id)
      .Field("label", v.label)
      .Field("agent_id", v.agent_id)
      .Field("allowed_agents", v.allowed_agents)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, OstrelIdentity& out) {
  r.Get("auth_mode", out.auth_mode);
  r.Get("tenant_id", out.tenant_id);
  r.Get("user_id", out.user_id);
  r.Get("label", out.label);
  r.Get("agent_id", out.agent_id);
  r.Get("allowed_agents", out.allowed_agents);
}

void WriteJson(json::Writer& w, const DailyAddDecision& v) {
  w.BeginObject()
      .Field("candidate_id", v.candidate_id)
      .Field("memory_id", v.memory_id)
      .Field("engine_memory_id", v.engine_memory_id)
      .Field("decision", v.decision)
      .Field("status", v.status)
      .Field("reason", v.reason)
      .Field("content_stored", v.content_stored)
      .Key("metadata");
  types::WriteJsonMap(w, v.metadata);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, DailyAddDecision& out) {
  r.Get("candidate_id", out.candidate_id);
  r.Get("memory_id", out.memory_id);
  r.Get("engine_memory_id", out.engine_memory_id);
  r.Get("decision", out.decision);
  r.Get("status", out.status);
  r.Get("reason", out.reason);
  r.Get("content_stored", out.content_stored);
  types::ReadJsonMap(r, "metadata", out.metadata);
}

void ReadJson(json::ObjectReader& r, DailyAddResponse& out) {
  r.ForEach("decisions", [&out](json::ObjectReader& d) {
    DailyAddDecision decision;
    ReadJson(d, decision);
    out.decisions.push_back(std::move(decision));
  });
}

void ReadJson(json::ObjectReader& r, DailyDeleteResponse& out) {
  r.Get("memory_id", out.memory_id);
  r.Get("deleted", out.deleted);
}

void WriteJson(json::Writer& w, const DailyOutcomeAttribution& v) {
  w.BeginObject()
      .Field("memory_id", v.memory_id)
      .FieldOmitEmpty("recall_trace_id", v.recall_trace_id)
      .Field("effect", v.effect)
      .Field("evidence_type", v.evidence_type)
      .Field("confidence", v.confidence)
      .FieldOmitEmpty("rationale", v.rationale);
  if (!v.metadata.empty()) {
    w.Key("metadata");
    types::WriteJsonMap(w, v.metadata);
  }
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, DailyOutcomeAttribution& out) {
  r.Get("memory_id", out.memory_id);
  r.Get("recall_trace_id", out.recall_trace_id);
  r.Get("effect", out.effect);
  r.Get("evidence_type", out.evidence_type);
  r.Get("confidence", out.confidence);
  r.Get("rationale", out.rationale);
  types::ReadJsonMap(r, "metadata", out.metadata);
}

void WriteJson(json::Writer& w, const DailyOutcomeReportRequest& v) {
  w.BeginObject()
      .FieldOmitEmpty("task_id", v.task_id)
      .FieldOmitEmpty("recall_trace_id", v.recall_trace_id)
      .Field("outcome", v.outcome)
      .FieldOmitEmpty("admitted_memory_ids", v.admitted_memory_ids);
  if (!v.attributions.empty()) {
    w.Key("attributions").BeginArray();
    for (const DailyOutcomeAttribution& a : v.attributions) WriteJson(w, a);
    w.EndArray();
  }
  if (!v.verification.empty()) {
    w.Key("verification");
    types::WriteJsonMap(w, v.verification);
  }
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, DailyOutcomeReportRequest& out) {
  r.Get("task_id", out.task_id);
  r.Get("recall_trace_id", out.recall_trace_id);
  r.Get("outcome", out.outcome);
  r.Get("admitted_memory_ids", out.admitted_memory_ids);
  r.ForEach("attributions", [&out](json::ObjectReader& a) {
    DailyOutcomeAttribution attribution;
    ReadJson(a, attribution);
    out.attributions.push_back(std::move(attribution));
  });
  types::ReadJsonMap(r, "verification", out.verification);
}

void ReadJson(json::ObjectReader& r, DailyOutcomeReportResponse& out) {
  r.Get("outcome_id", out.outcome_id);
  r.Get("outcome", out.outcome);
  r.Get("admitted_memory_ids", out.admitted_memory_ids);
  r.ForEach("utility_updates", [&out](json::ObjectReader& u) {
    DailyUtilityUpdate update;
    u.Get("memory_id", update.memory_id);
    u.Get("before", update.before);
    u.Get("delta", update.delta);
    u.Get("after", update.after);
    out.utility_updates.push_back(std::move(update));
  });
}

// k <= 0 is treated as 3, then the result is max(k, min(2k, 12)): k=3 gives 6, k=8 gives 12, k=20
// gives 20.
int64_t ConservativeOstrelOverfetchK(int64_t k) {
  if (k <= 0) k = 3;
  return std::max(k, std::min<int64_t>(2 * k, 12));
}

Result<std::string> OstrelPathID(std::string_view id, std::string_view label) {
  std::string_view trimmed = text::TrimSpace(id);
  if (trimmed.empty()) return Fail(std::string(label) + " is required");
  // "." and ".." are rejected because a URL path would resolve them as directory steps instead of
  // an id.
  if (trimmed == "." || trimmed == "..") return Fail(std::string(label) + " is invalid");
  return PathSegmentEscape(trimmed);
}

// ---------------------------------------------------------------------------------------
// Construction

OstrelHTTPDailyBackend::OstrelHTTPDailyBackend(OstrelHTTPDailyBackendConfig cfg, net::URL base_url,
                                               std::shared_ptr<DailyOutboxStore> outbox)
    : cfg_(std::move(cfg)),
      base_url_(std::move(base_url)),
      client_(cfg_.http_client != nullptr
                  ? cfg_.http_client
                  : provider::NewHTTPClient({.allow_local_endpoints = cfg_.allow_local_endpoints})),
      outbox_(std::move(outbox)) {}

OstrelHTTPDailyBackend::~OstrelHTTPDailyBackend() = default;

Result<std::shared_ptr<OstrelHTTPDailyBackend>> NewOstrelHTTPDailyBackend(
    OstrelHTTPDailyBackendConfig cfg) {
  std::string endpoint = Trimmed(cfg.endpoint);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  if (endpoint.empty()) {
    return Fail(Misconfigured("ostrel_endpoint is required when daily_backend is ostrel"));
  }
  Result<net::URL> url = netpolicy::ValidateHTTPURL(endpoint, cfg.allow_local_endpoints);
  if (!url) return Fail(Misconfigured("invalid ostrel_endpoint: " + url.error().Message()));
  const size_t hash = endpoint.find('#');
  if (!url->Query().empty() || (hash != std::string::npos && hash + 1 < endpoint.size())) {
    return Fail(Misconfigured("ostrel_endpoint must not include query or fragment"));
  }
  // The stored endpoint is the trimmed, slash-stripped form.
  cfg.endpoint = endpoint;
  DefaultText(cfg.tenant_id, kDefaultTenant);
  DefaultText(cfg.user_id, kDefaultUser);
  DefaultText(cfg.agent_id, kDefaultAgent);
  DefaultText(cfg.domain, kDefaultDomain);
  DefaultText(cfg.task_type, kDefaultTaskType);
  DefaultNumber(cfg.top_k, kDefaultOstrelTopK);
  DefaultNumber(cfg.max_context_chars, kDefaultMaxContextChars);
  DefaultNumber(cfg.timeout, kDefaultTimeout);
  DefaultNumber(cfg.write_timeout, kDefaultWriteTimeout);
  DefaultNumber(cfg.circuit_failures, kDefaultCircuitFailures);
  DefaultNumber(cfg.circuit_cooldown, kDefaultCircuitCooldown);

  std::shared_ptr<DailyOutboxStore> outbox;
  // An outbox is created only when a directory is configured, and an Init failure makes the whole
  // factory fail.
  if (!text::TrimSpace(cfg.outbox_dir).empty()) {
    outbox = NewDailyOutboxStore(cfg.outbox_dir, cfg.clock);
    if (Status s = outbox->Init(Background()); !s) return Fail(s.error());
  }
  return std::make_shared<OstrelHTTPDailyBackend>(std::move(cfg), std::move(*url),
                                                  std::move(outbox));
}

Result<std::shared_ptr<OstrelHTTPDailyBackend>> NewOstrelHTTPDailyBackendFromConfig(
    const Config& in, Clock* clock) {
  const Config c = NormalizeConfig(in);
  OstrelHTTPDailyBackendConfig cfg;
  cfg.endpoint = c.ostrel_endpoint;
  cfg.token = c.ostrel_token;
  cfg.token_file = c.ostrel_token_file;
  cfg.tenant_id = c.ostrel_tenant_id;
  cfg.user_id = c.ostrel_user_id;
  cfg.agent_id = c.ostrel_agent_id;
  cfg.domain = c.ostrel_domain;
  cfg.task_type = c.ostrel_task_type;
  cfg.top_k = c.daily_top_k;
  cfg.max_context_chars = c.daily_max_context_chars;
  cfg.timeout = c.ostrel_recall_timeout;
  cfg.write_timeout = c.ostrel_write_timeout;
  cfg.outbox_dir = c.daily_outbox_dir;
  cfg.circuit_failures = c.ostrel_circuit_failures;
  cfg.circuit_cooldown = c.ostrel_circuit_cooldown;
  cfg.allow_local_endpoints = c.allow_local_endpoints;
  cfg.clock = clock;
  return NewOstrelHTTPDailyBackend(std::move(cfg));
}

Result<std::shared_ptr<DailyBackend>> NewConfiguredDailyBackend(const Config& cfg, Clock* clock) {
  // Any backend other than ostrel gives a null pointer with no error, so callers must check for
  // null.
  if (NormalizeConfig(cfg).daily_backend != kBackendOstrel) {
    return std::shared_ptr<DailyBackend>();
  }
  Result<std::shared_ptr<OstrelHTTPDailyBackend>> backend =
      NewOstrelHTTPDailyBackendFromConfig(cfg, clock);
  if (!backend) return Fail(backend.error());
  return std::shared_ptr<DailyBackend>(std::move(*backend));
}

// ---------------------------------------------------------------------------------------
// Request core

Result<std::string> OstrelHTTPDailyBackend::EndpointURL(std::string_view api_path) const {
  if (base_url_.Empty()) return Fail(Misconfigured("ostrel_endpoint is required"));
  // The API path as a URL reference: no scheme, no host; its query is kept, a fragment dropped.
  auto parse_error = [&](std::string_view reason) {
    return Misconfigured("invalid ostrel API path: parse " + text::Quote(api_path) + ": " +
                         std::string(reason));
  };
  // Control characters are rejected before any splitting, so they cannot hide in the query or
  // fragment either.
  for (const char c : api_path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(parse_error("net/url: invalid control character in URL"));
    }
  }
  // Everything from the first "#" is discarded, and the query is split off and appended unchanged
  // after the path is built.
  std::string_view ref = api_path.substr(0, api_path.find('#'));
  std::string_view query;
  if (size_t q = ref.find('?'); q != std::string_view::npos) {
    query = ref.substr(q + 1);
    ref = ref.substr(0, q);
  }
  const size_t colon = ref.find(':');
  const size_t slash = ref.find('/');
  // A scheme is a leading letter followed by letters, digits, "+", "-" or "." up to a colon that
  // comes before any slash. "http:x" counts as a scheme, while "a/b:c" does not.
  const bool has_scheme =
      colon != std::string_view::npos && colon > 0 &&
      (slash == std::string_view::npos || colon < slash) &&
      std::isalpha(static_cast<unsigned char>(ref[0])) &&
      std::all_of(ref.begin(), ref.begin() + static_cast<ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  // Absolute URLs and "//host" network paths are refused so a request cannot leave the configured
  // origin.
  if (has_scheme || ref.starts_with("//")) {
    return Fail(Misconfigured("ostrel API path must be relative"));
  }
  // Existing escapes are validated first, which lets the loop below pass "%" through without
  // escaping it twice.
  if (std::string bad = BadEscape(ref); !bad.empty()) {
    return Fail(parse_error("invalid URL escape " + text::Quote(bad)));
  }
  std::string ref_path;
  for (const char c : ref) {
    // Bytes a path may not hold as they are get escaped, for example a space becomes "%20".
    if (PathByteOK(static_cast<unsigned char>(c)) || c == '%') {
      ref_path.push_back(c);
    } else {
      ref_path += EscapeByte(static_cast<unsigned char>(c));
    }
  }

  std::string base_path = base_url_.Path();
  while (base_path.ends_with('/')) base_path.pop_back();
  // Leading slashes of the reference are dropped, so "/v1/me" and "v1/me" both give base +
  // "/v1/me". A reference made only of slashes leaves the base path alone.
  const size_t first = ref_path.find_first_not_of('/');
  std::string path = base_path;
  if (first != std::string::npos) path += "/" + ref_path.substr(first);
  // This second check covers escapes that come from the configured base path, which were not
  // checked above.
  if (std::string bad = BadEscape(path); !bad.empty()) {
    return Fail(
        Misconfigured("invalid ostrel API path escape: invalid URL escape " + text::Quote(bad)));
  }
  std::string out = base_url_.Origin() + path;
  if (!query.empty()) out.append("?").append(query);
  return out;
}

Result<std::string> OstrelHTTPDailyBackend::Token() const {
  // An inline token takes precedence over the token file.
  if (std::string inline_token = Trimmed(cfg_.token); !inline_token.empty()) return inline_token;
  const std::string file = Trimmed(cfg_.token_file);
  // No file configured, or a file that does not exist, means no token, and requests then go
  // without an Authorization header.
  if (file.empty()) return std::string();
  Result<std::optional<std::string>> data = ReadFileIfExists(file);
  // The file is read on every request, so a changed token is used by the next call; a read error
  // is reported as misconfiguration.
  if (!data) return Fail(Misconfigured("read ostrel_token_file: " + data.error().Message()));
  if (!data->has_value()) return std::string();
  return Trimmed(**data);
}

Result<std::string> OstrelHTTPDailyBackend::DoJSON(const ContextPtr& ctx, std::string_view method,
                                                   std::string_view api_path,
                                                   std::optional<std::string> body,
                                                   Duration deadline) {
  auto [call, cancel] = WithTimeout(ctx, deadline);
  // The destructor runs the cancel function on every return path, early failures included, so the
  // deadline's resources are always released.
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  Result<std::string> url = EndpointURL(api_path);
  if (!url) return Fail(url.error());
  Result<net::URL> parsed = net::URL::Parse(*url);
  if (!parsed) return Fail(Misconfigured("build request: " + parsed.error().Message()));
  net::Request req;
  req.method = std::string(method);
  req.url = std::move(*parsed);
  req.redirect.mode = net::RedirectMode::kNone;  // the token stays with the endpoint
  if (body) {
    req.body = std::move(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  Result<std::string> token = Token();
  if (!token) return Fail(token.error());
  // The header is set only for a non-empty token.
  if (!token->empty()) req.headers.Set("Authorization", "Bearer " + *token);

  Result<std::unique_ptr<net::Response>> resp = client_->Stream(call, std::move(req));
  if (!resp) {
    // Transport failures are retryable, and the token is redacted from the message before it is
    // stored or shown.
    return Fail(
        OstrelError(ErrOstrelRetryable, provider::RedactKey(resp.error().Message(), *token)));
  }
  net::Response& r = **resp;
  const int status = r.Status();
  if (status >= 200 && status <= 299) {
    bool truncated = false;
    // Success bodies are read up to kOstrelMaxAnswer bytes, and the response is closed before the
    // result is checked.
    Result<std::string> data = net::ReadAll(r, kOstrelMaxAnswer, &truncated);
    r.Close();
    if (!data) {
      return Fail(
          OstrelError(ErrOstrelRetryable,
                      "read response: " + provider::RedactKey(data.error().Message(), *token)));
    }
    return data;
  }
  // Error bodies are read only up to kOstrelMaxErrorBody; if reading fails, the message carries
  // only the status.
  Result<std::string> detail = net::ReadAll(r, kOstrelMaxErrorBody);
  r.Close();
  return Fail(
      OstrelError(StatusClass(status),
                  provider::RedactKey(StatusMessage(status, detail ? *detail : ""), *token)));
}

// ---------------------------------------------------------------------------------------
// Recall health

Time OstrelHTTPDailyBackend::Now() const {
  // An injected clock lets tests control cooldown timing; without one, the real time is used.
  return cfg_.clock != nullptr ? cfg_.clock->Now() : orvello::Now();
}

bool OstrelHTTPDailyBackend::InCooldown(Time t) {
  std::lock_guard lock(mu_);
  return t.Before(cooldown_until_);
}

bool OstrelHTTPDailyBackend::CircuitOpen() { return InCooldown(Now()); }

std::string OstrelHTTPDailyBackend::LastError() {
  std::lock_guard lock(mu_);
  return last_error_;
}

// One success clears the failure count, the cooldown and the last error together.
void OstrelHTTPDailyBackend::RecordSuccess() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  cooldown_until_ = Time();
  last_error_.clear();
}

void OstrelHTTPDailyBackend::RecordFailure(Time t, std::string_view message) {
  std::lock_guard lock(mu_);
  ++failures_;
  last_error_ = Trimmed(message);
  // Example with circuit_failures 3 and a cooldown of 60s: the third consecutive retryable failure
  // at t blocks recall until t+60s. The count is reset only by a success, so the first failure
  // after the cooldown opens it again.
  if (failures_ >= cfg_.circuit_failures) cooldown_until_ = t.Add(cfg_.circuit_cooldown);
}

// Config errors are recorded for display but do not count toward the cooldown.
void OstrelHTTPDailyBackend::RecordConfigError(std::string_view message) {
  std::lock_guard lock(mu_);
  last_error_ = Trimmed(message);
}

// ---------------------------------------------------------------------------------------
// DAILY operations

Result<internal::OstrelSearchAnswer> OstrelHTTPDailyBackend::Search(const ContextPtr& ctx,
                                                                    std::string_view query,
                                                                    int64_t top_k,
                                                                    Duration deadline) {
  json::Writer w;
  w.BeginObject()
      .Field("tenant_id", cfg_.tenant_id)
      .Field("user_id", cfg_.user_id)
      .FieldOmitEmpty("agent_id", cfg_.agent_id)
      .Field("query", query)
      .Field("domain", cfg_.domain)
      .Field("risk_level", "low")
      .Field("task_type", cfg_.task_type)
      .Field("top_k", top_k)
      .FieldOmitEmpty("overfetch_k", ConservativeOstrelOverfetchK(top_k))
      .Field("return_prompt_context", true)
      .EndObject();
  Result<std::string> body = w.Finish();
  if (!body) return Fail(body.error());
  Result<std::string> answer =
      DoJSON(ctx, "POST", "/v1/memories/search", std::move(*body), deadline);
  if (!answer) return Fail(answer.error());
  SearchAnswer out;
  if (Status s =
          json::DecodeObject(*answer, {}, [&out](json::ObjectReader& r) { ReadAnswer(r, out); });
      !s) {
    // A body that fails to decode is classed as misconfiguration, so RecallDaily reports it
    // instead of counting it toward the cooldown.
    return Fail(Misconfigured("decode search response: " + s.error().Message()));
  }
  return out;
}

Result<std::optional<ContextBlock>> OstrelHTTPDailyBackend::RecallDaily(
    const ContextPtr& ctx, const ContextRequest& request) {
  // While cooling down, recall returns no context without contacting the service.
  if (InCooldown(Now())) return std::optional<ContextBlock>();
  std::string query = Trimmed(request.current_user_content);
  // A message that would carry a secret away is not sent; recall still runs.
  if (query.empty() || IsUnsafeMemoryText(query)) query = kOstrelRecentQuery;
  Result<SearchAnswer> answer = Search(ctx, query, cfg_.top_k, cfg_.timeout);
  if (answer) {
    RecordSuccess();
    return MakeContextBlock(*answer, request.exclude_ids, cfg_.max_context_chars);
  }
  // Retryable failures degrade to no context so the turn continues; all other errors are returned
  // to the caller.
  if (Is(answer.error(), ErrOstrelRetryable)) {
    RecordFailure(Now(), answer.error().Message());
    return std::optional<ContextBlock>();
  }
  RecordConfigError(answer.error().Message());
  return Fail(answer.error());
}

Result<std::vector<WriteResult>> OstrelHTTPDailyBackend::WriteDaily(
    const ContextPtr& ctx, const DailyWriteRequest& request) {
  // Without an outbox, writes are dropped and report no results rather than an error.
  if (outbox_ == nullptr) return std::vector<WriteResult>{};
  // Nothing that fails the local memory's text check waits in a job file or leaves.
  if (IsUnsafeMemoryText(request.user_content) || IsUnsafeMemoryText(request.assistant_content)) {
    return std::vector<WriteResult>{};
  }
  DailyWriteRequest timed = request;
  // A request without a timestamp is stamped now, so the queued job carries a creation time.
  if (timed.now.IsZero()) timed.now = Now();
  Result<DailyOutboxEnqueued> queued = outbox_->Enqueue(ctx, NewDailyOutboxJob(timed));
  if (!queued) return Fail(queued.error());
  // The result reports whether the outbox already held an equal job.
  return std::vector<WriteResult>{DailyOutboxQueuedResult(queued->job, queued->duplicate)};
}

Result<std::string> OstrelHTTPDailyBackend::SendDailyAdd(const ContextPtr& ctx,
                                                         const DailyOutboxJob& job) {
  // The text is checked again at send time, and a rejection is classed as misconfiguration so it
  // is not retried as transient.
  if (IsUnsafeMemoryText(job.user_message) || IsUnsafeMemoryText(job.assistant_message)) {
    return Fail(Misconfigured(kErrTextUnsafe));
  }
  types::JsonMap metadata;
  // Metadata values are raw JSON text, so strings are quoted, while candidate_count is written as
  // a bare number.
  metadata["orvello_job_id"] = json::QuoteString(job.job_id);
  metadata["session_id"] = json::QuoteString(job.session_id);
  metadata["turn_id"] = json::QuoteString(job.turn_id);
  metadata["channel"] = json::QuoteString(job.channel);
  metadata["workspace"] = json::QuoteString(job.workspace);
  metadata["candidate_count"] = std::to_string(job.candidates.size());
  metadata["created_at"] = json::QuoteString(FormatRFC3339Nano(job.created_at));
  // Source metadata is applied after the built-in keys and can overwrite them; keys are trimmed,
  // and blank keys are skipped.
  for (const auto& [key, value] : job.source_metadata) {
    if (std::string k = Trimmed(key); !k.empty()) metadata[k] = value;
  }
  std::vector<std::string> messages;
  if (std::string u = Trimmed(job.user_message); !u.empty()) messages.push_back(std::move(u));
  if (std::string a = Trimmed(job.assistant_message); !a.empty()) messages.push_back(std::move(a));
  // The service receives kOstrelEmptyEvidence when both messages are blank.
  if (messages.empty()) messages.emplace_back(kOstrelEmptyEvidence);

  json::Writer w;
  w.BeginObject()
      .Field("tenant_id", cfg_.tenant_id)
      .Field("user_id", cfg_.user_id)
      .FieldOmitEmpty("agent_id", cfg_.agent_id)
      .Field("messages", messages)
      .Field("event_type", "message")
      .Field("domain", cfg_.domain)
      .Field("risk_level", "low")
      .FieldOmitEmpty("scenario_id", job.session_id)
      .FieldOmitEmpty("idempotency_key", job.idempotency_key)
      .Key("source_metadata");
  types::WriteJsonMap(w, metadata);
  w.EndObject();
  Result<std::string> body = w.Finish();
  if (!body) return Fail(body.error());
  return DoJSON(ctx, "POST", "/v1/memories/add", std::move(*body), cfg_.write_timeout);
}

std::unique_ptr<DailyOutboxWorker> OstrelHTTPDailyBackend::NewOutboxWorker(
    DailyOutboxWorkerConfig cfg) {
  if (outbox_ == nullptr) return nullptr;
  // shared_from_this requires this backend to be owned by a shared_ptr, as the factories ensure.
  return NewDailyOutboxWorker(outbox_, shared_from_this(), cfg);
}

Result<DailySearchResponse> OstrelHTTPDailyBackend::SearchDaily(const ContextPtr& ctx,
                                                                std::string_view query,
                                                                int64_t top_k) {
  const std::string q = Trimmed(query);
  if (q.empty()) return Fail("query is required");
  if (IsUnsafeMemoryText(q)) return Fail(UnsafeText());
  if (top_k <= 0) top_k = cfg_.top_k;
  // Explicit searches use the write timeout and bypass the cooldown bookkeeping that RecallDaily
  // applies.
  Result<SearchAnswer> answer = Search(ctx, q, top_k, cfg_.write_timeout);
  if (!answer) return Fail(answer.error());
  return SearchResponseFrom(std::move(*answer));
}

Result<DailyAddResponse> OstrelHTTPDailyBackend::AddDailyText(const ContextPtr& ctx,
                                                              std::string_view text_in,
                                                              const types::JsonMap& metadata) {
  const std::string text = Trimmed(text_in);
  if (text.empty()) return Fail("text is required");
  if (IsUnsafeMemoryText(text)) return Fail(UnsafeText());
  const Time now = Now();
  DailyOutboxJob job;
  job.session_id = StringValue(metadata, "session_id");
  job.turn_id = StringValue(metadata, "turn_id");
  job.channel = StringValue(metadata, "channel");
  job.workspace = StringValue(metadata, "workspace");
  job.user_message = text;
  job.created_at = now;
  job.updated_at = now;
  job.next_attempt_at = now;
  // The job is normalized like a queued one before it is sent directly, skipping the outbox.
  job = NormalizeDailyOutboxJob(std::move(job), now);
  Result<std::string> answer = SendDailyAdd(ctx, job);
  if (!answer) return Fail(answer.error());
  DailyAddResponse out;
  if (!answer->empty()) {
    // A body that fails to decode still returns success, with no decisions and the raw text kept.
    if (Status s = json::DecodeInto(*answer, out); !s) out.decisions.clear();
  }
  out.raw = std::move(*answer);
  return out;
}

Result<std::string> OstrelHTTPDailyBackend::GetDaily(const ContextPtr& ctx,
                                                     std::string_view memory_id) {
  Result<std::string> id = OstrelPathID(memory_id, "memory id");
  if (!id) return Fail(id.error());
  return DoJSON(ctx, "GET", "/v1/memories/" + *id, std::nullopt, cfg_.write_timeout);
}

Result<DailyDeleteResponse> OstrelHTTPDailyBackend::DeleteDaily(const ContextPtr& ctx,
                                                                std::string_view memory_id) {
  Result<std::string> id = OstrelPathID(memory_id, "memory id");
  if (!id) return Fail(id.error());
  Result<std::string> answer =
      DoJSON(ctx, "DELETE", "/v1/memories/" + *id, std::nullopt, cfg_.write_timeout);
  if (!answer) return Fail(answer.error());
  DailyDeleteResponse out;
  if (!answer->empty()) {
    // A decode failure resets the parsed fields, but the raw body is still kept.
    if (Status s = json::DecodeInto(*answer, out); !s) out = DailyDeleteResponse{};
  }
  out.raw = std::move(*answer);
  return out;
}

Result<DailyOutcomeReportResponse> OstrelHTTPDailyBackend::ReportOutcome(
    const ContextPtr& ctx, const DailyOutcomeReportRequest& request) {
  const std::string outcome = Trimmed(request.outcome);
  if (outcome.empty()) return Fail("outcome is required");
  // At least one of the two ways of naming memories must be present.
  if (request.admitted_memory_ids.empty() && request.attributions.empty()) {
    return Fail("admitted_memory_ids or attributions are required");
  }
  json::Writer w;
  w.BeginObject()
      .Field("tenant_id", cfg_.tenant_id)
      .Field("user_id", cfg_.user_id)
      .FieldOmitEmpty("task_id", Trimmed(request.task_id))
      .FieldOmitEmpty("agent_id", cfg_.agent_id)
      .FieldOmitEmpty("recall_trace_id", Trimmed(request.recall_trace_id))
      .Field("outcome", outcome)
      .FieldOmitEmpty("admitted_memory_ids", CleanStrings(request.admitted_memory_ids));
  if (!request.attributions.empty()) {
    w.Key("attributions").BeginArray();
    // Each attribution is copied so it can be trimmed without changing the caller's request.
    for (DailyOutcomeAttribution a : request.attributions) {
      a.memory_id = Trimmed(a.memory_id);
      a.recall_trace_id = Trimmed(a.recall_trace_id);
      a.effect = Trimmed(a.effect);
      a.evidence_type = Trimmed(a.evidence_type);
      a.rationale = Trimmed(a.rationale);
      WriteJson(w, a);
    }
    w.EndArray();
  }
  if (!request.verification.empty()) {
    w.Key("verification");
    types::WriteJsonMap(w, request.verification);
  }
  w.EndObject();
  Result<std::string> body = w.Finish();
  if (!body) return Fail(body.error());
  Result<std::string> answer =
      DoJSON(ctx, "POST", "/v1/outcomes/report", std::move(*body), cfg_.write_timeout);
  if (!answer) return Fail(answer.error());
  DailyOutcomeReportResponse out;
  if (!answer->empty()) {
    if (Status s = json::DecodeInto(*answer, out); !s) out = DailyOutcomeReportResponse{};
  }
  out.raw = std::move(*answer);
  return out;
}

Result<std::string> OstrelHTTPDailyBackend::RunConsolidation(const ContextPtr& ctx, int64_t limit,
                                                             std::string_view project_id) {
  json::Writer w;
  w.BeginObject()
      .Field("tenant_id", cfg_.tenant_id)
      .Field("user_id", cfg_.user_id)
      .FieldOmitEmpty("project_id", Trimmed(project_id))
      .Field("limit", limit > 0 ? limit : kDefaultConsolidationLimit)
      .EndObject();
  Result<std::string> body = w.Finish();
  if (!body) return Fail(body.error());
  return DoJSON(ctx, "POST", "/v1/consolidation/run", std::move(*body), cfg_.write_timeout);
}

Result<std::string> OstrelHTTPDailyBackend::ListConsolidationProposals(const ContextPtr& ctx,
                                                                       std::string_view status) {
  std::string query;
  // A non-blank status goes first and is query-escaped, like the tenant and user ids.
  if (std::string s = Trimmed(status); !s.empty()) query = "status=" + net::QueryEscape(s) + "&";
  query += "tenant_id=" + net::QueryEscape(cfg_.tenant_id) +
           "&user_id=" + net::QueryEscape(cfg_.user_id);
  return DoJSON(ctx, "GET", "/v1/consolidation/proposals?" + query, std::nullopt,
                cfg_.write_timeout);
}

Result<std::string> OstrelHTTPDailyBackend::CommitConsolidationProposal(
    const ContextPtr& ctx, std::string_view proposal_id) {
  Result<std::string> id = OstrelPathID(proposal_id, "proposal_id");
  if (!id) return Fail(id.error());
  return DoJSON(ctx, "POST", "/v1/consolidation/proposals/" + *id + "/commit", std::nullopt,
                cfg_.write_timeout);
}

Result<std::string> OstrelHTTPDailyBackend::RejectConsolidationProposal(
    const ContextPtr& ctx, std::string_view proposal_id, std::string_view reason) {
  Result<std::string> id = OstrelPathID(proposal_id, "proposal_id");
  if (!id) return Fail(id.error());
  std::string why = Trimmed(reason);
  // A blank reason is replaced by kOstrelDefaultRejectReason, so the body always carries one.
  if (why.empty()) why = kOstrelDefaultRejectReason;
  json::Writer w;
  w.BeginObject().Field("reason", why).EndObject();
  Result<std::string> body = w.Finish();
  if (!body) return Fail(body.error());
  return DoJSON(ctx, "POST", "/v1/consolidation/proposals/" + *id + "/reject", std::move(*body),
                cfg_.write_timeout);
}

Result<OstrelIdentity> OstrelHTTPDailyBackend::Me(const ContextPtr& ctx) {
  Result<std::string> answer = DoJSON(ctx, "GET", "/v1/me", std::nullopt, cfg_.timeout);
  if (!answer) return Fail(answer.error());
  OstrelIdentity out;
  // An empty body yields a default identity rather than a decode error.
  if (answer->empty()) return out;
  if (Status s = json::DecodeInto(*answer, out); !s) {
    return Fail(Misconfigured("decode me response: " + s.error().Message()));
  }
  return out;
}

}  // namespace orvello::longmemory
