// A whole turn through the OpenAI-compatible adapter against a loopback fake endpoint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/test_support.h"
#include "provider/openai/openai.h"
#include "testing/fake_openai.h"

namespace orvello::agent {
namespace {

TEST(OpenAITurnTest, AnswerGoesOutWithModelMetadataAndItsOwnId) {
  testing::FakeOpenAIServer server;  // first: outlives the adapter's connections
  testsupport::Fixture f;
  server.Push({.content = "Hi there", .usage = testing::FakeUsage{11, 3, 14}});
  auto adapter = testsupport::FakeOpenAIAdapter(server);
  ASSERT_TRUE(f.agent
                  ->Equip([&](Equipment& e) -> Status {
                    e.provider = adapter;
                    return Ok();
                  })
                  .has_value());

  f.agent->processMessage(Background(), f.UserMessage("hello"));

  auto out = f.Outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->content, "Hi there");
  EXPECT_EQ(out[0]->metadata.at("model"), "gpt-4o");
  ASSERT_TRUE(out[0]->usage.has_value());
  EXPECT_EQ(out[0]->usage->total_tokens, 14);
  auto stored = f.Messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "Hi there");
  EXPECT_FALSE(stored[1].id.empty());
  EXPECT_NE(out[0]->id, stored[1].id);

  // The endpoint got the system prompt first, then the session's start anchor and the user's
  // text.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0].body);
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], "You are helpful.");
  EXPECT_EQ(body["messages"][1]["role"], "assistant");
  EXPECT_EQ(body["messages"][2]["content"], "hello");
}

}  // namespace
}  // namespace orvello::agent
