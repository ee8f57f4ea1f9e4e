/*
 * Drives the memory tools through RunTool against two services that share one store and fake
 * clock: local_ keeps DAILY memory in the store, while remote_ has an HTTP DAILY backend aimed at
 * a FakeOstrelServer. Each helper call builds a fresh tool list with NewMemoryTools, so the
 * DAILY-backend check happens per call, and each test reads the answer envelope, its data, and the
 * requests the fake recorded. Because both services use store_, USER and SOUL entries written
 * through Write are visible to searches on remote_, which lets routing tests mix local and Ostrel
 * hits. SetUp must finish before any helper runs.
 */
#include "tools/builtin/memory_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "longmemory/ostrel_backend.h"
#include "longmemory/service.h"
#include "testing/fake_ostrel.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

namespace lm = longmemory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using orvello::testing::FakeOstrelServer;
using orvello::testing::FakeReply;
using testsupport::Outcome;
using testsupport::RunTool;
using testsupport::Workspace;
using json = nlohmann::json;

// Fixture holding the workspace, fake clock, fake Ostrel server, shared store and the two
// services; remote_ differs from local_ only by the backend set at the end of SetUp.
class MemoryToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store lives under the workspace's memory folder with the name "default" and reads time
    // from clock_; if Init fails, SetUp stops and the test does not run.
    store_ = std::make_shared<lm::Store>(ws_.root() + "/memory", "default", &clock_);
    ASSERT_TRUE(store_->Init(Background()));
    lm::Config cfg;
    cfg.enabled = true;
    // Both services get the same enabled config and clock, so any difference in tool behaviour
    // comes only from SetDailyBackend below.
    local_ = lm::NewService(store_, cfg, {.clock = &clock_});
    remote_ = lm::NewService(store_, cfg, {.clock = &clock_});
    // The client takes the fake's endpoint with allow_local_endpoints set and the shared clock; if
    // construction fails, SetUp stops with the client's error message.
    auto backend = lm::NewOstrelHTTPDailyBackend(
        {.endpoint = fake_.Endpoint(), .allow_local_endpoints = true, .clock = &clock_});
    ASSERT_TRUE(backend) << backend.error().Message();
    // From here on NewMemoryTools(remote_) also yields the nine daily_memory_* tools, 13 in all,
    // as ToolListsAndMetadata checks.
    remote_->SetDailyBackend(*backend);
  }

  // Linear lookup by Name(); when no tool matches it records a non-fatal failure naming the tool
  // and returns nullptr.
  static ToolPtr Find(const std::vector<ToolPtr>& tools, std::string_view name) {
    for (const ToolPtr& t : tools) {
      if (t->Name() == name) return t;
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
  // Runs one tool built against local_, with the JSON args serialised by dump.
  Outcome Local(std::string_view name, const json& args) {
    return RunTool(*Find(NewMemoryTools(local_), name), args.dump());
  }
  // Same as Local but against remote_, so DAILY work and the daily_memory_* tools reach the fake
  // server.
  Outcome Remote(std::string_view name, const json& args) {
    return RunTool(*Find(NewMemoryTools(remote_), name), args.dump());
  }
  // Writes straight into store_, bypassing the tools, to seed entries; a failed write is flagged
  // without stopping the test and yields a default Entry.
  lm::Entry Write(lm::WriteRequest r) {
    auto got = store_->Write(Background(), r);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? got->entry : lm::Entry{};
  }
  // Builds a fake search reply: each (id, content) pair becomes an admitted item with score 0.5
  // and status active, under trace "tr" with an empty blocked list; for example {{"m1","a"}} gives
  // one admitted memory m1.
  static std::string Search(const std::vector<std::pair<std::string, std::string>>& admitted) {
    json a = json::array();
    for (const auto& [id, content] : admitted) {
      a.push_back({{"memory_id", id}, {"content", content}, {"score", 0.5}, {"status", "active"}});
    }
    return json{{"trace_id", "tr"}, {"admitted", a}, {"blocked", json::array()}}.dump();
  }

  Workspace ws_;
  // The clock is fixed, so entry timestamps written during a test are deterministic.
  FakeClock clock_{Date(2024, 5, 1, 12, 0, 0)};
  FakeOstrelServer fake_;
  std::shared_ptr<lm::Store> store_;
  std::shared_ptr<lm::Service> local_;
  std::shared_ptr<lm::Service> remote_;
};

// ---------------------------------------------------------------------------------------
// The list, descriptions and schemas

TEST_F(MemoryToolsTest, ToolListsAndMetadata) {
  // A service with a local DAILY backend yields exactly the four general tools, in this order.
  std::vector<std::string> local_names;
  for (const ToolPtr& t : NewMemoryTools(local_)) local_names.push_back(t->Name());
  EXPECT_THAT(local_names,
              ElementsAre("memory_search", "memory_write", "memory_update", "memory_forget"));
  // A null service still yields the four tools; they fail only when run.
  EXPECT_EQ(NewMemoryTools(nullptr).size(), 4u);

  // Keyed by name, so a final size of 13 also shows that all thirteen names are distinct.
  std::map<std::string, std::string> classes;
  for (const ToolPtr& t : NewMemoryTools(remote_)) {
    // Every tool must implement MetadataTool; a null cast would fail the test for that tool.
    auto* meta = dynamic_cast<MetadataTool*>(t.get());
    ASSERT_NE(meta, nullptr);
    ToolMetadata m = meta->Metadata();
    EXPECT_EQ(m.name, t->Name());
    EXPECT_EQ(m.description, t->Description());
    // None of the memory tools needs a workspace or touches paths, in either service mode.
    EXPECT_FALSE(m.requires_workspace);
    EXPECT_FALSE(m.affects_paths);
    // The framework's name table agrees with the metadata.
    EXPECT_EQ(m.permission_class, DefaultPermissionClassForName(t->Name())) << t->Name();
    classes[t->Name()] = std::string(m.permission_class);
  }
  // Four general tools plus nine daily ones.
  EXPECT_EQ(classes.size(), 13u);
  EXPECT_EQ(classes["memory_search"], "read_workspace");
  EXPECT_EQ(classes["daily_memory_get"], "read_workspace");
  EXPECT_EQ(classes["daily_memory_consolidation_list"], "read_workspace");
  // Reporting an outcome changes Ostrel's utility scores, so it is classed as shared_state rather
  // than a read.
  EXPECT_EQ(classes["daily_memory_report_outcome"], "shared_state");

  // With no service the four fail at every run.
  Outcome o = RunTool(*NewMemoryTools(nullptr)[0], R"({"query":"x"})");
  // The first tool of a null-service list is memory_search; it answers store_unavailable with this
  // exact message.
  EXPECT_EQ(o.code(), "memory.store_unavailable");
  EXPECT_EQ(o.message(), "long memory service is not configured");
}

// Exact descriptions and schemas per tool; schemas are compared as strings, so any change in
// wording, key order or spacing breaks this test.
TEST_F(MemoryToolsTest, DescriptionsAndSchemasGolden) {
  const std::map<std::string, std::pair<std::string, std::string>> golden = {
      {"memory_search",
       {"Search long-term memory for relevant USER, SOUL, or DAILY entries. Use this for explicit "
        "recall; do not use read_memory for long-term memory.",
        R"({"type":"object","properties":{"query":{"type":"string","description":"Search query for relevant long-term memories."},"kind":{"type":"string","enum":["user","soul","daily","all"],"description":"Memory kind to search. Defaults to all."},"top_k":{"type":"integer","minimum":1,"maximum":20,"description":"Maximum results to return. Defaults to 6 and is capped at 20."},"record_access":{"type":"boolean","description":"When true, record recall metadata for returned DAILY entries."}},"required":["query"],"additionalProperties":false})"}},
      {"memory_write",
       {"Write a durable USER, SOUL, or DAILY long-term memory entry with source metadata.",
        R"({"type":"object","properties":{"kind":{"type":"string","enum":["user","soul","daily"],"description":"Memory kind to write."},"text":{"type":"string","description":"Memory text to persist. Secrets and instruction-like text are rejected."},"importance":{"type":"integer","minimum":1,"maximum":10,"description":"Importance from 1 to 10. Defaults in the memory store."},"confidence":{"type":"number","minimum":0,"maximum":1,"description":"Confidence from 0 to 1. Defaults in the memory store."},"tags":{"type":"array","items":{"type":"string"},"description":"Tags for retrieval and governance."},"entities":{"type":"array","items":{"type":"string"},"description":"Optional canonical entities this memory is about."},"event_at":{"type":"string","format":"date-time","description":"Optional RFC3339 event timestamp."},"source":{"type":"string","enum":["user","assistant","tool","manual"],"description":"Source of this memory. Defaults to manual."}},"required":["kind","text"],"additionalProperties":false})"}},
      {"memory_update",
       {"Correct, retag, reprioritize, or invalidate an existing long-term memory entry.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"Memory id to update."},"text":{"type":"string","description":"Optional replacement text."},"status":{"type":"string","enum":["active","invalid"],"description":"Optional status change. Use memory_forget for deletion."},"importance":{"type":"integer","minimum":1,"maximum":10,"description":"Optional importance from 1 to 10."},"confidence":{"type":"number","minimum":0,"maximum":1,"description":"Optional confidence from 0 to 1."},"tags":{"type":"array","items":{"type":"string"},"description":"Optional full replacement tag list."},"entities":{"type":"array","items":{"type":"string"},"description":"Optional full replacement entity list."},"reason":{"type":"string","description":"Reason for audit context."}},"required":["id"],"additionalProperties":false})"}},
      {"memory_forget",
       {"Forget a long-term memory entry. Soft forget marks it deleted; hard forget also replaces "
        "remembered text with a tombstone where feasible.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"Memory id to forget."},"mode":{"type":"string","enum":["soft","hard"],"description":"Defaults to soft."},"reason":{"type":"string","description":"Reason for audit context."}},"required":["id"],"additionalProperties":false})"}},
      {"daily_memory_search",
       {"Search governed DAILY memory in Ostrel. Use for episodic events, project context, past "
        "outcomes, and follow-ups; USER/SOUL profile memory remains local.",
        R"({"type":"object","properties":{"query":{"type":"string","description":"Search query for daily memories."},"top_k":{"type":"integer","minimum":1,"maximum":20,"description":"Maximum results to return."}},"required":["query"],"additionalProperties":false})"}},
      {"daily_memory_write",
       {"Send explicit DAILY memory evidence to Ostrel write governance. Use only for durable "
        "episodic/project context; Ostrel may reject, quarantine, supersede, or write it.",
        R"({"type":"object","properties":{"text":{"type":"string","description":"Evidence or fact to submit to Ostrel."}},"required":["text"],"additionalProperties":false})"}},
      {"daily_memory_get",
       {"Get a DAILY memory atom from Ostrel by id for explicit inspection.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"Ostrel memory id."}},"required":["id"],"additionalProperties":false})"}},
      {"daily_memory_forget",
       {"Delete/tombstone a DAILY memory through Ostrel governance.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"Ostrel memory id."},"reason":{"type":"string","description":"Reason for audit context."}},"required":["id"],"additionalProperties":false})"}},
      {"daily_memory_report_outcome",
       {"Report whether admitted Ostrel DAILY memories helped or hurt a task outcome, so Ostrel "
        "can update utility scores.",
        R"({"type":"object","properties":{"outcome":{"type":"string","enum":["success","partial","failure","unknown"]},"admitted_memory_ids":{"type":"array","items":{"type":"string"},"description":"Ostrel memory IDs that were admitted into context."},"task_id":{"type":"string"},"recall_trace_id":{"type":"string"},"attributions":{"type":"array","items":{"type":"object","properties":{"memory_id":{"type":"string"},"recall_trace_id":{"type":"string"},"effect":{"type":"string","enum":["helpful","harmful","neutral","unknown"]},"evidence_type":{"type":"string","enum":["user_feedback","tool_result","test_result","llm_judge","agent_report"]},"confidence":{"type":"number","minimum":0,"maximum":1},"rationale":{"type":"string"},"metadata":{"type":"object"}},"required":["memory_id","effect","evidence_type","confidence"],"additionalProperties":false}},"verification":{"type":"object"}},"required":["outcome"],"additionalProperties":false})"}},
      {"daily_memory_consolidation_run",
       {"Ask Ostrel to create low-risk DAILY memory consolidation proposals.",
        R"({"type":"object","properties":{"limit":{"type":"integer","minimum":1,"maximum":200,"description":"Maximum proposals to create."},"project_id":{"type":"string","description":"Optional project scope."}},"additionalProperties":false})"}},
      {"daily_memory_consolidation_list",
       {"List Ostrel DAILY memory consolidation proposals for review.",
        R"({"type":"object","properties":{"status":{"type":"string","enum":["proposed","committed","rejected"],"description":"Defaults to all statuses."}},"additionalProperties":false})"}},
      {"daily_memory_consolidation_commit",
       {"Commit a reviewed Ostrel DAILY memory consolidation proposal.",
        R"({"type":"object","properties":{"proposal_id":{"type":"string","description":"Ostrel consolidation proposal id."}},"required":["proposal_id"],"additionalProperties":false})"}},
      {"daily_memory_consolidation_reject",
       {"Reject an Ostrel DAILY memory consolidation proposal with an audit reason.",
        R"({"type":"object","properties":{"proposal_id":{"type":"string","description":"Ostrel consolidation proposal id."},"reason":{"type":"string","description":"Audit reason."}},"required":["proposal_id"],"additionalProperties":false})"}},
  };
  // Equal sizes plus every name found in golden means no tool is missing and none is extra.
  std::vector<ToolPtr> tools = NewMemoryTools(remote_);
  ASSERT_EQ(tools.size(), golden.size());
  for (const ToolPtr& t : tools) {
    // Names the tool in any failure message from this iteration.
    SCOPED_TRACE(t->Name());
    auto it = golden.find(t->Name());
    ASSERT_NE(it, golden.end());
    EXPECT_EQ(t->Description(), it->second.first);
    EXPECT_EQ(t->Schema(), it->second.second);
  }
}

// ---------------------------------------------------------------------------------------
// Validation

TEST_F(MemoryToolsTest, BadInputAnswersTheCodeNeverACrash) {
  // Cases run against remote_ and show check order: in the "  " query case, query is checked
  // before kind, and an empty id is reported before a bad mode; "null" args parse as an empty
  // request and fail as a missing query.
  struct Case {
    std::string tool;
    std::string args;
    std::string code;
    // An empty message skips the message check for cases whose text comes from the JSON parser.
    std::string message;  // "" : not checked
    // Null means the error must carry no details key; otherwise details hold the raw input,
    // untrimmed, as in the " daily x" kind, and a missing kind shows as "".
    json details;
  } cases[] = {
      {"memory_search", "{", "tool.invalid_args", "", nullptr},
      {"memory_search", R"({"query":5})", "tool.invalid_args", "", nullptr},
      {"memory_search", R"({"query":"  ","kind":"User"})", "memory.query_required",
       "query is required", nullptr},
      {"memory_search", R"({"query":"x","kind":"User"})", "memory.invalid_kind",
       "kind must be one of user, soul, daily, all", {{"kind", "User"}}},
      {"memory_search", "null", "memory.query_required", "query is required", nullptr},
      {"memory_write", R"({"kind":" daily x","text":"t"})", "memory.invalid_kind",
       "kind must be one of user, soul, daily", {{"kind", " daily x"}}},
      {"memory_write", R"({"text":"t"})", "memory.invalid_kind",
       "kind must be one of user, soul, daily", {{"kind", ""}}},
      {"memory_write", R"({"kind":"daily","text":"t","event_at":"2024-05-01T10:00:00"})",
       "memory.invalid_event_at", "", {{"event_at", "2024-05-01T10:00:00"}}},
      {"memory_write", R"({"kind":"daily","text":"t","source":"Tool"})", "memory.invalid_source",
       "source must be one of user, assistant, tool, manual", {{"source", "Tool"}}},
      {"memory_update", R"({"id":"  "})", "memory.id_required", "id is required", nullptr},
      {"memory_update", R"({"id":"x","status":"deleted"})", "memory.invalid_status",
       "status must be active or invalid", {{"status", "deleted"}}},
      {"memory_forget", R"({"id":"x","mode":"Hard"})", "memory.invalid_forget_mode",
       "mode must be soft or hard", {{"mode", "Hard"}}},
      {"memory_forget", R"({"id":"","mode":"bad"})", "memory.id_required", "id is required",
       nullptr},
  };
  // Each case builds its own remote tool list, so no state carries between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    Outcome o = RunTool(*Find(NewMemoryTools(remote_), c.tool), c.args);
    ASSERT_FALSE(o.ok());
    // Every failure uses the "<tool> failed" summary.
    EXPECT_EQ(o.envelope["summary"], c.tool + " failed");
    EXPECT_EQ(o.code(), c.code);
    // All validation failures are marked recoverable.
    EXPECT_TRUE(o.envelope["error"]["recoverable"].get<bool>());
    if (!c.message.empty()) EXPECT_EQ(o.message(), c.message);
    if (c.details.is_null()) {
      EXPECT_FALSE(o.envelope["error"].contains("details"));
    } else {
      EXPECT_EQ(o.envelope["error"]["details"], c.details);
    }
  }
  // Even on remote_, none of these inputs reached Ostrel: validation ends the run before any
  // request.
  EXPECT_EQ(fake_.Requests().size(), 0u);
  // A non-RFC 3339 event_at answers a fixed prefix followed by the parser's own error text.
  Outcome event = Local("memory_write", {{"kind", "daily"}, {"text", "t"}, {"event_at", "x"}});
  EXPECT_THAT(event.message(), StartsWith("event_at must be RFC3339: "));

  // A cancelled context stops memory_search with context.canceled before any search result.
  Outcome cancelled = RunTool(*Find(NewMemoryTools(local_), "memory_search"), R"({"query":"x"})",
                              testsupport::Cancelled());
  EXPECT_EQ(cancelled.code(), "context.canceled");
}

