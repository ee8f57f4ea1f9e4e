/*
 * Checks token counting and context-window arithmetic against hand-traced numbers. Tables cover
 * the character estimate and its base64 rate, the precedence of window sources, and the status
 * fields at the exact warning and critical boundaries. Other tests cover encoding choice by model
 * name, every part CountMessages adds, the JSON key order, and the equipment and session entry
 * points. The test needing real encoder tables skips when they are absent. The estimate-based ones
 * build a counter with a null encoding, so their numbers follow from estimateTextTokens alone.
 */
#include "agent/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/test_support.h"
#include "config/config.h"
#include "tokenizer/tokenizer.h"

namespace orvello::agent {
namespace {

TEST(EstimateTest, Table) {
  // 300 bytes of one base64 character clear the 256-byte minimum.
  std::string base64(300, 'A');
  struct Case {
    std::string name;
    std::string text;
    int64_t want;
  } cases[] = {
      {"empty", "", 0},
      {"11 ASCII characters", "hello world", 4},
      {"300 base64 bytes", base64, 231},
      {"255 base64 bytes: too short for base64", base64.substr(0, 255), 85},
      {"base64 with a space: the ASCII rule", base64 + " ", 101},
      {"base64 with line ends", std::string(254, 'A') + "\r\n", 197},
      {"10 characters outside ASCII", "日本語の文字列ですよ", 10},
      {"malformed bytes count one each", "ab\xff\xfe", 3},
  };
  // Traces: 255 bytes use (255 + 2) / 3 = 85. Adding a space makes 301 ASCII characters, so 303 /
  // 3 = 101. 254 characters plus "\r\n" are 256 bytes and still base64, so 256 / 1.3 = 196.9,
  // rounded up to 197. Ten non-ASCII characters give (0 + 2) / 3 + 10 = 10.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimateTextTokens(c.text), c.want);
  }
  // A counter without an encoding uses the estimate.
  TokenCounter bare("x", nullptr, true);
  // With a null encoding CountText uses the estimate, so 11 ASCII characters give 4.
  EXPECT_EQ(bare.CountText("hello world"), 4);
  EXPECT_TRUE(bare.Estimated());
}

TEST(TokenCounterTest, EncodingsPerModel) {
  // The checks below need real encodings, so the test skips when the fallback encoding cannot be
  // loaded.
  if (tokenizer::GetEncoding("cl100k_base") == nullptr) GTEST_SKIP() << "no encoder tables";
  // The padded name is trimmed before lookup and is stored trimmed.
  TokenCounter own = NewTokenCounter("  gpt-4o ");
  EXPECT_EQ(own.Model(), "gpt-4o");
  EXPECT_FALSE(own.Estimated());
  EXPECT_EQ(own.CountText("hello world"), 2);
  // Special-token text is counted as ordinary text, so the count equals the ordinary count of the
  // model's own encoding rather than one special token.
  EXPECT_EQ(own.CountText("<|endoftext|>"),
            int64_t(tokenizer::GetEncoding("o200k_base")->CountOrdinary("<|endoftext|>")));
  // A name without its own encoding still gets byte-pair counts from the fallback encoding but is
  // marked estimated.
  TokenCounter other = NewTokenCounter("claude-sonnet");
  EXPECT_TRUE(other.Estimated());
  EXPECT_EQ(other.CountText("hello world"), 2);  // cl100k_base
  EXPECT_EQ(other.CountText(""), 0);
}

TEST(TokenCounterTest, MessagesCountEveryPart) {
  TokenCounter c("x", nullptr, true);  // estimated: 3 ASCII characters a token
  auto tool = std::make_shared<types::Message>();
  tool->role = "tool";
  // Dots are outside the base64 alphabet, so 300 of them take the ASCII rule: 302 / 3 = 100.
  tool->content = std::string(300, '.');  // 100 tokens (not base64)
  // The result repeats the content, so those 100 tokens are counted twice.
  tool->tool_result = types::ToolResult{.tool_name = "bash", .content = tool->content};
  auto assistant = std::make_shared<types::Message>();
  assistant->role = "assistant";
  // "assistant" is 9 characters, giving (9 + 2) / 3 = 3. "{}" gives 1 and "text/plain" (10
  // characters) gives 4.
  assistant->tool_calls = {{.id = "1", .name = "read", .args = "{}"}};
  assistant->attachments = {{.name = "a.txt", .mime_type = "text/plain", .content = "abc"}};
  types::ToolSpec spec{
      .name = "read", .description = "Reads", .parameters = R"({"type":"object"})"};
  // Assumes json::Encode writes the spec compactly, with the keys in this order and the parameters
  // embedded as an object.
  const int64_t spec_tokens =
      estimateTextTokens(R"({"name":"read","description":"Reads","parameters":{"type":"object"}})");

  // With no prompt, messages or tools the count is 0, because overhead is only added per entry.
  EXPECT_EQ(c.CountMessages("", {}, {}), 0);
  // "abcdef" is 2 tokens, and the null message still costs its 4.
  EXPECT_EQ(c.CountMessages("abcdef", {nullptr}, {spec}), 2 + 4 + spec_tokens);
  // role 2, content 100, overhead 4, tool name 2, the result's content 100 again.
  EXPECT_EQ(c.CountMessages("", {tool}, {}), 2 + 100 + 4 + 2 + 100);
  // role 3, overhead 4; the call: name 2, args 1, 8; the attachment: 2 + 4 + 1 + 12.
  EXPECT_EQ(c.CountMessages("", {assistant}, {}), 3 + 4 + (2 + 1 + 8) + (2 + 4 + 1 + 12));
}

// Each row sets only the model name, the per-model map and the general window. The rows walk the
// precedence from map entry to known table to fallback.
TEST(ContextWindowTest, WindowPrecedence) {
  struct Case {
    std::string name;
    std::string model;
    std::map<std::string, int64_t> windows;
    int64_t window;
    int64_t want;
    bool estimated;
  } cases[] = {
      {"gpt-4o", "gpt-4o", {}, 0, 128000, false},
      {"a gpt-4o variant", "GPT-4o-mini", {}, 0, 128000, false},
      {"a gpt-4.1 variant in capitals", "  GPT-4.1-nano ", {}, 0, 1047576, false},
      {"gpt-5 codex", "gpt-5-codex-high", {}, 0, 400000, false},
      {"gpt-5", "gpt-5-mini", {}, 0, 400000, false},
      {"an older name", "gpt-4-turbo", {}, 0, 200000, true},
      {"another vendor", "claude-3-opus", {}, 0, 200000, true},
      {"setting for any model", "claude-3-opus", {}, 50000, 50000, false},
      {"per-model entry wins", " my-model ", {{"my-model", 32000}}, 50000, 32000, false},
      {"per-model entry keeps its case", "My-Model", {{"my-model", 32000}}, 0, 200000, true},
      {"zero entry ignored", "gpt-4o", {{"gpt-4o", 0}}, 0, 128000, false},
  };
  // Traces: an older name that starts with none of the known prefixes falls to 200,000, estimated.
  // " my-model " is trimmed, so its map entry wins over the 50,000 setting. A zero map entry lets
  // the known window apply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config per row, so no setting carries over between rows.
    config::ModelConfig m;
    m.model = c.model;
    m.context_windows = c.windows;
    m.context_window = c.window;
    EXPECT_EQ(ContextWindowForModel(&m), std::make_pair(c.want, c.estimated));
  }
  // A null configuration goes straight to the fallback and is estimated.
  EXPECT_EQ(ContextWindowForModel(nullptr), std::make_pair(int64_t(200000), true));
}

