/*
 * Tests fix the exact text of envelopes: golden layouts for success and failure, the truncated
 * flag FailureWithData derives from its data, and the compact fallback for numbers with no JSON
 * form and for bad records. They also cover how DecodeArgs decodes arguments leniently into a
 * local Args type.
 */
#include "tools/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tools/tool.h"

namespace orvello::tools {
namespace {

// Compares whole indented texts, so any change in key order, spacing or escaping fails here; each
// case reports its name.
TEST(EnvelopeTest, Golden) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The sorted-keys case gives the object as z, a, list, obj and expects a, list, obj, z at both
  // levels. The expected text also fixes how <, >, &, U+2028 and an invalid UTF-8 byte are
  // escaped. The record case expects z before a and the spelling 1.50 kept.
  const Case cases[] = {
      {"success without data", Success("done"),
       "{\n  \"ok\": true,\n  \"summary\": \"done\",\n  \"truncated\": false\n}"},
      {"empty summary and null data", Success("", nullptr),
       "{\n  \"ok\": true,\n  \"summary\": \"\",\n  \"truncated\": false\n}"},
      {"data keys sorted at every level, escapes",
       SuccessTruncated("a <b> & c\u2028",
                        nlohmann::json{{"z", 1},
                                       {"a", nlohmann::json{{"y", true}, {"b", "\xff"}}},
                                       {"list", nlohmann::json::array()},
                                       {"obj", nlohmann::json::object()}},
                        true),
       "{\n"
       "  \"ok\": true,\n"
       "  \"summary\": \"a \\u003cb\\u003e \\u0026 c\\u2028\",\n"
       "  \"data\": {\n"
       "    \"a\": {\n"
       "      \"b\": \"\\ufffd\",\n"
       "      \"y\": true\n"
       "    },\n"
       "    \"list\": [],\n"
       "    \"obj\": {},\n"
       "    \"z\": 1\n"
       "  },\n"
       "  \"truncated\": true\n"
       "}"},
      {"failure with details",
       Failure("read failed", "path.not_found", "stat x: gone", true, {{"path", "x"}}),
       "{\n"
       "  \"ok\": false,\n"
       "  \"summary\": \"read failed\",\n"
       "  \"error\": {\n"
       "    \"code\": \"path.not_found\",\n"
       "    \"message\": \"stat x: gone\",\n"
       "    \"recoverable\": true,\n"
       "    \"details\": {\n"
       "      \"path\": \"x\"\n"
       "    }\n"
       "  },\n"
       "  \"truncated\": false\n"
       "}"},
      {"failure with empty details", Failure("s", "c.d", "m", false, nlohmann::json::object()),
       "{\n  \"ok\": false,\n  \"summary\": \"s\",\n  \"error\": {\n    \"code\": \"c.d\",\n"
       "    \"message\": \"m\",\n    \"recoverable\": false\n  },\n  \"truncated\": false\n}"},
      {"record data keeps its order",
       Success("r", Data::Record(std::string(R"({"z":1,"a":[1.50,2]})"))),
       "{\n  \"ok\": true,\n  \"summary\": \"r\",\n  \"data\": {\n    \"z\": 1,\n"
       "    \"a\": [\n      1.50,\n      2\n    ]\n  },\n  \"truncated\": false\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Only boolean true counts. The string "true", the number 1, an array holding true and a bare
// string all give false.
TEST(EnvelopeTest, FailureWithDataTruncation) {
  struct Case {
    nlohmann::json data;
    bool want;
  };
  const Case cases[] = {
      {{{"truncated", true}}, true},          {{{"truncated", false}}, false},
      {{{"truncated", "true"}}, false},       {{{"truncated", 1}}, false},
      {nlohmann::json::array({true}), false}, {"truncated", false},
  };
  for (const auto& c : cases) {
    auto text = FailureWithData("s", "bash.timed_out", "m", true, c.data);
    // The output is parsed back so that only the members matter here, not the layout.
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["truncated"], c.want) << c.data.dump();
    EXPECT_EQ(parsed["data"], c.data);
    // The defaulted details argument is null, so the error object must carry no details key.
    EXPECT_FALSE(parsed["error"].contains("details"));
  }
  auto rec =
      FailureWithData("s", "c", "m", true, Data::Record(std::string(R"({"truncated":true})")));
  EXPECT_EQ(nlohmann::json::parse(rec)["truncated"], true);
}

// A NaN in the data and a NaN nested in the details both produce this exact compact text, with the
// message taken from the serialiser.
TEST(EnvelopeTest, NumbersWithoutJsonFormGiveTheFallback) {
  const std::string want =
      R"({"ok":false,"summary":"tool result marshal failed","error":{"code":)"
      R"("tool.result_marshal_failed","message":"json: unsupported value: NaN",)"
      R"("recoverable":false},"truncated":false})";
  EXPECT_EQ(Success("s", nlohmann::json{{"x", std::nan("")}}), want);
  EXPECT_EQ(Failure("s", "c", "m", true, {{"x", {1, std::nan("")}}}), want);

  auto inf = Success("s", nlohmann::json{{"x", std::numeric_limits<double>::infinity()}});
  // Infinity is only searched for in its message rather than compared in full.
  EXPECT_NE(inf.find(R"("message":"json: unsupported value: +Inf")"), std::string::npos) << inf;

  // A record that could not be encoded, or whose text is not JSON.
  auto bad = Success("s", Data::Record(Fail("json: unsupported value: -Inf")));
  EXPECT_NE(bad.find(R"("message":"json: unsupported value: -Inf")"), std::string::npos);
  // Text that is not JSON still yields the marshal-failed code; only the code is checked, not the
  // message.
  auto invalid = Success("s", Data::Record(std::string("{oops")));
  EXPECT_NE(invalid.find(R"("code":"tool.result_marshal_failed")"), std::string::npos);
}

// Argument type for the decode test; flag is optional so that a missing key can be told apart from
// false.
struct Args {
  std::string path;
  int64_t offset = 0;
  std::optional<bool> flag;
};

// The reading hook DecodeArgs uses for Args; each key is requested by its lower-case name.
void ReadJson(json::ObjectReader& r, Args& out) {
  r.Get("path", out.path);
  r.Get("offset", out.offset);
  r.Get("flag", out.flag);
}

// The cases show that key lookup ignores case (PATH, Offset) and that unknown keys are ignored.
// Null members and a null document leave the defaults. A wrong type fails: 1.5 or "1" for the
// integer, "true" for the bool, 7 for the string. Empty input, non-JSON text and a top-level array
// also fail.
TEST(DecodeArgsTest, Lenient) {
  struct Case {
    std::string args;
    bool ok;
    std::string path;
    int64_t offset;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {R"({"path":"a","offset":3,"flag":false})", true, "a", 3, false},
      {R"({"PATH":"b","Offset":4})", true, "b", 4, std::nullopt},
      {R"({"path":"c","extra":[1,2],"more":{}})", true, "c", 0, std::nullopt},
      {R"({"path":null,"offset":null})", true, "", 0, std::nullopt},
      {"null", true, "", 0, std::nullopt},
      {"{}", true, "", 0, std::nullopt},
      {R"({"offset":1.5})", false, "", 0, std::nullopt},
      {R"({"offset":"1"})", false, "", 0, std::nullopt},
      {R"({"flag":"true"})", false, "", 0, std::nullopt},
      {R"({"path":7})", false, "", 0, std::nullopt},
      {"", false, "", 0, std::nullopt},
      {"not json", false, "", 0, std::nullopt},
      {"[]", false, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Args a;
    Status st = DecodeArgs(c.args, a);
    EXPECT_EQ(st.has_value(), c.ok) << c.args;
    // Field values after a failed decode are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(a.path, c.path) << c.args;
    EXPECT_EQ(a.offset, c.offset) << c.args;
    EXPECT_EQ(a.flag, c.flag) << c.args;
  }
  Args a;
  // Empty input has its own message, checked word for word.
  Status st = DecodeArgs("", a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace orvello::tools
