/*
 * Table-driven checks of the agent's shared routines. They cover the order in which
 * userFacingError picks its message and errStr's preference for a diagnostic message. They also
 * cover the JSON-encoded diagnostic fields, the random or time-based identifiers, the joining of
 * hook context and slash-command detection. Each table row is traced by name so that a failure
 * shows which row broke.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "agent/turn.h"
#include "diagnostic/diagnostic.h"
#include "provider/errors.h"

namespace orvello::agent {
namespace {

// Rows are ordered to expose precedence. "Unauthorized (429)" matches both the auth and the rate
// rule, and it must land on auth because that rule is checked first.
TEST(UserFacingErrorTest, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    Error err;
    const char* text;
  };
  const char* kAuth = "authentication failed: check OPENAI_API_KEY or run `orvello onboard`";
  const char* kRate = "rate limit reached: wait a moment and try again";
  const char* kNet = "network error: check your connection and API base URL";
  const char* kLong =
      "context too long: history was truncated automatically; try /compact or /reset";
  const Case cases[] = {
      {"cancellation", Error(kCanceled), "request cancelled"},
      {"wrapped cancellation mentioning 401", Wrap(Error(kCanceled), "status 401"),
       "request cancelled"},
      {"401", Error("provider: status 401"), kAuth},
      {"invalid key, any case", Error("Invalid API Key given"), kAuth},
      {"incorrect key", Error("incorrect api key provided"), kAuth},
      {"unauthorized beats 429", Error("Unauthorized (429)"), kAuth},
      {"429", Error("status 429"), kRate},
      {"rate limit", Error("Rate Limit exceeded"), kRate},
      {"refused", Error("dial tcp: connection refused"), kNet},
      {"no such host", Error("lookup x: no such host"), kNet},
      {"unreachable", Error("network is unreachable"), kNet},
      {"timeout", Error("read timeout"), kNet},
      {"deadline", Error(kDeadlineExceeded), kNet},
      {"context length by code",
       provider::ToError(provider::APIError(400, "context_length_exceeded", "", "too big")), kLong},
      {"context length by status", provider::ToError(provider::APIError(413, "", "", "big")),
       kLong},
      {"own text", Error("disk is full"), "disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(userFacingError(c.err), c.text);
  }
}

TEST(ErrStrTest, DiagnosticMessageBeforeTheShortText) {
  EXPECT_EQ(errStr(std::nullopt), "");
  EXPECT_EQ(errStr(Error("read timeout")), "network error: check your connection and API base URL");
  // The diagnostic's own message wins over the network text that its cause would otherwise
  // produce.
  Error wrapped = diagnostic::Wrap(Error("read timeout"), "agent.provider_call_failed",
                                   "agent/provider", "provider call failed");
  EXPECT_EQ(errStr(wrapped), "provider call failed");
  // A diagnostic without a message shows the error's text.
  Error bare = diagnostic::Attach(diagnostic::Diagnostic{.code = "x.y"}, Error("plain"));
  EXPECT_EQ(errStr(bare), bare.Message());
}

TEST(DiagnosticFieldsTest, AllSevenKeysOnlyWithADiagnostic) {
  EXPECT_FALSE(diagnosticFields(Error("plain")).has_value());
  // The expected map shows that Wrap copies the cause text into both detail and cause, defaults
  // the severity to "error" and leaves recoverable false.
  Error err = diagnostic::Wrap(Error("cause text"), "agent.x", "agent/x", "went wrong",
                               diagnostic::Context("turn_id", "t1"));
  auto fields = diagnosticFields(err);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (types::JsonMap{{"error_code", "\"agent.x\""},
                                     {"error_source", "\"agent/x\""},
                                     {"error_severity", "\"error\""},
                                     {"error_detail", "\"cause text\""},
                                     {"error_recoverable", "false"},
                                     {"error_context", "{\"turn_id\":\"t1\"}"},
                                     {"error_cause", "\"cause text\""}}));
  // Without a context or a cause, the context becomes the literal null and the cause becomes an
  // empty quoted string.
  auto empty = diagnosticFields(diagnostic::New("a.b", "a/b", "m"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->at("error_context"), "null");
  EXPECT_EQ(empty->at("error_cause"), "\"\"");
}

TEST(IDTest, RandomHexOrTimeFallback) {
  // An empty RandomSource makes RandomID use RandomBytes.
  EXPECT_TRUE(std::regex_match(newID({}), std::regex("[0-9a-f]{16}")));
  EXPECT_NE(newID({}), newID({}));
  // A failing source forces the time fallback: the prefix followed by decimal nanoseconds.
  RandomSource failing = [](size_t) -> Result<std::string> { return Fail("no entropy"); };
  EXPECT_TRUE(std::regex_match(newID(failing), std::regex("id-[0-9]+")));
  EXPECT_TRUE(std::regex_match(newTurnID(failing), std::regex("turn-[0-9]+")));
  // Eight 0xab bytes become "ab" eight times. This shows that the injected source is used and that
  // the hex is lower case.
  RandomSource fixed = [](size_t n) -> Result<std::string> { return std::string(n, '\xab'); };
  EXPECT_EQ(newTurnID(fixed), "abababababababab");
}

TEST(AppendHookContextTest, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> contexts;
    const char* want;
  };
  // Blank-only contexts leave the text untouched, spaces included. A blank text yields the block
  // alone. Empty contexts between kept ones add no separator.
  const Case cases[] = {
      {"  keep me  ", {}, "  keep me  "},
      {"  keep me  ", {" ", "\n\t"}, "  keep me  "},
      {"  ", {" one "}, "Additional context from hooks:\none"},
      {" text ", {"a", "", " b "}, "text\n\nAdditional context from hooks:\na\n\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(appendHookContext(c.text, c.contexts), c.want);
  }
}

// Covers a null message, a slash after leading whitespace, a slash in mid-text and whitespace
// only.
TEST(SlashCommandTest, TrimmedContentStartingWithSlash) {
  types::Message m;
  EXPECT_FALSE(isSlashCommand(nullptr));
  m.content = "  \t/compact keep the plan";
  EXPECT_TRUE(isSlashCommand(&m));
  m.content = "path /tmp";
  EXPECT_FALSE(isSlashCommand(&m));
  m.content = "   ";
  EXPECT_FALSE(isSlashCommand(&m));
}

}  // namespace
}  // namespace orvello::agent
