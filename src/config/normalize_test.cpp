/*
 * Checks the configuration normalisation steps case by case. Each test builds one section, runs
 * its Normalize or Apply function in place and compares the result with an exact canonical form.
 * Path handling runs through a FixedEnvironment, so home and working folders are known and
 * expanded paths can be stated as literal strings. One test runs every step over Default() to show
 * that normalisation leaves the defaults unchanged.
 */
#include "config/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvello::config {
namespace {

using Strings = std::vector<std::string>;

// Home is /home/u and the working folder is /work/dir. Every expanded path expected below is built
// from these two; for example, rel becomes /work/dir/rel.
const Environment kEnv = FixedEnvironment("/home/u", "/work/dir");

TEST(NormalizeTest, ModelConfig) {
  struct Case {
    std::string model;
    Strings models;
    std::string want_model;
    Strings want_models;
  };
  // Model and list are trimmed, and blank or repeated list entries are dropped, keeping the first.
  // A model missing from the list is put at its front. An empty model takes the first remaining
  // entry, as in the second row, where " x " becomes both the model and the first entry.
  const Case cases[] = {
      {"  gpt-4o ", {"a", " ", "a", "b"}, "gpt-4o", {"gpt-4o", "a", "b"}},
      {"", {" x ", "y"}, "x", {"x", "y"}},
      {"", {}, "", {}},
      {"m", {}, "m", {"m"}},
      {"b", {"a", "b"}, "b", {"a", "b"}},  // already listed: order kept
      {"", {" ", ""}, "", {}},
  };
  for (const Case& c : cases) {
    ModelConfig m{
        .model = c.model, .models = c.models, .max_tokens = 10, .auto_compact_threshold = 0.5};
    NormalizeModelConfig(m);
    EXPECT_EQ(m.model, c.want_model) << c.model;
    EXPECT_EQ(m.models, c.want_models) << c.model;
  }

  struct Limits {
    int64_t max_tokens;
    double threshold;
    int64_t want_max_tokens;
    double want_threshold;
  };
  // max_tokens at or below zero becomes 4096, while any positive value, even 1, stays. A threshold
  // above 1 is clamped to 1, one at or below zero becomes 0.2, and a small positive value such as
  // 0.01 is kept.
  const Limits limits[] = {
      {0, 1.5, 4096, 1},  {-3, -1, 4096, 0.2}, {1, 0, 1, 0.2},
      {4000, 1, 4000, 1}, {7, 0.01, 7, 0.01},
  };
  for (const Limits& l : limits) {
    ModelConfig m{.max_tokens = l.max_tokens, .auto_compact_threshold = l.threshold};
    NormalizeModelConfig(m);
    EXPECT_EQ(m.max_tokens, l.want_max_tokens);
    EXPECT_EQ(m.auto_compact_threshold, l.want_threshold) << l.threshold;
  }
}

TEST(NormalizeTest, SkillsAppearanceTools) {
  // A blank global folder gets the default. Disabled names are trimmed, blanks are dropped and
  // repeats are removed: " a ", "", "b", "a" gives a, b.
  SkillsConfig s{.disabled = {" a ", "", "b", "a"}, .global_dir = "  "};
  NormalizeSkillsConfig(s);
  EXPECT_EQ(s.global_dir, "~/.config/orvello/skills");
  EXPECT_EQ(s.disabled, (Strings{"a", "b"}));
  s.global_dir = " /x ";
  NormalizeSkillsConfig(s);
  EXPECT_EQ(s.global_dir, " /x ");  // not blank: left untrimmed

  // Only dark and custom, after trimming and in lower case, survive. Another case, an empty name
  // or an unknown theme falls back to claude_light, and custom_css is not touched.
  const std::pair<std::string, std::string> themes[] = {
      {" dark ", "dark"},       {"custom", "custom"}, {"DARK", "claude_light"},
      {"Dark", "claude_light"}, {"", "claude_light"}, {"neon", "claude_light"},
  };
  for (const auto& [in, want] : themes) {
    AppearanceConfig a{.theme = in, .custom_css = "x"};
    NormalizeAppearanceConfig(a);
    EXPECT_EQ(a.theme, want) << in;
    EXPECT_EQ(a.custom_css, "x");
  }

  // confirm_writes is recomputed from the policy on each call. An unset policy becomes
  // confirm_writes and sets the flag, while any other value, even an unrecognised YOLO that is
  // left as it is, clears it.
  ToolsConfig t;
  NormalizeToolsConfig(t);
  EXPECT_EQ(t.permission_policy, kPermissionConfirmWrites);
  EXPECT_TRUE(t.confirm_writes);
  t.permission_policy = kPermissionYolo;
  NormalizeToolsConfig(t);
  EXPECT_FALSE(t.confirm_writes);
  t.permission_policy = PermissionPolicy{"YOLO"};  // not validated here
  t.confirm_writes = true;
  NormalizeToolsConfig(t);
  EXPECT_EQ(t.permission_policy.value, "YOLO");
  EXPECT_FALSE(t.confirm_writes);
}

TEST(NormalizeTest, PermissionPolicy) {
  EXPECT_TRUE(kPermissionConfirmWrites.NeedsWriteConfirmation());
  EXPECT_FALSE(kPermissionYolo.NeedsWriteConfirmation());
  EXPECT_FALSE(PermissionPolicy{"confirm_writes "}.NeedsWriteConfirmation());
  EXPECT_FALSE(PermissionPolicy{}.NeedsWriteConfirmation());

  EXPECT_EQ(ParsePermissionPolicy("yolo"), kPermissionYolo);
  EXPECT_EQ(ParsePermissionPolicy("confirm_writes"), kPermissionConfirmWrites);
  // Parsing is exact, with no trimming or case folding. The message quotes the input with embedded
  // quotes and newlines escaped.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {" yolo", "invalid permission_policy \" yolo\", want confirm_writes or yolo"},
      {"YOLO", "invalid permission_policy \"YOLO\", want confirm_writes or yolo"},
      {"", "invalid permission_policy \"\", want confirm_writes or yolo"},
      {"a\"b\n", "invalid permission_policy \"a\\\"b\\n\", want confirm_writes or yolo"},
  };
  for (const auto& [in, want] : bad) {
    Result<PermissionPolicy> p = ParsePermissionPolicy(in);
    ASSERT_FALSE(p) << in;
    EXPECT_EQ(p.error().Message(), want);
  }
}

