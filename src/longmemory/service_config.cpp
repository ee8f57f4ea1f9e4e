/*
 * Turns the memory section of the configuration into the service's settings. FromConfig passes the
 * section through unchanged. NormalizeConfig fills a default for each blank text field and each
 * zero or negative number, and maps unknown backend words to known ones. The anonymous helpers do
 * the work for each field. embedding_provider must be lower-cased before retrieval_backend is
 * chosen, because that choice reads the lower-cased provider.
 */
#include "longmemory/service_config.h"

#include <chrono>

#include "base/text.h"
#include "config/normalize.h"

namespace orvello::longmemory {
namespace {

void DefaultIfBlank(std::string& value, std::string_view fallback) {
  // Only a value that is blank after trimming is replaced. A non-blank value keeps its surrounding
  // spaces, so " work " stays as written.
  if (text::TrimSpace(value).empty()) value = std::string(fallback);
}

template <class T>
void DefaultIfNotPositive(T& value, T fallback) {
  // Comparing with T{} works for durations, integers and doubles alike. Zero and negatives take
  // the fallback, and any positive value is kept however large it is.
  if (value <= T{}) value = fallback;
}

std::string TrimLower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

}  // namespace

Config FromConfig(const config::MemoryConfig& section) { return section; }

Config NormalizeConfig(Config c, const config::Environment& env) {
  using std::chrono::seconds;
  DefaultIfBlank(c.namespace_, "default");
  DefaultIfBlank(c.ostrel_tenant_id, "tenant_local");
  DefaultIfBlank(c.ostrel_user_id, "orvello_desktop_user");
  DefaultIfBlank(c.ostrel_agent_id, "orvello-desktop");
  DefaultIfBlank(c.ostrel_domain, "coding");
  DefaultIfBlank(c.ostrel_task_type, "chat");
  if (text::TrimSpace(c.daily_outbox_dir).empty()) {
    // Without a home folder the default stays as written.
    Result<std::string> expanded = config::ExpandPath(kDefaultDailyOutboxDir, env);
    c.daily_outbox_dir = expanded ? *expanded : std::string(kDefaultDailyOutboxDir);
  }
  c.daily_backend =
      std::string(TrimLower(c.daily_backend) == kBackendOstrel ? kBackendOstrel : kBackendLocal);
  DefaultIfNotPositive<Duration>(c.ostrel_recall_timeout, seconds(3));
  DefaultIfNotPositive<Duration>(c.ostrel_write_timeout, seconds(30));
  DefaultIfNotPositive<int64_t>(c.ostrel_circuit_failures, 3);
  DefaultIfNotPositive<Duration>(c.ostrel_circuit_cooldown, seconds(60));

  c.embedding_provider = TrimLower(c.embedding_provider);
  const std::string retrieval = TrimLower(c.retrieval_backend);
  if (retrieval == kRetrievalHybrid || retrieval == kRetrievalLexical) {
    c.retrieval_backend = retrieval;
  } else {
    // This reads the provider already lower-cased above, so " OpenAI " gives hybrid.
    c.retrieval_backend =
        std::string(c.embedding_provider == "openai" ? kRetrievalHybrid : kRetrievalLexical);
  }

  DefaultIfNotPositive<int64_t>(c.embedding_dimensions, 1536);
  // Only the comparison is trimmed and lower-cased. A value such as " SideCar " is left as
  // written, and a second pass leaves it alone too.
  if (TrimLower(c.vector_index) != kVectorIndexSidecar) {
    c.vector_index = std::string(kVectorIndexSidecar);
  }
  DefaultIfNotPositive<int64_t>(c.auto_write_max_per_turn, 2);
  DefaultIfNotPositive<double>(c.min_confidence_inject, 0.6);
  DefaultIfNotPositive<int64_t>(c.recent_context_days, 3);
  DefaultIfNotPositive<int64_t>(c.recent_context_max_chars, 800);
  DefaultIfNotPositive<int64_t>(c.profile_max_chars, 6000);
  DefaultIfNotPositive<int64_t>(c.daily_top_k, 3);
  DefaultIfNotPositive<int64_t>(c.daily_max_context_chars, 3000);
  DefaultIfNotPositive<int64_t>(c.vector_stale_batch, 16);
  DefaultIfNotPositive<int64_t>(c.graph_max_hops, 2);
  DefaultIfNotPositive<int64_t>(c.graph_max_entities, 12);
  DefaultIfNotPositive<int64_t>(c.graph_max_evidence, 24);
  return c;
}

}  // namespace orvello::longmemory
