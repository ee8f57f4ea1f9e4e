/*
 * Checks the YAML codec against the rules in its header. The default tree's written text is
 * compared with a golden file, and trees are written and read back to show that nothing is lost.
 * Other cases call the duration and tool-switch readers directly on single values, lay small
 * documents over a default tree to fix the overlay rules, and check the exact text of collected
 * type errors. Two helpers carry the flow: Apply parses a document and lays it over a tree, and
 * ScalarOf wraps one YAML value in a one-key document so the readers get a real node.
 */
#include "config/codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "config/normalize.h"

namespace orvello::config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads the raw bytes of a file in the testdata config directory; a file that cannot be opened
// gives an empty string, which the golden test stops on before comparing.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(ORVELLO_TESTDATA_DIR) + "/config/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that itself contains `from`
  // is not replaced again: "aXa" with "a" to "aa" becomes "aaXaa" and the loop ends.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Parses `doc` and lays it over `tree`.
Status Apply(std::string_view doc, Config& tree) {
  Result<YamlNode> node = ParseYaml(doc);
  // A parse error is passed through unchanged, so the tests see parser and decoder errors through
  // the same Status.
  if (!node) return Fail(node.error());
  return decodeYamlOnto(*node, tree);
}

YamlNode ScalarOf(std::string_view value) {
  // Putting the value behind a key lets flow forms such as "[1]" or "{a: 1}" parse as nodes; an
  // empty value gives "v: ", whose value is null, which is how the "" cases of the switch table
  // reach the readers.
  Result<YamlNode> doc = ParseYaml("v: " + std::string(value) + "\n");
  EXPECT_TRUE(doc) << value;
  // If parsing failed, the test is already marked failed and an empty node is returned so that the
  // loop over cases can go on.
  return doc ? *doc->Find("v") : YamlNode{};
}

