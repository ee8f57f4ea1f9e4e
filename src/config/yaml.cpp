/*
 * Reads YAML text into the YamlNode tree and writes such trees back as text. ParseYaml refuses
 * malformed UTF-8 first, lets yaml-cpp build its own tree, and then Converter walks that tree
 * depth-first. The walk checks every visit against YamlLimits, rejects non-scalar and duplicate
 * keys, and types each scalar by its text or its explicit tag. WriteYaml recurses through
 * WriteMapping, WriteSequence and WriteValue, and picks plain, literal-block or double-quoted form
 * for each string so that it reads back as the same text. The numeric constructors format through
 * FormatFloat, and the Parse helpers turn typed texts back into values.
 */
#include "config/yaml.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>
#include <unordered_map>

#include "base/text.h"

namespace orvello::config {
namespace {

// Explicit core tags are compared in their expanded URI form, as yaml-cpp reports them.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctDigit(char c) { return c >= '0' && c <= '7'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Consumes one or more characters accepted by pred; false when there is none.
template <class Pred>
bool Many(std::string_view& s, Pred pred) {
  size_t i = 0;
  while (i < s.size() && pred(s[i])) ++i;
  s.remove_prefix(i);
  return i > 0;
}

std::string_view StripSign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

std::string LineText(int line) { return "line " + std::to_string(line) + ": "; }

// Converts yaml-cpp's tree into ours, typing scalars and counting visits.
class Converter {
 public:
  explicit Converter(const YamlLimits& limits) : limits_(limits) {}

  Status Convert(const YAML::Node& in, YamlNode& out, size_t depth) {
    // visits_ is shared by the whole walk and grows on every call, including each repeated visit
    // of an aliased node. Nested aliases that multiply a small file, or an alias cycle, therefore
    // stop at max_nodes or max_depth instead of building a huge tree.
    if (++visits_ > limits_.max_nodes) return Fail("yaml: document contains excessive aliasing");
    if (depth > limits_.max_depth) {
      return Fail("yaml: exceeded max depth of " + std::to_string(limits_.max_depth));
    }
    const YAML::Mark mark = in.Mark();
    // yaml-cpp marks are 0-based, with a negative line when no position is known; they are stored
    // 1-based, with 0 for unknown.
    out.line = mark.line >= 0 ? mark.line + 1 : 0;
    switch (in.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = YamlNode::Kind::kNull;
        return Ok();
      case YAML::NodeType::Scalar:
        return Scalar(in, out);
      case YAML::NodeType::Sequence:
        out.kind = YamlNode::Kind::kSequence;
        for (auto it = in.begin(); it != in.end(); ++it) {
          YamlNode item;
          if (Status s = Convert(*it, item, depth + 1); !s) return s;
          out.items.push_back(std::move(item));
        }
        return Ok();
      case YAML::NodeType::Map: {
        out.kind = YamlNode::Kind::kMapping;
        // Maps each key text to the line where it first appeared, so a duplicate can name both
        // places. A null key is stored under the empty text, so a second null key counts as a
        // duplicate.
        std::unordered_map<std::string, int> key_lines;
        for (auto it = in.begin(); it != in.end(); ++it) {
          YamlNode key;
          if (Status s = Convert(it->first, key, depth + 1); !s) return s;
          // Keys that are sequences or mappings are refused, because entries store a key only as
          // text.
          if (!key.IsNull() && !key.IsScalar()) {
            return Fail("yaml: " + LineText(key.line) + "mapping keys must be scalars");
          }
          // emplace leaves the earlier entry in place and returns it when the text is already
          // present.
          auto [seen, fresh] = key_lines.emplace(key.text, key.line);
          if (!fresh) {
            return Fail("yaml: " + LineText(key.line) + "mapping key " + text::Quote(key.text) +
                        " already defined at line " + std::to_string(seen->second));
          }
          YamlNode value;
          if (Status s = Convert(it->second, value, depth + 1); !s) return s;
          // A key's own line is the better anchor for messages about an empty value.
          if (value.IsNull() || value.line == 0) value.line = key.line;
          out.entries.emplace_back(std::move(key.text), std::move(value));
        }
        return Ok();
      }
    }
    return Ok();
  }

