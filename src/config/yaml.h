// A small YAML document model of our own, so that yaml-cpp stays inside this package's .cpp
// files, and the rules by which its scalars are typed.
//
// Reading (ParseYaml) uses yaml-cpp's parser only for structure. Scalars are resolved by our
// own code with the YAML 1.2 core schema: a plain scalar is null (~, null, Null, NULL, empty),
// a boolean (true, True, TRUE, false, False, FALSE), an integer (decimal with optional sign,
// 0o octal, 0x hexadecimal), a float (decimal with fraction and/or exponent, .inf, .nan) or
// else text; a quoted or block scalar is always text, so a quoted "90" stays the text 90.
// Explicit core tags (!!str, !!int, ...) are honoured; other tags read as text. Duplicate
// mapping keys are an error. The number of nodes visited is bounded, so aliases cannot blow a
// small file up into a huge tree (and a self-referencing anchor cannot loop).
//
// Writing (WriteYaml) produces block style with two-space indentation. Text that would read
// back as anything but text (a boolean, number or null under the core schema, and also the
// YAML 1.1 words yes/no/on/off/y/n and number-like forms other readers treat as numbers) is
// written in double quotes, as is text that plain style cannot carry (leading or trailing
// spaces, indicators, ": ", " #", control characters). Multi-line text is written as a literal
// block when that reads back exactly, else double-quoted with escapes. Non-ASCII characters
// are written as they are. Null is written as null, empty sequences and mappings as [] and {}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvello::config {

struct YamlNode {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  // The resolved type of a scalar.
  enum class Type { kString, kBool, kInt, kFloat };

  Kind kind = Kind::kNull;
  Type type = Type::kString;
  std::string text;             // scalar text as written (after unquoting)
  std::vector<YamlNode> items;  // sequence
  std::vector<std::pair<std::string, YamlNode>> entries;  // mapping, in document order
  int line = 0;  // 1-based; 0 when unknown (nodes we build)

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }

  // The value of a mapping key; nullptr when the key is missing or this is no mapping.
  const YamlNode* Find(std::string_view key) const;
  YamlNode* Find(std::string_view key);
  // True when the mapping has the key with a non-null value (a file "sets" it).
  bool HasValue(std::string_view key) const;
  // Removes a mapping key; true when it was there.
  bool Erase(std::string_view key);
  // Appends a mapping entry (no duplicate check) and returns its value.
  YamlNode& Add(std::string key, YamlNode value);

  static YamlNode Null();
  static YamlNode String(std::string text);
  static YamlNode Bool(bool v);
  static YamlNode Int(int64_t v);
  static YamlNode Float(double v);   // shortest text that reads back as v
  static YamlNode Float32(float v);  // shortest text that reads back as the float32 v
  static YamlNode Sequence();
  static YamlNode Mapping();
};

struct YamlLimits {
  std::size_t max_nodes = 100000;  // nodes visited, counting each alias expansion
  std::size_t max_depth = 200;
};

// Parses the first document of `text`. An empty document is a null node. Text that is not
// valid UTF-8 is refused ("yaml: line 2: invalid UTF-8"), so nothing read is changed by a
// later save. Errors read like
// "yaml: line 3: illegal map value",
// `yaml: line 4: mapping key "model" already defined at line 1`,
// "yaml: document contains excessive aliasing".
Result<YamlNode> ParseYaml(std::string_view text, const YamlLimits& limits = {});

// The document text of `node`, ending in a line feed.
std::string WriteYaml(const YamlNode& node);

// "!!str", "!!int", "!!float", "!!bool", "!!null", "!!seq" or "!!map".
std::string_view YamlTagName(const YamlNode& node);

// Scalar resolution of a plain scalar's text under the core schema (false for null texts).
bool IsYamlNullText(std::string_view s);
bool IsYamlBoolText(std::string_view s);
bool IsYamlIntText(std::string_view s);
bool IsYamlFloatText(std::string_view s);

// The value of an integer text of the core schema (decimal, 0o, 0x); nullopt when out of the
// 64-bit range or not an integer text.
std::optional<int64_t> ParseYamlInt(std::string_view s);
// The value of an integer or float text of the core schema.
std::optional<double> ParseYamlFloat(std::string_view s);

}  // namespace orvello::config
