/*
 * Tests how ConfigView and MemoryView are read from and written to JSON. Reading ignores unknown
 * keys and accepts null values. A value of the wrong type makes the whole decode fail, and the
 * message names the dotted field path. Writing a default record gives empty lists as [], empty
 * maps as {}, an absent memory record as null, and every memory key.
 */
#include "desktop/views/settings.h"

#include <gtest/gtest.h>

namespace orvello::desktop::views {
namespace {

TEST(SettingsViewTest, ReadingIgnoresUnknownKeysAndTakesNullAsZero) {
  // The input puts an unknown top-level key and nulls for a string, a list, one map entry and a
  // whole optional record into one decode, so each null rule is checked together.
  auto v = json::Decode<ConfigView>(
      R"({"surprise":1,"model":{"provider":null,"models":null,"max_tokens":8,"context_windows":)"
      R"({"a":5,"b":null}},"providers":{"items":[{"id":"x","models":null}]},"memory":null,)"
      R"("wechat":{"allowed_users":["u"]},"tools":null})");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->model.provider, "");
  EXPECT_TRUE(v->model.models.empty());
  EXPECT_EQ(v->model.max_tokens, 8);
  // A null inside a map keeps its key and reads as 0; here "b" maps to 0 rather than being
  // dropped.
  EXPECT_EQ(v->model.context_windows, (std::map<std::string, int64_t>{{"a", 5}, {"b", 0}}));
  ASSERT_EQ(v->providers.items.size(), 1u);
  // memory is optional, so null leaves it empty instead of holding a default-built record.
  EXPECT_FALSE(v->memory.has_value());
  EXPECT_EQ(v->wechat.allowed_users, std::vector<std::string>{"u"});

  auto with_memory = json::Decode<ConfigView>(R"({"memory":{"enabled":true}})");
  ASSERT_TRUE(with_memory.has_value());
  ASSERT_TRUE(with_memory->memory.has_value());
  EXPECT_TRUE(with_memory->memory->enabled);
}

TEST(SettingsViewTest, AWrongTypeRejectsTheRecord) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"model":{"max_tokens":"8"}})",
       "json: cannot unmarshal string into field model.max_tokens of type int64"},
      {R"({"model":{"context_windows":{"m":1.5}}})",
       "json: cannot unmarshal number 1.5 into field model.context_windows.m of type int64"},
      {R"({"model":{"context_windows":[1]}})",
       "json: cannot unmarshal array into field model.context_windows of type map[string]int64"},
      {R"({"memory":{"graph_max_hops":"2"}})", nullptr},
      {R"({"providers":{"items":{}}})", nullptr},
  };
  // Cases whose want is nullptr only check that decoding fails; their message text is not pinned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::Decode<ConfigView>(c.text);
    ASSERT_FALSE(v.has_value());
    if (c.want != nullptr) {
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }
}

TEST(SettingsViewTest, EmptyListsAreWrittenAsListsAndMemoryHasEveryKey) {
  ConfigView v;
  auto text = json::Encode(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("models":[])"), std::string::npos);
  EXPECT_NE(text->find(R"("context_windows":{})"), std::string::npos);
  EXPECT_NE(text->find(R"("items":[])"), std::string::npos);
  EXPECT_NE(text->find(R"("memory":null)"), std::string::npos);

  auto memory = json::Encode(MemoryView{});
  ASSERT_TRUE(memory.has_value());
  EXPECT_TRUE(memory->starts_with(R"({"enabled":false,"dir":"","namespace":"",)"));
  EXPECT_TRUE(memory->ends_with(R"("graph_max_hops":0,"graph_max_entities":0,"graph_max_evidence":0})"));
  size_t keys = 0;
  // Counts each quote-colon pair, one per key, since the default values are empty strings, false
  // or 0 and hold no such pair. 43 is therefore the number of MemoryView keys written, none left
  // out.
  for (size_t at = 0; (at = memory->find("\":", at)) != std::string::npos; ++at) ++keys;
  EXPECT_EQ(keys, 43u);
}

}  // namespace
}  // namespace orvello::desktop::views
