/*
 * Exercises the two embedders. HashEmbedder is checked against fixed golden vectors, so any change
 * to tokenising or hashing shows up here. OpenAIEmbedder runs against a FakeEmbeddingsServer,
 * whose recorded requests let each test count round trips and inspect headers and JSON bodies. The
 * fixture's Options keeps the environment and the retry wait under the test's control. The request
 * log grows across calls on the same fixture, so counts are checked as differences or running
 * totals.
 */
#include "longmemory/embed.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/json.h"
#include "testing/fake_embeddings.h"

namespace orvello::longmemory {
namespace {

using ::testing::DoubleNear;
using testing::EmbeddingsFault;
using testing::FakeEmbeddingsServer;
using ::testing::HasSubstr;

// Euclidean length: a unit vector from either embedder gives 1 within rounding, and an all-zero
// one gives 0.
double Length(const Vector& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// Embeds one text and returns its vector. EXPECT rather than ASSERT lets the caller go on, and a
// failure yields an empty vector, so later size or element checks fail instead of crashing.
Vector Embed1(Embedder& e, const std::string& text) {
  auto got = e.Embed(Background(), {text});
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got ? got->at(0) : Vector{};
}

TEST(HashEmbedderTest, Goldens) {
  HashEmbedder e;
  EXPECT_EQ(e.Model(), "local-hash-v1");
  EXPECT_EQ(e.Dimensions(), 64);
  EXPECT_EQ(HashEmbedder("mine", 8).Model(), "mine");
  EXPECT_EQ(HashEmbedder("", 8).Dimensions(), 8);

  Vector tea = Embed1(e, "tea");
  ASSERT_EQ(tea.size(), 64u);
  // These positions, and those below, pin the SHA-256 bucketing. A change to tokenising or hashing
  // moves them, so the goldens must be regenerated, not loosened.
  for (size_t i = 0; i < tea.size(); ++i) EXPECT_EQ(tea[i], i == 41 ? -1.0 : 0.0) << i;
  // Three tokens that are equal after tokenising each add −1 to component 41, giving −3.
  // Normalising turns that back into −1, so repeats and letter case leave the vector the same as
  // for one "tea".
  EXPECT_EQ(Embed1(e, "Tea tea TEA"), tea);

  Vector tabs = Embed1(e, "prefers tabs");
  for (size_t i = 0; i < tabs.size(); ++i) {
    if (i == 43 || i == 50) {
      // Two tokens fall on different components with ±1 each. The length is √2, so each becomes
      // 1/√2 ≈ 0.70710678; only the magnitude is checked, which leaves the signs free.
      EXPECT_THAT(std::abs(tabs[i]), DoubleNear(0.70710678, 1e-8)) << i;
    } else {
      EXPECT_EQ(tabs[i], 0) << i;
    }
  }
  EXPECT_THAT(Length(tabs), DoubleNear(1, 1e-12));
  // Punctuation and spaces yield no tokens, and a zero-length vector is left as zeros rather than
  // divided by 0.
  EXPECT_EQ(Embed1(e, " ,.! "), Vector(64, 0.0));
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  // Even the local embedder checks the context and reports its error instead of embedding.
  EXPECT_EQ(e.Embed(cancelled, {"x"}).error().Message(), "context canceled");
}

class OpenAIEmbedderTest : public ::testing::Test {
 protected:
  OpenAIEmbedderOptions Options(std::map<std::string, std::string> env = {}) {
    OpenAIEmbedderOptions o;
    // The fake server listens on a local address, which would otherwise be refused.
    o.allow_local_endpoints = true;
    // Only the given map is consulted, so variables in the real process environment cannot change
    // which key or base a test uses.
    o.lookup_env = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Retries happen at once but still stop when the context is done, which keeps the retry tests
    // fast.
    o.sleep = [](const ContextPtr& ctx, Duration) -> Status {
      if (auto err = ctx->Err()) return Fail(*err);
      return Ok();
    };
    return o;
  }
  nlohmann::json Body(size_t i) { return json::Parse(fake_.Requests().at(i).body).value(); }

  FakeEmbeddingsServer fake_;
};

TEST_F(OpenAIEmbedderTest, SendsOneBatchAndNormalises) {
  // The key's surrounding spaces must be trimmed before the Authorization header is built.
  auto e = NewOpenAIEmbedder(fake_.BaseURL(), " sk-conf ", "text-embedding-3-large", 4,
                             Options({{"OPENAI_ORG_ID", "org1"}, {"OPENAI_PROJECT_ID", "p1"}}));
  EXPECT_EQ(e->Model(), "text-embedding-3-large");
  EXPECT_EQ(e->Dimensions(), 4);
  auto got = e->Embed(Background(), {"a", "b", "c"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  Vector want = FakeEmbeddingsServer::VectorFor("b", 4);
  NormalizeVector(want);
  // Index 1 matches the normalised vector the fake returns for "b", which shows that outputs
  // follow input order.
  EXPECT_EQ((*got)[1], want);
  for (const Vector& v : *got) EXPECT_THAT(Length(v), DoubleNear(1, 1e-12));

  ASSERT_EQ(fake_.Requests().size(), 1u);
  const auto req = fake_.Requests()[0];
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-conf");
  EXPECT_EQ(req.Header("OpenAI-Organization"), "org1");
  EXPECT_EQ(req.Header("OpenAI-Project"), "p1");
  // The "dimensions" member is sent because the model name begins with text-embedding-3.
  EXPECT_EQ(Body(0),
            nlohmann::json::parse(
                R"({"input":["a","b","c"],"model":"text-embedding-3-large","dimensions":4})"));

  // dimensions only for text-embedding-3 models; defaults for blank settings.
  auto other = NewOpenAIEmbedder(fake_.BaseURL(), "k", "other-model", 0, Options());
  // Dimensions 0 falls back to 1536.
  EXPECT_EQ(other->Dimensions(), 1536);
  ASSERT_TRUE(other->Embed(Background(), {"x"}));
  EXPECT_FALSE(Body(1).contains("dimensions"));
  // A blank model falls back to the default. No request is made, so the empty base is never
  // contacted here.
  EXPECT_EQ(NewOpenAIEmbedder("", "", "  ", 0, Options())->Model(), "text-embedding-3-small");

  // No texts, no request.
  EXPECT_TRUE(other->Embed(Background(), {})->empty());
  // Empty input returns an empty list without a round trip, so the count stays at the two earlier
  // requests.
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(OpenAIEmbedderTest, EnvironmentKeyStaysWithItsOrigin) {
  struct Case {
    std::string name;
    std::string api_base;
    std::map<std::string, std::string> env;
    std::string want_auth;
  };
  const std::string fake = fake_.BaseURL();
  // An empty want_auth means no Authorization header. The third case has no OPENAI_BASE_URL, so
  // the configured base is compared with the default base's origin and differs. The fourth has an
  // env base of another origin. The second shows that a trailing slash does not change the origin.
  const std::vector<Case> cases = {
      {"env base and key",
       "",
       {{"OPENAI_BASE_URL", fake}, {"OPENAI_API_KEY", "sk-env"}},
       "Bearer sk-env"},
      {"configured base of the env's origin",
       fake + "/",
       {{"OPENAI_BASE_URL", fake}, {"OPENAI_API_KEY", "sk-env"}},
       "Bearer sk-env"},
      {"configured base elsewhere", fake, {{"OPENAI_API_KEY", "sk-env"}}, ""},
      {"configured base, env base elsewhere",
       fake,
       {{"OPENAI_BASE_URL", "https://example.test/v1"}, {"OPENAI_API_KEY", "sk-env"}},
       ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewOpenAIEmbedder(c.api_base, "", "m", 2, Options(c.env));
    ASSERT_TRUE(e->Embed(Background(), {"x"})) << c.name;
    // The request is sent in every case, with or without a key, so the log grows by one each time.
    ASSERT_EQ(fake_.Requests().size(), ++n);
    EXPECT_EQ(fake_.Requests().back().Header("Authorization"), c.want_auth);
  }
}

TEST_F(OpenAIEmbedderTest, WrongAnswersAndFailures) {
  struct Case {
    EmbeddingsFault fault;
    std::vector<std::string> texts;
    std::string want;
  };
  // kDuplicateIndex answers with the right count but uses one index twice, so input 1 never gets a
  // vector and is reported by its position.
  const std::vector<Case> cases = {
      {EmbeddingsFault::kCountMismatch, {"a", "b", "c"}, "embedding response count mismatch"},
      {EmbeddingsFault::kIndexOutOfRange, {"a", "b"}, "embedding response index out of range"},
      {EmbeddingsFault::kDuplicateIndex,
       {"a", "b"},
       "embedding response missing vector for input 1"},
  };
  auto e = NewOpenAIEmbedder(fake_.BaseURL(), "sk-test-key", "m", 2, Options());
  for (const Case& c : cases) {
    fake_.SetFault(c.fault);
    auto got = e->Embed(Background(), c.texts);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }

  // A 500 is tried again.
  fake_.SetFault(EmbeddingsFault::kFailOnce);
  const size_t before = fake_.Requests().size();
  ASSERT_TRUE(e->Embed(Background(), {"a"}));
  // A 500 followed by a success costs two requests and still returns vectors.
  EXPECT_EQ(fake_.Requests().size(), before + 2);

  // Three failures in a row: the last one is the error.
  fake_.Server().Reply("POST", "/v1/embeddings",
                       ::orvello::testing::FakeReply::Json(503, R"({"error":{"message":"busy"}})"));
  auto busy = e->Embed(Background(), {"a"});
  ASSERT_FALSE(busy.has_value());
  EXPECT_THAT(
      busy.error().Message(),
      ::testing::MatchesRegex(
          R"(embedding request failed: POST ".*/v1/embeddings": 503 Service Unavailable: busy)"));
  // One try plus two retries adds three requests on top of the two above. The error carries the
  // method, URL, status and server message from the last try.
  EXPECT_EQ(fake_.Requests().size(), before + 5);

  // A client error is not tried again.
  fake_.Server().Reply(
      "POST", "/v1/embeddings",
      ::orvello::testing::FakeReply::Json(401, R"({"error":{"message":"bad key sk-test-key"}})"));
  auto denied = e->Embed(Background(), {"a"});
  ASSERT_FALSE(denied.has_value());
  // The configured key is replaced by [redacted] when the server echoes it in its message.
  EXPECT_THAT(denied.error().Message(), HasSubstr("401 Unauthorized: bad key [redacted]"));
  // A 401 is not retried, so exactly one request is added.
  EXPECT_EQ(fake_.Requests().size(), before + 6);
}

TEST_F(OpenAIEmbedderTest, DeadlineCoversTheCall) {
  // The server's 2 s delay exceeds the 200 ms time-out, so the first try cannot finish within the
  // call's deadline.
  fake_.SetFault(EmbeddingsFault::kDelay, std::chrono::milliseconds(2000));
  OpenAIEmbedderOptions o = Options();
  o.timeout = std::chrono::milliseconds(200);
  auto e = NewOpenAIEmbedder(fake_.BaseURL(), "k", "m", 2, o);
  auto got = e->Embed(Background(), {"a"});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("embedding request failed: "));
  // The deadline error stays detectable through the "embedding request failed" wrapping.
  EXPECT_TRUE(Is(got.error(), kDeadlineExceeded)) << got.error().Message();
}

TEST_F(OpenAIEmbedderTest, LocalEndpointsNeedTheSwitch) {
  OpenAIEmbedderOptions o = Options();
  o.allow_local_endpoints = false;
  auto e = NewOpenAIEmbedder(fake_.BaseURL(), "k", "m", 2, o);
  auto got = e->Embed(Background(), {"a"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "embedding request failed: local and private network endpoints require "
            "trust.allow_local_endpoints");
  // The address check happens before sending, so the server never sees the request.
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace orvello::longmemory
