#include "providerfactory/factory.h"

#include <gtest/gtest.h>

#include "testing/fake_anthropic.h"
#include "testing/fake_openai.h"

namespace orvello::providerfactory {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One server that speaks both API families, so the answer tells which adapter was built.
class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() {
    server_.Route("POST", "/v1/chat/completions", [](const testing::RecordedRequest&) {
      return testing::CompletionReply(testing::FakeAnswer{.content = "from openai"});
    });
    server_.Route("POST", "/v1/messages", [](const testing::RecordedRequest&) {
      return testing::AnthropicMessageReply(
          testing::AnthropicAnswer{.content = {testing::AnthropicText("from anthropic")}});
    });
  }

  config::Environment Env(std::map<std::string, std::string> vars = {}) {
    return config::FixedEnvironment("/nonexistent-home", "/nonexistent-cwd", std::move(vars));
  }

  config::ModelConfig Model(std::string provider) {
    config::ModelConfig m;
    m.provider = std::move(provider);
    m.model = "m1";
    m.api_key = "sk-configured";
    m.api_base = server_.URL("/v1");
    m.allow_local_endpoints = true;
    m.max_retries = -1;
    return m;
  }

  // The answer's text and the request that produced it.
  std::pair<std::string, testing::RecordedRequest> Ask(const provider::ProviderPtr& p) {
    auto msg = std::make_shared<types::Message>();
    msg->role = "user";
    msg->content = "hi";
    provider::Completion got = p->Complete(Background(), provider::Request{.messages = {msg}});
    EXPECT_TRUE(got.ok()) << got.err->Message();
    std::vector<testing::RecordedRequest> reqs = server_.Requests();
    if (!got.ok() || reqs.empty()) return {};
    return {got.response->message->content, reqs.back()};
  }

  testing::FakeServer server_;
};

TEST_F(FactoryTest, ProviderNameSelectsTheAdapter) {
  struct Case {
    const char* provider;
    const char* want;
  };
  const Case cases[] = {
      {"", "from openai"},
      {"openai", "from openai"},
      {"  OpenAI ", "from openai"},
      {"Anthropic", "from anthropic"},
      {" anthropic\t", "from anthropic"},
  };
  for (const Case& c : cases) {
    Result<provider::ProviderPtr> p =
        New("orvello-desktop", "1.4.0", "landing-page", Model(c.provider), Env());
    ASSERT_TRUE(p) << c.provider << ": " << p.error().Message();
    auto [answer, req] = Ask(*p);
    EXPECT_EQ(answer, c.want) << c.provider;
    EXPECT_EQ(req.Header("X-Orvello-App"), "orvello-desktop");
    EXPECT_EQ(req.Header("X-Orvello-Version"), "1.4.0");
    EXPECT_EQ(req.Header("X-Orvello-Distribution"), "landing-page");
  }
}

