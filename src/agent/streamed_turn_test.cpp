// Whole streamed turns through both model adapters against their loopback fake endpoints,
// with real workspace tools: the tape they leave is pinned byte for byte, and the context
// rebuilt from it is what the model was working with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/test_support.h"
#include "agent/turn.h"
#include "base/time.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "testing/fake_anthropic.h"
#include "testing/fake_openai.h"
#include "tools/builtin/read.h"
#include "tools/builtin/write.h"

namespace orvello::agent {
namespace {

using testing::FakeChannel;
using testsupport::Fixture;

const std::string kGoldenDir = std::string(ORVELLO_SOURCE_DIR) + "/testdata/agent/";
constexpr char kReadArgs[] = R"({"path":"notes.txt"})";
constexpr char kWriteArgs[] = R"({"path":"out.txt","content":"hello\n"})";

struct TurnFixture : Fixture {
  TurnFixture()
      : Fixture(FakeChannel::kEvents | FakeChannel::kStreaming | FakeChannel::kConfirmer,
                {.random = testsupport::FixedRandom()}) {
    const std::string ws = dir.Path("ws");
    std::filesystem::create_directories(ws);
    std::ofstream(ws + "/notes.txt") << "line one\nline two\n";
    tools::Registry registry = tools::NewRegistry();
    EXPECT_TRUE(registry.Register(std::make_shared<tools::builtin::ReadTool>(ws)).has_value());
    EXPECT_TRUE(registry.Register(std::make_shared<tools::builtin::WriteTool>(ws)).has_value());
    // Records the working list of every step.
    auto bus = hooks::New();
    bus->OnContext([this](const ContextPtr&, hooks::ContextEvent ev) {
      steps.push_back(ev.messages);
      return Result<hooks::ContextOutcome>(hooks::ContextOutcome{});
    });
    EXPECT_TRUE(agent
                    ->Equip([&](Equipment& e) -> Status {
                      e.tools = registry;
                      e.hooks = bus;
                      return Ok();
                    })
                    .has_value());
  }

  void Use(provider::ProviderPtr adapter) {
    EXPECT_TRUE(agent
                    ->Equip([&](Equipment& e) -> Status {
                      e.provider = std::move(adapter);
                      return Ok();
                    })
                    .has_value());
  }

  // The tape's lines with tool durations set to 0.
  std::string NormalisedTape() const {
    std::string out;
    for (const tape::Entry& e : Tape()) out += json::Encode(e).value() + "\n";
    return std::regex_replace(out, std::regex(R"(\\"duration_ms\\":[0-9]+)"),
                              R"(\"duration_ms\":0)");
  }

  void ExpectGolden(const std::string& name) const {
    const std::string path = kGoldenDir + name;
    std::string got = NormalisedTape();
    if (std::getenv("ORVELLO_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got;
    std::stringstream want;
    want << std::ifstream(path).rdbuf();
    EXPECT_EQ(got, want.str());
  }

  // The context rebuilt from the tape is the last step's working list plus the answer.
  void ExpectRebuiltContextMatches() const {
    Result<std::vector<types::MessagePtr>> rebuilt =
        buildContext(*agent->Equipped(), Background(), testsupport::kSession);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
    ASSERT_FALSE(steps.empty());
    std::vector<types::MessagePtr> want = steps.back();
    ASSERT_EQ(rebuilt->size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      const types::Message& a = *(*rebuilt)[i];
      const types::Message& b = *want[i];
      EXPECT_EQ(a.role, b.role);
      EXPECT_EQ(a.content, b.content);
      EXPECT_EQ(a.turn_id, b.turn_id);
      EXPECT_EQ(a.tool_calls, b.tool_calls);
      ASSERT_EQ(a.tool_result.has_value(), b.tool_result.has_value());
      if (a.tool_result) {
        EXPECT_EQ(a.tool_result->tool_call_id, b.tool_result->tool_call_id);
        EXPECT_EQ(a.tool_result->tool_name, b.tool_result->tool_name);
        EXPECT_EQ(a.tool_result->content, b.tool_result->content);
        EXPECT_EQ(a.tool_result->is_error, b.tool_result->is_error);
      }
    }
    EXPECT_EQ(rebuilt->back()->content, "Both done.");
  }

  std::vector<std::vector<types::MessagePtr>> steps;
};

void ExpectToolsRan(const TurnFixture& f) {
  std::ifstream written(f.dir.Path("ws/out.txt"));
  std::stringstream content;
  content << written.rdbuf();
  EXPECT_EQ(content.str(), "hello\n");
  auto confirms = f.channel->Confirms();
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].tool_name, "write");
  auto out = f.Outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->content, "Both done.");
  EXPECT_TRUE(out[0]->stream_finalized);
  auto streams = f.channel->Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].text, "Both done.");
}

TEST(StreamedTurnTest, OpenAIReadAndConfirmedWrite) {
  FakeClock clock(Date(2026, 1, 2, 3, 4, 5));
  ScopedProcessClock scoped(clock);
  testing::FakeOpenAIServer server;
  TurnFixture f;
  f.Use(testsupport::FakeOpenAIAdapter(server));
  server.Push(
      {.tool_calls = {{"call_read", "read", kReadArgs}, {"call_write", "write", kWriteArgs}},
       .usage = testing::FakeUsage{100, 20, 120}},
      {.text_piece = 3, .args_piece = 5, .interleave_tool_calls = true});
  server.Push({.content = "Both done.", .usage = testing::FakeUsage{200, 5, 205}},
              {.text_piece = 3});

  f.agent->processMessage(Background(), f.UserMessage("read notes, write out.txt"));

  ExpectToolsRan(f);
  f.ExpectGolden("golden_turn_openai.jsonl");
  f.ExpectRebuiltContextMatches();
}

TEST(StreamedTurnTest, AnthropicReadAndConfirmedWrite) {
  FakeClock clock(Date(2026, 1, 2, 3, 4, 5));
  ScopedProcessClock scoped(clock);
  testing::FakeAnthropicServer server;
  TurnFixture f;
  provider::anthropic::AnthropicConfig cfg;
  cfg.api_key = "sk-ant-test";
  cfg.api_base = server.BaseURL();
  cfg.allow_local_endpoints = true;
  f.Use(provider::anthropic::New(cfg));
  server.Push({.content = {testing::AnthropicText("Looking."),
                           testing::AnthropicToolUse("toolu_read", "read", kReadArgs),
                           testing::AnthropicToolUse("toolu_write", "write", kWriteArgs)},
               .usage = {100, 20}},
              {.text_piece = 3, .json_piece = 5});
  // The final answer arrives with pauses between its events.
  server.Push({.content = {testing::AnthropicText("Both done.")}, .usage = {200, 5}},
              {.text_piece = 3, .delay = std::chrono::milliseconds(2)});

  f.agent->processMessage(Background(), f.UserMessage("read notes, write out.txt"));

  ExpectToolsRan(f);
  f.ExpectGolden("golden_turn_anthropic.jsonl");
  f.ExpectRebuiltContextMatches();
}

}  // namespace
}  // namespace orvello::agent
