/*
 * Table-driven tests for ValidateRuntime and NeedsOnboarding. Each Runtime case puts its
 * ModelConfig into a Default() tree and validates it with a FixedEnvironment that carries the
 * case's variables, then compares the error message, with "" meaning success. Each NeedsOnboarding
 * case writes an optional user file into a fresh TempHome, sets the variables, and checks both the
 * flag and the start of any error. A last case makes the configuration lookup itself fail.
 */
#include "config/validate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/test_fixture.h"

namespace orvello::config {
namespace {

using testfixture::TempHome;
using testfixture::WriteText;

TEST(ValidateTest, Runtime) {
  // The two key messages differ only in the variable they name, which follows the provider:
  // anthropic asks for ANTHROPIC_API_KEY, openai or empty asks for OPENAI_API_KEY.
  const std::string kOpenAIKey =
      "model API key is required; set OPENAI_API_KEY or run `orvello onboard`";
  const std::string kAnthropicKey =
      "model API key is required; set ANTHROPIC_API_KEY or run `orvello onboard`";
  const std::string kLocal =
      "model API base is not trusted: local and private network endpoints require "
      "trust.allow_local_endpoints";
  struct Case {
    std::string name;
    ModelConfig model;
    std::map<std::string, std::string> env;
    std::string want;  // "" for no error
  };
  // "key before model name" sets neither a key nor a model, yet expects the key error, which fixes
  // the order of checks: the key is checked before the model name.
  const std::vector<Case> cases = {
      {"complete", {.provider = " OpenAI ", .model = "m", .api_key = "k"}, {}, ""},
      {"empty provider counts as openai", {.provider = "", .model = "m", .api_key = "k"}, {}, ""},
      {"unsupported",
       {.provider = "google", .model = "m", .api_key = "k"},
       {},
       "unsupported provider \"google\""},
      {"unsupported, quoted as stored", {.provider = "a\tb"}, {}, "unsupported provider \"a\\tb\""},
      {"anthropic key from the environment",
       {.provider = "Anthropic", .model = "m"},
       {{"ANTHROPIC_API_KEY", "ak"}},
       ""},
      {"anthropic with only the OpenAI key",
       {.provider = "anthropic", .model = "m"},
       {{"OPENAI_API_KEY", "ok"}},
       kAnthropicKey},
      {"openai key from the environment",
       {.provider = "openai", .model = "m"},
       {{"OPENAI_API_KEY", "ok"}},
       ""},
      {"no key", {.provider = "openai", .model = "m"}, {{"ANTHROPIC_API_KEY", "ak"}}, kOpenAIKey},
      {"key before model name", {.provider = "openai"}, {}, kOpenAIKey},
      {"no model name",
       {.provider = "openai", .api_key = "k"},
       {},
       "model name is required; run `orvello onboard`"},
      {"private base",
       {.model = "m", .api_key = "k", .api_base = "http://192.168.1.5/v1"},
       {},
       kLocal},
      {"private base allowed",
       {.model = "m",
        .api_key = "k",
        .api_base = "http://192.168.1.5/v1",
        .allow_local_endpoints = true},
       {},
       ""},
      {"public base over http",
       {.model = "m", .api_key = "k", .api_base = "http://api.example.com"},
       {},
       "model API base is not trusted: public endpoints must use https"},
      {"blank base", {.model = "m", .api_key = "k", .api_base = "  "}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the model section is replaced, so every other setting comes from Default().
    Config tree = Default();
    tree.model = c.model;
    // The case's variables are passed in place of the process environment, so a case sees only the
    // keys it lists.
    Status s = ValidateRuntime(&tree, FixedEnvironment("/home/u", "/w", c.env));
    // A passing Status converts to true, and its message is read only on failure.
    EXPECT_EQ(s ? "" : s.error().Message(), c.want);
  }
  EXPECT_EQ(ValidateRuntime(nullptr).error().Message(), "configuration is required");
  EXPECT_EQ(resolvedAPIKey(nullptr), "");
}

TEST(ValidateTest, NeedsOnboarding) {
  struct Case {
    std::string name;
    std::string user_file;  // "" for none
    std::map<std::string, std::string> env;
    bool want;
    std::string want_error_prefix;
  };
  // "no key anywhere" expects true with an OK status, because a failed validation triggers
  // onboarding without returning its error. "key in the catalogue" has no model section, so
  // loading must derive a key and a model name from the enabled provider entry.
  const std::vector<Case> cases = {
      {"no file", "", {}, true, ""},
      {"file that does not parse", "model: [\n", {}, true, "parse config "},
      {"key only in the environment",
       "agent: {max_steps: 3}\n",
       {{"OPENAI_API_KEY", "k"}},
       false,
       ""},
      {"no key anywhere", "agent: {max_steps: 3}\n", {}, true, ""},
      {"key in the catalogue",
       "providers:\n  items: [{id: deepseek, enabled: true, api_key: k, models: [{id: chat, "
       "enabled: true}]}]\n",
       {},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    // An empty user_file leaves the home without a configuration file, which is the "no file"
    // case.
    if (!c.user_file.empty()) WriteText(h.UserFile(), c.user_file);
    h.vars() = c.env;
    auto [needed, err] = NeedsOnboarding(h.Env());
    EXPECT_EQ(needed, c.want);
    if (c.want_error_prefix.empty()) {
      // An OK Status tests true, so this asserts that no error came back.
      EXPECT_TRUE(err) << err.error().Message();
    } else {
      ASSERT_FALSE(err);
      EXPECT_TRUE(err.error().Message().starts_with(c.want_error_prefix)) << err.error().Message();
    }
  }

  // A failed lookup answers false with the error.
  TempHome h;
  // XDG_CONFIG_HOME is pointed at a regular file, so looking up the configuration directory fails;
  // that path answers false and carries the lookup error.
  WriteText(h.root() + "/file", "");
  h.vars()["XDG_CONFIG_HOME"] = h.root() + "/file";
  auto [needed, err] = NeedsOnboarding(h.Env());
  EXPECT_FALSE(needed);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace orvello::config
