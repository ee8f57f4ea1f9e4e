#include "desktop/views/startup.h"

#include <gtest/gtest.h>

namespace orvello::desktop::views {
namespace {

TEST(StartupStatusViewTest, Golden) {
  struct Case {
    StartupStatusView view;
    const char* want;
  };
  const Case cases[] = {
      {{}, R"({"phase":"","ready":false})"},
      {{.phase = "ready", .ready = true}, R"({"phase":"ready","ready":true})"},
      {{.phase = "failed", .error = "load config: parse config <x>: bad"},
       R"({"phase":"failed","error":"load config: parse config \u003cx\u003e: bad","ready":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = json::Encode(c.view);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
}

}  // namespace
}  // namespace orvello::desktop::views
