/*
 * Checks NormalizeConfig against an environment with a fixed home folder. One test reads every
 * default out of an empty section. The other runs a table of odd settings: each case sets fields
 * on a default Config, normalises once and checks the result, then normalises again to show that
 * the second pass changes nothing.
 */
#include "longmemory/service_config.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvello::longmemory {
namespace {

using std::chrono::seconds;

// With the home folder "/home/u", the "~" of the outbox default expands to
// "/home/u/.config/orvello/memory-outbox".
const config::Environment kEnv = config::FixedEnvironment("/home/u", "/work");

TEST(ServiceConfigTest, DefaultsOfAnEmptySection) {
  // The empty braces give a value-initialised section, so each blank or non-positive field takes
  // its default.
  const Config c = NormalizeConfig({}, kEnv);
  EXPECT_EQ(c.namespace_, "default");
  EXPECT_EQ(c.daily_backend, "local");
  EXPECT_EQ(c.daily_outbox_dir, "/home/u/.config/orvello/memory-outbox");
  EXPECT_EQ(c.ostrel_tenant_id, "tenant_local");
  EXPECT_EQ(c.ostrel_user_id, "orvello_desktop_user");
  EXPECT_EQ(c.ostrel_agent_id, "orvello-desktop");
  EXPECT_EQ(c.ostrel_domain, "coding");
  EXPECT_EQ(c.ostrel_task_type, "chat");
  EXPECT_EQ(c.ostrel_recall_timeout, seconds(3));
  EXPECT_EQ(c.ostrel_write_timeout, seconds(30));
  EXPECT_EQ(c.ostrel_circuit_failures, 3);
  EXPECT_EQ(c.ostrel_circuit_cooldown, seconds(60));
  EXPECT_EQ(c.auto_write_max_per_turn, 2);
  EXPECT_EQ(c.min_confidence_inject, 0.6);
  EXPECT_EQ(c.recent_context_days, 3);
  EXPECT_EQ(c.recent_context_max_chars, 800);
  EXPECT_EQ(c.profile_max_chars, 6000);
  EXPECT_EQ(c.daily_top_k, 3);
  EXPECT_EQ(c.daily_max_context_chars, 3000);
  // An empty retrieval_backend with an empty provider falls to lexical, because the provider is
  // not "openai".
  EXPECT_EQ(c.retrieval_backend, "lexical");
  EXPECT_EQ(c.embedding_dimensions, 1536);
  EXPECT_EQ(c.vector_index, "sidecar");
  EXPECT_EQ(c.vector_stale_batch, 16);
  EXPECT_EQ(c.graph_max_hops, 2);
  EXPECT_EQ(c.graph_max_entities, 12);
  EXPECT_EQ(c.graph_max_evidence, 24);
  // Normalisation touches none of these switches, so they keep their false starting values.
  EXPECT_FALSE(c.enabled || c.auto_recall || c.auto_write || c.relationship_index);
  // Without a home folder the outbox default stays as written.
  EXPECT_EQ(NormalizeConfig({}, config::FixedEnvironment("", "/work")).daily_outbox_dir,
            "~/.config/orvello/memory-outbox");
}

TEST(ServiceConfigTest, OddSettings) {
  // Each case changes a default Config through set and checks the normalised result through check.
  // The name is shown in failure output through SCOPED_TRACE.
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"ostrel in capitals", [](Config& c) { c.daily_backend = " OSTREL "; },
       [](const Config& c) { EXPECT_EQ(c.daily_backend, "ostrel"); }},
      {"local in any case", [](Config& c) { c.daily_backend = "LoCaL"; },
       [](const Config& c) { EXPECT_EQ(c.daily_backend, "local"); }},
      {"unknown backend", [](Config& c) { c.daily_backend = "cloud"; },
       [](const Config& c) { EXPECT_EQ(c.daily_backend, "local"); }},
      {"openai gives hybrid",
       [](Config& c) {
         // A blank retrieval word with a padded, mixed-case provider: the provider is lower-cased
         // first, so the choice sees "openai" and picks hybrid.
         c.retrieval_backend = "";
         c.embedding_provider = " OpenAI ";
       },
       [](const Config& c) {
         EXPECT_EQ(c.retrieval_backend, "hybrid");
         EXPECT_EQ(c.embedding_provider, "openai");
       }},
      {"hash gives lexical", [](Config& c) { c.embedding_provider = "hash"; },
       [](const Config& c) { EXPECT_EQ(c.retrieval_backend, "lexical"); }},
      {"unknown retrieval with openai",
       [](Config& c) {
         // An unknown retrieval word is not kept; the choice based on the provider replaces it.
         c.retrieval_backend = "vector";
         c.embedding_provider = "openai";
       },
       [](const Config& c) { EXPECT_EQ(c.retrieval_backend, "hybrid"); }},
      {"named retrieval kept",
       [](Config& c) {
         // A named backend wins over the provider: " Lexical " trims and lower-cases to lexical
         // even with openai.
         c.retrieval_backend = " Lexical ";
         c.embedding_provider = "openai";
       },
       [](const Config& c) { EXPECT_EQ(c.retrieval_backend, "lexical"); }},
      {"hybrid with hash kept",
       [](Config& c) {
         // "HYBRID" is a named backend, so it is kept even though the hash provider alone would
         // give lexical.
         c.retrieval_backend = "HYBRID";
         c.embedding_provider = "hash";
       },
       [](const Config& c) { EXPECT_EQ(c.retrieval_backend, "hybrid"); }},
      {"min confidence 0", [](Config& c) { c.min_confidence_inject = 0; },
       [](const Config& c) { EXPECT_EQ(c.min_confidence_inject, 0.6); }},
      {"min confidence -1", [](Config& c) { c.min_confidence_inject = -1; },
       [](const Config& c) { EXPECT_EQ(c.min_confidence_inject, 0.6); }},
      {"min confidence 2.5", [](Config& c) { c.min_confidence_inject = 2.5; },
       [](const Config& c) { EXPECT_EQ(c.min_confidence_inject, 2.5); }},
      {"vector index word", [](Config& c) { c.vector_index = "faiss"; },
       [](const Config& c) { EXPECT_EQ(c.vector_index, "sidecar"); }},
      {"sidecar as written", [](Config& c) { c.vector_index = " SideCar "; },
       [](const Config& c) { EXPECT_EQ(c.vector_index, " SideCar "); }},
      {"namespace kept untrimmed", [](Config& c) { c.namespace_ = " work "; },
       [](const Config& c) { EXPECT_EQ(c.namespace_, " work "); }},
      {"blank namespace", [](Config& c) { c.namespace_ = " \t"; },
       [](const Config& c) { EXPECT_EQ(c.namespace_, "default"); }},
      {"negative numbers",
       [](Config& c) {
         // Durations and integers follow the same rule: each negative value takes its default.
         c.ostrel_recall_timeout = -seconds(1);
         c.daily_top_k = -4;
         c.graph_max_hops = -1;
         c.embedding_dimensions = -8;
       },
       [](const Config& c) {
         EXPECT_EQ(c.ostrel_recall_timeout, seconds(3));
         EXPECT_EQ(c.daily_top_k, 3);
         EXPECT_EQ(c.graph_max_hops, 2);
         EXPECT_EQ(c.embedding_dimensions, 1536);
       }},
      {"large numbers kept",
       [](Config& c) {
         // No upper bound is applied, so values far above the defaults pass through unchanged.
         c.daily_top_k = 500;
         c.profile_max_chars = 1'000'000;
       },
       [](const Config& c) {
         EXPECT_EQ(c.daily_top_k, 500);
         EXPECT_EQ(c.profile_max_chars, 1'000'000);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    tc.set(c);
    // NormalizeConfig takes its settings by value, so c itself is left unchanged here.
    const Config once = NormalizeConfig(c, kEnv);
    tc.check(once);
    // The second pass must equal the first. Values kept as written, such as " SideCar " and " work
    // ", are only compared and never rewritten, so they do not drift.
    EXPECT_EQ(NormalizeConfig(once, kEnv), once);  // idempotent
  }
}

}  // namespace
}  // namespace orvello::longmemory
