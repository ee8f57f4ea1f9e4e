// The client of Ostrel, the managed service that keeps DAILY (episodic) memory: JSON over
// HTTP(S) with a bearer token to endpoints under /v1/ of one configured base URL. With
// memory.daily_backend "ostrel" it is the memory service's DailyBackend (recall before a turn,
// writes after it through the DAILY outbox) and the outbox worker's sender; the memory tools
// call its other operations directly.
//
//   auto backend = NewConfiguredDailyBackend(cfg);   // nullptr for the local backend
//   if (!backend) ...                                 // a misconfiguration
//   if (*backend) service->SetDailyBackend(*backend);
//   auto worker = service->NewDailyOutboxWorker({}); // nullptr unless Ostrel with an outbox
//
// Every failure of a request is of one class: ErrOstrelAuth, ErrOstrelRetryable or
// ErrOstrelMisconfigured (ostrel_errors.h); the request core below says which. Requests never
// follow redirects (a 3xx is a misconfiguration), so the token never reaches another origin;
// they dial through the endpoint policy (local addresses only with allow_local_endpoints, also
// for names that resolve to them). The token appears in no error: an answer that echoes it is
// redacted.
//
// What is sent passes the local memory's text check first (IsUnsafeMemoryText): a turn whose
// user or assistant text fails it is not queued; a job that fails it is refused as
// misconfigured; a search or direct write fails with "memory text is unsafe"; a recall whose
// message fails it searches "recent daily context" instead.
//
// Thread safety: thread-safe. Recall, the worker's sends, the memory tools and the host's
// status calls share one backend; mu_ guards the recall health only and is never held during
// a request. The token file is read for every request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "longmemory/daily_outbox.h"
#include "longmemory/daily_outbox_worker.h"
#include "longmemory/ostrel_errors.h"
#include "longmemory/service.h"
#include "net/url.h"
#include "types/json_fields.h"

namespace orvello::net {
class Client;
}

