/*
 * Tests for the diagnostic package. Context turns loose key/value arguments into a map of JSON
 * texts. New, Wrap and Attach build errors that carry a Diagnostic, and FromError recovers the
 * outermost Diagnostic through plain wrapping layers. The cases also cover how Wrap fills fields,
 * how Cause walks the chain and how a Diagnostic round-trips through JSON. Each case builds an
 * error and checks Message(), Is() or the recovered fields.
 */
#include "diagnostic/diagnostic.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvello::diagnostic {
namespace {

// Values are stored as JSON text, so the number 3 is kept as "3" and not as a quoted string.
TEST(DiagnosticContextTest, PairsAreFiltered) {
  // (text, number), (empty text, number), (text, absent), (number, number), lone last text.
  EXPECT_EQ(Context("attempts", 3, "", 4, "model", nullptr, 5, 6, "lonely"),
            (ContextMap{{"attempts", "3"}}));

  // An absent optional is dropped, while a present one is encoded as a quoted JSON string.
  std::optional<int> none;
  std::optional<std::string> some = "gpt-4o";
  const char* null_text = nullptr;
  EXPECT_EQ(
      Context("a", none, "b", some, "c", JsonText{"null"}, "d", JsonText{R"({"x":[1]})"}, "e", true,
              "f", 1.5, "g", std::vector<std::string>{"p", "q"}, "h", null_text, std::string("i"),
              std::string_view("v<"), "j", std::numeric_limits<double>::quiet_NaN()),
      (ContextMap{{"b", R"("gpt-4o")"},
                  {"d", R"({"x":[1]})"},
                  {"e", "true"},
                  {"f", "1.5"},
                  {"g", R"(["p","q"])"},
                  {"i", R"("v\u003c")"}}));
  // For a duplicate key, the later value replaces the earlier one.
  EXPECT_EQ(Context("k", 1, "k", 2), (ContextMap{{"k", "2"}}));
  // With no arguments, the map is empty.
  EXPECT_TRUE(Context().empty());
}

TEST(DiagnosticTest, NewBuildsAFreshDiagnostic) {
  // The only context entry has an empty key and is dropped, so the recovered Diagnostic has no
  // context. With no cause, detail repeats the message and severity is filled in as "error".
  Error err = New("agent.max_steps_reached", "agent/loop", "too many steps", ContextMap{{"", "1"}});
  EXPECT_EQ(err.Message(), "too many steps");
  auto d = FromError(err);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Diagnostic{.code = "agent.max_steps_reached",
                            .source = "agent/loop",
                            .severity = "error",
                            .message = "too many steps",
                            .detail = "too many steps"}));

  // Without a message the code is the text.
  EXPECT_EQ(New("x.y", "x", "").Message(), "x.y");
}

TEST(DiagnosticTest, WrapOfAPlainError) {
  Error plain("dial tcp: connection refused");
  // Wrapping a plain error gives the message as Message(), while Is() still reaches the wrapped
  // error. Both detail and cause hold the wrapped error's text.
  Error err = Wrap(plain, "provider.openai.complete_failed", "provider/openai/complete",
                   "network error", Context("model", "gpt-4o"));
  EXPECT_EQ(err.Message(), "network error");
  EXPECT_TRUE(Is(err, plain));
  auto d = FromError(err);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Diagnostic{.code = "provider.openai.complete_failed",
                            .source = "provider/openai/complete",
                            .severity = "error",
                            .message = "network error",
                            .detail = "dial tcp: connection refused",
                            .context = {{"model", R"("gpt-4o")"}},
                            .cause = "dial tcp: connection refused"}));

  // A sentinel below stays reachable.
  Error canceled = Wrap(Error(kCanceled), "context.canceled", "agent", "");
  EXPECT_TRUE(Is(canceled, kCanceled));
  EXPECT_EQ(canceled.Message(), "context canceled");
}

TEST(DiagnosticTest, WrapKeepsWhatIsSet) {
  Error first = Wrap(Error("boom"), "tool_args.invalid_json", "agent/tool_args", "bad arguments",
                     Context("model", "a", "tool", "edit"));
  // The inner Diagnostic is already complete, so the outer code, source and message are ignored.
  // The two contexts are merged: for the shared key "model" the inner value "a" wins, and the
  // outer key "n" is added.
  Error second =
      Wrap(first, "agent.turn_failed", "agent/turn", "turn failed", Context("model", "b", "n", 2));
  EXPECT_EQ(second.Message(), "bad arguments");
  auto d = FromError(second);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, "tool_args.invalid_json");
  EXPECT_EQ(d->source, "agent/tool_args");
  EXPECT_EQ(d->message, "bad arguments");
  EXPECT_EQ(d->detail, "boom");
  EXPECT_EQ(d->cause, "boom");
  EXPECT_EQ(d->context, (ContextMap{{"model", R"("a")"}, {"n", "2"}, {"tool", R"("edit")"}}));
}

