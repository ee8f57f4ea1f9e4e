// The fake model endpoint's scripting: which pushed answer a request takes, the fallback for a
// request nothing was pushed for, and a reset.
#include "testing/fake_openai.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "net/client.h"

namespace orvello::testing {
namespace {

// status stays 0 and reply stays empty when the client gets no reply at all.
struct Post {
  std::string body;
  int status = 0;
  std::string reply;
};

class FakeOpenAITest : public ::testing::Test {
 protected:
  // Posts a chat request; the reply's status and body.
  Post Chat(const std::string& body) {
    net::ClientOptions options;
    options.proxy = net::ProxySettings{};
    net::Client client(options);
    auto req = net::NewRequest("POST", fake_.BaseURL() + "/chat/completions", body);
    req->headers.Set("Content-Type", "application/json");
    auto reply = client.Do(Background(), std::move(*req));
    EXPECT_TRUE(reply.has_value());
    // A transport failure is recorded by the EXPECT above, and the caller sees status 0.
    if (!reply) return {body};
    return {body, reply->status, reply->body};
  }

  FakeOpenAIServer fake_;
};

// A whole, non-streamed request whose system message contains "chat title".
const std::string kTitleRequest =
    R"({"messages":[{"role":"system","content":"Generate a short chat title"},{"role":"user","content":"hi"}]})";
// A streamed request whose system text matches neither "chat title" nor a non-streamed match.
const std::string kTurnRequest =
    R"({"stream":true,"messages":[{"role":"system","content":"You are a coding agent"},{"role":"user","content":"hi"}]})";

TEST_F(FakeOpenAITest, EachRequestTakesTheFirstAnswerItMatches) {
  // Pushed in the order that would hand the turn's answer to the title request without matches.
  fake_.Push({.content = "turn answer"}, {}, {.stream = true});
  fake_.Push({.content = "Title Text"}, {}, {.system_contains = "chat title"});
  // The empty match comes last, so it is reached only after the more specific items are taken.
  fake_.Push({.content = "any"});

  // With no "stream" key this request fails the first item's stream = true match, so it takes the
  // second item.
  Post title = Chat(kTitleRequest);
  EXPECT_EQ(title.status, 200);
  EXPECT_NE(title.reply.find(R"("content":"Title Text")"), std::string::npos) << title.reply;

  // The title answer is gone, so the first item, which wants streams, is the first match here.
  Post turn = Chat(kTurnRequest);
  EXPECT_EQ(turn.status, 200);
  EXPECT_NE(turn.reply.find(R"("content":"turn)"), std::string::npos) << turn.reply;
  EXPECT_NE(turn.reply.find("data: "), std::string::npos) << "streamed";

  // Only the unmatched catch-all remains, and it takes this request.
  Post rest = Chat(R"({"messages":[]})");
  EXPECT_NE(rest.reply.find(R"("content":"any")"), std::string::npos) << rest.reply;
}

TEST_F(FakeOpenAITest, MatchTable) {
  struct Case {
    const char* name;
    std::optional<bool> stream;
    const char* system_contains;
    std::string body;
    bool want;
  };
  // Both non-JSON cases show the parse order: an empty match accepts without parsing, while any
  // set condition needs a JSON object.
  const std::vector<Case> cases = {
      {"empty match takes anything", std::nullopt, "", "not json", true},
      {"streamed wanted, whole sent", true, "", kTitleRequest, false},
      {"whole wanted, stream absent", false, "", kTitleRequest, true},
      {"system text present", std::nullopt, "coding agent", kTurnRequest, true},
      {"text only in a user message", std::nullopt, "hi", kTurnRequest, false},
      {"system text in content parts", std::nullopt, "title",
       R"({"messages":[{"role":"system","content":[{"type":"text","text":"a title please"}]}]})",
       true},
      {"body not JSON", false, "", "{", false},
  };
  for (const Case& c : cases) {
    RecordedRequest req;
    req.body = c.body;
    RequestMatch match;
    match.stream = c.stream;
    match.system_contains = c.system_contains;
    EXPECT_EQ(Matches(match, req), c.want) << c.name;
  }
}

TEST_F(FakeOpenAITest, FallbackAnswersUnscriptedRequestsAndResetForgets) {
  fake_.Push({.content = "only for streams"}, {}, {.stream = true});
  // The only item wants streams and no fallback is set, so the server answers 400.
  Post none = Chat(kTitleRequest);
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(none.reply.find("no scripted answer left"), std::string::npos);

  fake_.SetFallback([](const RecordedRequest&) { return FakeReply::Json(200, R"({"fallback":1})"); });
  EXPECT_EQ(Chat(kTitleRequest).reply, R"({"fallback":1})");
  // Both requests count, including the one that got the 400.
  EXPECT_EQ(fake_.RequestCount(), 2u);

  // Reset hides the two earlier requests, so the count starts again from 0.
  fake_.Reset();
  EXPECT_EQ(fake_.RequestCount(), 0u);
  // The streamed answer went with the reset: the fallback answers the stream now.
  EXPECT_EQ(Chat(kTurnRequest).reply, R"({"fallback":1})");
  ASSERT_EQ(fake_.RequestCount(), 1u);
  EXPECT_EQ(fake_.Requests()[0].body, kTurnRequest);
}

}  // namespace
}  // namespace orvello::testing