namespace orvello::longmemory {

namespace internal {
struct OstrelSearchAnswer;
}

inline constexpr std::string_view kOstrelRecentQuery = "recent daily context";
inline constexpr std::string_view kOstrelContextHeader = "Relevant daily memories from Ostrel:\n";
inline constexpr std::string_view kOstrelEmptyEvidence = "empty daily memory evidence";
inline constexpr std::string_view kOstrelDefaultRejectReason = "rejected_by_request";
// Answers are read up to this many bytes; the rest is ignored.
inline constexpr size_t kOstrelMaxAnswer = 1 << 20;
// Bytes of a failed answer's body that its error shows.
inline constexpr size_t kOstrelMaxErrorBody = 4096;

// Settings of one backend. Blank texts and zero or negative numbers take the defaults; a
// non-blank text is kept as given.
struct OstrelHTTPDailyBackendConfig {
  std::string endpoint;           // base URL, may carry a path prefix; required
  std::string token;              // bearer token given inline
  std::string token_file;         // file holding the token (expanded), read for every request
  std::string tenant_id;          // "tenant_local"
  std::string user_id;            // "orvello_desktop_user"
  std::string agent_id;           // "orvello-desktop"
  std::string domain;             // "coding"
  std::string task_type;          // "chat"
  int64_t top_k = 0;              // results of a search; 6
  int64_t max_context_chars = 0;  // characters of the recalled block; 3000
  Duration timeout{0};            // recall and Me; 3 s
  Duration write_timeout{0};      // every other request; 30 s
  std::string outbox_dir;         // DAILY outbox folder (expanded); blank: no outbox
  int64_t circuit_failures = 0;   // retryable recall failures that open the circuit; 3
  Duration circuit_cooldown{0};   // how long it stays open; 60 s
  // nullptr: a client that dials through the endpoint policy with the proxy of the
  // environment and no overall time-out (each request has its deadline).
  std::shared_ptr<net::Client> http_client;
  bool allow_local_endpoints = false;  // loopback, private and link-local hosts, and then http
  // The clock of the recall circuit and the outbox; nullptr: the system clock. It must
  // outlive the backend.
  Clock* clock = nullptr;
};

// ---------------------------------------------------------------------------------------
// Records that callers give or get

// GET /v1/me.
struct OstrelIdentity {
  std::string auth_mode;
  std::string tenant_id;
  std::string user_id;
  std::string label;
  std::string agent_id;
  std::vector<std::string> allowed_agents;
};
void WriteJson(json::Writer& w, const OstrelIdentity& v);
void ReadJson(json::ObjectReader& r, OstrelIdentity& out);

struct DailyAddDecision {
  std::string candidate_id;
  std::string memory_id;
  std::string engine_memory_id;
  std::string decision;
  std::string status;
  std::string reason;
  bool content_stored = false;
  types::JsonMap metadata;
};
void WriteJson(json::Writer& w, const DailyAddDecision& v);
void ReadJson(json::ObjectReader& r, DailyAddDecision& out);

// The answer of an add. raw: the answer's bytes as received (not part of the JSON form).
struct DailyAddResponse {
  std::vector<DailyAddDecision> decisions;
  std::string raw;
};
void ReadJson(json::ObjectReader& r, DailyAddResponse& out);

struct DailyDeleteResponse {
  std::string memory_id;
  bool deleted = false;
  std::string raw;
};
void ReadJson(json::ObjectReader& r, DailyDeleteResponse& out);

struct DailyOutcomeAttribution {
  std::string memory_id;
  std::string recall_trace_id;  // left out when empty
  std::string effect;
  std::string evidence_type;
  double confidence = 0;
  std::string rationale;    // left out when empty
  types::JsonMap metadata;  // left out when empty
};
void WriteJson(json::Writer& w, const DailyOutcomeAttribution& v);
void ReadJson(json::ObjectReader& r, DailyOutcomeAttribution& out);

// What ReportOutcome is given. Optional keys are left out when empty.
struct DailyOutcomeReportRequest {
  std::string task_id;          // optional
  std::string recall_trace_id;  // optional
  std::string outcome;
  std::vector<std::string> admitted_memory_ids;       // optional
  std::vector<DailyOutcomeAttribution> attributions;  // optional
  types::JsonMap verification;                        // optional
};
void WriteJson(json::Writer& w, const DailyOutcomeReportRequest& v);
void ReadJson(json::ObjectReader& r, DailyOutcomeReportRequest& out);

struct DailyUtilityUpdate {
  std::string memory_id;
  double before = 0;
  double delta = 0;
  double after = 0;
};

struct DailyOutcomeReportResponse {
  std::string outcome_id;
  std::string outcome;
  std::vector<std::string> admitted_memory_ids;
  std::vector<DailyUtilityUpdate> utility_updates;
  std::string raw;
};
void ReadJson(json::ObjectReader& r, DailyOutcomeReportResponse& out);

// A search's results, in the service's order.
struct DailySearchResult {
  std::string id;
  std::string engine_memory_id;
  std::string content;
  std::string allowed_effect;
  double score = 0;
  std::string memory_type;
  std::string reason;
  std::string status;
  std::string temporal_role;
};

struct DailyBlockedResult {
  std::string id;
  std::string engine_memory_id;
  std::string reason;
  double score = 0;
};

struct DailySearchResponse {
  std::string trace_id;
  std::vector<DailySearchResult> results;
  std::vector<DailyBlockedResult> blocked;
  std::string prompt_context;
};

// The number of results a search asks for beyond k (k ≤ 0 counts as 3): the larger of k and
// min(2k, 12).
int64_t ConservativeOstrelOverfetchK(int64_t k);

// id trimmed and escaped as one URL path segment; "<label> is required" when blank, "<label>
// is invalid" for "." and ".." (URL handling would make them another path).
Result<std::string> OstrelPathID(std::string_view id, std::string_view label);

class OstrelHTTPDailyBackend final : public DailyBackend,
                                     public DailyOutboxSender,
                                     public std::enable_shared_from_this<OstrelHTTPDailyBackend> {
 public:
  // Use NewOstrelHTTPDailyBackend. cfg has its defaults in place.
  OstrelHTTPDailyBackend(OstrelHTTPDailyBackendConfig cfg, net::URL base_url,
                         std::shared_ptr<DailyOutboxStore> outbox);
  ~OstrelHTTPDailyBackend() override;

  // The settings after defaults; the endpoint trimmed of blanks and trailing "/".
  const OstrelHTTPDailyBackendConfig& Config() const { return cfg_; }

  // --- DailyBackend ---

  // Searches the user's message (trimmed; "recent daily context" when blank or unsafe) with
  // the recall deadline, unless the circuit is open. The block: the header line, then the
  // service's prompt context when it is not blank and nothing is excluded, else the admitted
  // memories rendered here ("- [id] content" lines while they fit); cut to max_context_chars
  // code points. Refs: the ids of the admitted memories with content that are not excluded.
  // A retryable failure counts toward the circuit and answers no block and no error; any
  // other failure is recorded as LastError and returned.
  Result<std::optional<ContextBlock>> RecallDaily(const ContextPtr& ctx,
                                                  const ContextRequest& request) override;
  // Queues one outbox job for the turn (nothing without an outbox, or when the user or the
  // assistant text is unsafe) and answers its queued result; Enqueue's error comes back
  // unchanged. The turn never waits for the network.
  Result<std::vector<WriteResult>> WriteDaily(const ContextPtr& ctx,
                                              const DailyWriteRequest& request) override;

  // --- Outbox ---

  // POST /v1/memories/add of the job (messages: the trimmed user and assistant texts, or the
  // one "empty daily memory evidence"; scenario_id the session; the job's idempotency key;
  // source metadata) with the write deadline; the answer's bytes.
  Result<std::string> SendDailyAdd(const ContextPtr& ctx, const DailyOutboxJob& job) override;
  // The outbox worker over this backend's store with this backend as sender; nullptr without
  // an outbox.
  std::unique_ptr<DailyOutboxWorker> NewOutboxWorker(DailyOutboxWorkerConfig cfg = {});
  const std::shared_ptr<DailyOutboxStore>& OutboxStore() const { return outbox_; }

  // --- The memory tools' operations (write deadline; the recall circuit is not touched) ---

  // "query is required" for a blank query; top_k ≤ 0 takes the setting.
  Result<DailySearchResponse> SearchDaily(const ContextPtr& ctx, std::string_view query,
                                          int64_t top_k);
  // Sends the text at once (not through the outbox) as a job of its own, with session_id,
  // turn_id, channel and workspace taken from the metadata where they are texts. "text is
  // required" for a blank text. An answer that does not decode leaves decisions empty.
  Result<DailyAddResponse> AddDailyText(const ContextPtr& ctx, std::string_view text,
                                        const types::JsonMap& metadata);
  // The memory as the service answers it (raw JSON). "memory id is required".
  Result<std::string> GetDaily(const ContextPtr& ctx, std::string_view memory_id);
  Result<DailyDeleteResponse> DeleteDaily(const ContextPtr& ctx, std::string_view memory_id);
  // "outcome is required"; "admitted_memory_ids or attributions are required".
  Result<DailyOutcomeReportResponse> ReportOutcome(const ContextPtr& ctx,
                                                   const DailyOutcomeReportRequest& request);
  // limit ≤ 0: 50. Each answers the service's bytes as received.
  Result<std::string> RunConsolidation(const ContextPtr& ctx, int64_t limit,
                                       std::string_view project_id);
  Result<std::string> ListConsolidationProposals(const ContextPtr& ctx, std::string_view status);
  // "proposal_id is required" for a blank id.
  Result<std::string> CommitConsolidationProposal(const ContextPtr& ctx,
                                                  std::string_view proposal_id);
  // A blank reason sends "rejected_by_request".
  Result<std::string> RejectConsolidationProposal(const ContextPtr& ctx,
                                                  std::string_view proposal_id,
                                                  std::string_view reason);

  // Sends one local DAILY entry at once (no outbox, no retry) after the import's checks; an
  // entry they refuse fails "...: skip daily import: <reason>" of class misconfigured. An
  // answer that does not decode leaves decisions empty. (daily_import.cpp)
  Result<DailyAddResponse> ImportDailyEntry(const ContextPtr& ctx, const Entry& entry);

  // GET /v1/me with the recall deadline; an empty answer is an empty identity.
  Result<OstrelIdentity> Me(const ContextPtr& ctx);

  // --- Recall health ---

  // Whether recalls are skipped now (a cooldown runs).
  bool CircuitOpen();
  // The last recall or configuration error (trimmed); empty after a successful recall.
  std::string LastError();

  // --- The request core ---

  // One request: the body (JSON text, or nullopt for none) with Content-Type
  // application/json, the bearer token when there is one, the deadline from now. Answers the
  // first 1 MiB of a 2xx answer's body. Errors:
  //   transport failure, deadline, cancellation; 408, 425, 429, 5xx; unreadable body → retryable
  //   401, 403 → auth;  bad URL, unreadable token file, any other status → misconfigured
  // Status errors read "<class>: <code> <reason>[: <first 4096 bytes of the body>]".
  Result<std::string> DoJSON(const ContextPtr& ctx, std::string_view method,
                             std::string_view api_path, std::optional<std::string> body,
                             Duration deadline);
  // The endpoint joined with the API path (the endpoint's own path kept; the path's query
  // taken; escapes kept).
  Result<std::string> EndpointURL(std::string_view api_path) const;
  // The inline token, else the token file's trimmed content ("" for a missing file), else "".
  Result<std::string> Token() const;

 private:
  Time Now() const;
  bool InCooldown(Time t);
  void RecordSuccess();
  void RecordFailure(Time t, std::string_view text);
  void RecordConfigError(std::string_view text);
  Result<internal::OstrelSearchAnswer> Search(const ContextPtr& ctx, std::string_view query,
                                              int64_t top_k, Duration deadline);

  // Constant after construction.
  const OstrelHTTPDailyBackendConfig cfg_;
  const net::URL base_url_;
  const std::shared_ptr<net::Client> client_;
  const std::shared_ptr<DailyOutboxStore> outbox_;

  std::mutex mu_;
  int64_t failures_ = 0;    // guarded by mu_
  Time cooldown_until_;     // guarded by mu_
  std::string last_error_;  // guarded by mu_
};

// Checks the endpoint (blank: "...: ostrel_endpoint is required when daily_backend is
// ostrel"; refused by the endpoint policy: "...: invalid ostrel_endpoint: <reason>"; with a
// query or fragment: "...: ostrel_endpoint must not include query or fragment", all
// misconfigured), applies the defaults, and creates and initialises the outbox store when
// outbox_dir is set (its error comes back as it is).
Result<std::shared_ptr<OstrelHTTPDailyBackend>> NewOstrelHTTPDailyBackend(
    OstrelHTTPDailyBackendConfig cfg);
// The backend of the memory settings (normalised): the Ostrel fields, daily_top_k,
// daily_max_context_chars, the time-outs, daily_outbox_dir, the circuit and
// allow_local_endpoints. clock: as OstrelHTTPDailyBackendConfig::clock.
Result<std::shared_ptr<OstrelHTTPDailyBackend>> NewOstrelHTTPDailyBackendFromConfig(
    const Config& cfg, Clock* clock = nullptr);
// The Ostrel backend when the normalised daily_backend is "ostrel", else nullptr (the local
// backend stays); a construction error comes back.
Result<std::shared_ptr<DailyBackend>> NewConfiguredDailyBackend(const Config& cfg,
                                                                Clock* clock = nullptr);

}  // namespace orvello::longmemory