TEST(NormalizeTest, MCPConfig) {
  // The second builtin entry already holds the international endpoint, so the cases can show that
  // only the key xmind is rewritten.
  auto make = [](bool builtin, std::string url) {
    MCPConfig m;
    m.servers["xmind"] = {.url = std::move(url), .builtin = builtin};
    m.servers["other"] = {.url = std::string(XMindMCPEndpointInternational()), .builtin = true};
    return m;
  };
  const std::string intl(XMindMCPEndpointInternational());
  const std::string china(XMindMCPEndpointChina());

  // A builtin xmind entry whose trimmed URL is the international endpoint moves to the China
  // endpoint. A non-builtin entry or a custom URL stays as given.
  MCPConfig m = make(true, " " + intl + " ");
  NormalizeMCPConfig(m);
  EXPECT_EQ(m.servers["xmind"].url, china);
  EXPECT_EQ(m.servers["other"].url, intl);  // only the "xmind" entry moves

  m = make(false, intl);
  NormalizeMCPConfig(m);
  EXPECT_EQ(m.servers["xmind"].url, intl);

  m = make(true, "https://self.example/mcp");
  NormalizeMCPConfig(m);
  EXPECT_EQ(m.servers["xmind"].url, "https://self.example/mcp");
}

TEST(NormalizeTest, TrustAndRuntimePolicy) {
  // Entries are trimmed, blanks dropped, expanded, resolved and cleaned, and then repeats after
  // expansion are dropped. So ~/p and ~/p/ collapse to /home/u/p, and /a/./b/../c and /a/c
  // collapse to /a/c, each at its first position.
  TrustConfig t{.trusted_projects = {"~/p", "~/p/", " ", "/a/./b/../c", "rel", "/a/c"}};
  NormalizeTrustConfig(t, kEnv);
  EXPECT_EQ(t.trusted_projects, (Strings{"/home/u/p", "/a/c", "/work/dir/rel"}));

  // Without a home folder an entry stays as trimmed.
  TrustConfig no_home{.trusted_projects = {" ~/p ", "/x/"}};
  NormalizeTrustConfig(no_home, FixedEnvironment("", "/cwd"));
  EXPECT_EQ(no_home.trusted_projects, (Strings{"~/p", "/x"}));

  // For both values of the flag, it is copied into all five sections, and the trusted projects are
  // normalised in the same call.
  for (bool allow : {true, false}) {
    Config c = Default();
    c.trust.allow_local_endpoints = allow;
    c.trust.trusted_projects = {"~/q"};
    ApplyTrustRuntimePolicy(c, kEnv);
    EXPECT_EQ(c.model.allow_local_endpoints, allow);
    EXPECT_EQ(c.memory.allow_local_endpoints, allow);
    EXPECT_EQ(c.tools.fetch.allow_local_endpoints, allow);
    EXPECT_EQ(c.tools.web_search.allow_local_endpoints, allow);
    EXPECT_EQ(c.tools.mcp.allow_local_endpoints, allow);
    EXPECT_EQ(c.trust.trusted_projects, (Strings{"/home/u/q"}));
  }
}

