// Test fixtures of the agent: an agent on a JSON-lines tape in a temporary folder, a scripted
// model, a fake channel "desktop" and the kernel's outbound queue; a tape store that fails on
// request; readers of the tape.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/event/event.h"
#include "agent/event/payloads.h"
#include "agent/runners.h"
#include "base/chan.h"
#include "base/json.h"
#include "config/config.h"
#include "provider/openai/openai.h"
#include "tape/jsonl/store.h"
#include "tape/tape.h"
#include "testing/fake_channel.h"
#include "testing/fake_openai.h"
#include "testing/scripted_provider.h"
#include "testing/temp_dir.h"
#include "tools/tool.h"

namespace orvello::agent::testsupport {

// A tape store that fails on request and tells about appends. Set the hooks before use.
class FaultyStore final : public tape::TapeStore {
 public:
  explicit FaultyStore(std::shared_ptr<tape::TapeStore> inner) : inner_(std::move(inner)) {}

  std::function<std::optional<Error>(const tape::Entry&)> fail_append;
  std::optional<Error> fail_load;
  std::function<void(const tape::Entry&)> on_append;

  using TapeStore::Append;
  Status Append(const ContextPtr& ctx, const std::string& session_id,
                const tape::Entry* entry) override {
    if (fail_append && entry != nullptr) {
      if (auto err = fail_append(*entry)) return Fail(*err);
    }
    Status st = inner_->Append(ctx, session_id, entry);
    if (st && on_append && entry != nullptr) on_append(*entry);
    return st;
  }
  Result<std::vector<tape::Entry>> Load(const ContextPtr& ctx,
                                        const std::string& session_id) override {
    if (fail_load) return Fail(*fail_load);
    return inner_->Load(ctx, session_id);
  }

 private:
  std::shared_ptr<tape::TapeStore> inner_;
};

inline constexpr char kSession[] = "s1";

struct Fixture {
  testing::TempDir dir{"orvello-agent"};  // first: the others live in it

  explicit Fixture(unsigned abilities = testing::FakeChannel::kEvents, AgentOptions options = {})
      : tapes(tape::jsonl::NewStore(dir.Path("tapes"))),
        store(std::make_shared<FaultyStore>(tapes)),
        model(std::make_shared<testing::ScriptedProvider>()),
        outbox(std::make_shared<types::MessageQueue>(16)),
        channel(testing::FakeChannel::New("desktop", abilities)),
        agent(Agent::New("desktop-agent", outbox, std::move(options))) {
    auto cfg = std::make_shared<config::Config>(config::Default());
    EXPECT_TRUE(agent
                    ->Equip([&](Equipment& e) -> Status {
                      e.workspace = dir.Path("ws");
                      e.provider = model;
                      e.store = store;
                      e.cfg = cfg;
                      e.prompt = "You are helpful.";
                      e.channels = {{"desktop", channel}};
                      return Ok();
                    })
                    .has_value());
  }

  types::MessagePtr UserMessage(std::string content, std::string session = kSession) const {
    auto m = std::make_shared<types::Message>();
    m->session_id = std::move(session);
    m->channel = "desktop";
    m->chat_id = "chat-1";
    m->client_message_id = "client-1";
    m->role = "user";
    m->content = std::move(content);
    return m;
  }

  std::vector<tape::Entry> Tape(const std::string& session = kSession) const {
    auto entries = tapes->Load(Background(), session);
    EXPECT_TRUE(entries.has_value());
    return entries ? *entries : std::vector<tape::Entry>{};
  }

  // The data of the tape's events of that name, in order.
  std::vector<types::JsonMap> Events(const std::string& name,
                                     const std::string& session = kSession) const {
    std::vector<types::JsonMap> out;
    for (const tape::Entry& e : Tape(session)) {
      if (e.kind != tape::kKindEvent) continue;
      auto payload = json::Decode<tape::EventPayload>(e.payload);
      if (payload && payload->name == name) out.push_back(payload->data);
    }
    return out;
  }

  // The stored messages, in order.
  std::vector<tape::MessagePayload> Messages(const std::string& session = kSession) const {
    std::vector<tape::MessagePayload> out;
    for (const tape::Entry& e : Tape(session)) {
      if (e.kind != tape::kKindMessage) continue;
      auto payload = json::Decode<tape::MessagePayload>(e.payload);
      if (payload) out.push_back(*payload);
    }
    return out;
  }

  std::vector<types::MessagePtr> Outbox() const {
    std::vector<types::MessagePtr> out;
    while (auto m = outbox->TryRecv()) out.push_back(*m);
    return out;
  }

