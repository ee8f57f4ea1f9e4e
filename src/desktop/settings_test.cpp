/*
 * Tests for the settings translations between the configuration tree and the dialog's view: the
 * small text, list and map helpers, the memory and provider key rules, the MCP server rows, and
 * applyConfigView with its refusals and fill-ins. The table tests copy one base view per case,
 * apply a single edit, translate it back against the same stored tree and check only the fields
 * that edit touches. The final test checks that applying a view of applied defaults a second time
 * changes neither the tree nor its encoded view.
 */
#include "desktop/settings.h"

#include <gtest/gtest.h>

#include "config/normalize.h"
#include "config/providers.h"

namespace orvello::desktop {
namespace {

using namespace std::chrono_literals;

// Zero and negative durations give "", so the page shows a blank. Whole minutes keep a "0s" tail
// ("1m0s"), and 2500ms shows as fractional seconds, "2.5s".
TEST(SettingsTest, Durations) {
  struct Case {
    Duration d;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0s, ""}, {-1s, ""}, {3s, "3s"}, {60s, "1m0s"}, {90s, "1m30s"}, {1h, "1h0m0s"},
           {500ms, "500ms"}, {2500ms, "2.5s"}}) {
    EXPECT_EQ(durationString(c.d), c.want);
  }
  struct Parse {
    const char* text;
    Duration want;
  };
  // Every bad input falls back to the 3s default: "30" has no unit, "0s" and "-5s" parse but are
  // not above zero, and "" and "soon" do not parse. Padding is trimmed, so " 1m30s " gives 90s,
  // and "1.5h" gives 90min.
  for (const Parse& c : std::initializer_list<Parse>{{"45s", 45s},
                                                     {" 1m30s ", 90s},
                                                     {"1.5h", 90min},
                                                     {"30", 3s},
                                                     {"0s", 3s},
                                                     {"-5s", 3s},
                                                     {"", 3s},
                                                     {"soon", 3s}}) {
    // Several inputs expect the same 3s, so the input text labels each failure.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(durationOrDefault(c.text, 3s), c.want);
  }
}