TEST(NormalizeTest, DefaultIsAlreadyNormalised) {
  Config c = Default();
  NormalizeModelConfig(c.model);
  NormalizeSkillsConfig(c.skills);
  NormalizeAppearanceConfig(c.appearance);
  NormalizeMCPConfig(c.tools.mcp);
  NormalizeToolsConfig(c.tools);
  ApplyTrustRuntimePolicy(c, kEnv);
  EXPECT_EQ(c, Default());
  EXPECT_EQ(c.model.models, (Strings{"gpt-4o"}));
}

TEST(NormalizeTest, ExpandPath) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Only ~ alone or a ~/ prefix means home, so ~user and ~\x resolve under the working folder.
  // Results are cleaned, so ../up climbs out of /work/dir and /.. stops at the root.
  const Case cases[] = {
      {"", ""},
      {"~", "/home/u"},
      {"~/a/../b", "/home/u/b"},
      {"~/", "/home/u"},
      {"~/.config/orvello/", "/home/u/.config/orvello"},
      {"~user/x", "/work/dir/~user/x"},  // only "~" and "~/" name the home folder
      {"~\\x", "/work/dir/~\\x"},
      {"rel", "/work/dir/rel"},
      {"./a//b/", "/work/dir/a/b"},
      {"../up", "/work/up"},
      {"/abs/./x/..//y/", "/abs/y"},
      {"/..", "/"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ExpandPath(c.in, kEnv);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // "~" alone is the home folder exactly as reported, not cleaned.
  EXPECT_EQ(ExpandPath("~", FixedEnvironment("/home/u/", "/")), "/home/u/");

  // A missing folder fails only the inputs that need it: ~ forms need home, and relative paths
  // need the working folder.
  const Environment no_home = FixedEnvironment("", "/cwd");
  EXPECT_EQ(ExpandPath("~", no_home).error().Message(), "$HOME is not defined");
  EXPECT_EQ(ExpandPath("~/x", no_home).error().Message(), "$HOME is not defined");
  EXPECT_EQ(ExpandPath("/abs", no_home), "/abs");  // home not needed
  const Environment no_cwd = FixedEnvironment("/h", "");
  EXPECT_FALSE(ExpandPath("rel", no_cwd));
  EXPECT_EQ(ExpandPath("~/x", no_cwd), "/h/x");
}

TEST(NormalizeTest, CleanPath) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Repeated slashes, . elements and trailing slashes go, and .. removes the element before it. A
  // leading .. stays on a relative path but is dropped at the root of an absolute one. An empty
  // result becomes ".", and names that merely contain dots are kept.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"/abc/def/", "/abc/def"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"..a/.b./...", "..a/.b./..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  // The joined result is cleaned, except that two empty parts give "" rather than ".".
  EXPECT_EQ(JoinPath("/home/u", "a/../b"), "/home/u/b");
  EXPECT_EQ(JoinPath("", "x/"), "x");
  EXPECT_EQ(JoinPath("/a/", ""), "/a");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(NormalizeTest, FixedEnvironment) {
  // A variable set to an empty value gives an empty string, which is distinct from an unset one.
  const Environment env = FixedEnvironment("/h", "/c", {{"XDG_CONFIG_HOME", ""}});
  EXPECT_EQ(env.Getenv("XDG_CONFIG_HOME"), std::optional<std::string>(""));  // set, empty
  EXPECT_EQ(env.Getenv("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(env.HomeDir(), "/h");
  EXPECT_EQ(env.CurrentDir(), "/c");
}

}  // namespace
}  // namespace orvello::config
