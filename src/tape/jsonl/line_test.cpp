#include "tape/jsonl/line.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvello::tape::jsonl::internal {
namespace {

// A line whose payload is the string with the given text between its quotes.
std::string Line(const std::string& text) {
  return R"({"kind":"event","payload":")" + text + R"(","created_at":"2025-01-02T03:04:05Z"})";
}

// Every line is decoded both ways: where the single scan takes a line, its entry must be the
// one the general reader makes; where it declines, the general reader decides (and may fail).
TEST(DecodeEntryLineTest, AgreesWithTheGeneralReader) {
  struct Case {
    std::string line;
    bool taken;
  };
  const Case cases[] = {
      {R"({"kind":"event","payload":{"name":"a"},"created_at":"2025-01-02T03:04:05Z"})", true},
      // Payload text kept exactly: spaces, key order, number texts, escapes, other bytes.
      {R"({"kind":"message","payload":{ "b" : [1, 2.50, -0, {"x":null}], "a":"\u00e9\n\u2028<"},"created_at":"2025-01-02T03:04:05.123456789+02:00"})",
       true},
      {"{\"kind\":\"message\",\"payload\":{\"t\":\"\xff\xfe caf\xc3\xa9\"},\"created_at\":"
       "\"2025-01-02T03:04:05Z\"}",
       true},
      {R"(  { "created_at" : "2025-01-02T03:04:05Z" , "payload" : "text" , "kind" : "anchor" }  )",
       true},
      {R"({"kind":"event","payload":null,"created_at":null,"extra":[true,false,{}]})", true},
      {R"({"kind":null,"payload":7})", true},
      {R"({"payload":[]})", true},
      // Forms left to the general reader.
      {R"({})", false},
      {R"([])", false},
      {R"(null)", false},
      {R"({"kind":"event","payload":1e400})", false},
      {R"({"kind":"event","payload":{"n":1.5E3}})", false},
      {R"({"kind":"a","kind":"b","payload":{}})", false},
      {R"({"payload":{"a":1},"payload":{"a":2}})", false},
      {R"({"\u006bind":"event","payload":{}})", false},
      {R"({"kind":"ev\u0065nt","payload":{}})", false},
      {"{\"kind\":\"\xc3\xa9v\",\"payload\":{}}", false},
      {R"({"kind":7,"payload":{}})", false},
      {R"({"kind":"event","payload":{},"created_at":"yesterday"})", false},
      {R"({"kind":"event","payload":{},"created_at":5})", false},
      // Broken lines.
      {R"({"kind":"event","payload":{"name":"a"})", false},
      {R"({"kind":"event","payload":{"name":"a"}} x)", false},
      {R"({"kind":"event","payload":{"name":"a",}})", false},
      {R"({"kind":"event","payload":tru})", false},
      {R"({"kind":"event","payload":01})", false},
      {R"({"kind":"event","payload":-})", false},
      {R"({"kind":"event","payload":1.})", false},
      {R"({"kind":"event","payload":"\x"})", false},
      {R"({"kind":"event","payload":"\u12G4"})", false},
      {"{\"kind\":\"event\",\"payload\":\"a\tb\"}", false},
      {R"({"kind":"event" "payload":1})", false},
      {R"({"kind":"event","payload":[1 2]})", false},
      {std::string(300, '[') + std::string(300, ']'), false},
      // Long strings, read many bytes at a time, with the bytes that end a run at several places.
      {Line(std::string(15, 'a')), true},
      {Line(std::string(16, 'a')), true},
      {Line(std::string(17, 'a')), true},
      {Line(std::string(17, 'a') + R"(\"q\\)" + std::string(30, 'b') + R"(\u00e9)"), true},
      {Line(std::string(31, 'a') + "\\n" + std::string(16, 'c')), true},
      {Line(std::string(20, '\xff') + "\x7f caf\xc3\xa9 " + std::string(40, '\x80')), true},
      {Line(std::string(18, 'a') + "\x01" + std::string(20, 'b')), false},
      {Line(std::string(40, 'a') + "\t"), false},
      {Line(std::string(33, 'a') + "\\x" + std::string(20, 'b')), false},
      {Line(std::string(47, 'a') + "\x1f"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Entry fast{"untouched", "untouched", {}};
    const bool taken = DecodeEntryLine(c.line, &fast);
    EXPECT_EQ(taken, c.taken);
    Entry general;
    Status st = json::DecodeInto(c.line, general);
    if (taken) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(fast, general);
    } else {
      EXPECT_EQ(fast, (Entry{"untouched", "untouched", {}}));
    }
  }
}

TEST(DecodeEntryLineTest, DeepPayloadWithinTheLimit) {
  const std::string payload = std::string(200, '[') + "1" + std::string(200, ']');
  const std::string line = R"({"kind":"event","payload":)" + payload + "}";
  Entry entry;
  ASSERT_TRUE(DecodeEntryLine(line, &entry));
  EXPECT_EQ(entry.payload, payload);
}

}  // namespace
}  // namespace orvello::tape::jsonl::internal
