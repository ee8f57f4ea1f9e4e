/*
 * Exercises Bindings end to end through a sample table whose methods cover the parameter and
 * answer forms. Each call's ok flag and exact text are checked against a table of cases. Folder is
 * a record given ReadJson and WriteJson in the shell namespace, where argument-dependent lookup
 * finds them. Two further tests check two things: a throw is logged with its detail while the page
 * sees only the generic rejection, and bad or repeated names abort.
 */
#include "desktop/shell/bindings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"

namespace orvello::desktop::shell {

// A record as the host's views are: its JSON form through WriteJson / ReadJson.
struct Folder {
  std::string path;
  int64_t files = 0;
  std::vector<std::string> tags;
};
void WriteJson(json::Writer& w, const Folder& f) {
  w.BeginObject().Field("path", f.path).Field("files", f.files).Field("tags", f.tags).EndObject();
}
// Fields absent from the object keep their defaults, so {"path":"/a"} reads back with files 0 and
// tags []. An unknown field such as "extra" is passed over.
void ReadJson(json::ObjectReader& r, Folder& f) {
  r.Get("path", f.path);
  r.Get("files", f.files);
  r.Get("tags", f.tags);
}

namespace {

Bindings Sample() {
  Bindings b;
  // n is an int, read through int64 and then range-checked, so the string "2" or the number 2.5 is
  // refused as argument 2. For example, "ab", 2, true repeats to "abab" and uppercases to "ABAB".
  b.Bind("Concat", [](std::string a, int n, bool upper) {
    std::string out;
    for (int i = 0; i < n; ++i) out += a;
    if (upper) {
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
  });
  b.Bind("Sum", [](std::vector<double> xs) {
    double s = 0;
    for (double x : xs) s += x;
    return s;
  });
  b.Bind("Maybe", [](std::optional<std::string> s) { return s.value_or("none"); });
  b.Bind("Grow", [](Folder f) {
    f.files += 1;
    f.tags.push_back("seen");
    return f;
  });
  b.Bind("Folders", [](std::vector<Folder> fs) { return fs; });
  b.Bind("Raw", [](RawJSON v) { return v; });
  b.Bind("Small", [](int8_t n) { return static_cast<int>(n); });
  b.Bind("Big", [](uint64_t n) { return n; });
  // It returns nothing, so the answer is JSON null.
  b.Bind("Nothing", [] {});
  b.Bind("Refuse", []() -> Status { return Fail("workspace is outside the project: \"/x\""); });
  b.Bind("Answer", [](bool ok) -> Result<std::vector<std::string>> {
    if (!ok) return Fail("desktop is not ready");
    return std::vector<std::string>{"a", "b"};
  });
  // The exception text is logged but must never appear in the rejection.
  b.Bind("Throws", []() -> std::string { throw std::runtime_error("secret detail"); });
  // NaN has no JSON form, so the writer fails and the call is rejected as an internal error.
  b.Bind("NotANumber", [] { return std::nan(""); });
  // This text is not valid JSON, so writing the answer fails and the call is rejected as an
  // internal error.
  b.Bind("BadRaw", [] { return RawJSON{"{oops"}; });
  return b;
}

TEST(BindingsTest, CallsAndTheirOutcomes) {
  struct Case {
    const char* method;
    const char* args;
    bool ok;
    const char* value;
  };
  // Each case pairs the raw argument text with the exact expected value: the answer's JSON when
  // ok, else the rejection text. The Raw case shows rewriting: keys sorted, 2.50 becomes 2.5 and
  // "<" is escaped.
  const Case cases[] = {
      // Typed arguments and answers.
      {"Concat", R"(["ab", 2, true])", true, R"("ABAB")"},
      {"Sum", "[[1, 2.5, -1]]", true, "2.5"},
      {"Maybe", R"(["x"])", true, R"("x")"},
      {"Maybe", "[null]", true, R"("none")"},
      {"Grow", R"([{"path":"/w","files":2,"extra":true}])", true,
       R"({"path":"/w","files":3,"tags":["seen"]})"},
      {"Folders", R"([[{"path":"/a"},{"path":"/b","files":1}]])", true,
       R"([{"path":"/a","files":0,"tags":[]},{"path":"/b","files":1,"tags":[]}])"},
      {"Raw", R"([ {"b": [1, 2.50], "a": "<"} ])", true, R"({"a":"\u003c","b":[1,2.5]})"},
      {"Big", "[18446744073709551615]", true, "18446744073709551615"},
      {"Small", "[1e2]", true, "100"},
      {"Nothing", "[]", true, "null"},
      {"Nothing", "", true, "null"},
      {"Answer", "[true]", true, R"(["a","b"])"},
      // null leaves a parameter at its default.
      {"Concat", R"([null, 3, null])", true, R"("")"},
      // The host's error text, as it is.
      {"Refuse", "[]", false, R"(workspace is outside the project: "/x")"},
      {"Answer", "[false]", false, "desktop is not ready"},
      // Fixed rejections.
      {"Missing", "[]", false, "unknown method: Missing"},
      {"Concat", R"({"a":1})", false, "Concat: arguments must be a JSON array"},
      {"Concat", "[1,", false, "Concat: arguments must be a JSON array"},
      {"Concat", R"(["ab", 2])", false, "Concat: expects 3 arguments, got 2"},
      {"Maybe", "[]", false, "Maybe: expects 1 argument, got 0"},
      {"Concat", R"(["ab", "2", true])", false,
       "Concat: argument 2: json: cannot unmarshal string into value of type int64"},
      {"Concat", R"(["ab", 2.5, true])", false,
       "Concat: argument 2: json: cannot unmarshal number 2.5 into value of type int64"},
      {"Small", "[300]", false,
       "Small: argument 1: json: cannot unmarshal number 300 into value of type int8"},
      {"Big", "[-1]", false,
       "Big: argument 1: json: cannot unmarshal number -1 into value of type uint64"},
      {"Sum", R"([[1, "2"]])", false,
       "Sum: argument 1: json: cannot unmarshal string into value of type float64"},
      {"Grow", R"([{"files":"many"}])", false,
       "Grow: argument 1: json: cannot unmarshal string into field files of type int64"},
      {"Grow", "[[]]", false, "Grow: argument 1: json: cannot unmarshal array into value of type object"},
      {"Throws", "[]", false, "Throws: internal error"},
      {"NotANumber", "[]", false, "NotANumber: internal error"},
      {"BadRaw", "[]", false, "BadRaw: internal error"},
  };
  Bindings b = Sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    // Calling with text goes through the parsing overload, so empty arguments and the unparsable
    // "[1," are covered too.
    CallResult r = b.Call(c.method, c.args);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST(BindingsTest, AThrowingMethodIsLoggedButItsTextNeverReachesThePage) {
  log::CaptureForTest capture;
  Bindings b = Sample();
  CallResult r = b.Call("Throws", "[]");
  EXPECT_EQ(r.value, "Throws: internal error");
  // Exactly one record shows the throw was logged once, and its error field keeps the exception's
  // own message.
  auto records = capture.WithMessage("shell: bound method threw");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].Get("error"), "secret detail");
}

TEST(BindingsTest, NamesMustBeIdentifiersAndUnique) {
  Bindings b;
  b.Bind("Once", [] {});
  EXPECT_TRUE(b.Has("Once"));
  // An empty pattern accepts any output, so only the abort is checked. A duplicate is tried on the
  // same table, then a slash and a leading digit on fresh tables.
  EXPECT_DEATH(b.Bind("Once", [] {}), "");
  EXPECT_DEATH(Bindings().Bind("a/b", [] {}), "");
  EXPECT_DEATH(Bindings().Bind("1st", [] {}), "");
}

}  // namespace
}  // namespace orvello::desktop::shell