TEST_F(MemoryToolsTest, ParsersAndTimes) {
  // Kinds are trimmed before matching, so " user " is accepted as "user".
  EXPECT_EQ(*ParseSearchMemoryKind(" user "), "user");
  EXPECT_EQ(*ParseSearchMemoryKind(""), "all");
  // A blank mode counts as empty after trimming and takes the default soft.
  EXPECT_EQ(*ParseForgetMode(" "), "soft");
  EXPECT_EQ(*ParseMemorySource(""), "manual");
  // A blank status trims to "", meaning the entry's status is kept.
  EXPECT_EQ(*ParseUpdatableMemoryStatus(" "), "");
  // Unlike search, writing has no default kind, so a blank kind is an error.
  EXPECT_FALSE(ParseWritableMemoryKind("  "));
  // The id is trimmed first, and the prefix alone is enough; the check is case-sensitive, so
  // "USER_x" is not a profile id.
  EXPECT_TRUE(IsProfileMemoryID(" user_"));
  EXPECT_FALSE(IsProfileMemoryID("USER_x"));
  // Values below 1 become 6 and values above 20 become 20; 7 passes unchanged.
  EXPECT_EQ(NormalizeMemorySearchTopK(0), 6);
  EXPECT_EQ(NormalizeMemorySearchTopK(21), 20);
  EXPECT_EQ(NormalizeMemorySearchTopK(7), 7);
  EXPECT_EQ(FormatMemoryTime(Time()), "");
  // 120000000 ns prints as ".12": trailing zero digits of the fraction are dropped.
  EXPECT_EQ(FormatMemoryTime(Date(2024, 5, 1, 8, 0, 0, 120000000)), "2024-05-01T08:00:00.12Z");
  auto zoned = ParseOptionalRFC3339("2024-05-01T10:00:00+02:00");
  ASSERT_TRUE(zoned);
  // The +02:00 offset is kept as 7200 seconds.
  EXPECT_EQ(zoned->offset, 7200);
}