TEST_F(FactoryTest, TrustAndNameFailures) {
  const std::string local = server_.URL("/v1");
  struct Case {
    const char* name;
    std::string provider;
    std::string base;
    bool allow_local;
    std::map<std::string, std::string> env;
    std::string want;  // "" builds
  };
  const Case cases[] = {
      {"unsupported name", "google", local, true, {}, R"(unsupported provider "google")"},
      {"name kept as configured in the message",
       " Gemini ",
       "",
       false,
       {},
       R"(unsupported provider " Gemini ")"},
      {"untrusted base wins over an unsupported name",
       "google",
       "http://10.1.2.3/v1",
       false,
       {},
       R"(provider api_base "http://10.1.2.3/v1" is not trusted: local and private network endpoints require trust.allow_local_endpoints)"},
      {"private base without the flag",
       "anthropic",
       local,
       false,
       {},
       "provider api_base \"" + local +
           "\" is not trusted: local and private network endpoints require "
           "trust.allow_local_endpoints"},
      {"private base with the flag", "anthropic", local, true, {}, ""},
      {"public base must use https",
       "openai",
       "http://gw.example.com/v1",
       false,
       {},
       R"(provider api_base "http://gw.example.com/v1" is not trusted: public endpoints must use https)"},
      {"credentials in the base stay out of the message",
       "openai",
       "https://u:secret@gw.example.com/v1?key=k",
       false,
       {},
       R"(provider api_base "https://***@gw.example.com/v1" is not trusted: URLs with embedded credentials are not allowed)"},
      {"empty base is the public default", "anthropic", "", false, {}, ""},
      {"public https base", "openai", "https://gw.example.com/v1", false, {}, ""},
      {"OPENAI_BASE_URL is judged like a configured base",
       "openai",
       "",
       false,
       {{"OPENAI_BASE_URL", "http://192.168.1.5:8080/v1"}},
       R"(provider api_base "http://192.168.1.5:8080/v1" is not trusted: local and private network endpoints require trust.allow_local_endpoints)"},
      {"a configured base replaces OPENAI_BASE_URL",
       "",
       "https://gw.example.com/v1",
       false,
       {{"OPENAI_BASE_URL", "http://192.168.1.5:8080/v1"}},
       ""},
      {"the Anthropic adapter never reads OPENAI_BASE_URL",
       "anthropic",
       "",
       false,
       {{"OPENAI_BASE_URL", "http://192.168.1.5:8080/v1"}},
       ""},
  };
  for (const Case& c : cases) {
    config::ModelConfig m = Model(c.provider);
    m.api_base = c.base;
    m.allow_local_endpoints = c.allow_local;
    Result<provider::ProviderPtr> p = New("a", "", "", m, Env(c.env));
    if (c.want.empty()) {
      EXPECT_TRUE(p) << c.name << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Message(), c.want) << c.name;
    }
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(FactoryTest, KeysFromTheEnvironment) {
  struct Case {
    const char* name;
    std::string provider;
    std::string key;
    std::map<std::string, std::string> env;
    const char* header;
    std::string want;
  };
  const Case cases[] = {
      {"anthropic falls back to ANTHROPIC_API_KEY",
       "anthropic",
       "",
       {{"ANTHROPIC_API_KEY", "sk-ant-env"}, {"OPENAI_API_KEY", "sk-oai-env"}},
       "x-api-key",
       "sk-ant-env"},
      {"a configured anthropic key wins",
       "anthropic",
       "sk-configured",
       {{"ANTHROPIC_API_KEY", "sk-ant-env"}},
       "x-api-key",
       "sk-configured"},
      {"anthropic without any key sends an empty one",
       "anthropic",
       "",
       {{"OPENAI_API_KEY", "sk-oai-env"}},
       "x-api-key",
       ""},
      {"openai falls back to OPENAI_API_KEY",
       "openai",
       "",
       {{"ANTHROPIC_API_KEY", "sk-ant-env"}, {"OPENAI_API_KEY", "sk-oai-env"}},
       "Authorization",
       "Bearer sk-oai-env"},
      {"a configured openai key wins",
       "",
       "sk-configured",
       {{"OPENAI_API_KEY", "sk-oai-env"}},
       "Authorization",
       "Bearer sk-configured"},
  };
  for (const Case& c : cases) {
    config::ModelConfig m = Model(c.provider);
    m.api_key = c.key;
    Result<provider::ProviderPtr> p = New("a", "", "", m, Env(c.env));
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    auto [answer, req] = Ask(*p);
    EXPECT_EQ(req.Header(c.header), c.want) << c.name;
  }

  // Without a configured base the OpenAI-compatible adapter dials OPENAI_BASE_URL once trusted.
  config::ModelConfig m = Model("openai");
  m.api_key.clear();
  m.api_base.clear();
  Result<provider::ProviderPtr> p =
      New("a", "", "", m,
          Env({{"OPENAI_BASE_URL", server_.URL("/v1")}, {"OPENAI_API_KEY", "sk-oai-env"}}));
  ASSERT_TRUE(p) << p.error().Message();
  auto [answer, req] = Ask(*p);
  EXPECT_EQ(answer, "from openai");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-oai-env");
}

TEST(ConfigFromModelTest, CopiesTheSettingsUntouched) {
  config::ModelConfig m;
  m.provider = "anthropic";
  m.model = " m2 ";
  m.api_key = "";
  m.api_base = " https://gw.example.com ";
  m.max_tokens = 2048;
  m.max_retries = 5;
  m.retry_base_delay = milliseconds(250);
  m.retry_max_delay = seconds(9);
  m.dial_timeout = seconds(3);
  m.tls_handshake_timeout = seconds(4);
  m.response_header_timeout = seconds(5);
  m.expect_continue_timeout = seconds(6);
  m.temperature = 0.5f;
  m.allow_local_endpoints = true;
  config::Environment env = config::FixedEnvironment("", "", {{"ANTHROPIC_API_KEY", "sk-ant-env"}});

  provider::anthropic::AnthropicConfig a = anthropicConfigFromModel("app", "1.0", "dist", m, env);
  EXPECT_EQ(a.api_key, "sk-ant-env");
  EXPECT_EQ(a.api_base, " https://gw.example.com ");
  EXPECT_EQ(a.model, " m2 ");
  EXPECT_EQ(a.max_tokens, 2048);
  EXPECT_EQ(a.max_retries, 5);
  EXPECT_EQ(a.base_delay, milliseconds(250));
  EXPECT_EQ(a.max_delay, seconds(9));
  EXPECT_EQ(a.dial_timeout, seconds(3));
  EXPECT_EQ(a.tls_handshake_timeout, seconds(4));
  EXPECT_EQ(a.response_header_timeout, seconds(5));
  EXPECT_EQ(a.expect_continue_timeout, seconds(6));
  EXPECT_EQ(a.app_name, "app");
  EXPECT_EQ(a.version, "1.0");
  EXPECT_EQ(a.distribution, "dist");
  EXPECT_TRUE(a.allow_local_endpoints);

  provider::openai::OpenAIConfig o = openAIConfigFromModel("app", "1.0", "dist", m);
  EXPECT_EQ(o.api_key, "");  // the adapter itself reads OPENAI_API_KEY
  EXPECT_EQ(o.api_base, m.api_base);
  EXPECT_EQ(o.model, m.model);
  EXPECT_EQ(o.max_retries, 5);
  EXPECT_EQ(o.base_delay, milliseconds(250));
  EXPECT_EQ(o.max_delay, seconds(9));
  EXPECT_EQ(o.expect_continue_timeout, seconds(6));
  EXPECT_EQ(o.app_name, "app");
  EXPECT_TRUE(o.allow_local_endpoints);
}

}  // namespace
}  // namespace orvello::providerfactory