 private:
  Status Scalar(const YAML::Node& in, YamlNode& out) {
    // yaml-cpp gives plain scalars the non-specific tag "?" and quoted or block scalars "!", so
    // only plain text goes through resolution by content.
    const std::string& tag = in.Tag();
    out.kind = YamlNode::Kind::kScalar;
    out.text = in.Scalar();
    out.type = YamlNode::Type::kString;
    // The order decides overlaps. "" and "~" become null, "True" becomes a bool, "0x1F" an int and
    // "1e3" a float. "1_000" matches none of these and stays text.
    if (tag == "?") {  // plain: resolve by its text
      if (IsYamlNullText(out.text)) {
        out.kind = YamlNode::Kind::kNull;
        out.text.clear();
      } else if (IsYamlBoolText(out.text)) {
        out.type = YamlNode::Type::kBool;
      } else if (IsYamlIntText(out.text)) {
        out.type = YamlNode::Type::kInt;
      } else if (IsYamlFloatText(out.text)) {
        out.type = YamlNode::Type::kFloat;
      }
      return Ok();
    }
    // The message names the scalar as !!str text, so "!!int abc" yields "cannot decode !!str `abc`
    // as a !!int".
    auto mismatch = [&](std::string_view want) {
      return Fail("yaml: " + LineText(out.line) + "cannot decode !!str `" + out.text + "` as a " +
                  std::string(want));
    };
    if (tag == kNullTag) {
      out.kind = YamlNode::Kind::kNull;
      out.text.clear();
    } else if (tag == kBoolTag) {
      if (!IsYamlBoolText(out.text)) return mismatch("!!bool");
      out.type = YamlNode::Type::kBool;
    } else if (tag == kIntTag) {
      if (!IsYamlIntText(out.text)) return mismatch("!!int");
      out.type = YamlNode::Type::kInt;
    } else if (tag == kFloatTag) {
      // !!float also accepts integer texts, so "!!float 3" is typed kFloat and keeps the text "3".
      if (!IsYamlIntText(out.text) && !IsYamlFloatText(out.text)) return mismatch("!!float");
      out.type = YamlNode::Type::kFloat;
    }
    // "!" (quoted or block scalars), !!str and tags of other schemas are text.
    return Ok();
  }