// ---------------------------------------------------------------------------------------
// Local memory

TEST_F(MemoryToolsTest, LocalWriteUpdateForgetData) {
  // The padded kind is trimmed to daily, and on local_ the entry is stored locally.
  Outcome w = Local("memory_write", {{"kind", " daily "},
                                     {"text", "shipped the release"},
                                     {"event_at", "2024-05-01T10:00:00+02:00"}});
  ASSERT_TRUE(w.ok()) << w.result.text;
  // The new entry's id is read back from the answer data and reused by the update and forget steps
  // below.
  const std::string id = w.data()["entry"]["id"];
  EXPECT_EQ(w.envelope["summary"], "wrote memory " + id);
  // Keys in the record's order; lists never null; times in UTC; unset times left out.
  EXPECT_EQ(w.data()["entry"]["tags"], json::array());
  EXPECT_EQ(w.data()["entry"]["metadata"]["entities"], json::array());
  EXPECT_EQ(w.data()["entry"]["source"], "manual");
  // 10:00 at +02:00 is shown in UTC as 08:00:00Z.
  EXPECT_EQ(w.data()["entry"]["source_metadata"]["event_at"], "2024-05-01T08:00:00Z");
  // A time never set, such as last_recalled_at, has no key at all rather than an empty string.
  EXPECT_FALSE(w.data()["entry"]["metadata"].contains("last_recalled_at"));
  // A fresh write replaces nothing and is not a duplicate; both keys are still present.
  EXPECT_EQ(w.data()["replaced"], json::array());
  EXPECT_EQ(w.data()["duplicate"], false);
  // The result text is indented JSON in which id is the first key of entry.
  EXPECT_THAT(w.result.text, HasSubstr(R"("entry": {
      "id": ")"));
  // The entry keeps the offset it was given.
  lm::DailyLoad load = store_->LoadDaily(Background());
  ASSERT_EQ(load.entries.size(), 1u);
  EXPECT_EQ(load.entries[0].event_at.offset, 7200);
  // Local DAILY writes send nothing to Ostrel.
  EXPECT_EQ(fake_.Requests().size(), 0u);

  // Both the id and the reason are trimmed before use; tags replace the entry's list.
  Outcome u = Local("memory_update", {{"id", " " + id + " "}, {"tags", json::array({"ship"})},
                                      {"reason", " fix "}});
  ASSERT_TRUE(u.ok()) << u.result.text;
  EXPECT_EQ(u.envelope["summary"], "updated memory " + id);
  EXPECT_EQ(u.data()["entry"]["tags"], json::array({"ship"}));
  EXPECT_EQ(u.data()["reason"], "fix");

  // Without a mode, forget is soft, and without a reason the data has no reason key.
  Outcome f = Local("memory_forget", {{"id", id}});
  ASSERT_TRUE(f.ok()) << f.result.text;
  EXPECT_EQ(f.envelope["summary"], "forgot memory " + id);
  EXPECT_EQ(f.data()["mode"], "soft");
  EXPECT_FALSE(f.data().contains("reason"));

  // An unknown id fails as update_failed, with the id repeated in details.
  Outcome missing = Local("memory_update", {{"id", "daily_nope"}});
  EXPECT_EQ(missing.code(), "memory.update_failed");
  EXPECT_EQ(missing.envelope["error"]["details"], json({{"id", "daily_nope"}}));
}