// Compares the whole text byte for byte, so any change in key order, quoting, indentation or a
// default value must be made in the golden file too.
TEST(CodecTest, DefaultMatchesGoldenFile) {
  std::string want = ReadTestdata("default.yaml");
  ASSERT_FALSE(want.empty());
  // The service addresses are build settings.
  ReplaceAll(want, "${WEB_SEARCH_ENDPOINT}", DefaultWebSearchEndpoint());
  ReplaceAll(want, "${XMIND_MCP_URL_CN}", XMindMCPEndpointChina());
  Result<std::string> got = yamlMarshal(Default());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(CodecTest, DefaultRoundTrip) {
  Result<std::string> text = yamlMarshal(Default());
  ASSERT_TRUE(text);
  // Reading onto the defaults rather than a zero tree means the keys the writer leaves out keep
  // their default values; FullTreeRoundTrip covers the zero-tree case.
  Config read = Default();
  ASSERT_TRUE(Apply(*text, read));
  EXPECT_EQ(read, Default());
  // Every tool switch is unset, so it is written as null and leaves the tree alone.
  EXPECT_FALSE(read.tools.read.IsExplicit());
  EXPECT_TRUE(read.tools.read.enabled);
}

// A tree with every kind of value away from its default.
Config FullTree() {
  Config c = Default();
  // Texts that look like a boolean and an integer; the writer has to quote them for them to come
  // back as the same texts.
  c.model.models = {"gpt-4o", "true", "123"};
  c.model.api_key = "sk-ü\"quoted\"";
  c.model.context_window = 128000;
  // A map key spelled "null" has to stay a text key through writing and reading.
  c.model.context_windows = {{"gpt-4o", 128000}, {"null", 8}};
  c.model.auto_compact_threshold = 0.35;
  c.model.compact_prompt = "Summarise:\n- goals\n- files\n";
  // max_retries is omitted when zero, so -1 is written and must read back as a negative integer.
  c.model.max_retries = -1;
  c.model.retry_base_delay = milliseconds(250);
  c.model.retry_max_delay = minutes(2);
  c.model.dial_timeout = seconds(5);
  // Sub-second and mixed units: 1500µs is written "1.5ms", and the 1h2m3.5s sum below needs hours,
  // minutes and a fractional second in one text.
  c.model.tls_handshake_timeout = microseconds(1500);
  c.model.response_header_timeout = nanoseconds(7);
  c.model.expect_continue_timeout = hours(1) + minutes(2) + milliseconds(3500);
  // 0.1f has no exact binary value; only the shortest float32 text reads back as the same float.
  c.model.temperature = 0.1f;
  c.providers.active_id = "openai";
  // The second provider sets only id and kind, so its omitted-when-empty keys are left out and
  // must come back as zero values, while the empty name is still written.
  c.providers.items = {
      {.id = "openai",
       .name = "OpenAI",
       .kind = "openai",
       .managed = true,
       .enabled = true,
       .api_base = "https://api.example/v1",
       .api_key = "***",
       .models = {{.id = "gpt-4o",
                   .enabled = true,
                   .context_window = 1000,
                   .max_tokens = 10,
                   .supports_tools = true,
                   .supports_reasoning = true},
                  {.id = "mini", .enabled = false}}},
      {.id = "second", .name = "", .kind = "anthropic"},
  };
  // A negative duration, written with a leading minus.
  c.agent.timeout = -seconds(3);
  c.skills.disabled = {"a", "b"};
  c.memory.namespace_ = "0x10";
  c.memory.ostrel_token = "token";
  // Emptied so the key is omitted; reading onto the zero tree then leaves it empty, whereas
  // reading onto the defaults would bring the default path back.
  c.memory.ostrel_token_file = "";
  // A very small double must be written in a form that reads back to the same value.
  c.memory.min_confidence_inject = 1e-7;
  c.appearance.custom_css = "body {\n  color: red;\n}\n";
  c.channels["custom"] = {.enabled = true, .stream = false, .render = true};
  // An empty text in a list is still an element and has to survive the round trip.
  c.wechat.allowed_users = {"wx_1", ""};
  // All eight switches become explicit and off, so each is written as false instead of null.
  for (ToolEnabled* sw : {&c.tools.read, &c.tools.write, &c.tools.edit, &c.tools.apply_patch,
                          &c.tools.ls, &c.tools.find, &c.tools.grep, &c.tools.git}) {
    *sw = {.enabled = false, .set = true};
  }
  c.tools.render_ui = {.enabled = true, .set = true};
  c.tools.permission_policy = kPermissionYolo;
  // The codec writes the policy and confirm_writes as given; the rule that ties them together is
  // left to the caller.
  c.tools.confirm_writes = false;
  c.tools.mcp.servers["extra"] = {.enabled = true,
                                  .display_name = "Extra: one",
                                  .transport = "streamable_http",
                                  .url = "http://127.0.0.1:9/mcp",
                                  .builtin = false,
                                  .permissions = {.read = true, .write = false}};
  c.hooks.events["pre_tool_use"] = {
      {.matcher = "", .command = "echo hi # not a comment", .timeout = seconds(10)},
      {.matcher = "bash", .command = "", .timeout = {}},
  };
  // A hook point with an empty list is written as [] and reads back as a present, empty entry.
  c.hooks.events["turn_done"] = {};
  c.trust.trusted_projects = {"/home/u/p"};
  c.trust.allow_local_endpoints = true;
  return c;
}

TEST(CodecTest, FullTreeRoundTrip) {
  const Config want = FullTree();
  Result<std::string> text = yamlMarshal(want);
  ASSERT_TRUE(text);
  Config read;  // the zero tree: everything must come from the text
  Status s = Apply(*text, read);
  // On failure the message and the whole written text are printed, so the failing line can be
  // found.
  ASSERT_TRUE(s) << s.error().Message() << "\n" << *text;
  EXPECT_EQ(read, want) << *text;
}

TEST(CodecTest, WriterLeavesOutRuntimeFieldsAndEmptyOptionalKeys) {
  Config c = Default();
  // Unlike the omitted keys, an absent temperature is still written, as null.
  c.model.temperature.reset();
  c.model.allow_local_endpoints = true;
  c.memory.allow_local_endpoints = true;
  c.tools.fetch.allow_local_endpoints = true;
  c.tools.web_search.allow_local_endpoints = true;
  c.tools.mcp.allow_local_endpoints = true;
  c.hooks.project_config_trusted = true;
  c.hooks.blocked_project_events["pre_tool_use"] = {{.matcher = "*", .command = "x"}};
  c.hooks.blocked_project_reasons = {"reason"};
  // ostrel_token is already empty in the defaults, so emptying the file path leaves both token
  // keys out, and one search for the prefix covers both.
  c.memory.ostrel_token_file = "";
  Result<std::string> text = yamlMarshal(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  temperature: null\n"), std::string::npos);
  EXPECT_EQ(text->find("allow_local_endpoints"), std::string::npos);
  EXPECT_EQ(text->find("project_config"), std::string::npos);
  EXPECT_EQ(text->find("blocked"), std::string::npos);
  EXPECT_EQ(text->find("reason"), std::string::npos);
  EXPECT_EQ(text->find("ostrel_token"), std::string::npos);

  // trust.allow_local_endpoints is only omitted when empty, not runtime, so once true it is
  // written, and the trust section holds just that key because trusted_projects is empty.
  c.trust.allow_local_endpoints = true;
  text = yamlMarshal(c);
  EXPECT_NE(text->find("trust:\n  allow_local_endpoints: true\n"), std::string::npos);
}

TEST(CodecTest, DurationsWritten) {
  struct Case {
    Duration d;
    std::string_view text;
  };
  // Durations use the largest unit down to seconds, keeping trailing zero parts ("1h0m0s"); below
  // one second they switch to ms, µs (the U+00B5 sign) or ns, with fractions where needed.
  const Case cases[] = {
      {Duration::zero(), "0s"},     {seconds(300), "5m0s"},         {hours(1), "1h0m0s"},
      {seconds(90), "1m30s"},       {seconds(30), "30s"},           {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"}, {microseconds(1500), "1.5ms"},  {microseconds(2), "2\u00b5s"},
      {nanoseconds(250), "250ns"},  {-milliseconds(1500), "-1.5s"},
  };
  for (const Case& c : cases) {
    Config tree = Default();
    tree.agent.timeout = c.d;
    // The node text is checked before any quoting; reading the written text onto the defaults then
    // proves the value comes back, except for the 5m0s case, which equals the default anyway.
    const YamlNode doc = configToYaml(tree);
    EXPECT_EQ(doc.Find("agent")->Find("timeout")->text, c.text);
    // And it reads back unchanged.
    Result<std::string> text = yamlMarshal(tree);
    Config read = Default();
    ASSERT_TRUE(Apply(*text, read)) << c.text;
    EXPECT_EQ(read.agent.timeout, c.d) << c.text;
  }
}

TEST(CodecTest, DurationsRead) {
  struct Case {
    std::string_view value;
    Duration want;
    std::string_view error;  // empty: no error
  };
  // A plain integer is seconds, signed or not; a quoted number is a text and needs a unit, so
  // "\"90\"" fails while "\"1m\"" passes. Hex, octal and too-long integers fail with the integer
  // reader's message. The limit: 2^63−1 nanoseconds is about 9223372036.85 seconds, so 9223372036
  // fits and one more does not.
  const Case cases[] = {
      {"90", seconds(90), ""},
      {"-5", seconds(-5), ""},
      {"0", Duration::zero(), ""},
      {"+30", seconds(30), ""},
      {"1m30s", seconds(90), ""},
      {"300ms", milliseconds(300), ""},
      {"1.5h", minutes(90), ""},
      {"2h45m", hours(2) + minutes(45), ""},
      {"1\u00b5s", microseconds(1), ""},
      {"\"1m\"", minutes(1), ""},
      {"\"90\"", {}, "time: missing unit in duration \"90\""},
      {"'30'", {}, "time: missing unit in duration \"30\""},
      {"1.5", {}, "time: missing unit in duration \"1.5\""},
      {"abc", {}, "time: invalid duration \"abc\""},
      {"true", {}, "time: invalid duration \"true\""},
      {"0x10", {}, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"0o17", {}, "strconv.ParseInt: parsing \"0o17\": invalid syntax"},
      {"99999999999999999999",
       {},
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      // Seconds that do not fit in the nanosecond count.
      {"9223372037", {}, "duration of 9223372037 seconds is out of range"},
      {"-9223372037", {}, "duration of -9223372037 seconds is out of range"},
      {"9223372036", seconds(9223372036), ""},
      {"[1]", {}, "duration must be a scalar"},
      {"{a: 1}", {}, "duration must be a scalar"},
  };
  for (const Case& c : cases) {
    Result<Duration> d = readDuration(ScalarOf(c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.value << ": " << d.error().Message();
      EXPECT_EQ(*d, c.want) << c.value;
    } else {
      ASSERT_FALSE(d) << c.value;
      EXPECT_EQ(d.error().Message(), c.error) << c.value;
    }
  }

  // Inside a tree the duration reader's error comes back unchanged and stops the reading.
  Config tree = Default();
  // The duration error comes back alone, without the collected-errors wrapper; max_steps after it
  // is not needed for the check, and the tree may already be partly changed.
  Status s = Apply("agent:\n  timeout: \"90\"\n  max_steps: 5\n", tree);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "time: missing unit in duration \"90\"");
  // The same tree is reused after a failed apply; only the error text is checked, so partial
  // changes do not matter.
  s = Apply("verify:\n  timeout: [1]\n", tree);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "duration must be a scalar");
}

TEST(CodecTest, ToolSwitches) {
  struct Case {
    std::string_view value;
    bool ok;
    ToolEnabled direct;           // read on its own
    std::optional<bool> overlay;  // laid over a tree
  };
  // The two readers differ only for a mapping without a boolean `enabled`: read on its own it is
  // an explicit off, laid over a tree it is absent. Quoted "true", "yes", "1", a sequence and `on`
  // are not booleans here and fail both readers.
  const Case cases[] = {
      {"null", true, {.enabled = false, .set = false}, std::nullopt},
      {"", true, {.enabled = false, .set = false}, std::nullopt},
      {"true", true, {.enabled = true, .set = true}, true},
      {"false", true, {.enabled = false, .set = true}, false},
      {"{enabled: false}", true, {.enabled = false, .set = true}, false},
      {"{enabled: true}", true, {.enabled = true, .set = true}, true},
      {"{}", true, {.enabled = false, .set = true}, std::nullopt},
      {"{enabled: null}", true, {.enabled = false, .set = true}, std::nullopt},
      {"{other: 1}", true, {.enabled = false, .set = true}, std::nullopt},
      {"\"true\"", false, {}, std::nullopt},
      {"yes", false, {}, std::nullopt},
      {"1", false, {}, std::nullopt},
      {"[true]", false, {}, std::nullopt},
      {"{enabled: on}", false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const YamlNode node = ScalarOf(c.value);
    Result<ToolEnabled> direct = readToolEnabled(node);
    Result<std::optional<bool>> overlay = readToolEnabledOverlay(node);
    // Both readers must agree on success before their values are compared.
    ASSERT_EQ(direct.has_value(), c.ok) << c.value;
    ASSERT_EQ(overlay.has_value(), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(*direct, c.direct) << c.value;
    EXPECT_EQ(*overlay, c.overlay) << c.value;
  }
  // Quoted true is a string node, and even a single bad value is reported in the collected-errors
  // form with its line.
  Result<ToolEnabled> bad = readToolEnabled(ScalarOf("\"true\""));
  EXPECT_EQ(bad.error().Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool");

  // In a tree: a present value makes the switch explicit; {} and null leave it alone.
  Config tree = Default();
  ASSERT_TRUE(
      Apply("tools:\n  read: {}\n  write: ~\n  edit: false\n  render_ui: {enabled: true}\n", tree));
  // The default switches are on and not explicit: {} and ~ keep that, false makes edit explicit
  // and off, and render_ui's mapping makes it explicit and on.
  EXPECT_EQ(tree.tools.read, (ToolEnabled{.enabled = true, .set = false}));
  EXPECT_EQ(tree.tools.write, (ToolEnabled{.enabled = true, .set = false}));
  EXPECT_EQ(tree.tools.edit, (ToolEnabled{.enabled = false, .set = true}));
  EXPECT_EQ(tree.tools.render_ui, (ToolEnabled{.enabled = true, .set = true}));
}

TEST(CodecTest, OverlaySemantics) {
  Config tree = Default();
  tree.model.context_windows = {{"a", 1}};
  tree.hooks.events["turn_done"] = {{.matcher = "*", .command = "keep"}};
  // Each key tests one rule: 123 stays text, ~ and null keep api_key and temperature, 0x100 reads
  // as 256, unknown keys are ignored, items is replaced by one zero record, channels and servers
  // merge per name from zero records, stop_quality_gate is not trimmed, the new hook list gets "*"
  // for a missing matcher but keeps an explicit "", a bare 5 is seconds, and an empty
  // allowed_users stays empty.
  ASSERT_TRUE(Apply(R"(
model:
  model: 123
  api_key: ~
  max_tokens: 0x100
  auto_compact_threshold: 1
  temperature: null
  unknown_key: [whatever]
providers:
  items:
    - id: one
channels:
  desktop:
    stream: false
  new_one:
    render: true
tools:
  mcp:
    servers:
      xmind:
        enabled: true
        permissions:
          write: false
      fresh:
        url: https://x.example/mcp
hooks:
  builtin:
    stop_quality_gate: " strict "
  events:
    pre_tool_use:
      - command: one
      - matcher: ""
        command: "  "
        timeout: 5
wechat:
  allowed_users: []
)",
                    tree));
  // The expected tree starts from the defaults, so only the fields the document changed are set
  // below.
  Config want = Default();
  want.model.model = "123";  // any scalar is text
  want.model.max_tokens = 256;
  want.model.auto_compact_threshold = 1;
  want.model.context_windows = {{"a", 1}};
  want.providers.items = {{.id = "one"}};
  want.channels["desktop"].stream = false;
  want.channels["new_one"] = {.enabled = false, .stream = false, .render = true};
  want.tools.mcp.servers["xmind"].enabled = true;
  want.tools.mcp.servers["xmind"].permissions.write = false;
  want.tools.mcp.servers["fresh"] = {.url = "https://x.example/mcp"};
  want.hooks.builtin.stop_quality_gate = " strict ";
  want.hooks.events["turn_done"] = {{.matcher = "*", .command = "keep"}};
  want.hooks.events["pre_tool_use"] = {{.matcher = "*", .command = "one"},
                                       {.matcher = "", .command = "  ", .timeout = seconds(5)}};
  EXPECT_EQ(tree, want);

  // A hook point named without a value is emptied; other points keep their lists.
  ASSERT_TRUE(Apply("hooks:\n  events:\n    turn_done:\n", tree));
  EXPECT_TRUE(tree.hooks.events.at("turn_done").empty());
  EXPECT_EQ(tree.hooks.events.at("pre_tool_use").size(), 2u);

  // An empty mapping clears the per-model windows; a key without a value keeps them.
  ASSERT_TRUE(Apply("model:\n  context_windows:\n", tree));
  EXPECT_EQ(tree.model.context_windows.size(), 1u);
  ASSERT_TRUE(Apply("model:\n  context_windows: {}\n", tree));
  EXPECT_TRUE(tree.model.context_windows.empty());

  // An empty document and a document of comments change nothing.
  Config before = tree;
  ASSERT_TRUE(Apply("", tree));
  ASSERT_TRUE(Apply("# just a comment\n", tree));
  EXPECT_EQ(tree, before);
}

TEST(CodecTest, TypeErrorsAreCollected) {
  Config tree = Default();
  // Every bad value is reported in document order with its line, and reading goes on after each
  // one; a too-long integer is cut to seven digits and "..." in the message, and a single text
  // given for a list is rejected rather than wrapped.
  Status s = Apply(R"(model:
  max_tokens: abc
  auto_compact: 1
  models: gpt-4o
  auto_compact_threshold: "0.5"
  temperature: 1e300
channels: [x]
tools:
  bash: true
  fetch:
    max_bytes: 1.5
    user_agent: [a]
  web_search:
    limit: 99999999999999999999
)",
                   tree);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `abc` into int\n"
            "  line 3: cannot unmarshal !!int `1` into bool\n"
            "  line 4: cannot unmarshal !!str `gpt-4o` into []string\n"
            "  line 5: cannot unmarshal !!str `0.5` into float64\n"
            "  line 6: cannot unmarshal !!float `1e300` into float32\n"
            "  line 7: cannot unmarshal !!seq into map[string]ChannelConfig\n"
            "  line 9: cannot unmarshal !!bool `true` into BashConfig\n"
            "  line 11: cannot unmarshal !!float `1.5` into int\n"
            "  line 12: cannot unmarshal !!seq into string\n"
            "  line 14: cannot unmarshal !!int `9999999...` into int");

  // A document that is a plain text instead of a mapping fails as a whole, naming the Config type.
  s = Apply("just text\n", tree);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into Config");
}

TEST(CodecTest, AmbiguousTextsStayText) {
  Config c = Default();
  // Each of these would read as another type or as null if written bare; "" and "~" cover the two
  // null spellings.
  const std::string texts[] = {"true", "123", "null", "0x10", "", "1.5", "~", "yes", "-1"};
  for (const std::string& t : texts) {
    c.model.api_key = t;
    c.model.models = {t, "x"};
    // The channel map keeps the entries of earlier rounds, so each write carries every key added
    // so far.
    c.channels[t.empty() ? "empty" : t] = {.enabled = true};
    Result<std::string> text = yamlMarshal(c);
    ASSERT_TRUE(text);
    // Every text must appear in double quotes, so the check looks for the quoted form directly.
    EXPECT_NE(text->find("  api_key: \"" + t + "\"\n"), std::string::npos) << t << "\n" << *text;
    // A zero tree, so the channels read back are exactly those written, the default ones included.
    Config read;
    Status s = Apply(*text, read);
    ASSERT_TRUE(s) << t << ": " << s.error().Message();
    EXPECT_EQ(read.model.api_key, t);
    EXPECT_EQ(read.model.models, c.model.models);
    EXPECT_EQ(read.channels, c.channels);
  }
}

}  // namespace
}  // namespace orvello::config