// Each row checks usable input, threshold, remaining tokens, their ratio, state and the used count
// echoed back.
TEST(ContextWindowTest, StatusTable) {
  struct Case {
    std::string name;
    int64_t max_tokens;
    int64_t window;  // 0: the model's own
    double threshold;
    int64_t used;
    int64_t usable, threshold_tokens, remaining;
    std::string state;
  } cases[] = {
      {"defaults", 4096, 0, 0.2, 0, 115712, 23143, 115712, "normal"},
      {"max tokens 16384", 16384, 0, 0.2, 0, 95232, 19047, 95232, "normal"},
      {"max tokens 0 acts as 4096", 0, 0, 0.2, 0, 115712, 23143, 115712, "normal"},
      {"negative max tokens", -5, 0, 0.2, 0, 115712, 23143, 115712, "normal"},
      {"a small window is used whole", 4096, 10000, 0.2, 0, 10000, 2000, 10000, "normal"},
      {"threshold 0", 4096, 0, 0, 0, 115712, 23143, 115712, "normal"},
      {"threshold -1", 4096, 0, -1, 0, 115712, 23143, 115712, "normal"},
      {"threshold 1.5", 4096, 0, 1.5, 0, 115712, 115712, 115712, "normal"},
      {"exactly 0.4 left", 4096, 10000, 0.2, 6000, 10000, 2000, 4000, "warning"},
      {"just above 0.4", 4096, 10000, 0.2, 5999, 10000, 2000, 4001, "normal"},
      {"exactly 0.2 left", 4096, 10000, 0.2, 8000, 10000, 2000, 2000, "critical"},
      {"just above 0.2", 4096, 10000, 0.2, 7999, 10000, 2000, 2001, "warning"},
      {"used above usable", 4096, 10000, 0.2, 12000, 10000, 2000, 0, "critical"},
  };
  // Traces: max tokens 16,384 also raises the reserve, giving 95,232 and a threshold of
  // ceil(19,046.4) = 19,047. Thresholds 0 and -1 fall back to 0.2, while 1.5 clamps to 1, making
  // the threshold the whole 115,712. With 10,000 usable, 7,999 used leaves 0.2001, which is
  // warning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the built-in defaults keeps the default model name, so window 0 yields its
    // known window: 115,712 = 128,000 - 4,096 - 8,192.
    config::ModelConfig m = config::Default().model;
    m.max_tokens = c.max_tokens;
    m.context_window = c.window;
    m.auto_compact_threshold = c.threshold;
    // count_estimated is false, so no row depends on the estimated flag.
    ContextWindowStatus s = windowStatusForCount(&m, c.used, false);
    EXPECT_EQ(s.usable_input_tokens, c.usable);
    EXPECT_EQ(s.threshold_tokens, c.threshold_tokens);
    EXPECT_EQ(s.remaining_tokens, c.remaining);
    // Compared as doubles because the ratio is computed in floating point.
    EXPECT_DOUBLE_EQ(s.remaining_percent, double(c.remaining) / double(c.usable));
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.used_tokens, c.used);
  }
  // Without settings: no name, 4,096 max tokens, the fallback window, estimated.
  ContextWindowStatus bare = windowStatusForCount(nullptr, 10, false);
  EXPECT_EQ(bare.model, "");
  EXPECT_EQ(bare.context_window, 200000);
  // 200,000 - 4,096 - 8,192 = 187,712.
  EXPECT_EQ(bare.usable_input_tokens, 200000 - 4096 - 8192);
  EXPECT_TRUE(bare.auto_compact_enabled);
  // Estimated because the window is the fallback, even though the count flag passed in is false.
  EXPECT_TRUE(bare.estimated);
}