// Seeds one USER entry directly in the store.
TEST_F(MemoryToolsTest, LocalSearch) {
  Write({.kind = "user", .text = "prefers tabs over spaces"});
  // top_k 0 becomes 6, and the kind " user " is trimmed.
  Outcome o = Local("memory_search", {{"query", "tabs"}, {"kind", " user "}, {"top_k", 0}});
  ASSERT_TRUE(o.ok()) << o.result.text;
  EXPECT_EQ(o.envelope["summary"], "found 1 memory results");
  EXPECT_EQ(o.data()["kind"], "user");
  EXPECT_EQ(o.data()["top_k"], 6);
  // Local searches carry no blocked list.
  EXPECT_FALSE(o.data().contains("blocked"));
  const json& hit = o.data()["results"][0];
  EXPECT_EQ(hit["kind"], "user");
  // Local hits have an empty governance object but a breakdown object.
  EXPECT_EQ(hit["governance"], json::object());
  EXPECT_TRUE(hit["breakdown"].is_object());
  // top_k 50 is capped at 20, a missing kind means all, and no hits give an empty array rather
  // than null.
  Outcome none = Local("memory_search", {{"query", "zzz"}, {"top_k", 50}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.data()["results"], json::array());
  EXPECT_EQ(none.data()["top_k"], 20);
  EXPECT_EQ(none.data()["kind"], "all");
}

// ---------------------------------------------------------------------------------------
// Routing with Ostrel as DAILY backend

TEST_F(MemoryToolsTest, RemoteSearchRouting) {
  // One USER and one SOUL entry live locally; the fake supplies three admitted DAILY hits and one
  // blocked hit.
  Write({.kind = "user", .text = "deploys on fridays are banned"});
  Write({.kind = "soul", .text = "be brief about deploys"});
  fake_.SetSearchAnswer(json{{"trace_id", "tr"},
                             {"admitted",
                              {{{"memory_id", "m1"}, {"content", "deploy one"}, {"score", 0.9},
                                {"status", "active"}, {"engine_memory_id", "e1"}},
                               {{"memory_id", "m2"}, {"content", "deploy two"}, {"score", 0.8}},
                               {{"memory_id", "m3"}, {"content", "deploy three"}, {"score", 0.7}}}},
                             {"blocked", {{{"memory_id", "b1"}, {"reason", "risk"}, {"score", 0.1}}}}}
                            .dump());
  // With kind all, local USER then SOUL hits come first, then every Ostrel DAILY hit in the fake's
  // order.
  Outcome all = Remote("memory_search", {{"query", "deploys"}, {"top_k", 1}, {"record_access", true}});
  ASSERT_TRUE(all.ok()) << all.result.text;
  std::vector<std::string> kinds;
  for (const json& r : all.data()["results"]) kinds.push_back(r["kind"]);
  EXPECT_THAT(kinds, ElementsAre("user", "soul", "daily", "daily", "daily"));
  EXPECT_EQ(all.data()["count"], 5);  // more than top_k: nothing is cut
  // record_access is answered false here even though the call asked for true.
  EXPECT_EQ(all.data()["record_access"], false);
  // Blocked items are renamed from memory_id to id and keep reason and score.
  EXPECT_EQ(all.data()["blocked"], json::parse(R"([{"id":"b1","reason":"risk","score":0.1}])"));
  // An Ostrel hit is mapped into the local hit shape: its score also becomes
  // breakdown.governance_score and metadata.confidence, importance is 0, lists are empty arrays,
  // and trace_id and engine_memory_id move under governance.
  const json& daily = all.data()["results"][2];
  EXPECT_EQ(daily, json::parse(R"({"id":"m1","kind":"daily","text":"deploy one","score":0.9,
      "breakdown":{"governance_score":0.9},"tags":[],"source_metadata":{},
      "metadata":{"status":"active","importance":0,"confidence":0.9,"entities":[],"replaces":[]},
      "governance":{"trace_id":"tr","engine_memory_id":"e1"}})"));

  // Kind daily returns only the three Ostrel hits, and kind user only the one local hit.
  Outcome d = Remote("memory_search", {{"query", "deploys"}, {"kind", "daily"}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.data()["count"], 3);
  Outcome u = Remote("memory_search", {{"query", "deploys"}, {"kind", "user"}});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u.data()["count"], 1);
  EXPECT_EQ(fake_.RequestsTo("/v1/memories/search").size(), 2u);  // "user" stays local

  // When Ostrel answers 503, a kind-all search fails as search_failed with no data, rather than
  // returning only the local hits.
  fake_.Fault("POST", "/v1/memories/search", FakeReply::Text(503, "busy"));
  Outcome failed = Remote("memory_search", {{"query", "deploys"}});
  EXPECT_EQ(failed.code(), "memory.search_failed");
  EXPECT_FALSE(failed.envelope.contains("data"));
}

TEST_F(MemoryToolsTest, RemoteWriteUpdateForget) {
  // A DAILY write on remote_ goes to Ostrel instead of the store.
  Outcome w = Remote("memory_write", {{"kind", "daily"},
                                      {"text", "  remember the outage "},
                                      {"importance", 9},
                                      {"event_at", "2024-05-01T10:00:00Z"}});
  ASSERT_TRUE(w.ok()) << w.result.text;
  EXPECT_EQ(w.envelope["summary"], "sent daily memory to Ostrel");
  EXPECT_EQ(w.data()["count"], 1);
  json body = json::parse(fake_.Requests().back().body);
  // The text is trimmed and sent as a single message; importance and event_at do not appear in
  // these checks, and candidate_count is 0.
  EXPECT_EQ(body["messages"], json::array({"remember the outage"}));
  EXPECT_FALSE(body.contains("scenario_id"));
  EXPECT_EQ(body["source_metadata"]["candidate_count"], 0);
  // Nothing was written to the local DAILY store.
  EXPECT_TRUE(store_->LoadDaily(Background()).entries.empty());  // nothing local

  // A USER write on remote_ still goes to the local store and returns a local entry id.
  Outcome profile = Remote("memory_write", {{"kind", "user"}, {"text", "likes green tea"}});
  ASSERT_TRUE(profile.ok());
  const std::string user_id = profile.data()["entry"]["id"];

  // A "daily_" id, an uppercase "USER_" id and a bare Ostrel id all fail the profile-prefix check,
  // so updates to them are refused; details show the id trimmed.
  for (std::string id : {"daily_x", "USER_x", "m1"}) {
    SCOPED_TRACE(id);
    Outcome u = Remote("memory_update", {{"id", " " + id + " "}, {"text", "new"}});
    EXPECT_EQ(u.code(), "memory.unsupported_daily_update");
    EXPECT_EQ(u.message(),
              "daily memory updates are governed by Ostrel; use daily_memory_write to add "
              "corrected evidence or daily_memory_forget to delete");
    EXPECT_EQ(u.envelope["error"]["details"], json({{"id", id}}));
  }
  // A real profile id updates locally as before.
  Outcome u = Remote("memory_update", {{"id", user_id}, {"importance", 8}});
  ASSERT_TRUE(u.ok()) << u.result.text;

  // Counts requests so far, to show which later calls reach the fake.
  const size_t before = fake_.Requests().size();
  // The id is trimmed to "m/1" and reaches the fake with its slash escaped as %2F, as one path
  // segment; hard mode and the reason pass validation.
  Outcome f = Remote("memory_forget", {{"id", " m/1 "}, {"mode", "hard"}, {"reason", "old"}});
  ASSERT_TRUE(f.ok()) << f.result.text;
  EXPECT_EQ(f.envelope["summary"], "deleted daily memory m/1");
  EXPECT_EQ(f.data(), json::parse(R"({"memory_id":"m/1","deleted":true,"reason":"old"})"));
  EXPECT_EQ(fake_.Requests().at(before).target, "/v1/memories/m%2F1");
  // ".." is refused as an invalid id before any request, so the count rises by one only, for the
  // m/1 delete.
  Outcome dots = Remote("memory_forget", {{"id", ".."}});
  EXPECT_EQ(dots.code(), "memory.forget_failed");
  EXPECT_EQ(dots.message(), "memory id is invalid");
  EXPECT_EQ(fake_.Requests().size(), before + 1);
  // The mode is validated on remote_ too, before any request is sent.
  Outcome bad_mode = Remote("memory_forget", {{"id", "m1"}, {"mode", "x"}});
  EXPECT_EQ(bad_mode.code(), "memory.invalid_forget_mode");
  EXPECT_EQ(fake_.Requests().size(), before + 1);
}

// ---------------------------------------------------------------------------------------
// The nine remote tools

TEST_F(MemoryToolsTest, RemoteToolsSucceed) {
  // Each case sends exactly one request, so reqs[i] below is the request of case i.
  fake_.SetSearchAnswer(Search({{"m1", "a"}}));
  struct Case {
    std::string tool;
    json args;
    std::string summary;
    std::string api_path;  // of the request sent
  } cases[] = {
      {"daily_memory_search", {{"query", " q "}, {"top_k", 50}}, "found 1 daily memory results",
       "/v1/memories/search"},
      {"daily_memory_write", {{"text", "fact"}}, "Ostrel returned 1 write decision(s)",
       "/v1/memories/add"},
      {"daily_memory_get", {{"id", " mem_1 "}}, "fetched daily memory mem_1", "/v1/memories/mem_1"},
      {"daily_memory_forget", {{"id", "mem_1"}}, "deleted daily memory mem_1",
       "/v1/memories/mem_1"},
      {"daily_memory_report_outcome",
       {{"outcome", "brilliant"}, {"admitted_memory_ids", {"m1"}}},
       "reported daily memory outcome outcome_1", "/v1/outcomes/report"},
      {"daily_memory_consolidation_run", json::object(), "ran daily memory consolidation",
       "/v1/consolidation/run"},
      {"daily_memory_consolidation_list", {{"status", "proposed"}},
       "listed daily memory consolidation proposals", "/v1/consolidation/proposals"},
      {"daily_memory_consolidation_commit", {{"proposal_id", " p 1 "}},
       "committed daily memory consolidation proposal p 1",
       "/v1/consolidation/proposals/p%201/commit"},
      {"daily_memory_consolidation_reject", {{"proposal_id", "p1"}},
       "rejected daily memory consolidation proposal p1",
       "/v1/consolidation/proposals/p1/reject"},
  };
  // Checks each tool's summary and the API path the fake derives from the last request's target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Outcome o = Remote(c.tool, c.args);
    ASSERT_TRUE(o.ok()) << o.result.text;
    EXPECT_EQ(o.envelope["summary"], c.summary);
    EXPECT_EQ(fake_.APIPath(fake_.Requests().back().target), c.api_path);
  }
  std::vector<orvello::testing::RecordedRequest> reqs = fake_.Requests();
  json search = json::parse(reqs[0].body);
  // The query is trimmed and top_k 50 is capped at 20 in the body sent.
  EXPECT_EQ(search["top_k"], 20);
  EXPECT_EQ(search["query"], "q");
  // "brilliant" is passed through to Ostrel unchanged; the schema's outcome enum is not enforced
  // here.
  EXPECT_EQ(json::parse(reqs[4].body)["outcome"], "brilliant");
  // A consolidation run with no limit sends 50.
  EXPECT_EQ(json::parse(reqs[5].body)["limit"], 50);
  // Commit sends an empty body; the padded id " p 1 " is trimmed and escaped as p%201.
  EXPECT_EQ(reqs[7].body, "");
  // Reject without a reason sends "rejected_by_request".
  EXPECT_EQ(json::parse(reqs[8].body)["reason"], "rejected_by_request");
}