  // A reference: the YamlLimits must outlive the Converter. ParseYaml satisfies this by passing
  // its own argument.
  const YamlLimits& limits_;
  size_t visits_ = 0;
};

// ---- writing ----

bool IsYaml11Bool(std::string_view s) {
  // Only exact spellings match, so a mixed form such as "yES" is not caught by this list.
  static constexpr std::array<std::string_view, 16> kWords = {
      "y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
      "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Forms that some reader (YAML 1.1 ints and floats with "_", 0b, sexagesimal, timestamps)
// could take for a number or a time: an optional sign, a digit or ".", then only characters
// that such forms use.
bool LooksNumeric(std::string_view s) {
  // "1_000", "12:30" and "1a" pass, because every character after the first digit is allowed. "7
  // days" fails at the 'y'.
  std::string_view rest = StripSign(s);
  if (rest.empty() || !(IsDigit(rest[0]) || rest[0] == '.')) return false;
  for (char c : rest) {
    if (IsHexDigit(c)) continue;
    if (std::string_view("_:.+-xXoOtTzZ ").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool ReadsAsNonText(std::string_view s) {
  // "=" and "<<" are the YAML 1.1 value and merge keys, so they are quoted too.
  return IsYamlNullText(s) || IsYamlBoolText(s) || IsYamlIntText(s) || IsYamlFloatText(s) ||
         IsYaml11Bool(s) || LooksNumeric(s) || s == "=" || s == "<<";
}

bool CanBePlain(std::string_view s) {
  if (s.empty() || !text::ValidUTF8(s) || ReadsAsNonText(s)) return false;
  // A plain scalar must not open with an indicator character, for example "- x", "*ref" or "'a".
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return false;
  }
  // A leading "..." could read as a document end marker, and a trailing ':' would turn the text
  // into a mapping key.
  if (s.starts_with("...") || s.front() == ' ' || s.back() == ' ' || s.back() == ':') {
    return false;
  }
  // ": " would start a mapping value and " #" a comment in the middle of the text.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  // Flow indicators are refused anywhere in the text, not only as the first character.
  for (std::string_view rest = s; !rest.empty();) {
    text::DecodedRune r = text::DecodeRune(rest);
    rest.remove_prefix(r.size);
    if (r.rune < 0x80 &&
        std::string_view(",[]{}").find(static_cast<char>(r.rune)) != std::string_view::npos) {
      return false;
    }
    if (!text::IsPrint(r.rune)) return false;  // tabs, line breaks, controls, odd spaces
  }
  return true;
}

// Writes v as lowercase hex, zero-padded to `digits`; for example 0x1F with 2 digits gives "\x1f".
// Eight digits fit in the 16-byte buffer.
void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%0*x", digits, v);
  out += prefix;
  out += buf;
}

std::string DoubleQuoted(std::string_view raw) {
  const std::string s = text::ToValidUTF8(raw);
  std::string out = "\"";
  for (std::string_view rest = s; !rest.empty();) {
    text::DecodedRune r = text::DecodeRune(rest);
    std::string_view bytes = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    // Named escapes are tried first. Any other rune falls through to the generic rules below.
    switch (r.rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0x00:
        out += "\\0";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      default:
        break;
    }
    // Remaining C0 controls and DEL become \xNN, for example 0x01 becomes "\x01".
    if (r.rune < 0x20 || r.rune == 0x7F) {
      AppendHex(out, "\\x", r.rune, 2);
    } else if (r.rune < 0x80 || text::IsPrint(r.rune)) {
      out += bytes;
    } else if (r.rune <= 0xFFFF) {
      AppendHex(out, "\\u", r.rune, 4);
    } else {
      AppendHex(out, "\\U", r.rune, 8);
    }
  }
  out += '"';
  return out;
}

// A literal block reads back exactly when every line is printable, no line ends in white
// space (readers may strip it), and the first line does not start with white space (which
// would need an indentation indicator).
bool CanBeLiteral(std::string_view s) {
  // Single-line text never takes a literal block, and malformed UTF-8 goes to double quotes.
  if (s.find('\n') == std::string_view::npos || !text::ValidUTF8(s)) return false;
  if (s.front() == ' ' || s.front() == '\t' || s.front() == '\n') return false;
  char prev = 0;
  for (std::string_view rest = s; !rest.empty();) {
    text::DecodedRune r = text::DecodeRune(rest);
    rest.remove_prefix(r.size);
    if (r.rune == '\n') {
      if (prev == ' ' || prev == '\t') return false;
    } else if (r.rune != '\t' && !text::IsPrint(r.rune)) {
      return false;
    }
    // prev keeps the last character for the trailing-blank checks. A non-ASCII rune maps to 'x',
    // so only ASCII space and tab count.
    prev = r.rune < 0x80 ? static_cast<char>(r.rune) : 'x';
  }
  // The last line must not end in a blank either, since no line feed follows it to trigger the
  // check inside the loop.
  return prev != ' ' && prev != '\t';
}

void Pad(std::string& out, int indent) { out.append(static_cast<size_t>(indent), ' '); }

std::string InlineScalar(const YamlNode& n) {
  if (n.IsNull()) return "null";
  if (n.type != YamlNode::Type::kString) return n.text;
  // A typed scalar is written as its bare text, so Int(5) gives 5. The string "5" fails CanBePlain
  // and gets quotes.
  return CanBePlain(n.text) ? n.text : DoubleQuoted(n.text);
}

// The chomping indicator is chosen from the trailing line feeds. Zero gives "|-"; one gives "|"
// and drops that feed, because the loop writes one after every line. More gives "|+" and drops one
// feed. For example, "a\nb\n\n" becomes "|+" with the lines "a", "b" and "", which reads back with
// both feeds.
void WriteLiteral(std::string_view s, int indent, std::string& out) {
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view body = s;
  if (trailing == 0) {
    out += " |-\n";
  } else if (trailing == 1) {
    out += " |\n";
    body.remove_suffix(1);
  } else {
    out += " |+\n";
    body.remove_suffix(1);
  }
  while (true) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // Empty lines get no padding, so no line ends in spaces.
    if (!line.empty()) {
      Pad(out, indent);
      out += line;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
}

// The writers call one another recursively, so they are declared first.
void WriteMapping(const YamlNode& n, int indent, bool first_inline, std::string& out);
void WriteSequence(const YamlNode& n, int indent, bool first_inline, std::string& out);

// The value after "key:" or "-"; nested lines are indented by `indent`.
void WriteValue(const YamlNode& n, int indent, std::string& out) {
  // Non-empty collections start on the next line. Empty ones stay inline as {} or [] because block
  // style cannot express them.
  if (n.IsMapping() && !n.entries.empty()) {
    out += '\n';
    WriteMapping(n, indent, false, out);
  } else if (n.IsSequence() && !n.items.empty()) {
    out += '\n';
    WriteSequence(n, indent, false, out);
  } else if (n.IsMapping()) {
    out += " {}\n";
  } else if (n.IsSequence()) {
    out += " []\n";
  } else if (n.IsScalar() && n.type == YamlNode::Type::kString && CanBeLiteral(n.text)) {
    WriteLiteral(n.text, indent, out);
  } else {
    out += ' ';
    out += InlineScalar(n);
    out += '\n';
  }
}

void WriteMapping(const YamlNode& n, int indent, bool first_inline, std::string& out) {
  bool first = true;
  for (const auto& [key, value] : n.entries) {
    // With first_inline, the first key continues the line after "- " and later keys are padded,
    // giving for example "- a: 1\n  b: 2".
    if (!(first && first_inline)) Pad(out, indent);
    first = false;
    // Keys follow the same plain-or-quoted rule as values, so a key such as yes is written as
    // "yes".
    out += CanBePlain(key) ? key : DoubleQuoted(key);
    out += ':';
    WriteValue(value, indent + 2, out);
  }
}

void WriteSequence(const YamlNode& n, int indent, bool first_inline, std::string& out) {
  bool first = true;
  for (const YamlNode& item : n.items) {
    if (!(first && first_inline)) Pad(out, indent);
    first = false;
    out += '-';
    // A non-empty mapping or sequence item starts on the dash line, nested two spaces deeper.
    if (item.IsMapping() && !item.entries.empty()) {
      out += ' ';
      WriteMapping(item, indent + 2, true, out);
    } else if (item.IsSequence() && !item.items.empty()) {
      out += ' ';
      WriteSequence(item, indent + 2, true, out);
    } else {
      // Scalars and empty collections go through WriteValue, which supplies the space after the
      // dash.
      WriteValue(item, indent + 2, out);
    }
  }
}

// Shortest text that reads back as v, in the %g layout: exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "1.5e-07"), else plain ("0.2", "123456").
template <class F>
std::string FormatFloat(F v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back as the same
  // value. The code below only moves the decimal point.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // The sign is split off so that digits[0] is the first significant digit.
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is removed before the exponent is read.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int nd = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  // For example, 1e6 gives the digits "1" with exponent 6, so the result is "1e+06". 1.5e-7 gives
  // "1.5e-07".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    // The exponent always has at least two digits, as in the %g layout.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    // For example, 0.0012 gives the digits "12" with exponent -3, so dp is -2 and the result is
    // "0.0012".
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // For example, 1000 gives the digits "1" with exponent 3, so dp is 4 and three zeros are
    // appended: "1000".
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    // For example, 12.5 gives the digits "125" with dp 2, which splits into "12.5".
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace

// ---- YamlNode ----

const YamlNode* YamlNode::Find(std::string_view key) const {
  // A linear scan in document order; the first matching key wins.
  if (kind != Kind::kMapping) return nullptr;
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

YamlNode* YamlNode::Find(std::string_view key) {
  // Shares the const lookup; the cast is sound because this object itself is non-const.
  return const_cast<YamlNode*>(static_cast<const YamlNode*>(this)->Find(key));
}

bool YamlNode::HasValue(std::string_view key) const {
  const YamlNode* v = Find(key);
  return v != nullptr && !v->IsNull();
}

// Removes only the first entry with that key.
bool YamlNode::Erase(std::string_view key) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == key) {
      entries.erase(it);
      return true;
    }
  }
  return false;
}

YamlNode& YamlNode::Add(std::string key, YamlNode value) {
  // Any node becomes a mapping. Text and items are left in place, but the writers test the kind
  // first and ignore them. The returned reference is invalidated by a later Add that grows the
  // vector.
  kind = Kind::kMapping;
  entries.emplace_back(std::move(key), std::move(value));
  return entries.back().second;
}

YamlNode YamlNode::Null() { return YamlNode{}; }

YamlNode YamlNode::String(std::string text) {
  YamlNode n;
  n.kind = Kind::kScalar;
  n.type = Type::kString;
  n.text = std::move(text);
  return n;
}

YamlNode YamlNode::Bool(bool v) {
  // "true" and "false" are core-schema bool texts, so a re-read types them as bools again.
  YamlNode n = String(v ? "true" : "false");
  n.type = Type::kBool;
  return n;
}

YamlNode YamlNode::Int(int64_t v) {
  YamlNode n = String(std::to_string(v));
  n.type = Type::kInt;
  return n;
}

YamlNode YamlNode::Float(double v) {
  YamlNode n = String(FormatFloat(v));
  n.type = Type::kFloat;
  return n;
}

YamlNode YamlNode::Float32(float v) {
  // FormatFloat<float> picks the shortest digits for the float value, so 0.1f gives "0.1" rather
  // than its longer double expansion.
  YamlNode n = String(FormatFloat(v));
  n.type = Type::kFloat;
  return n;
}

YamlNode YamlNode::Sequence() {
  YamlNode n;
  n.kind = Kind::kSequence;
  return n;
}

YamlNode YamlNode::Mapping() {
  YamlNode n;
  n.kind = Kind::kMapping;
  return n;
}

// ---- scalar texts ----

bool IsYamlNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool IsYamlBoolText(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool IsYamlIntText(std::string_view s) {
  // Only lowercase, unsigned prefixes count. "0X1F" is text, and "-0x1" fails because after the
  // sign the digit scan stops at 'x'.
  if (s.starts_with("0o")) {
    s.remove_prefix(2);
    return Many(s, IsOctDigit) && s.empty();
  }
  if (s.starts_with("0x")) {
    s.remove_prefix(2);
    return Many(s, IsHexDigit) && s.empty();
  }
  s = StripSign(s);
  // A lone sign fails because Many needs at least one digit.
  return Many(s, IsDigit) && s.empty();
}

// Needs a digit before or after the point, so "1." and ".5" pass and "." fails. Pure integers such
// as "12" also pass, which is why callers test for ints first. ".nan" takes no sign, while ".inf"
// may carry one.
bool IsYamlFloatText(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  s = StripSign(s);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (!Many(s, IsDigit)) return false;
  } else {
    if (!Many(s, IsDigit)) return false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      Many(s, IsDigit);
    }
  }
  if (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
    s.remove_prefix(1);
    s = StripSign(s);
    if (!Many(s, IsDigit)) return false;
  }
  return s.empty();
}

std::optional<int64_t> ParseYamlInt(std::string_view s) {
  if (!IsYamlIntText(s)) return std::nullopt;
  int base = 10;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.front() == '+') {
    s.remove_prefix(1);
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseYamlFloat(std::string_view s) {
  // Octal and hex texts go through the integer route, so "0x10" gives 16.0.
  if (s.starts_with("0o") || s.starts_with("0x")) {
    std::optional<int64_t> v = ParseYamlInt(s);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  }
  if (!IsYamlIntText(s) && !IsYamlFloatText(s)) return std::nullopt;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  // The sign is handled here so that "-.inf" reaches the infinity check and '+' never reaches
  // from_chars.
  const bool neg = !s.empty() && s[0] == '-';
  std::string_view body = StripSign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return neg ? -v : v;
}

// ---- parse and write ----

// The 1-based line of the first malformed UTF-8 byte; 0 when the text is valid. A text that
// opens with a UTF-16 or UTF-32 byte-order mark is left to the parser, which decodes it.
int FirstMalformedUTF8Line(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      text.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    return 0;
  }
  if (text::ValidUTF8(text)) return 0;
  int line = 1;
  for (std::string_view rest = text; !rest.empty();) {
    text::DecodedRune r = text::DecodeRune(rest);
    // Only a one-byte decode error marks a malformed byte; a U+FFFD written in the text decodes as
    // three bytes.
    if (r.rune == text::kRuneError && r.size == 1) return line;
    // Lines are counted by the first byte of each rune, which is the feed itself for a line feed.
    if (rest.front() == '\n') ++line;
    rest.remove_prefix(r.size);
  }
  return line;
}

Result<YamlNode> ParseYaml(std::string_view text, const YamlLimits& limits) {
  // Malformed text would come back from a save with its bytes replaced: refused instead.
  if (int line = FirstMalformedUTF8Line(text); line > 0) {
    return Fail("yaml: " + LineText(line) + "invalid UTF-8");
  }
  try {
    YAML::Node root = YAML::Load(std::string(text));
    YamlNode out;
    Converter conv(limits);
    if (Status s = conv.Convert(root, out, 0); !s) return Fail(s.error());
    return out;
  } catch (const YAML::Exception& e) {
    // msg holds the message without yaml-cpp's position prefix, so the 1-based line can be added
    // in this package's own format.
    std::string msg = e.msg.empty() ? std::string(e.what()) : e.msg;
    if (e.mark.line >= 0) return Fail("yaml: " + LineText(e.mark.line + 1) + msg);
    return Fail("yaml: " + msg);
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  } catch (...) {
    return Fail("yaml: unreadable document");
  }
}

std::string WriteYaml(const YamlNode& node) {
  std::string out;
  // The top level has no preceding "key:", so it is written flush left, and a scalar root becomes
  // a single line.
  if (node.IsMapping() && !node.entries.empty()) {
    WriteMapping(node, 0, false, out);
  } else if (node.IsSequence() && !node.items.empty()) {
    WriteSequence(node, 0, false, out);
  } else if (node.IsMapping()) {
    out = "{}\n";
  } else if (node.IsSequence()) {
    out = "[]\n";
  } else {
    out = InlineScalar(node) + "\n";
  }
  return out;
}

std::string_view YamlTagName(const YamlNode& node) {
  // The kind decides first; the resolved type matters only for scalars.
  switch (node.kind) {
    case YamlNode::Kind::kNull:
      return "!!null";
    case YamlNode::Kind::kSequence:
      return "!!seq";
    case YamlNode::Kind::kMapping:
      return "!!map";
    case YamlNode::Kind::kScalar:
      break;
  }
  switch (node.type) {
    case YamlNode::Type::kBool:
      return "!!bool";
    case YamlNode::Type::kInt:
      return "!!int";
    case YamlNode::Type::kFloat:
      return "!!float";
    case YamlNode::Type::kString:
      break;
  }
  return "!!str";
}

}  // namespace orvello::config
