/*
 * Tests pin down the exact output and error text of the json module. Writer builds compact text
 * through chained calls whose nesting must balance before Finish. QuoteString and the number
 * formatters produce fixed spellings. Check, Valid, Compact and Parse share syntax error messages
 * and a 512-level depth limit. CompactSorted and Indent reshape text, and ObjectReader pulls typed
 * fields out of a parsed value while keeping only the first error. Each case compares against an
 * exact string, so any change to escaping, number spelling or message wording fails here.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvello::json {
namespace {

using namespace std::string_view_literals;

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The sv suffix keeps the leading NUL inside the view; built from a plain char pointer the view
  // would stop at that byte. The "a\xff" "b" literal is split because a hex escape would otherwise
  // also swallow the hex digit b.
  const Case cases[] = {
      {"plain text / slash", R"("plain text / slash")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\0\x01\x1f\x7f"sv, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},            // cut-short character: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"é中😀\uFFFD", "\"é中😀\uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in), c.want);
}

// FieldOmitEmpty drops empty strings, zero numbers, false, absent optionals and empty lists and
// maps, but an optional holding 0 or false is written, so presence rather than value decides for
// optionals. Field always writes: an absent optional becomes null and an empty vector becomes [].
// Map members come out sorted by key, "a" before "z", with values escaped. uint64 max is written
// exactly, and 0.1f prints as 0.1 rather than the longer digits of its widened double.
TEST(JsonWriterTest, RecordWithOmission) {
  Writer w;
  w.BeginObject()
      .Field("id", "c1")
      .Field("name", std::string("read_file"))
      .FieldOmitEmpty("empty", "")
      .FieldOmitEmpty("zero", 0)
      .FieldOmitEmpty("zero_float", 0.0)
      .FieldOmitEmpty("no", false)
      .FieldOmitEmpty("none", std::optional<int>{})
      .FieldOmitEmpty("present_zero", std::optional<int>{0})
      .FieldOmitEmpty("present_false", std::optional<bool>{false})
      .FieldOmitEmpty("list", std::vector<std::string>{})
      .FieldOmitEmpty("map", std::map<std::string, std::string>{})
      .Field("absent", std::optional<std::string>{})
      .Field("tags", std::vector<std::string>{"a", "b"})
      .Field("no_tags", std::vector<std::string>{})
      .Field("count", std::numeric_limits<uint64_t>::max())
      .Field("delta", int64_t{-5})
      .Field("ratio", 0.5)
      .Field("score", 0.1f)
      .Field("ok", true)
      .Field("meta", std::map<std::string, std::string>{{"z", "1"}, {"a", "<2>"}});
  // RawField reparses and compacts the embedded text, so the spaces around the colon vanish. It
  // returns a status instead of the writer because the text can be invalid.
  ASSERT_TRUE(w.RawField("args", "{ \"path\" : \"a.txt\" }"));
  // Empty raw text under RawFieldOmitEmpty writes nothing and still succeeds, which is why
  // "schema" is missing from the expected text.
  ASSERT_TRUE(w.RawFieldOmitEmpty("schema", ""));
  // Key followed by BeginArray makes the array that member's value. The elements after it take no
  // keys: an object with one field, an empty object, an empty array and null.
  w.Key("items").BeginArray();
  w.BeginObject().Field("n", 1).EndObject();
  w.BeginObject().EndObject();
  w.BeginArray().EndArray();
  w.Null().EndArray();
  w.EndObject();
  // Finish returns either the text or an error. On failure the error message is streamed into the
  // assertion output.
  auto text = w.Finish();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"id":"c1","name":"read_file","present_zero":0,"present_false":false,)"
            R"("absent":null,"tags":["a","b"],"no_tags":[],"count":18446744073709551615,)"
            R"("delta":-5,"ratio":0.5,"score":0.1,"ok":true,"meta":{"a":"\u003c2\u003e","z":"1"},)"
            R"("args":{"path":"a.txt"},"items":[{"n":1},{},[],null]})");
}

// Raw strips insignificant whitespace but keeps number spellings as written, such as 2.50, 1E3, -0
// and a 23-digit integer beyond uint64. It escapes <, > and & inside strings and leaves existing
// escapes such as \/ alone. Literal U+2028 and U+2029 become escapes, and an invalid byte is
// copied through. Empty raw text is written as null.
TEST(JsonWriterTest, RawEmbedding) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  const Case cases[] = {
      {"{ \"a\" : [ 1 , 2.50 , 1E3 , -0 ] ,\n\t\"b\" : { } }", R"({"a":[1,2.50,1E3,-0],"b":{}})"},
      {" 12345678901234567890123 ", "12345678901234567890123"},
      {"\r\n[ [ [ ] ] , { \"k\" : null } ]\n", R"([[[]],{"k":null}])"},
      {R"(["<b>&amp;", "\u00e9\n\/"])", R"(["\u003cb\u003e\u0026amp;","\u00e9\n\/"])"},
      {"\"\u2028 \u2029\"", R"("\u2028 \u2029")"},
      {"\"\xff\"", "\"\xff\""},  // kept byte for byte; readers replace it
      {"", "null"},
  };
  for (const auto& c : cases) {
    Writer w;
    ASSERT_TRUE(w.Raw(c.raw)) << c.raw;
    // Take yields the written text directly, without the Result wrapper that Finish returns.
    EXPECT_EQ(w.Take(), c.want);
  }
}

// A failed RawField writes neither the key nor a value, so the caller can still write the same key
// with a string fallback and the object stays balanced. A failed Raw after Key likewise leaves the
// key pending for String to fill. The message uses the same wording as Check.
TEST(JsonWriterTest, InvalidRawLeavesTheValueToTheCaller) {
  Writer w;
  w.BeginObject();
  auto st = w.RawField("args", "{bad");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "invalid character 'b' looking for beginning of object key string");
  w.Field("args", "{bad");
  w.Key("more");
  EXPECT_FALSE(w.Raw("[1,2"));
  w.String("[1,2");
  w.EndObject();
  auto text = w.Finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"args":"{bad","more":"[1,2"})");
}

// NaN and the infinities have no JSON spelling. The writer records an error that ok() reports at
// once and Finish returns, even though the object was closed properly. Both standalone formatters
// return no value for these inputs, at double and at float width.
TEST(JsonWriterTest, NumbersWithoutJsonFormFail) {
  struct Case {
    double value;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.BeginObject().Field("ok", 1).Field("x", c.value).EndObject();
    EXPECT_FALSE(w.ok());
    auto text = w.Finish();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), c.want);
    EXPECT_FALSE(FormatDouble(c.value));
    EXPECT_FALSE(FormatFloat32(static_cast<float>(c.value)));
  }
  // A library value can hold NaN even though JSON cannot, and Marshal refuses to write it.
  nlohmann::json j = {{"x", std::nan("")}};
  EXPECT_FALSE(Marshal(j));
}

// Finish fails on three kinds of imbalance: an object left open, a key with no value, and a close
// that does not match the open container.
TEST(JsonWriterTest, UnbalancedWriterFails) {
  Writer open;
  open.BeginObject().Field("a", 1);
  EXPECT_FALSE(open.Finish());
  Writer dangling_key;
  dangling_key.BeginObject().Key("a");
  EXPECT_FALSE(dangling_key.Finish());
  Writer mismatched;
  mismatched.BeginObject().EndArray();
  EXPECT_FALSE(mismatched.Finish());
}

TEST(JsonWriterTest, FloatFormatting) {
  struct Case {
    double value;
    std::string_view want;
  };
  const Case cases[] = {
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0, "0"},
      {-0.0, "-0"},
      {123456789, "123456789"},
      {12345678.9, "12345678.9"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto got = FormatDouble(c.value);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.want;
  }
  // Floats get the shortest digits that round-trip at single precision, so 1/3 prints as
  // 0.33333334 with eight digits. They use the same decimal and exponent cutoffs as doubles.
  struct Case32 {
    float value;
    std::string_view want;
  };
  const Case32 cases32[] = {
      {0.1f, "0.1"},
      {1.0f / 3, "0.33333334"},
      {16777216.0f, "16777216"},
      {1e21f, "1e+21"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-0.0f, "-0"},
  };
  for (const auto& c : cases32) {
    auto got = FormatFloat32(c.value);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.want;
  }
}

// Marshal orders object keys by raw bytes. "B" and "_" sort before the lowercase keys, and "é"
// comes last because its first byte is above 0x7f. The uint64 maximum stays exact.
TEST(JsonWriterTest, ParsedValuesSortMapKeysByByte) {
  nlohmann::json j = nlohmann::json::object();
  j["b"] = 1;
  j["a"] = nlohmann::json::array({1, 2.5, "x", -7});
  j["B"] = nullptr;
  j["é"] = true;
  j["_"] = nlohmann::json::object();
  j["big"] = std::numeric_limits<uint64_t>::max();
  auto text = Marshal(j);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"B":null,"_":{},"a":[1,2.5,"x",-7],"b":1,"big":18446744073709551615,"é":true})");

  Writer w;
  // ValueFieldOmitEmpty skips an empty object and null but writes the number 0, unlike
  // FieldOmitEmpty, which drops zero numbers.
  w.BeginObject().ValueField("v", j["a"]).ValueFieldOmitEmpty("e", j["_"]);
  w.ValueFieldOmitEmpty("n", nullptr).ValueFieldOmitEmpty("z", 0).EndObject();
  EXPECT_EQ(w.Take(), R"({"v":[1,2.5,"x",-7],"z":0})");
}

// Check, Valid, Compact and Parse reject every input here, and three of them return the same
// message, so callers see one wording whichever entry point they use. Truncated input reports
// unexpected end. Other failures name the offending character and what the scanner expected. Input
// ending inside a literal or number shows the character as a space, as in "tru". Leading zeros end
// a number, so "01" fails after the top-level value.
TEST(JsonCheckTest, SyntaxErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {"\"\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", R"(invalid character '\'' in string escape code)"},
      {"\"\\u12g4\"", R"(invalid character 'g' in \u hexadecimal character escape)"},
  };
  for (const auto& c : cases) {
    auto st = Check(c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
    EXPECT_FALSE(Valid(c.in));
    auto compacted = Compact(c.in);
    ASSERT_FALSE(compacted);
    EXPECT_EQ(compacted.error().Message(), c.want);
    auto parsed = Parse(c.in);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.want);
  }
}

// 512 nested arrays are accepted, while 513 are refused by Check, Compact and Parse with one
// message naming the bracket that crossed the limit.
TEST(JsonCheckTest, NestingLimit) {
  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(Valid(ok));
  auto parsed = Parse(ok);
  ASSERT_TRUE(parsed);
  std::string deep = std::string(513, '[') + std::string(513, ']');
  const std::string want = "invalid character '[' exceeded max depth";
  EXPECT_EQ(Check(deep).error().Message(), want);
  EXPECT_EQ(Compact(deep).error().Message(), want);
  EXPECT_EQ(Parse(deep).error().Message(), want);
}

// Every path that recurses per level stays within the bound on a small stack: a value of the
// deepest nesting is written, read raw and written again on a thread with a 256 KiB stack, and
// a deeper value built in memory is refused rather than descended into.
TEST(JsonCheckTest, DeepValuesOnASmallStack) {
  // run executes fn on a new thread with a fixed stack size and joins it, so deep recursion
  // overflows in this test instead of passing on the larger main stack. Passing fn's address is
  // valid because the join waits while fn is still in scope.
  auto run = [](auto fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // ThreadSanitizer's unoptimised, instrumented frames are several times larger.
#if defined(__SANITIZE_THREAD__)
    pthread_attr_setstacksize(&attr, 2048 * 1024);
#else
    pthread_attr_setstacksize(&attr, 256 * 1024);
#endif
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // takes. decltype(fn) recovers the closure type from the void pointer.
    auto call = [](void* arg) -> void* {
      (*static_cast<decltype(fn)*>(arg))();
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, call, &fn), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  };
  run([] {
    // 510 brackets plus the two enclosing objects make 512 levels, the deepest accepted, so Parse,
    // Marshal and the raw read each reach the limit. The text round-trips byte for byte because it
    // has no whitespace and its keys are already sorted.
    std::string inner = std::string(510, '[') + std::string(510, ']');
    std::string text = R"({"a":{"b":)" + inner + "}}";
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed);
    auto written = Marshal(*parsed);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, text);
    std::string raw;
    // DecodeObject with default options hands the callback a reader for the top object. GetRaw on
    // the nested "b" copies out the text of the 510-level array.
    ASSERT_TRUE(DecodeObject(text, {}, [&](ObjectReader& r) { r.Object("a").GetRaw("b", raw); }));
    EXPECT_EQ(raw, inner);

    nlohmann::json deep = nlohmann::json::array();
    // The loop wraps the starting array 2000 times, building 2001 levels in memory without passing
    // through the parser's limit. Marshal still refuses it with its own depth message instead of
    // descending.
    for (int i = 0; i < 2000; ++i) deep = nlohmann::json::array({std::move(deep)});
    auto refused = Marshal(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "json: exceeded max depth");
  });
}

// CompactSorted compacts the text and sorts object keys at every level, including objects inside
// arrays. Number texts keep their spelling, such as 1.0, 1e21 and -0.0.
TEST(JsonCompactSortedTest, KeysInByteOrderAtEveryLevel) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The later cases check that braces and brackets inside strings are not read as structure, so
  // "a" sorts before "a}" as its prefix. They also check that bare numbers and strings pass
  // through unchanged.
  const Case cases[] = {
      // Number texts stay as written; strings keep their escapes (and get Compact's).
      {R"({"b":1,"a":{"d":[{"z":1.0,"y":1e21}],"c":"\u00e9<"}})",
       R"({"a":{"c":"\u00e9\u003c","d":[{"y":1e21,"z":1.0}]},"b":1})"},
      // Five levels down; upper case sorts before lower case.
      {R"({"e":{"d":{"c":{"b":{"a":1.0,"Z":-0.0}}}},"A":[3,{"y":true,"x":null}]})",
       R"({"A":[3,{"x":null,"y":true}],"e":{"d":{"c":{"b":{"Z":-0.0,"a":1.0}}}}})"},
      // Of a repeated key the last one stays, as in the parsed value.
      {R"({"k":1,"j":0,"k":{"y":2,"x":1}})", R"({"j":0,"k":{"x":1,"y":2}})"},
      // Keys are ordered by what they decode to.
      {R"({"\u0062":1,"a":2})", R"({"a":2,"\u0062":1})"},
      {R"( [ {"b" : 1 , "a" : [ ] } , { } ] )", R"([{"a":[],"b":1},{}])"},
      {" 1E+2 ", "1E+2"},
      {R"("}{")", R"("}{")"},
      {R"({"a}":"[","a":"]"})", R"({"a":"]","a}":"["})"},
      {"12345678901234567890123", "12345678901234567890123"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = CompactSorted(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
    // A second pass must return its input unchanged, so sorted, compact text is a fixed point.
    EXPECT_EQ(CompactSorted(*got).value_or(""), *got) << "second pass of " << c.in;
  }
  // Empty, truncated and malformed input fails with exactly the message Check gives for the same
  // text.
  for (std::string_view bad : {"", "{\"a\":", "{\"a\" 1}"}) {
    Result<std::string> got = CompactSorted(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), Check(bad).error().Message());
  }
}

// Indent puts each member and element on its own line. Every line after the first starts with the
// prefix plus one indent per depth, and keys are followed by ": ". Empty containers stay as {} and
// [], scalars are unchanged, and commas, colons and brackets inside strings are left alone.
// Leading whitespace is dropped but trailing whitespace is kept.
TEST(JsonIndentTest, Layout) {
  struct Case {
    std::string_view in;
    std::string_view prefix;
    std::string_view indent;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,"x"],"c":{},"d":[],"e":{"f":null}})", "", "  ",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": [],\n"
       "  \"e\": {\n    \"f\": null\n  }\n}"},
      {R"([{"k":"v, [x]: {y}"}])", ">", "\t", "[\n>\t{\n>\t\t\"k\": \"v, [x]: {y}\"\n>\t}\n>]"},
      {"{}", "", "  ", "{}"},
      {"[]", "", "  ", "[]"},
      {"\"x\"", "", "  ", "\"x\""},
      {" { \"a\" : 1 } ", "", "  ", "{\n  \"a\": 1\n} "},  // trailing space is kept
  };
  for (const auto& c : cases) {
    auto got = Indent(c.in, c.prefix, c.indent);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  // Called with only the text, Indent uses its default prefix and indent. Truncated input fails.
  EXPECT_FALSE(Indent("{\"a\":"));
}

// Parse stores nonnegative integers as unsigned and negative ones as signed. Anything with a
// fraction or exponent becomes a double, as does 18446744073709551616, one past the uint64
// maximum. -0 reads as integer 0. Underflow is accepted, so 1e-400 becomes 0, but overflow past
// the double range is an error naming the number text and float64.
TEST(JsonParseTest, ValuesAndNumbers) {
  auto v = Parse(R"( {"u":1,"i":-1,"f":1.5,"e":1E3,"big":18446744073709551616,"z":-0,
                      "tiny":1e-400,"s":"x","b":false,"n":null,"a":[1,"2"],"o":{}} )");
  ASSERT_TRUE(v) << v.error().Message();
  const nlohmann::json& j = *v;
  EXPECT_TRUE(j["u"].is_number_unsigned());
  EXPECT_TRUE(j["i"].is_number_integer());
  EXPECT_EQ(j["i"].get<int64_t>(), -1);
  EXPECT_TRUE(j["f"].is_number_float());
  EXPECT_TRUE(j["e"].is_number_float());
  EXPECT_EQ(j["e"].get<double>(), 1000);
  EXPECT_TRUE(j["big"].is_number_float());
  EXPECT_EQ(j["z"].get<int64_t>(), 0);
  EXPECT_EQ(j["tiny"].get<double>(), 0);
  EXPECT_EQ(j["s"], "x");
  EXPECT_EQ(j["b"], false);
  EXPECT_TRUE(j["n"].is_null());
  EXPECT_EQ(j["a"].size(), 2u);
  EXPECT_TRUE(j["o"].is_object());

  auto huge = Parse("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(),
            "json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_FALSE(Parse("-1e309"));
  // 0.0000001e-400 underflows and is accepted, while 0.001e400, which is 1e397, still overflows.
  // The check therefore depends on the resulting value, not the exponent alone.
  EXPECT_TRUE(Parse("0.0000001e-400"));
  EXPECT_FALSE(Parse("0.001e400"));
}

TEST(JsonParseTest, StringDecoding) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("\u003c\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")", "<é😀/\"\\\b\f\n\r\t"},
      {"\"a\xff"
       "b\"",
       "a\uFFFD"
       "b"},
      {"\"\xe4\xb8\"", "\uFFFD\uFFFD"},
      {R"("\ud800x")", "\uFFFDx"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\u0000")", "\0"sv},
      {"\"中文 😀\"", "中文 😀"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  auto dup = Parse(R"({"k":1,"k":{"x":2}})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->dump(), R"({"k":{"x":2}})");  // the last member wins
}

// A parse failure is recorded but the function still returns, giving null, so the calling test
// keeps running on an empty value.
nlohmann::json MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

// Get returns false for a missing key or a null member. Scalar targets keep their prior values,
// but null clears vectors and optionals. A reader over null behaves like an empty object with no
// error. A reader over an array records a type error at construction.
TEST(ObjectReaderTest, AbsentAndNullLeaveDefaults) {
  nlohmann::json j = MustParse(R"({"s":null,"n":null,"b":null,"tags":null,"opt":null})");
  ObjectReader r(j);
  std::string s = "keep";
  int n = 7;
  bool b = true;
  std::vector<std::string> tags = {"x"};
  std::optional<int> opt = 3;
  std::string missing = "default";
  EXPECT_FALSE(r.Get("s", s));
  EXPECT_FALSE(r.Get("n", n));
  EXPECT_FALSE(r.Get("b", b));
  EXPECT_FALSE(r.Get("tags", tags));
  EXPECT_FALSE(r.Get("opt", opt));
  EXPECT_FALSE(r.Get("missing", missing));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(b);
  EXPECT_TRUE(tags.empty());  // null resets lists, maps and optionals
  EXPECT_FALSE(opt.has_value());
  EXPECT_EQ(missing, "default");

  nlohmann::json null_value;
  ObjectReader from_null(null_value);
  EXPECT_FALSE(from_null.Get("s", s));
  EXPECT_TRUE(from_null.ok());
  nlohmann::json array = nlohmann::json::array();
  ObjectReader from_array(array);
  ASSERT_FALSE(from_array.status());
  EXPECT_EQ(from_array.status().error().Message(),
            "json: cannot unmarshal array into value of type object");
}

// Get converts into ints, uint64, double, float, bool, string, vectors, maps, optionals and raw
// json, and the integer 2 fills a double. Null elements of a list or map become empty strings. A
// map is merged into, so the existing "old" entry survives.
TEST(ObjectReaderTest, TypedValues) {
  nlohmann::json j = MustParse(
      R"({"s":"x","i":-3,"u":3,"d":2,"f":0.5,"b":true,"tags":["a",null,"c"],
          "m":{"k":"v","n":null},"opt":0,"any":{"z":[1]}})");
  ObjectReader r(j);
  std::string s;
  int i = 0;
  uint64_t u = 0;
  double d = 0;
  float f = 0;
  bool b = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> m = {{"old", "1"}};
  std::optional<int64_t> opt;
  nlohmann::json any;
  EXPECT_TRUE(r.Get("s", s));
  EXPECT_TRUE(r.Get("i", i));
  EXPECT_TRUE(r.Get("u", u));
  EXPECT_TRUE(r.Get("d", d));
  EXPECT_TRUE(r.Get("f", f));
  EXPECT_TRUE(r.Get("b", b));
  EXPECT_TRUE(r.Get("tags", tags));
  EXPECT_TRUE(r.Get("m", m));
  EXPECT_TRUE(r.Get("opt", opt));
  EXPECT_TRUE(r.Get("any", any));
  ASSERT_TRUE(r.ok()) << r.status().error().Message();
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, -3);
  EXPECT_EQ(u, 3u);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(f, 0.5f);
  EXPECT_TRUE(b);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}, {"old", "1"}}));
  ASSERT_TRUE(opt.has_value());  // a present zero is kept apart from absence
  EXPECT_EQ(*opt, 0);
  EXPECT_EQ(any.dump(), R"({"z":[1]})");
}

// The message gives the JSON kind (with the literal text for numbers), a dotted field path rooted
// at the record option, and the target type. The path goes through list elements without an index,
// as in args.data.edges.from. Integers reject any fraction, even 2.0, values above 2147483647 for
// int, and negatives for uint64. A bad list element names the element type string, not []string.
TEST(ObjectReaderTest, WrongTypesNameFieldAndType) {
  struct Case {
    std::string_view json;
    std::function<void(ObjectReader&)> read;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"limit":"5"})",
       [](ObjectReader& r) {
         int v;
         r.Get("limit", v);
       },
       "json: cannot unmarshal string into field args.limit of type int"},
      {R"({"limit":1.5})",
       [](ObjectReader& r) {
         int v;
         r.Get("limit", v);
       },
       "json: cannot unmarshal number 1.5 into field args.limit of type int"},
      {R"({"limit":2.0})",
       [](ObjectReader& r) {
         int64_t v;
         r.Get("limit", v);
       },
       "json: cannot unmarshal number 2.0 into field args.limit of type int64"},
      {R"({"limit":3000000000})",
       [](ObjectReader& r) {
         int v;
         r.Get("limit", v);
       },
       "json: cannot unmarshal number 3000000000 into field args.limit of type int"},
      {R"({"n":-1})",
       [](ObjectReader& r) {
         uint64_t v;
         r.Get("n", v);
       },
       "json: cannot unmarshal number -1 into field args.n of type uint64"},
      {R"({"flag":"true"})",
       [](ObjectReader& r) {
         bool v;
         r.Get("flag", v);
       },
       "json: cannot unmarshal string into field args.flag of type bool"},
      {R"({"path":7})",
       [](ObjectReader& r) {
         std::string v;
         r.Get("path", v);
       },
       "json: cannot unmarshal number into field args.path of type string"},
      {R"({"path":{}})",
       [](ObjectReader& r) {
         std::string v;
         r.Get("path", v);
       },
       "json: cannot unmarshal object into field args.path of type string"},
      {R"({"x":[]})",
       [](ObjectReader& r) {
         double v;
         r.Get("x", v);
       },
       "json: cannot unmarshal array into field args.x of type float64"},
      {R"({"tags":"a"})",
       [](ObjectReader& r) {
         std::vector<std::string> v;
         r.Get("tags", v);
       },
       "json: cannot unmarshal string into field args.tags of type []string"},
      {R"({"tags":["a",1]})",
       [](ObjectReader& r) {
         std::vector<std::string> v;
         r.Get("tags", v);
       },
       "json: cannot unmarshal number into field args.tags of type string"},
      {R"({"data":{"edges":[{"from":1}]}})",
       [](ObjectReader& r) {
         r.Object("data").ForEach("edges", [](ObjectReader& e) {
           std::string from;
           e.Get("from", from);
         });
       },
       "json: cannot unmarshal number into field args.data.edges.from of type string"},
      {R"({"data":[]})", [](ObjectReader& r) { r.Object("data"); },
       "json: cannot unmarshal array into field args.data of type object"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = MustParse(c.json);
    // .record names the root of the field path in messages. Without it, as in the next test, the
    // path is just the key.
    ObjectReader r(j, {.record = "args"});
    c.read(r);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.status().error().Message(), c.want);
  }
}

// A failed Get leaves its target untouched, and later Gets still work. status keeps only the first
// failure, the one for "a", not the later one for "b".
TEST(ObjectReaderTest, FirstErrorKeptAndOtherFieldsStillRead) {
  nlohmann::json j = MustParse(R"({"a":"x","b":"y","c":"z"})");
  ObjectReader r(j);
  int a = 0;
  bool b = false;
  std::string c;
  EXPECT_FALSE(r.Get("a", a));
  EXPECT_FALSE(r.Get("b", b));
  EXPECT_TRUE(r.Get("c", c));
  EXPECT_EQ(c, "z");
  EXPECT_EQ(a, 0);
  EXPECT_EQ(r.status().error().Message(), "json: cannot unmarshal string into field a of type int");
}

// By default keys match exactly. With case_insensitive a key matches ignoring case, but an exact
// match wins when both "mode" and "MODE" exist.
TEST(ObjectReaderTest, CaseInsensitiveMatching) {
  nlohmann::json j = MustParse(R"({"Path":"p","LIMIT":5,"mode":"exact","MODE":"upper"})");
  std::string path;
  int limit = 0;
  std::string mode;
  ObjectReader strict(j);
  EXPECT_FALSE(strict.Get("path", path));
  EXPECT_FALSE(strict.Get("limit", limit));

  ObjectReader lenient(j, {.case_insensitive = true});
  EXPECT_TRUE(lenient.Get("path", path));
  EXPECT_TRUE(lenient.Get("limit", limit));
  EXPECT_TRUE(lenient.Get("mode", mode));
  EXPECT_EQ(path, "p");
  EXPECT_EQ(limit, 5);
  EXPECT_EQ(mode, "exact");  // the exact name is preferred
}

// RejectUnknown records an error naming a member whose key is not in the list. With
// case_insensitive, "Channel" matches "channel". With "zz" left out of the list, "zz" is the field
// reported.
TEST(ObjectReaderTest, RejectUnknown) {
  nlohmann::json j = MustParse(R"({"a":1,"Channel":"x","zz":2})");
  ObjectReader exact(j);
  exact.RejectUnknown({"a", "channel", "zz"});
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.status().error().Message(), R"(json: unknown field "Channel")");

  ObjectReader lenient(j, {.case_insensitive = true});
  lenient.RejectUnknown({"a", "channel", "zz"});
  EXPECT_TRUE(lenient.ok());

  ObjectReader nested(j);
  nested.RejectUnknown({"a", "Channel"});
  EXPECT_EQ(nested.status().error().Message(), R"(json: unknown field "zz")");
}

// The reader works on a parsed value, so GetRaw returns compact, key-sorted text with <, > and &
// escaped and numbers respelled, turning 1.0 into 1. A null member yields "null" and returns true,
// unlike Get. A missing key returns false and leaves the target as it was.
TEST(ObjectReaderTest, RawMembers) {
  nlohmann::json j = MustParse(R"({"args":{ "b" : 1.0, "a" : "<x>" },"none":null,"n":12})");
  ObjectReader r(j);
  std::string args, none, n, missing = "keep";
  EXPECT_TRUE(r.GetRaw("args", args));
  EXPECT_TRUE(r.GetRaw("none", none));
  EXPECT_TRUE(r.GetRaw("n", n));
  EXPECT_FALSE(r.GetRaw("missing", missing));
  EXPECT_EQ(args, R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_EQ(none, "null");
  EXPECT_EQ(n, "12");
  EXPECT_EQ(missing, "keep");
}

// Object returns a reader for a member, and ForEach calls the callback with a reader for each
// element. A null element acts as an empty object, so its id stays empty. A null member gives an
// empty reader, and ForEach on it skips the callback and returns false with no error recorded.
TEST(ObjectReaderTest, NestedObjectsAndLists) {
  nlohmann::json j =
      MustParse(R"({"team":{"name":"t","members":[{"id":"a"},null,{"id":"c"}]},"none":null})");
  ObjectReader r(j);
  ObjectReader team = r.Object("team");
  std::string name;
  EXPECT_TRUE(team.Get("name", name));
  std::vector<std::string> ids;
  EXPECT_TRUE(team.ForEach("members", [&](ObjectReader& m) {
    std::string id;
    m.Get("id", id);
    ids.push_back(id);
  }));
  EXPECT_EQ(name, "t");
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_FALSE(r.Object("none").Has("x"));
  EXPECT_FALSE(r.ForEach("none", [](ObjectReader&) { FAIL(); }));
  EXPECT_TRUE(r.ok());
}

TEST(JsonRoundTripTest, ParseThenWriteMatchesCompact) {
  std::string_view doc = R"({ "z" : [ 1, -2, 3.25, true, null ], "a" : "\u00e9<\ud83d\ude00>" })";
  auto v = Parse(doc);
  ASSERT_TRUE(v);
  auto text = Marshal(*v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":"é\u003c😀\u003e","z":[1,-2,3.25,true,null]})");
  auto pretty = Indent(*text);
  ASSERT_TRUE(pretty);
  auto back = Compact(*pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *text);
}

}  // namespace
}  // namespace orvello::json

namespace orvello::json {
namespace {

// Decode<RawHolder> in the test below fills this type through the ReadJson function after it,
// which reads only raw member text.
struct RawHolder {
  std::string args;
  std::vector<std::string> items;
};
void ReadJson(ObjectReader& r, RawHolder& out) {
  r.GetRaw("args", out.args);
  // Each element's "v" text is appended in list order. An element without "v" still pushes an
  // empty string.
  r.ForEach("list", [&](ObjectReader& e) {
    std::string raw;
    e.GetRaw("v", raw);
    out.items.push_back(raw);
  });
}

// Raw members read through Decode keep their source text, unlike GetRaw on a parsed value: key
// order, 1.0, 2e3, the space after a comma, an unescaped < and a 23-digit number all survive. Only
// the whitespace around the value is trimmed. With a repeated key the last occurrence's text wins,
// case_insensitive lets "Args" fill args, and null arrives as "null".
TEST(DecodeRawTest, RawMembersKeepTheirSourceText) {
  struct Case {
    const char* text;
    const char* args;
  };
  const Case cases[] = {
      {R"({"args":{"z":1,"a":[1.0, 2e3]}})", R"({"z":1,"a":[1.0, 2e3]})"},
      {R"({"args": "x<y" })", R"("x<y")"},
      {R"({"args":12345678901234567890123})", "12345678901234567890123"},
      {R"({"args":{"a":1},"args":[true]})", "[true]"},
      {R"({"Args":null})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Decode<RawHolder>(c.text, {.case_insensitive = true});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->args, c.args);
  }
  auto nested = Decode<RawHolder>(R"({"list":[{"v":{"b":2,"a":1}},{"v":"\u003c"}]})");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->items, (std::vector<std::string>{R"({"b":2,"a":1})", R"("\u003c")"}));
}

}  // namespace
}  // namespace orvello::json