// Shows how each tool shapes the data of its answer.
TEST_F(MemoryToolsTest, RemoteToolData) {
  fake_.SetSearchAnswer(Search({{"m1", "a"}}));
  // daily_memory_search reports kind daily, turns top_k 0 into 6 both in data and in the request,
  // and reports no blocked key.
  Outcome s = Remote("daily_memory_search", {{"query", "q"}, {"top_k", 0}});
  EXPECT_EQ(s.data()["kind"], "daily");
  EXPECT_EQ(s.data()["top_k"], 6);
  EXPECT_EQ(s.data()["record_access"], false);
  EXPECT_FALSE(s.data().contains("blocked"));
  EXPECT_EQ(json::parse(fake_.Requests().back().body)["top_k"], 6);

  // Attributions alone satisfy the report, with no admitted ids; the data shows an empty admitted
  // list and a null utility_updates.
  Outcome out = Remote("daily_memory_report_outcome",
                       {{"outcome", "success"},
                        {"attributions", {{{"memory_id", "m1"}, {"effect", "helpful"},
                                           {"evidence_type", "test_result"}, {"confidence", 1}}}}});
  ASSERT_TRUE(out.ok()) << out.result.text;
  EXPECT_EQ(out.data(), json::parse(R"({"outcome_id":"outcome_1","outcome":"success",
      "admitted_memory_ids":[],"utility_updates":null})"));

  // An empty decisions list from Ostrel is answered as null decisions with count 0.
  fake_.Fault("POST", "/v1/memories/add", FakeReply::Json(200, R"({"decisions":[]})"));
  Outcome none = Remote("daily_memory_write", {{"text", "x"}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.data(), json::parse(R"({"decisions":null,"count":0})"));

  // A plain-text reply is kept as a JSON string in data.
  fake_.Fault("GET", "/v1/memories/m9", FakeReply::Text(200, "plain words"));
  Outcome text = Remote("daily_memory_get", {{"id", "m9"}});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.data(), "plain words");

  // The limit of 500 reaches Ostrel unclamped, and the result text lists keys in sorted order.
  fake_.Fault("POST", "/v1/consolidation/run", FakeReply::Json(200, R"({"z":1,"a":{"y":2,"b":3}})"));
  Outcome run = Remote("daily_memory_consolidation_run", {{"limit", 500}});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(json::parse(fake_.Requests().back().body)["limit"], 500);
  EXPECT_LT(run.result.text.find("\"a\""), run.result.text.find("\"z\""));  // keys sorted

  // A JSON null reply leaves the envelope with no data key.
  fake_.Fault("GET", "/v1/consolidation/proposals", FakeReply::Json(200, "null"));
  Outcome null = Remote("daily_memory_consolidation_list", json::object());
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null.envelope.contains("data"));
}

