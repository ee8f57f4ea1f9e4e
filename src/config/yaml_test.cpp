/*
 * Tests the YAML reader and writer from the outside. They cover how plain, quoted and tagged
 * scalars resolve to a kind and type, the integer and float parsers, node lines and lookups, the
 * exact error messages, UTF-8 checks, alias and nesting limits, the writer's quoting, layout and
 * float texts, and round trips through both. Each test either parses text and inspects the
 * resulting YamlNode tree, or builds a tree with the YamlNode factories and compares what
 * WriteYaml produces. Nothing is shared between tests except the Value helper's static empty node.
 */
#include "config/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/text.h"

namespace orvello::config {
namespace {

using Kind = YamlNode::Kind;
using Type = YamlNode::Type;

// Returns the node under `key`, or one shared default-constructed node when the parse failed or
// the key is absent, so callers can read kind, type and text without a null check.
const YamlNode& Value(const Result<YamlNode>& doc, std::string_view key) {
  static const YamlNode kMissing;
  // A failed Result converts to false, so a parse error is treated like a missing key instead of
  // dereferencing an empty result.
  const YamlNode* n = doc ? doc->Find(key) : nullptr;
  return n != nullptr ? *n : kMissing;
}

TEST(YamlTest, ScalarResolution) {
  struct Case {
    std::string_view value;  // as written after "v: "
    Kind kind;
    Type type;
    std::string_view text;
  };
  // The rows show which plain words turn into bools, ints or floats and which stay strings: "yes"
  // and "0b101" stay strings, as does "1_000" with its underscore. Quotes, a !!str tag, an unknown
  // tag and a block scalar all force a string, while !!int and !!float impose their type on the
  // text. The last rows use kString only as a filler, because type and text are checked for
  // scalars alone.
  const Case cases[] = {
      {"true", Kind::kScalar, Type::kBool, "true"},
      {"FALSE", Kind::kScalar, Type::kBool, "FALSE"},
      {"yes", Kind::kScalar, Type::kString, "yes"},  // a YAML 1.1 word, text in 1.2
      {"\"true\"", Kind::kScalar, Type::kString, "true"},
      {"123", Kind::kScalar, Type::kInt, "123"},
      {"-7", Kind::kScalar, Type::kInt, "-7"},
      {"0o17", Kind::kScalar, Type::kInt, "0o17"},
      {"0x1F", Kind::kScalar, Type::kInt, "0x1F"},
      {"0b101", Kind::kScalar, Type::kString, "0b101"},
      {"1_000", Kind::kScalar, Type::kString, "1_000"},
      {"1.5", Kind::kScalar, Type::kFloat, "1.5"},
      {"1e3", Kind::kScalar, Type::kFloat, "1e3"},
      {".5", Kind::kScalar, Type::kFloat, ".5"},
      {"-.inf", Kind::kScalar, Type::kFloat, "-.inf"},
      {".NaN", Kind::kScalar, Type::kFloat, ".NaN"},
      {"'90'", Kind::kScalar, Type::kString, "90"},
      {"\"90\"", Kind::kScalar, Type::kString, "90"},
      {"!!str 12", Kind::kScalar, Type::kString, "12"},
      {"!!int 0x10", Kind::kScalar, Type::kInt, "0x10"},
      {"!!float 3", Kind::kScalar, Type::kFloat, "3"},
      {"!custom 12", Kind::kScalar, Type::kString, "12"},
      {"|-\n  90", Kind::kScalar, Type::kString, "90"},
      {"90s", Kind::kScalar, Type::kString, "90s"},
      {"~", Kind::kNull, Type::kString, ""},
      {"null", Kind::kNull, Type::kString, ""},
      {"NULL", Kind::kNull, Type::kString, ""},
      {"", Kind::kNull, Type::kString, ""},
      {"\"null\"", Kind::kScalar, Type::kString, "null"},
      {"\"\"", Kind::kScalar, Type::kString, ""},
      {"[]", Kind::kSequence, Type::kString, ""},
      {"{}", Kind::kMapping, Type::kString, ""},
  };
  for (const Case& c : cases) {
    // Each value gets its own one-key document, e.g. "|-\n  90" becomes "v: |-\n  90\n", so the
    // block scalar's body sits indented under the key.
    std::string doc = "v: " + std::string(c.value) + "\n";
    Result<YamlNode> parsed = ParseYaml(doc);
    // gtest evaluates the streamed message only on failure, so error() is read only when the parse
    // really failed, and the ASSERT stops the test at the first unparsable row.
    ASSERT_TRUE(parsed) << doc << parsed.error().Message();
    const YamlNode& v = Value(parsed, "v");
    EXPECT_EQ(v.kind, c.kind) << doc;
    // Null, sequence and mapping rows have no meaningful type or text, so only their kind is
    // compared.
    if (c.kind == Kind::kScalar) {
      EXPECT_EQ(v.type, c.type) << doc;
      EXPECT_EQ(v.text, c.text) << doc;
    }
  }
}

// Worked values: 0o17 is 1*8+7 = 15 and 0x1F is 16+15 = 31. The int64 minimum parses, but one past
// the maximum yields nullopt rather than wrapping, and "1.0" is not an int.
TEST(YamlTest, NumberValues) {
  EXPECT_EQ(ParseYamlInt("0o17"), 15);
  EXPECT_EQ(ParseYamlInt("0x1F"), 31);
  EXPECT_EQ(ParseYamlInt("+42"), 42);
  EXPECT_EQ(ParseYamlInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseYamlInt("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseYamlInt("1.0"), std::nullopt);
  EXPECT_EQ(ParseYamlFloat("1e3"), 1000.0);
  EXPECT_EQ(ParseYamlFloat("-.5"), -0.5);
  EXPECT_EQ(ParseYamlFloat("5."), 5.0);
  // The float parser also accepts a hexadecimal integer, and "5." without a fractional digit;
  // 1e999 overflows a double and so gives nullopt rather than infinity.
  EXPECT_EQ(ParseYamlFloat("0x10"), 16.0);
  EXPECT_EQ(ParseYamlFloat("-.inf"), -std::numeric_limits<double>::infinity());
  // NaN never equals itself, so isnan is used; the dereference presumes ".nan" parsed to an
  // engaged value.
  EXPECT_TRUE(std::isnan(*ParseYamlFloat(".nan")));
  EXPECT_EQ(ParseYamlFloat("1e999"), std::nullopt);
  EXPECT_EQ(ParseYamlFloat("abc"), std::nullopt);
}

TEST(YamlTest, StructureAndLines) {
  Result<YamlNode> doc = ParseYaml("a:\n  b: 1\n  c:\n    - x\n    - y\nd:\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->IsMapping());
  const YamlNode* a = doc->Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Find("b")->line, 2);
  const YamlNode* c = a->Find("c");
  ASSERT_TRUE(c->IsSequence());
  ASSERT_EQ(c->items.size(), 2u);
  EXPECT_EQ(c->items[1].text, "y");
  EXPECT_EQ(c->items[1].line, 5);
  // A key with no value is present and null; a missing key is not present.
  ASSERT_NE(doc->Find("d"), nullptr);
  EXPECT_TRUE(doc->Find("d")->IsNull());
  EXPECT_EQ(doc->Find("e"), nullptr);
  // HasValue is true only for a present, non-null value, whereas Find tells a null key ("d") apart
  // from an absent one ("e").
  EXPECT_TRUE(doc->HasValue("a"));
  EXPECT_FALSE(doc->HasValue("d"));
  EXPECT_FALSE(doc->HasValue("e"));

  // Erasing works on a copy so `doc` stays intact; Erase reports true only while the key is still
  // there.
  YamlNode copy = *doc;
  EXPECT_TRUE(copy.Erase("a"));
  EXPECT_FALSE(copy.Erase("a"));
  EXPECT_EQ(copy.Find("a"), nullptr);

  // Empty input and comment-only input both give a null root rather than an error.
  Result<YamlNode> empty = ParseYaml("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNull());
  Result<YamlNode> comment = ParseYaml("# nothing here\n");
  ASSERT_TRUE(comment);
  EXPECT_TRUE(comment->IsNull());
}

TEST(YamlTest, ParseErrors) {
  struct Case {
    std::string doc;
    std::string_view want;
  };
  // Every message carries a "yaml: line N:" prefix. A duplicate key is reported at its second
  // occurrence and names the first occurrence's line, also when the values are nested mappings. A
  // failed tag conversion names the text and the tag.
  const Case cases[] = {
      {"a: [1,\n", "yaml: line 2: end of sequence flow not found"},
      {"a: b: c\n", "yaml: line 1: illegal map value"},
      {"model: x\nother: 1\nmodel: y\n",
       "yaml: line 3: mapping key \"model\" already defined at line 1"},
      {"model:\n  a: 1\nmodel:\n  b: 2\n",
       "yaml: line 3: mapping key \"model\" already defined at line 1"},
      {"? [a]\n: 1\n", "yaml: line 1: mapping keys must be scalars"},
      {"v: !!int abc\n", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"v: !!bool 1\n", "yaml: line 1: cannot decode !!str `1` as a !!bool"},
      // Malformed UTF-8 anywhere (a save would turn it into U+FFFD), by its line.
      {"v: caf\xe9\n", "yaml: line 1: invalid UTF-8"},
      {"a: 1\nb: \"\xc3\"\n", "yaml: line 2: invalid UTF-8"},
      {"a: 1\n\n# \xff comment\n", "yaml: line 3: invalid UTF-8"},
      {"a: 1\nb: \xed\xa0\x80\n", "yaml: line 2: invalid UTF-8"},  // a surrogate
  };
  for (const Case& c : cases) {
    Result<YamlNode> r = ParseYaml(c.doc);
    // The assert is needed before error() is read, because a successful Result holds no error.
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().Message(), c.want) << c.doc;
  }
}

// Valid multi-byte text reads back as it is.
TEST(YamlTest, ValidUTF8IsKept) {
  // Two-, three- and four-byte sequences, all well formed, must pass through the reader untouched.
  Result<YamlNode> r = ParseYaml("v: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Find("v")->text, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
}

TEST(YamlTest, AliasesAreBounded) {
  // Nine levels of ten aliases each would expand into a billion nodes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Letters 'b' through 'j' give nine levels above "a", each a list of ten aliases to the level
  // before, so the expanded size grows tenfold per level.
  for (char level = 'b'; level <= 'j'; ++level) {
    const char prev = static_cast<char>(level - 1);
    bomb += std::string(1, level) + ": &" + level + " [";
    // The first item is written without a separator, e.g. "b: &b [*a, *a, ...]".
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  Result<YamlNode> r = ParseYaml(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "yaml: document contains excessive aliasing");

  // An anchor that refers to itself must not loop.
  Result<YamlNode> self = ParseYaml("a: &x [1, *x]\n");
  // Only the failure is checked, not its message.
  ASSERT_FALSE(self);

  // Ordinary aliases are fine and expand into copies.
  Result<YamlNode> ok = ParseYaml("base: &b {x: 1}\nother: *b\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Find("other")->Find("x")->text, "1");

  // Three hundred nested flow sequences with no trailing newline; the reader must refuse this
  // depth rather than recurse without limit.
  Result<YamlNode> deep = ParseYaml("a: " + std::string(300, '[') + std::string(300, ']'));
  ASSERT_FALSE(deep);
}

// Text stays plain unless reading it back would give a non-string or different text. Words that
// old or new YAML resolves to bools, numbers, dates, times or null get quoted. So do indicator
// characters, leading or trailing spaces, ": " and " #". Inner double quotes alone do not force
// quoting, but a leading single quote does. Control characters, NBSP and U+2028 are escaped, and
// an invalid byte becomes U+FFFD.
TEST(YamlTest, WriterQuotesAmbiguousText) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"5m0s", "5m0s"},
      {"1.5s", "1.5s"},
      {"~/.config/orvello", "~/.config/orvello"},
      {"https://x.example/a?b=c#d", "https://x.example/a?b=c#d"},
      {"中文 ok", "中文 ok"},
      {"gpt-4o", "gpt-4o"},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"off", "\"off\""},
      {"123", "\"123\""},
      {"-7", "\"-7\""},
      {"0x10", "\"0x10\""},
      {"0o17", "\"0o17\""},
      {"1.5", "\"1.5\""},
      {"1e3", "\"1e3\""},
      {".inf", "\".inf\""},
      {"1_000", "\"1_000\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"12:30", "\"12:30\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"", "\"\""},
      {"-x", "\"-x\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"ends:", "\"ends:\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"[x]", "\"[x]\""},
      {"*ref", "\"*ref\""},
      {"say \"hi\"", "say \"hi\""},
      {"'q'", "\"'q'\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\a\""},
      {"nbsp\u00a0", "\"nbsp\\u00a0\""},
      {"ls\u2028", "\"ls\\u2028\""},
      {"bad\xff", "\"bad\uFFFD\""},
  };
  for (const Case& c : cases) {
    YamlNode doc = YamlNode::Mapping();
    doc.Add("k", YamlNode::String(std::string(c.in)));
    // The input goes through text::Quote in the failure message so control and invalid bytes stay
    // visible.
    EXPECT_EQ(WriteYaml(doc), "k: " + std::string(c.out) + "\n") << text::Quote(c.in);
  }
}

// Each text is written as a mapping value, a sequence item and a key, and an "after" key follows.
// A value that swallowed the next line, or a block scalar that lost or gained trailing newlines,
// would then show up as a wrong "after" or a wrong text.
TEST(YamlTest, TextRoundTrip) {
  const std::string_view texts[] = {
      "true", "123", "null", "0x10", "", "~", "yes", "a: b", " x ", "#x", "x #y", "x#y", "a,b",
      "{}", "[]", "-", "- x", "?", "? x", "!x", "&x", "*x", "|", ">", "%x", "@x", "`x`", "'", "\"",
      "\\", "\\n", "...", "---", "=", "<<", "\u00e9\u4e2d\U0001F600", "tab\tin", "cr\rin",
      "\x01\x1f\x7f", "\u0085\u2028\u2029\ufeff",
      // Multi-line texts: literal blocks where they read back exactly, else escapes.
      "a\nb", "a\nb\n", "a\n\n", "a\n\nb\n\n\n", "a\n  indented\n", "a\n\tb", "#x\n# y",
      "a\n---\n...", " lead\nx", "x \ny", "x\ny ", "\nlead", "\n", "line\r\nwin",
      "body {\n  color: red;\n}\n", "k: v\n- item\n"};
  for (std::string_view t : texts) {
    YamlNode doc = YamlNode::Mapping();
    doc.Add("k", YamlNode::String(std::string(t)));
    YamlNode seq = YamlNode::Sequence();
    seq.items.push_back(YamlNode::String(std::string(t)));
    doc.Add("list", seq);
    // No text in the list equals "k", "list" or "after", so this key never overwrites the others.
    doc.Add(std::string(t), YamlNode::Int(1));  // the same text as a key
    doc.Add("after", YamlNode::String("z"));
    const std::string written = WriteYaml(doc);
    Result<YamlNode> back = ParseYaml(written);
    ASSERT_TRUE(back) << text::Quote(t) << "\n" << written << back.error().Message();
    const YamlNode* k = back->Find("k");
    ASSERT_NE(k, nullptr) << written;
    EXPECT_EQ(k->kind, Kind::kScalar) << written;
    EXPECT_EQ(k->type, Type::kString) << written;
    EXPECT_EQ(k->text, t) << written;
    ASSERT_EQ(back->Find("list")->items.size(), 1u) << written;
    EXPECT_EQ(back->Find("list")->items[0].text, t) << written;
    // For the key use only its presence is checked; its value is the int 1.
    EXPECT_NE(back->Find(t), nullptr) << written;
    EXPECT_EQ(back->Find("after")->text, "z") << written;
  }
}

// The expected text shows the layout rules. Indentation is two spaces. A mapping inside a sequence
// begins on the dash line. Empty collections are written in flow form. Null is written as "null".
// A multi-line string ending in a newline uses "|", and one without a trailing newline uses "|-".
TEST(YamlTest, WriterLayout) {
  YamlNode doc = YamlNode::Mapping();
  YamlNode items = YamlNode::Sequence();
  YamlNode item = YamlNode::Mapping();
  item.Add("id", YamlNode::String("a"));
  YamlNode models = YamlNode::Sequence();
  YamlNode model = YamlNode::Mapping();
  model.Add("id", YamlNode::String("m"));
  model.Add("enabled", YamlNode::Bool(true));
  models.items.push_back(model);
  item.Add("models", models);
  item.Add("tags", YamlNode::Sequence());
  items.items.push_back(item);
  items.items.push_back(YamlNode::Null());
  doc.Add("items", items);
  doc.Add("empty", YamlNode::Mapping());
  doc.Add("css", YamlNode::String("a {\n  b: c;\n}\n"));
  doc.Add("prompt", YamlNode::String("x\ny"));
  doc.Add("none", YamlNode::Null());
  EXPECT_EQ(WriteYaml(doc),
            "items:\n"
            "  - id: a\n"
            "    models:\n"
            "      - id: m\n"
            "        enabled: true\n"
            "    tags: []\n"
            "  - null\n"
            "empty: {}\n"
            "css: |\n"
            "  a {\n"
            "    b: c;\n"
            "  }\n"
            "prompt: |-\n"
            "  x\n"
            "  y\n"
            "none: null\n");
  // An empty root mapping is written as "{}" rather than as nothing, so it reads back as a
  // mapping, not as null.
  EXPECT_EQ(WriteYaml(YamlNode::Mapping()), "{}\n");
}

// Floats are written with the fewest digits that read back exactly, e.g. 0.1+0.2 needs 17 digits.
// Exponent form appears when the decimal exponent is at least 6 or below -4: 123456 stays plain,
// 1e6 becomes "1e+06", 1e-4 stays "0.0001" and 1e-5 becomes "1e-05".
TEST(YamlTest, FloatTexts) {
  struct Case {
    double v;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0"},
      {0.2, "0.2"},
      {0.6, "0.6"},
      {1, "1"},
      {-1.5, "-1.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {std::nan(""), ".nan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(YamlNode::Float(c.v).text, c.text) << c.v;
    // NaN is skipped for the read-back check, since NaN compares unequal even to itself.
    if (!std::isnan(c.v)) {
      EXPECT_EQ(ParseYamlFloat(c.text), c.v) << c.text;
    }
  }
  // float32 values are written in their own shortest form.
  EXPECT_EQ(YamlNode::Float32(0.7f).text, "0.7");
  // Float32 takes the shortest text for a float, not for the widened double, which would need many
  // more digits; 1.0f/3 therefore needs only eight significant digits.
  EXPECT_EQ(YamlNode::Float32(0.1f).text, "0.1");
  EXPECT_EQ(YamlNode::Float32(1.0f / 3).text, "0.33333334");
  EXPECT_EQ(YamlNode::Float32(1e10f).text, "1e+10");
}

}  // namespace
}  // namespace orvello::config