TEST(DiagnosticTest, WrapCompletesAnIncompleteDiagnostic) {
  // Attach with only a code and context takes its Message() from the error it carries.
  Error inner = Attach(Diagnostic{.code = "storage.write_failed", .context = {{"gone", "null"}}},
                       Error("disk full"));
  EXPECT_EQ(inner.Message(), "disk full");
  // The inner Diagnostic lacks source and message, so the outer Wrap fills them; it already has a
  // code, so "ignored.code" is dropped. Detail is the text of what the outer Wrap received
  // ("append tape: disk full"). Cause is the error directly under the Diagnostic ("disk full").
  // The lone "gone" entry holds JSON null and so does not survive.
  Error outer = Wrap(Wrap(inner, "append tape"), "ignored.code", "storage/tape", "could not save");
  auto d = FromError(outer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, "storage.write_failed");
  EXPECT_EQ(d->source, "storage/tape");
  EXPECT_EQ(d->message, "could not save");
  EXPECT_EQ(d->severity, "error");
  EXPECT_EQ(d->detail, "append tape: disk full");
  EXPECT_EQ(d->cause, "disk full");
  EXPECT_TRUE(d->context.empty());
}

TEST(DiagnosticTest, FromErrorThroughTwoLevelsOfWrapping) {
  Error diag = Attach(Diagnostic{.code = "provider.anthropic.stream_failed"}, Error("HTTP 529"));
  // Plain orvello::Wrap joins prefix and inner text with ": ".
  Error outer = orvello::Wrap(orvello::Wrap(diag, "stream"), "run turn");
  EXPECT_EQ(outer.Message(), "run turn: stream: HTTP 529");
  auto d = FromError(outer);
  ASSERT_TRUE(d);
  // Message and detail come from the outermost text; the cause from the error it wraps.
  EXPECT_EQ(d->code, "provider.anthropic.stream_failed");
  EXPECT_EQ(d->message, "run turn: stream: HTTP 529");
  EXPECT_EQ(d->detail, "run turn: stream: HTTP 529");
  EXPECT_EQ(d->severity, "error");
  EXPECT_EQ(d->cause, "HTTP 529");

  // The outermost diagnostic wins over a deeper one.
  Error twice = orvello::Wrap(Attach(Diagnostic{.code = "outer"}, orvello::Wrap(diag, "x")), "y");
  EXPECT_EQ(FromError(twice)->code, "outer");

  // With no Diagnostic anywhere in the chain, FromError answers empty.
  EXPECT_FALSE(FromError(orvello::Wrap(Error("plain"), "again")));
  // Attach with no error takes the code as its text.
  EXPECT_EQ(Attach(Diagnostic{.code = "only.code"}).Message(), "only.code");
}

// The Diagnostic layer reports its own message as its text and links directly to the error it
// wraps. As a result, "network error" and the exchange text each appear exactly once in the walk.
TEST(DiagnosticTest, CauseChainHoldsEachTextOnce) {
  Error plain("dial tcp: connection refused");
  Error exchange = orvello::Wrap(plain, "Post \"http://127.0.0.1:1/v1\"");
  Error diag = Wrap(exchange, "provider.openai.complete_failed", "provider/openai/complete",
                    "network error");
  Error outer = orvello::Wrap(orvello::Wrap(diag, "complete"), "run turn");
  std::vector<std::string> texts;
  // The walk follows Cause() until it answers null, collecting each layer's Message().
  for (const Error* e = &outer; e != nullptr; e = e->Cause()) texts.push_back(e->Message());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "run turn: complete: network error",
                       "complete: network error",
                       "network error",
                       "Post \"http://127.0.0.1:1/v1\": dial tcp: connection refused",
                       "dial tcp: connection refused",
                   }));
}

// An empty Diagnostic encodes as "{}", so every empty field is omitted. Fields are written in a
// fixed order. Context keys come out sorted ("a" before "z"), with their values embedded as raw
// JSON, not as strings. Decoding the text must give back an equal value.
TEST(DiagnosticTest, JsonForm) {
  struct Case {
    Diagnostic in;
    std::string want;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.code = "c.d",
        .source = "a/b",
        .severity = "error",
        .message = "m",
        .detail = "d",
        .recoverable = true,
        .context = {{"z", "1"}, {"a", R"({"k":"v","l":[null]})"}},
        .cause = "c"},
       R"({"code":"c.d","source":"a/b","severity":"error","message":"m","detail":"d",)"
       R"("recoverable":true,"context":{"a":{"k":"v","l":[null]},"z":1},"cause":"c"})"},
  };
  for (const auto& c : cases) {
    auto text = json::Encode(c.in);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto back = json::Decode<Diagnostic>(*text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.in);
  }
  // A context that is not a JSON object fails to decode, and the error names the field and the
  // expected type.
  auto bad = json::Decode<Diagnostic>(R"({"context":[1]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal array into field context of type map[string]interface {}");
}

}  // namespace
}  // namespace orvello::diagnostic