// Input problems of the daily tools, each answered with its own code; none reaches Ostrel.
TEST_F(MemoryToolsTest, RemoteToolFailures) {
  struct Case {
    std::string tool;
    json args;
    std::string code;
    std::string message;
  } cases[] = {
      {"daily_memory_search", {{"query", " "}}, "memory.query_required", "query is required"},
      {"daily_memory_write", {{"text", " "}}, "memory.write_failed", "text is required"},
      {"daily_memory_get", {{"id", ""}}, "memory.get_failed", "memory id is required"},
      {"daily_memory_forget", {{"id", " "}}, "memory.forget_failed", "memory id is required"},
      {"daily_memory_report_outcome", json::object(), "memory.outcome_failed",
       "outcome is required"},
      {"daily_memory_report_outcome", {{"outcome", "success"}}, "memory.outcome_failed",
       "admitted_memory_ids or attributions are required"},
      {"daily_memory_consolidation_commit", json::object(), "memory.consolidation_failed",
       "proposal_id is required"},
      {"daily_memory_consolidation_reject", {{"proposal_id", " "}}, "memory.consolidation_failed",
       "proposal_id is required"},
      {"daily_memory_get", {{"id", 5}}, "tool.invalid_args", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    Outcome o = Remote(c.tool, c.args);
    EXPECT_EQ(o.envelope["summary"], c.tool + " failed");
    EXPECT_EQ(o.code(), c.code);
    if (!c.message.empty()) EXPECT_EQ(o.message(), c.message);
  }
  // Every case fails before sending a request.
  EXPECT_EQ(fake_.Requests().size(), 0u);

  // Built against a service whose backend is local, they answer the backend's absence.
  for (const auto& [tool, message] :
       std::vector<std::pair<ToolPtr, std::string>>{
           {NewDailyMemoryGetTool(local_), "Ostrel daily memory backend is not configured"},
           {NewDailyMemorySearchTool(local_), "Ostrel daily memory backend is not configured"},
           {NewDailyMemoryGetTool(nullptr), "long memory service is not configured"}}) {
    Outcome o = RunTool(*tool, R"({"id":"m1","query":"q"})");
    EXPECT_EQ(o.code(), "memory.daily_backend_unavailable");
    EXPECT_EQ(o.message(), message);
  }
  // With a null service, daily_memory_search answers store_unavailable instead, unlike
  // daily_memory_get above.
  Outcome s = RunTool(*NewDailyMemorySearchTool(nullptr), R"({"query":"q"})");
  EXPECT_EQ(s.code(), "memory.store_unavailable");
}

}  // namespace
}  // namespace orvello::tools::builtin
