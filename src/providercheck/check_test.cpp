#include "providercheck/check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "testing/fake_anthropic.h"
#include "testing/fake_openai.h"
#include "testing/time_scale.h"

namespace orvello::providercheck {
namespace {

using std::chrono::seconds;

ProbeOptions Options(std::map<std::string, std::string> vars = {}) {
  ProbeOptions o;
  o.env = config::FixedEnvironment("/nonexistent-home", "/nonexistent-cwd", std::move(vars));
  o.sleep = [](const ContextPtr& ctx, Duration) { return provider::SleepRetry(ctx, {}); };
  return o;
}

config::ModelConfig Section(std::string provider, std::string base) {
  config::ModelConfig m;
  m.provider = std::move(provider);
  m.model = "m1";
  m.api_key = "sk-typed";
  m.api_base = std::move(base);
  m.allow_local_endpoints = true;
  return m;
}

TEST(ValidateProviderTest, ChecksBeforeAnyRequest) {
  const std::string local = "http://127.0.0.1:9/v1";
  struct Case {
    const char* name;
    config::ModelConfig model;
    std::map<std::string, std::string> env;
    std::string want;
  };
  auto no_model = Section("anthropic", "");
  no_model.model.clear();
  no_model.api_key.clear();
  auto anthropic_no_key = Section("anthropic", "");
  anthropic_no_key.api_key.clear();
  auto openai_no_key = Section("openai", "");
  openai_no_key.api_key.clear();
  auto private_base = Section("openai", local);
  private_base.allow_local_endpoints = false;
  auto env_base = Section("", "");
  env_base.allow_local_endpoints = false;
  const Case cases[] = {
      {"unsupported provider", Section("google", ""), {}, R"(unsupported provider "google")"},
      {"model name before the key", no_model, {}, "model name is required"},
      {"anthropic does not take OPENAI_API_KEY",
       anthropic_no_key,
       {{"OPENAI_API_KEY", "sk-oai"}},
       "model API key is required"},
      {"openai does not take ANTHROPIC_API_KEY",
       openai_no_key,
       {{"ANTHROPIC_API_KEY", "sk-ant"}},
       "model API key is required"},
      {"private base without local endpoints",
       private_base,
       {},
       "model API base is not trusted: local and private network endpoints require "
       "trust.allow_local_endpoints"},
      {"OPENAI_BASE_URL judged when no base is typed",
       env_base,
       {{"OPENAI_BASE_URL", "http://10.0.0.7/v1"}},
       "model API base is not trusted: local and private network endpoints require "
       "trust.allow_local_endpoints"},
  };
  for (const Case& c : cases) {
    Status st = ValidateProvider(Background(), c.model, Options(c.env));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

TEST(ValidateProviderTest, AnthropicProbe) {
  testing::FakeAnthropicServer fake;
  fake.Push(testing::AnthropicAnswer{.content = {testing::AnthropicText("p")}});
  fake.PushReply(testing::AnthropicAuthenticationError());

  // Blanks and capitals around the name pick the Anthropic adapter and its key.
  config::ModelConfig m = Section(" Anthropic ", fake.BaseURL());
  m.api_key.clear();
  Status st = ValidateProvider(Background(), m, Options({{"ANTHROPIC_API_KEY", "sk-ant-env"}}));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(fake.RequestCount(), 1u);
  testing::RecordedRequest r = fake.Requests()[0];
  EXPECT_EQ(r.body,
            R"({"model":"m1","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})");
  EXPECT_EQ(r.Header("x-api-key"), "sk-ant-env");
  EXPECT_EQ(r.Header("X-Orvello-App"), "orvello");
  EXPECT_FALSE(r.HasHeader("X-Orvello-Version"));
  EXPECT_FALSE(r.HasHeader("X-Orvello-Distribution"));

  st = ValidateProvider(Background(), Section("anthropic", fake.BaseURL()), Options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "provider validation failed: Anthropic complete request failed");
  std::optional<provider::APIError> api = provider::APIErrorFromError(st.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status_code, 401);
  EXPECT_EQ(api->message, "invalid x-api-key");
  EXPECT_EQ(fake.RequestCount(), 2u);
}

TEST(ValidateProviderTest, OpenAIProbe) {
  testing::FakeOpenAIServer fake;
  fake.Push(testing::FakeAnswer{.content = "p"});
  fake.PushReply(testing::ServerError());

  config::ModelConfig m = Section("", fake.BaseURL());
  m.api_key.clear();
  Status st = ValidateProvider(Background(), m, Options({{"OPENAI_API_KEY", "sk-oai-env"}}));
  ASSERT_TRUE(st) << st.error().Message();
  testing::RecordedRequest r = fake.Requests().at(0);
  EXPECT_EQ(r.Header("Authorization"), "Bearer sk-oai-env");
  Result<nlohmann::json> body = json::Parse(r.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            nlohmann::json::parse(
                R"({"model":"m1","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})"));

  // A server error is retried as configured, then reported.
  m = Section("openai", fake.BaseURL());
  m.max_retries = 1;
  st = ValidateProvider(Background(), m, Options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "provider validation failed: OpenAI complete request failed");
  EXPECT_EQ(fake.RequestCount(), 3u);
}

TEST(ValidateProviderTest, ProbeEndsAtItsTimeLimit) {
  testing::FakeAnthropicServer fake;
  fake.Server().Reply("POST", "/v1/messages", testing::FakeReply::Hang());
  ProbeOptions o = Options();
  o.timeout = seconds(1) * testing::kTimeScale;  // the request must arrive first
  Status st = ValidateProvider(Background(), Section("anthropic", fake.BaseURL()), o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("provider validation failed: "));
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded)) << st.error().Message();
  EXPECT_EQ(fake.RequestCount(), 1u);
}

}  // namespace
}  // namespace orvello::providercheck
