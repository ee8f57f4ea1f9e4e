/*
 * Checks the provider catalogue functions with table-driven cases. They cover id and name
 * canonicalisation, building a catalogue from a lone model section, normalising user items against
 * the built-in templates, choosing the active id and projecting the active item onto a model
 * section. IdsOf and Find read results back so that expectations can state catalogue order or pick
 * out one item. Beside the values, two properties are checked: normalising twice gives the same
 * catalogue, and projecting leaves its input catalogue unchanged.
 */
#include "config/providers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace orvello::config {
namespace {

using Strings = std::vector<std::string>;

// Returns item ids in catalogue order, which is the form most expectations compare against.
Strings IdsOf(const ProvidersConfig& p) {
  Strings ids;
  for (const ProviderConfig& item : p.items) ids.push_back(item.id);
  return ids;
}

// Returns the item with exactly that id, or null, for checks that do not depend on position.
const ProviderConfig* Find(const ProvidersConfig& p, const std::string& id) {
  for (const ProviderConfig& item : p.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

TEST(ProvidersTest, IdsAndNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Covers trimming, lower-casing and turning spaces and underscores into hyphens. An empty input
  // stays empty.
  for (const Case& c : std::vector<Case>{{" My Proxy ", "my-proxy"},
                                         {"my_proxy", "my-proxy"},
                                         {"OpenAI", "openai"},
                                         {"", ""},
                                         {"A B_C", "a-b-c"}}) {
    EXPECT_EQ(normalizeProviderID(c.in), c.want) << c.in;
  }
  EXPECT_EQ(providerDisplayName("google"), "Google Gemini");
  EXPECT_EQ(providerDisplayName("orvello"), "Orvello");
  EXPECT_EQ(providerDisplayName("openrouter"), "OpenRouter");
  // An id outside the known list is its own display name, and a blank one gets the generic name.
  EXPECT_EQ(providerDisplayName("my-proxy"), "my-proxy");
  EXPECT_EQ(providerDisplayName("  "), "Custom Provider");

  // The whole address is upper-cased and given a trailing space, showing that the match ignores
  // case and surrounding blanks.
  std::string relay = "https://API." + std::string(ManagedRelayMarker()) + "/v1 ";
  for (char& ch : relay) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(isManagedOrvelloProvider(relay));
  EXPECT_FALSE(isManagedOrvelloProvider("https://api.openai.com/v1"));
  EXPECT_FALSE(isManagedOrvelloProvider(""));
}

TEST(ProvidersTest, CatalogueFromModelSection) {
  struct Case {
    std::string name;
    ModelConfig model;
    Strings want_ids;
    std::string want_first_kind;
    std::string want_first_name;
    bool want_managed;
    std::string want_first_base;  // "" means the item's template base
  };
  // The address contains the marker, so that case gets id orvello. It is no template id, so all
  // four templates follow it and its base stays the relay address.
  const std::string relay = "https://" + std::string(ManagedRelayMarker()) + "/v1";
  // Each case starts from an empty catalogue. The first item is built from the model section, and
  // the templates not already present follow in the order deepseek, openai, anthropic, google.
  const std::vector<Case> cases = {
      {"default model section",
       {.provider = "openai", .model = "gpt-4o"},
       {"openai", "deepseek", "anthropic", "google"},
       "openai_compatible",
       "OpenAI",
       false,
       "https://api.openai.com/v1"},
      {"anthropic with a key",
       {.provider = "anthropic", .model = "claude", .api_key = "k"},
       {"anthropic", "deepseek", "openai", "google"},
       "anthropic",
       "Anthropic",
       false,
       "https://api.anthropic.com/v1/"},
      {"managed relay",
       {.provider = "openai", .api_base = relay},
       {"orvello", "deepseek", "openai", "anthropic", "google"},
       "openai_compatible",
       "Orvello",
       true,
       relay},
      {"no provider",
       {.provider = "", .api_base = " https://x.example/v1 "},
       {"openai", "deepseek", "anthropic", "google"},
       "openai_compatible",
       "OpenAI",
       false,
       "https://x.example/v1"},
      {"other provider, Anthropic in capitals",
       {.provider = " ANTHROPIC "},
       {"anthropic", "deepseek", "openai", "google"},
       "anthropic",
       "Anthropic",
       false,
       "https://api.anthropic.com/v1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvidersConfig p;
    NormalizeProvidersConfig(p, c.model);
    EXPECT_EQ(IdsOf(p), c.want_ids);
    // The item built from the model section is the only enabled one, so it becomes active.
    EXPECT_EQ(p.active_id, c.want_ids.front());
    const ProviderConfig& first = p.items.front();
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.kind, c.want_first_kind);
    EXPECT_EQ(first.name, c.want_first_name);
    EXPECT_EQ(first.managed, c.want_managed);
    // A blank base is filled from the matching template, as in the first case. A base given in the
    // model section is kept trimmed, as in the no-provider case.
    EXPECT_EQ(first.api_base, c.want_first_base);
    EXPECT_EQ(first.api_key, c.model.api_key);
    // Appended templates stay disabled and carry no key.
    for (size_t i = 1; i < p.items.size(); ++i) {
      EXPECT_FALSE(p.items[i].enabled) << p.items[i].id;
      EXPECT_TRUE(p.items[i].api_key.empty());
    }
  }
}

TEST(ProvidersTest, NormalisesItems) {
  ProvidersConfig p;
  // Each row exercises one rule. My Proxy and my_proxy collapse to one id. Local LLM takes its id
  // from its name and keeps the single model m. The row with neither id nor name is dropped.
  // openai with a lower-case name takes the template's name and base. x with a blank name falls
  // back to its id.
  p.items = {
      {.id = "My Proxy", .enabled = true, .api_base = " https://proxy.example "},
      {.id = "my_proxy", .name = "dropped"},
      {.id = "", .name = "Local LLM", .models = {{.id = " m "}, {.id = ""}, {.id = "m"}}},
      {.id = "", .name = " "},  // no id at all: dropped
      {.id = "openai", .name = "openai", .enabled = true, .api_key = "sk"},
      {.id = "x", .name = "  ", .kind = " anthropic "},
  };
  NormalizeProvidersConfig(p, ModelConfig{.provider = "openai"});
  EXPECT_EQ(IdsOf(p),
            (Strings{"my-proxy", "local-llm", "openai", "x", "deepseek", "anthropic", "google"}));
  EXPECT_EQ(p.items[0].name, "my-proxy");
  EXPECT_EQ(p.items[0].kind, "openai_compatible");
  EXPECT_EQ(p.items[0].api_base, "https://proxy.example");
  EXPECT_EQ(p.items[1].name, "Local LLM");
  ASSERT_EQ(p.items[1].models.size(), 1u);
  EXPECT_EQ(p.items[1].models[0].id, "m");
  const ProviderConfig* openai = Find(p, "openai");
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->name, "OpenAI");
  EXPECT_EQ(openai->api_base, "https://api.openai.com/v1");
  EXPECT_EQ(openai->api_key, "sk");
  EXPECT_TRUE(openai->enabled);
  EXPECT_EQ(p.items[3].name, "x");
  EXPECT_EQ(p.items[3].kind, "anthropic");
  // The model section names openai, which is enabled.
  EXPECT_EQ(p.active_id, "openai");

  // Running it again changes nothing.
  ProvidersConfig again = p;
  NormalizeProvidersConfig(again, ModelConfig{.provider = "openai"});
  EXPECT_EQ(again, p);
}

TEST(ProvidersTest, ActiveChoice) {
  struct Case {
    std::string name;
    std::string active_id;
    std::string model_provider;
    bool a_enabled;
    bool b_enabled;
    std::string want;
  };
  // The rows walk the fallback chain. " B " normalises to b. A disabled b falls back to the
  // model's a. An unknown id with a disabled a falls to the first enabled item, b. With nothing
  // enabled, the first item a is taken, since appended templates are disabled.
  const std::vector<Case> cases = {
      {"active enabled", " B ", "a", true, true, "b"},
      {"active disabled, model's enabled", "b", "a", true, false, "a"},
      {"active unknown, model's disabled", "zzz", "a", false, true, "b"},
      {"nothing enabled", "b", "a", false, false, "a"},
      {"no active id", "", "b", true, true, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvidersConfig p{
        .active_id = c.active_id,
        .items = {{.id = "a", .enabled = c.a_enabled}, {.id = "b", .enabled = c.b_enabled}}};
    NormalizeProvidersConfig(p, ModelConfig{.provider = c.model_provider});
    EXPECT_EQ(p.active_id, c.want);
  }
}

TEST(ProvidersTest, Projection) {
  // max_retries and temperature are set so that each case can confirm the projection leaves them
  // alone.
  const ModelConfig base{.provider = "openai",
                         .model = "gpt-4o",
                         .models = {"gpt-4o"},
                         .api_key = "old",
                         .api_base = "https://old.example",
                         .max_tokens = 4096,
                         .context_windows = {{"keep", 1}},
                         .auto_compact_threshold = 0.2,
                         .max_retries = 7,
                         .temperature = 0.5f};
  struct Case {
    std::string name;
    ProviderConfig item;
    std::string want_provider;
    std::string want_key;
    std::string want_model;
    Strings want_models;
    int64_t want_max_tokens;
    std::map<std::string, int64_t> want_windows;
  };
  // The first case shows the enabled model chosen, with its max_tokens, and its window replacing
  // the whole map. The second shows a masked key cleared and, with nothing enabled, c1 chosen
  // while its max_tokens is ignored. The third shows an unknown kind giving the id as provider,
  // and an item without models keeping the section's model and list.
  const std::vector<Case> cases = {
      {"models with one enabled",
       {.id = "p",
        .kind = "openai_compatible",
        .enabled = true,
        .api_base = " https://p.example ",
        .api_key = " sk ",
        .models = {{.id = "m1", .max_tokens = 8192},
                   {.id = "m2", .enabled = true, .context_window = 200000, .max_tokens = 16000}}},
       "openai",
       "sk",
       "m2",
       {"m1", "m2"},
       16000,
       {{"m2", 200000}}},
      {"masked key, none enabled",
       {.id = "a",
        .kind = "anthropic",
        .enabled = true,
        .api_key = "***",
        .models = {{.id = "c1", .max_tokens = 9}, {.id = "c2"}}},
       "anthropic",
       "",
       "c1",
       {"c1", "c2"},
       4096,
       {{"keep", 1}}},
      {"another kind, no models",
       {.id = "google-x", .kind = "google", .enabled = true},
       "google-x",
       "",
       "gpt-4o",
       {"gpt-4o"},
       4096,
       {{"keep", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The item is the only one and is named active, so it is the one projected. Its id is not a
    // template id, so no template base is merged in.
    ProvidersConfig p{.active_id = c.item.id, .items = {c.item}};
    const ProvidersConfig before = p;
    ModelConfig got = ActiveModelFromProviders(p, base);
    EXPECT_EQ(p, before);
    EXPECT_EQ(got.provider, c.want_provider);
    EXPECT_EQ(got.api_key, c.want_key);
    // The item's base replaces the old one even when empty, so only p, which sets a base, gives a
    // non-empty one.
    EXPECT_EQ(got.api_base, c.item.id == "p" ? "https://p.example" : "");
    EXPECT_EQ(got.model, c.want_model);
    EXPECT_EQ(got.models, c.want_models);
    EXPECT_EQ(got.max_tokens, c.want_max_tokens);
    EXPECT_EQ(got.context_windows, c.want_windows);
    // Everything else stays.
    EXPECT_EQ(got.max_retries, 7);
    EXPECT_EQ(got.temperature, 0.5f);
  }
}

}  // namespace
}  // namespace orvello::config