TEST(ContextWindowTest, GoldenJSON) {
  ContextWindowStatus s{.model = "gpt-4o",
                        .context_window = 128000,
                        .used_tokens = 1000,
                        .remaining_tokens = 114712,
                        .remaining_percent = 0.5,
                        .usable_input_tokens = 115712,
                        .threshold_tokens = 23143,
                        .auto_compact_enabled = true,
                        .estimated = false,
                        .state = "normal"};
  // The keys follow WriteJson's order, and a fraction of 0.5 prints as 0.5.
  EXPECT_EQ(json::Encode(s).value(),
            R"({"model":"gpt-4o","context_window":128000,"used_tokens":1000,)"
            R"("remaining_tokens":114712,"remaining_percent":0.5,"usable_input_tokens":115712,)"
            R"("threshold_tokens":23143,"auto_compact_enabled":true,"estimated":false,)"
            R"("state":"normal"})");
}

TEST(ContextWindowTest, EquipmentAndSessionForms) {
  testsupport::Fixture f;
  tools::Registry registry = tools::NewRegistry();
  // One registered tool gives the registry a spec, so tool definitions contribute tokens.
  ASSERT_TRUE(registry.Register(std::make_shared<testsupport::FakeTool>("read", "read_workspace"))
                  .has_value());
  ASSERT_TRUE(f.agent
                  ->Equip([&](Equipment& e) -> Status {
                    // The registry replaces the equipment's tools, and the status reads its specs
                    // through eq.tools.
                    e.tools = registry;
                    return Ok();
                  })
                  .has_value());
  const Equipment& eq = *f.agent->Equipped();
  // Built for the model name the status reports (checked below), so its counts match the status's
  // counts.
  TokenCounter counter = NewTokenCounter("gpt-4o");
  // An empty list still counts the prompt and every tool definition.
  ContextWindowStatus empty = ContextWindowStatusOf(eq, {});
  // Even without messages the count includes the prompt and every tool spec.
  EXPECT_EQ(empty.used_tokens, counter.CountMessages(eq.prompt, {}, registry.Specs()));
  // The comparison is strict, so it shows the tool specs add tokens beyond the prompt.
  EXPECT_GT(empty.used_tokens, counter.CountText(eq.prompt));
  EXPECT_EQ(empty.model, "gpt-4o");

  // The session form counts the rebuilt context; a failed rebuild gives its error.
  f.model->Push(testing::ScriptedProvider::Text("hello there"));
  f.agent->processMessage(Background(), f.UserMessage("hi"));
  Result<ContextWindowStatus> session =
      ContextWindowStatusForSession(*f.agent, Background(), testsupport::kSession);
  ASSERT_TRUE(session.has_value());
  // The rebuilt context now holds the user message and the reply, so it exceeds the empty count.
  EXPECT_GT(session->used_tokens, empty.used_tokens);
  // A failing store load makes the rebuild fail, and the status call must return that error's
  // message unchanged.
  f.store->fail_load = Error("disk gone");
  session = ContextWindowStatusForSession(*f.agent, Background(), testsupport::kSession);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().Message(), "disk gone");
}

}  // namespace
}  // namespace orvello::agent
