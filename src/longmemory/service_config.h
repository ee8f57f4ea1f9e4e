// The settings of the memory service: the `memory` section of the configuration, normalised.
#pragma once

#include <string_view>

#include "config/config.h"
#include "config/environment.h"

namespace orvello::longmemory {

// The memory settings: the 42 fields of the configuration's memory section, with the same
// meaning (allow_local_endpoints is the run-time copy of trust.allow_local_endpoints).
using Config = config::MemoryConfig;

inline constexpr std::string_view kBackendLocal = "local";
inline constexpr std::string_view kBackendOstrel = "ostrel";
inline constexpr std::string_view kRetrievalHybrid = "hybrid";
inline constexpr std::string_view kRetrievalLexical = "lexical";
inline constexpr std::string_view kVectorIndexSidecar = "sidecar";
inline constexpr std::string_view kDefaultDailyOutboxDir = "~/.config/orvello/memory-outbox";

// The memory section as the service's settings; no normalisation.
Config FromConfig(const config::MemoryConfig& section);

// The settings with defaults in place (pure; applying it twice changes nothing):
//   namespace, the Ostrel tenant, user, agent, domain and task type and daily_outbox_dir:
//     blank → the default (the outbox folder with "~" expanded through env), else as written;
//   daily_backend: "ostrel" (trimmed, any case) stays, anything else is "local";
//   time-outs, circuit failures and cool-down, auto_write_max_per_turn, min_confidence_inject,
//     recent_context_days/_max_chars, profile_max_chars, daily_top_k, daily_max_context_chars,
//     embedding_dimensions, vector_stale_batch, graph_max_*: zero or negative → the default,
//     no upper bound;
//   embedding_provider trimmed and lower-cased; retrieval_backend "hybrid" or "lexical"
//     (trimmed, any case), else "hybrid" for the provider "openai" and "lexical" otherwise;
//   vector_index: "sidecar" unless it already is, apart from case and surrounding blanks.
Config NormalizeConfig(Config c, const config::Environment& env = config::SystemEnvironment());

}  // namespace orvello::longmemory