TEST(SettingsTest, ListsAndMaps) {
  // " a " trims to "a", the later "a" is then a repeat and "  " is blank, so only "a" and "b"
  // remain, in first-seen order.
  EXPECT_EQ(cleanStringList({" a ", "a", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
  // " " is blank after trimming and "m1" has value 0, so only "m2" survives.
  EXPECT_EQ(copyContextWindows({{" ", 4000}, {"m1", 0}, {"m2", 128000}}),
            (std::map<std::string, int64_t>{{"m2", 128000}}));
  EXPECT_TRUE(copyContextWindows({{"m1", 0}}).empty());
  // The key is checked in trimmed form but stored exactly as sent, padding included.
  EXPECT_EQ(copyContextWindows({{" m3 ", 5}}).begin()->first, " m3 ");  // the key as sent
  // Only "ostrel", after trimming and in any letter case, selects the remote backend. Empty text
  // and other names such as "remote" give "local".
  for (auto [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {" OSTREL ", "ostrel"}, {"ostrel", "ostrel"}, {"local", "local"}, {"", "local"},
           {"remote", "local"}}) {
    EXPECT_EQ(normalizeDailyBackend(in), want) << in;
  }
  // The vector index has one allowed value, whatever the view sends.
  EXPECT_EQ(normalizeMemoryVectorIndex("hnsw"), "sidecar");
}

TEST(SettingsTest, MemoryViewHidesSecretsAndSendsDurations) {
  config::MemoryConfig m = config::Default().memory;
  m.ostrel_token = "tok";
  // A key of only spaces counts as unset, while the token "tok" is hidden but flagged as set.
  m.embedding_api_key = "  ";
  views::MemoryView v = memoryViewFromConfig(m);
  EXPECT_EQ(v.ostrel_token, "");
  EXPECT_TRUE(v.ostrel_token_set);
  EXPECT_FALSE(v.embedding_api_key_set);
  // These expectations rely on the default cooldown being one minute and the default recall
  // timeout three seconds.
  EXPECT_EQ(v.ostrel_circuit_breaker_cooldown, "1m0s");
  EXPECT_EQ(v.ostrel_recall_timeout, "3s");
  // The view of the defaults applies back to the defaults (with memory off).
  config::MemoryConfig back = memoryConfigFromView(memoryViewFromConfig(config::Default().memory),
                                                   config::Default().memory);
  // The defaults have memory off, and off forces lexical retrieval. That field is the only
  // difference after the round trip.
  config::MemoryConfig want = config::Default().memory;
  want.retrieval_backend = "lexical";
  EXPECT_EQ(back, want);
}

// Every case starts from a view of a stored section that has secrets, endpoints, 256 dimensions
// and local endpoints allowed. Each result is checked against that same stored section.
TEST(SettingsTest, MemoryRows) {
  config::MemoryConfig stored = config::Default().memory;
  stored.ostrel_endpoint = "https://ostrel.example";
  stored.ostrel_token = "stored-token";
  stored.embedding_api_base = "https://emb.example";
  stored.embedding_api_key = "stored-emb";
  stored.embedding_dimensions = 256;
  stored.allow_local_endpoints = true;
  const views::MemoryView base = memoryViewFromConfig(stored);

  struct Case {
    const char* name;
    std::function<void(views::MemoryView&)> edit;
    std::function<void(const config::MemoryConfig&)> check;
  };
  const Case cases[] = {
      {"enabled forces the remote backend and the followers",
       [](auto& v) {
         // Turning memory on overrides a "local" daily backend with "ostrel" and switches on
         // recall, writing, recent context, the relationship index, hybrid retrieval and hash
         // embeddings.
         v.enabled = true;
         v.daily_backend = "local";
       },
       [](const auto& m) {
         EXPECT_EQ(m.daily_backend, "ostrel");
         EXPECT_TRUE(m.auto_recall && m.auto_write && m.recent_context && m.relationship_index);
         EXPECT_EQ(m.retrieval_backend, "hybrid");
         EXPECT_EQ(m.embedding_provider, "hash");
       }},
      {"openai embeddings win",
       [](auto& v) {
         v.enabled = true;
         // The provider name is trimmed and lower-cased, so " OpenAI " becomes "openai".
         v.embedding_provider = " OpenAI ";
       },
       [](const auto& m) { EXPECT_EQ(m.embedding_provider, "openai"); }},
      {"off gives lexical",
       [](auto& v) { v.auto_recall = true; },
       [](const auto& m) {
         // With memory off, a follower switched on in the view is cleared again.
         EXPECT_FALSE(m.auto_recall);
         EXPECT_EQ(m.retrieval_backend, "lexical");
         EXPECT_EQ(m.embedding_provider, "");
         EXPECT_EQ(m.daily_backend, "local");
       }},
      {"durations",
       [](auto& v) {
         // "30" falls back to the stored 3s, "45s" is taken as sent, and "0s" falls back to the
         // 60s cooldown.
         v.ostrel_recall_timeout = "30";
         v.ostrel_write_timeout = "45s";
         v.ostrel_circuit_breaker_cooldown = "0s";
       },
       [](const auto& m) {
         EXPECT_EQ(m.ostrel_recall_timeout, 3s);
         EXPECT_EQ(m.ostrel_write_timeout, 45s);
         EXPECT_EQ(m.ostrel_circuit_cooldown, 60s);
       }},
      {"confidence above one", [](auto& v) { v.min_confidence_inject = 1.5; },
       [](const auto& m) { EXPECT_EQ(m.min_confidence_inject, 1); }},
      {"confidence zero", [](auto& v) { v.min_confidence_inject = 0; },
       [](const auto& m) { EXPECT_EQ(m.min_confidence_inject, 0.6); }},
      {"counts below one and blank texts give defaults",
       [](auto& v) {
         // Counts below one take their defaults (top-k 3, hops 2). The blank directory and tenant
         // take their built-in texts, and "hnsw" becomes "sidecar".
         v.daily_top_k = 0;
         v.graph_max_hops = -1;
         v.dir = "  ";
         v.ostrel_tenant_id = "";
         v.vector_index = "hnsw";
       },
       [](const auto& m) {
         EXPECT_EQ(m.daily_top_k, 3);
         EXPECT_EQ(m.graph_max_hops, 2);
         EXPECT_EQ(m.dir, "~/.config/orvello/brain");
         EXPECT_EQ(m.ostrel_tenant_id, "tenant_local");
         EXPECT_EQ(m.vector_index, "sidecar");
       }},
      {"secrets and endpoints kept when blank or masked",
       [](auto& v) {
         // The mask and a blank key both keep the stored secrets. Empty endpoints and 0 dimensions
         // keep the stored values, and allow_local_endpoints, which is not in the edit, stays
         // true.
         v.ostrel_token = "***";
         v.embedding_api_key = " ";
         v.ostrel_endpoint = "";
         v.embedding_api_base = "";
         v.embedding_dimensions = 0;
       },
       [](const auto& m) {
         EXPECT_EQ(m.ostrel_token, "stored-token");
         EXPECT_EQ(m.embedding_api_key, "stored-emb");
         EXPECT_EQ(m.ostrel_endpoint, "https://ostrel.example");
         EXPECT_EQ(m.embedding_api_base, "https://emb.example");
         EXPECT_EQ(m.embedding_dimensions, 256);
         EXPECT_TRUE(m.allow_local_endpoints);
       }},
      {"new secrets replace",
       [](auto& v) {
         // Entered secrets are trimmed before they replace the stored ones.
         v.ostrel_token = " new-token ";
         v.embedding_api_key = "new-emb";
       },
       [](const auto& m) {
         EXPECT_EQ(m.ostrel_token, "new-token");
         EXPECT_EQ(m.embedding_api_key, "new-emb");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case copies the base view, so one case's edit does not leak into the next.
    views::MemoryView v = base;
    c.edit(v);
    c.check(memoryConfigFromView(v, stored));
  }
}

TEST(SettingsTest, ProviderKeyRule) {
  // Both stored providers carry keys. The view must hide them and flag them as set.
  const std::vector<config::ProviderConfig> stored = {
      {.id = "openai", .kind = "openai_compatible", .enabled = true, .api_key = "sk-stored"},
      {.id = "deepseek", .kind = "openai_compatible", .api_key = "ds-stored"}};
  views::ProvidersView v = providersViewFromConfig("openai", stored);
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(v.items[0].api_key, "");
  EXPECT_TRUE(v.items[0].api_key_set);

  struct Case {
    const char* name;
    std::string id;
    std::string key;
    bool set;
    std::string want;
  };
  // Each case states the item's id, the key sent, the api_key_set flag and the key expected back.
  // An entered key always wins, the flag alone keeps a stored key only when the trimmed id
  // matches, and a missing flag clears the key.
  const Case cases[] = {
      {"entered", "openai", " sk-new ", true, "sk-new"},
      {"entered without the flag", "openai", "sk-new", false, "sk-new"},
      {"mask with the flag", "openai", "***", true, "sk-stored"},
      {"blank with the flag, id trimmed", " openai ", "", true, "sk-stored"},
      {"set with an unknown id", "other", "", true, ""},
      {"blank without the flag removes it", "openai", "", false, ""},
      {"mask without the flag", "openai", "***", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The active id is trimmed on the way back. Only one item is sent, so the second stored
    // provider is dropped.
    views::ProvidersView in{.active_id = " openai ",
                            .items = {{.id = c.id, .api_key = c.key, .api_key_set = c.set}}};
    auto [active, items] = providersConfigFromView(in, stored);
    EXPECT_EQ(active, "openai");
    ASSERT_EQ(items.size(), 1u);  // the item left out is dropped
    EXPECT_EQ(items[0].api_key, c.want);
  }
}

TEST(SettingsTest, MCPViewAndBack) {
  // The servers are inserted out of id order, so the sort in the view is what puts them in order.
  config::MCPConfig section{.enabled = true, .allow_local_endpoints = true};
  section.servers["b"] = {.enabled = true, .display_name = "B", .url = "https://b.example"};
  section.servers["a"] = {.enabled = false, .display_name = "A", .url = "https://a.example",
                          .builtin = true};
  section.servers["c"] = {.enabled = true, .display_name = "C"};
  // The live rows are out of order and have no row for "a"; rows are matched by id, not by
  // position.
  views::MCPView v = mcpViewFromConfig(
      section, {{.id = "c", .status = "error", .tool_count = 0, .last_error = "boom"},
                {.id = "b", .status = "connected", .tool_count = 4}});
  ASSERT_EQ(v.servers.size(), 3u);
  // After sorting, "a" comes first and shows "disabled" because its own switch is off.
  EXPECT_EQ(v.servers[0].id, "a");
  EXPECT_EQ(v.servers[0].status, "disabled");
  EXPECT_TRUE(v.servers[0].builtin);
  EXPECT_EQ(v.servers[1].status, "connected");
  EXPECT_EQ(v.servers[1].tool_count, 4);
  EXPECT_EQ(v.servers[2].last_error, "boom");
  section.enabled = false;
  // With the whole section switched off, the enabled server "b" also shows "disabled".
  EXPECT_EQ(mcpViewFromConfig(section, {}).servers[1].status, "disabled");

  // " b " is trimmed to match the stored "b", and its fields are trimmed too. The blank-id row
  // adds nothing.
  views::MCPView edit{.enabled = false,
                      .servers = {{.id = " b ", .display_name = " Bee ", .url = " https://b2 "},
                                  {.id = "  ", .display_name = "ignored"}}};
  config::MCPConfig back = mcpConfigFromView(edit, section);
  EXPECT_FALSE(back.enabled);
  EXPECT_TRUE(back.allow_local_endpoints);
  // Servers the view does not name ("a", "c") keep their stored entries, and
  // allow_local_endpoints, which the view does not carry, stays true.
  ASSERT_EQ(back.servers.size(), 3u);  // "a" and "c" stay
  EXPECT_EQ(back.servers["b"].display_name, "Bee");
  EXPECT_EQ(back.servers["b"].url, "https://b2");
}

// A view of the defaults, as the page would send it back unchanged.
views::ConfigView DefaultsView() { return toConfigView(nullptr, "/cfg.yaml", true); }

// The stored model key is copied into a rebuilt provider catalogue, and the active model is taken
// back from it, so the key lives in the catalogue the way a normalized tree holds it.
TEST(SettingsTest, ApplyTable) {
  config::Config stored = config::Default();
  stored.model.api_key = "sk-stored";
  stored.providers.items.clear();
  config::NormalizeProvidersConfig(stored.providers, stored.model);
  stored.model = config::ActiveModelFromProviders(stored.providers, stored.model);

  struct Case {
    const char* name;
    std::function<void(views::ConfigView&)> edit;
    std::string error;  // "" when it applies
    std::function<void(const config::Config&)> check;
  };
  const Case cases[] = {
      {"blank policy with confirm_writes off is yolo",
       [](auto& v) {
         // A blank policy with confirm_writes off resolves to "yolo".
         v.tools.permission_policy = " ";
         v.tools.confirm_writes = false;
       },
       "",
       [](const auto& c) {
         EXPECT_EQ(c.tools.permission_policy.value, "yolo");
         EXPECT_FALSE(c.tools.confirm_writes);
       }},
      {"blank policy with confirm_writes on", [](auto& v) {
         v.tools.permission_policy = "";
         v.tools.confirm_writes = true;
       },
       "", [](const auto& c) { EXPECT_TRUE(c.tools.confirm_writes); }},
      {"upper-case policy refused", [](auto& v) { v.tools.permission_policy = "YOLO"; },
       R"(invalid permission_policy "YOLO", want confirm_writes or yolo)", nullptr},
      {"theme Dark becomes the default", [](auto& v) { v.appearance.theme = "Dark"; }, "",
       [](const auto& c) { EXPECT_EQ(c.appearance.theme, "claude_light"); }},
      {"importing CSS refused", [](auto& v) { v.appearance.custom_css = "@IMPORT url(x)"; },
       "custom theme CSS cannot use @import", nullptr},
      {"remote CSS refused",
       [](auto& v) { v.appearance.custom_css = "a{background:url('https://x/y.png')}"; },
       "custom theme CSS cannot load remote url() resources", nullptr},
      {"wechat on from either switch",
       [](auto& v) {
         // Either wechat switch turns on both the wechat section and its channel. Allowed users
         // are cleaned like any string list, and desktop_stream only sets the desktop channel's
         // stream flag.
         v.channels.wechat.enabled = false;
         v.wechat.enabled = true;
         v.wechat.allowed_users = {" a ", "a", "", "b"};
         v.desktop_stream = false;
       },
       "",
       [](const auto& c) {
         EXPECT_TRUE(c.wechat.enabled);
         EXPECT_TRUE(c.channels.at("wechat").enabled);
         EXPECT_EQ(c.wechat.allowed_users, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(c.channels.at("desktop"),
                   (config::ChannelConfig{.enabled = true, .stream = false, .render = true}));
       }},
      {"context windows", [](auto& v) {
         v.model.context_windows = {{" ", 4000}, {"m1", 0}, {"m2", 128000}};
       },
       "",
       [](const auto& c) {
         EXPECT_EQ(c.model.context_windows, (std::map<std::string, int64_t>{{"m2", 128000}}));
       }},
      {"blank provider is openai; masked key kept",
       [](auto& v) {
         // A blank provider becomes "openai", and the mask keeps the key stored in the tree.
         v.model.provider = "  ";
         v.model.api_key = "***";
       },
       "",
       [](const auto& c) {
         EXPECT_EQ(c.model.provider, "openai");
         EXPECT_EQ(c.model.api_key, "sk-stored");
       }},
      {"memory null leaves it", [](auto& v) { v.memory.reset(); }, "",
       [stored](const auto& c) { EXPECT_EQ(c.memory, stored.memory); }},
      {"memory on without an endpoint refused", [](auto& v) { v.memory->enabled = true; },
       std::string(kErrOstrelEndpointRequired), nullptr},
      {"memory on with an endpoint",
       [](auto& v) {
         // An endpoint satisfies the memory refusal, and enabling memory then forces the "ostrel"
         // backend.
         v.memory->enabled = true;
         v.memory->ostrel_endpoint = "https://ostrel.example";
       },
       "", [](const auto& c) { EXPECT_EQ(c.memory.daily_backend, "ostrel"); }},
      {"removed provider dropped, templates back",
       [](auto& v) {
         // The removed "deepseek" comes back, as the case name says the templates do, while the
         // user's "mine" is kept.
         std::erase_if(v.providers.items, [](const auto& p) { return p.id == "deepseek"; });
         v.providers.items.push_back({.id = "mine", .name = "Mine", .kind = "openai_compatible",
                                      .api_base = "https://mine.example/v1"});
       },
       "",
       [](const auto& c) {
         std::vector<std::string> ids;
         for (const auto& p : c.providers.items) ids.push_back(p.id);
         EXPECT_NE(std::find(ids.begin(), ids.end(), "deepseek"), ids.end());
         EXPECT_NE(std::find(ids.begin(), ids.end(), "mine"), ids.end());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the stored tree's view with the key masked, as the page sends it back.
    views::ConfigView v = toConfigView(&stored, "/cfg.yaml", false);
    v.model.api_key = "***";
    c.edit(v);
    Result<config::Config> got = applyConfigView(stored, v);
    // Refusals are compared by their exact message text.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    c.check(*got);
  }
}

TEST(SettingsTest, SavingTheAnsweredViewChangesNothing) {
  // Default() carries no model key, so the view's key is empty and the flag-driven keep rule has
  // nothing to keep.
  views::ConfigView v = DefaultsView();
  EXPECT_TRUE(v.desktop_stream);
  EXPECT_EQ(v.model.api_key, "");
  Result<config::Config> first = applyConfigView(config::Default(), v);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The view of the first result, applied again, must reproduce the same tree and an identical
  // JSON encoding, so one pass of translation already reaches a fixed point.
  views::ConfigView answered = toConfigView(&*first, "/cfg.yaml", true);
  Result<config::Config> second = applyConfigView(*first, answered);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(*json::Encode(toConfigView(&*second, "/cfg.yaml", true)), *json::Encode(answered));
}

}  // namespace
}  // namespace orvello::desktop