  std::shared_ptr<tape::jsonl::Store> tapes;
  std::shared_ptr<FaultyStore> store;
  std::shared_ptr<testing::ScriptedProvider> model;
  std::shared_ptr<types::MessageQueue> outbox;
  std::shared_ptr<testing::FakeChannel> channel;
  AgentPtr agent;
};

// The OpenAI-compatible adapter pointed at a fake endpoint, with no environment and no
// waiting between retries.
inline provider::ProviderPtr FakeOpenAIAdapter(const testing::FakeOpenAIServer& server) {
  provider::openai::OpenAIConfig cfg;
  cfg.api_key = "sk-test";
  cfg.api_base = server.BaseURL();
  cfg.allow_local_endpoints = true;
  provider::openai::Options opts;
  opts.lookup_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  opts.sleep = [](const ContextPtr&, Duration) { return Ok(); };
  return provider::openai::New(cfg, opts);
}

// A random source that always answers the same 8 bytes ("0102030405060708").
inline RandomSource FixedRandom() {
  return [](size_t n) -> Result<std::string> {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(char(i + 1));
    return out;
  };
}

}  // namespace orvello::agent::testsupport

namespace orvello::agent::testsupport {

// A tool whose assessment and answer a test sets; counts its runs. Thread-safe.
class FakeTool final : public tools::Tool, public tools::PermissionClassifier {
 public:
  FakeTool(std::string name, std::string cls) : name_(std::move(name)), class_(std::move(cls)) {}

  std::string text = R"({"ok":true,"summary":"done","truncated":false})";
  std::optional<Error> error;
  // When set, Run waits until its context ends and answers the context's error; `started` is
  // set when it begins to wait.
  bool block = false;
  std::shared_ptr<OneShot<bool>> started = std::make_shared<OneShot<bool>>();

  std::string Name() const override { return name_; }
  std::string Description() const override { return "fake " + name_; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  tools::PermissionAssessment Classify(std::string_view) const override {
    return {.permission_class = class_, .reason = "because", .summary = name_ + " call"};
  }
  tools::RunResult Run(const ContextPtr& ctx, std::string_view args) override {
    runs_.fetch_add(1);
    if (block) {
      started->Set(true);
      ctx->Wait();
      return {"", *ctx->Err()};
    }
    return {text, error};
  }
  int runs() const { return runs_.load(); }

 private:
  std::string name_;
  std::string class_;
  std::atomic<int> runs_{0};
};

// A runner of all three families that knows a set of names and notes the names it is asked
// for, in order. Set it up before use.
struct FakeRunner final : SubagentToolRunner, TeamToolRunner, VerifyToolRunner {
  std::set<std::string> names;
  std::vector<std::string> team_names;  // what ToolNames answers
  std::vector<std::string> asked;

  tools::RunResult RunSubagentTool(const ContextPtr&, const std::shared_ptr<channel::EventSink>&,
                                   const types::MessagePtr&, std::string_view,
                                   const types::ToolCall&) override {
    return {"{}", std::nullopt};
  }
  tools::RunResult RunTeamTool(const ContextPtr&, const std::shared_ptr<channel::EventSink>&,
                               const types::MessagePtr&, std::string_view,
                               const types::ToolCall&) override {
    return {"{}", std::nullopt};
  }
  std::string CurrentRevision(const ContextPtr&) override { return ""; }
  Result<std::vector<verify::CaseRecord>> ListCasesByTask(const ContextPtr&,
                                                          std::string_view) override {
    return std::vector<verify::CaseRecord>{};
  }
  tools::RunResult RunVerifyTool(const ContextPtr&, const std::shared_ptr<channel::EventSink>&,
                                 const types::MessagePtr&, std::string_view,
                                 const types::ToolCall&) override {
    return {"{}", std::nullopt};
  }
  std::vector<std::string> ToolNames() override { return team_names; }
  tools::ToolPtr Tool(std::string_view name) override {
    asked.emplace_back(name);
    if (!names.count(std::string(name))) return nullptr;
    return NewSubagentToolPlaceholder(std::string(name), "d", "{}");
  }
};

// The lines of a text split at line feeds, empty ones included.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = text.find('\n');
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// "tool.call pending <id>", "tool.result error <id>", ... for the channel's tool events.
inline std::vector<std::string> ToolEventLog(const testing::FakeChannel& channel) {
  std::vector<std::string> out;
  for (const auto& e : channel.Events()) {
    if (e.type == "tool.call") {
      auto p = event::DecodePayload<event::ToolCallPayload>(e);
      out.push_back("call " + p->status + " " + p->tool_call_id);
    } else if (e.type == "tool.result") {
      auto p = event::DecodePayload<event::ToolResultPayload>(e);
      out.push_back("result " + p->status + " " + p->tool_call_id);
    }
  }
  return out;
}

}  // namespace orvello::agent::testsupport
