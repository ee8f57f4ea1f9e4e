// JSON as the system stores and sends it.
//
// Writing: records are written with Writer, key by key in their declared order. The bytes
// follow one set of rules everywhere: compact form; strings escape `"` and `\`, \b \f \n \r \t,
// other control bytes as \u00XX, `<` `>` `&` as \u003c \u003e \u0026, U+2028/U+2029 as
// \u2028/\u2029, and each malformed UTF-8 byte as \ufffd; numbers in their shortest
// round-trip form, in plain decimal notation unless the magnitude is below 1e-6 or at least
// 1e21 (then 1e-7, 1.5e+21); object members of maps in ascending byte order of their keys.
// Raw JSON (arguments, schemas, payloads) is embedded compacted with its number texts kept
// verbatim.
//
// Reading: Parse turns text into a nlohmann::json without throwing, and ObjectReader
// decodes record fields from it (absent or null members leave the default, unknown members
// are ignored, a member of the wrong type is a decode error).
//
// Error texts:
//   syntax:  "invalid character 'x' looking for beginning of value",
//            "unexpected end of JSON input", "invalid character ',' after object key", ...
//   type:    "json: cannot unmarshal string into field args.limit of type int"; the field path
//            is ReadOptions::record (when set) and the member names down to the value; a
//            number that does not fit reads "number 1.5", "number -1".
//   unknown: "json: unknown field \"name\"" (RejectUnknown).
//   writing: "json: unsupported value: NaN" (also +Inf, -Inf).
//   depth:   at most 512 nested arrays and objects are read ("invalid character '['
//            exceeded max depth") or written ("json: exceeded max depth").
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvello::json {

// ---------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  Writer() = default;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  // NaN and infinities have no JSON form: they record an error (see status()) and write null.
  Writer& Double(double value);
  // The shortest form that reads back as the same float32 (0.1f is written 0.1).
  Writer& Float32(float value);
  Writer& Bool(bool value);
  Writer& Null();

  // Embeds raw JSON text as the next value, validated and compacted (see Compact). Empty
  // text is written as null. Invalid text writes nothing and returns the syntax error; the
  // value is still due, so the caller can write a replacement (for example the text as a
  // JSON string).
  [[nodiscard]] Status Raw(std::string_view json_text);

  // Writes a parsed value; objects with their keys in ascending byte order. Numbers that
  // cannot be written and binary values record an error (see status()).
  Writer& Value(const nlohmann::json& value);

  // Members. Field writes the member; FieldOmitEmpty skips it when the value is empty: an
  // empty text, 0, false, an empty list or map, an absent optional. A present optional is
  // written even when it holds a zero value, and an absent one is null under Field (an
  // optional list is how a list that may be null rather than [] is written).
  Writer& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  Writer& Field(std::string_view key, const std::string& value) { return Key(key).String(value); }
  Writer& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  Writer& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) Writer& Field(std::string_view key, T value) {
    Key(key);
    if constexpr (std::is_signed_v<T>) {
      return Int(value);
    } else {
      return Uint(value);
    }
  }
  Writer& Field(std::string_view key, double value) { return Key(key).Double(value); }
  Writer& Field(std::string_view key, float value) { return Key(key).Float32(value); }
  Writer& Field(std::string_view key, const std::vector<std::string>& values);
  Writer& Field(std::string_view key, const std::map<std::string, std::string>& values);
  template <class T>
  Writer& Field(std::string_view key, const std::optional<T>& value) {
    if (!value) return Key(key).Null();
    return Field(key, *value);
  }

  Writer& FieldOmitEmpty(std::string_view key, std::string_view value) {
    return value.empty() ? *this : Field(key, value);
  }
  Writer& FieldOmitEmpty(std::string_view key, const std::string& value) {
    return value.empty() ? *this : Field(key, value);
  }
  Writer& FieldOmitEmpty(std::string_view key, const char* value) {
    return FieldOmitEmpty(key, std::string_view(value));
  }
  Writer& FieldOmitEmpty(std::string_view key, bool value) {
    return value ? Field(key, value) : *this;
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) Writer& FieldOmitEmpty(std::string_view key, T value) {
    return value == 0 ? *this : Field(key, value);
  }
  Writer& FieldOmitEmpty(std::string_view key, double value) {
    return value == 0 ? *this : Field(key, value);
  }
  Writer& FieldOmitEmpty(std::string_view key, float value) {
    return value == 0 ? *this : Field(key, value);
  }
  Writer& FieldOmitEmpty(std::string_view key, const std::vector<std::string>& values) {
    return values.empty() ? *this : Field(key, values);
  }
  Writer& FieldOmitEmpty(std::string_view key, const std::map<std::string, std::string>& values) {
    return values.empty() ? *this : Field(key, values);
  }
  template <class T>
  Writer& FieldOmitEmpty(std::string_view key, const std::optional<T>& value) {
    return value ? Field(key, *value) : *this;
  }

  // A raw JSON member (see Raw). Nothing is written when the text is invalid.
  [[nodiscard]] Status RawField(std::string_view key, std::string_view json_text);
  // Skips the member when the text is empty.
  [[nodiscard]] Status RawFieldOmitEmpty(std::string_view key, std::string_view json_text);
  // A parsed value as a member (see Value); the omit-empty form skips null and empty
  // objects and arrays.
  Writer& ValueField(std::string_view key, const nlohmann::json& value);
  Writer& ValueFieldOmitEmpty(std::string_view key, const nlohmann::json& value);

  // The first error recorded (an unsupported number or value, or unbalanced containers).
  Status status() const;
  bool ok() const { return !error_.has_value(); }

  // The text, or the recorded error; also fails when a container is still open.
  Result<std::string> Finish();
  // The text as written so far, whatever the status. The writer is empty afterwards.
  std::string Take();
  std::string_view View() const { return out_; }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Fail(std::string message);

  std::string out_;
  std::string open_;  // the brackets of the open containers
  bool need_comma_ = false;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Appends s as a JSON string (quotes included), escaped as described above.
void AppendString(std::string& out, std::string_view s);
std::string QuoteString(std::string_view s);
// Number texts as Writer writes them; NaN and infinities fail.
Result<std::string> FormatDouble(double value);
Result<std::string> FormatFloat32(float value);

// The text of a parsed value (see Writer::Value).
Result<std::string> Marshal(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------
// Checking and reformatting

// nil when text is one valid JSON value (surrounding white space allowed), else the syntax
// error. Strings may hold malformed UTF-8; it is replaced when read.
Status Check(std::string_view text);
bool Valid(std::string_view text);
// The value without insignificant white space, number and string texts kept as written,
// except that `<` `>` `&` U+2028 and U+2029 inside strings are escaped.
Result<std::string> Compact(std::string_view text);
// Each element of an object or array on its own line, starting with prefix and one indent
// per nesting level; ": " after keys; empty objects and arrays stay {} and []. The first line
// has no prefix and there is no final line break. Only white space is changed.
Result<std::string> Indent(std::string_view text, std::string_view prefix = "",
                           std::string_view indent = "  ");
// The value compacted (see Compact) with the members of every object, at every level, in
// ascending byte order of their keys; of a key given twice the last one stays, as it does in
// the parsed value. Number and string texts are kept as written, so a second pass gives the
// same bytes.
Result<std::string> CompactSorted(std::string_view text);

// ---------------------------------------------------------------------------------------
// Reading

// Parses one JSON value. Malformed UTF-8 and unpaired surrogate escapes inside strings read
// as U+FFFD. Integers are kept exactly when they fit 64 bits (non-negative ones as unsigned,
// as nlohmann does), other numbers are doubles; a number beyond the double range fails.
// Never throws.
Result<nlohmann::json> Parse(std::string_view text);

// The kind of a parsed value as decode errors name it: "string", "bool", "number", "array",
// "object" or "null".
std::string_view KindOf(const nlohmann::json& v);

struct ReadOptions {
  // Match member names without regard to letter case when no member has the exact name
  // (among several case variants, the first in byte order).
  bool case_insensitive = false;
  // Name put before field paths in error texts ("args" gives "field args.limit").
  std::string record = {};
};

// Decodes the members of one JSON object into record fields. The value must outlive the
// reader. Each getter leaves `out` unchanged and returns false when the member is absent;
// JSON null also leaves it unchanged, except for lists, maps, optionals and nlohmann::json
// targets, which null resets to empty. A member of the wrong type records a decode error
// (the first one is kept; see status()) and leaves `out` unchanged. Readers made by Object
// and ForEach share their parent's error.
class ObjectReader {
 public:
  // A null value reads as an object without members; any other non-object records an error.
  explicit ObjectReader(const nlohmann::json& value, ReadOptions options = {});
  ~ObjectReader();
  ObjectReader(ObjectReader&&) noexcept;
  ObjectReader& operator=(ObjectReader&&) noexcept;

  // The member for key (exact name first, then the case-insensitive match when enabled).
  const nlohmann::json* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // Each returns true when the member was present, not null and of the right type.
  bool Get(std::string_view key, std::string& out);
  bool Get(std::string_view key, bool& out);
  bool Get(std::string_view key, int& out);
  bool Get(std::string_view key, int64_t& out);
  bool Get(std::string_view key, uint64_t& out);
  bool Get(std::string_view key, double& out);
  bool Get(std::string_view key, float& out);
  bool Get(std::string_view key, std::vector<std::string>& out);
  // Members of the JSON object are added to (or replace those of) out.
  bool Get(std::string_view key, std::map<std::string, std::string>& out);
  // Any JSON value.
  bool Get(std::string_view key, nlohmann::json& out);
  template <class T>
  bool Get(std::string_view key, std::optional<T>& out) {
    const nlohmann::json* member = Find(key);
    if (member == nullptr) return false;
    if (IsNull(*member)) {
      out.reset();
      return false;
    }
    T value{};
    if (!Get(key, value)) return false;
    out = std::move(value);
    return true;
  }
  // The member's JSON text ("null" for null); true whenever the member is present. Under
  // DecodeObject (Decode, DecodeInto) it is the text exactly as it stands in the source, like
  // Go's RawMessage (key order, number texts and escapes kept). A reader made directly over a
  // parsed value has no source: the text is then written from the value (keys sorted, 1.0
  // becomes 1).
  bool GetRaw(std::string_view key, std::string& out);

  // A nested object; absent or null gives an empty reader; another type records an error.
  ObjectReader Object(std::string_view key);
  // Calls fn for each element of an array of objects (null elements read as empty objects).
  // Returns false when the member is absent, null or not an array of objects.
  bool ForEach(std::string_view key, const std::function<void(ObjectReader&)>& fn);

  // Records an error for the first member (in ascending key order) whose name matches none
  // of `known` (under the reader's case rule).
  void RejectUnknown(std::initializer_list<std::string_view> known);

  // Records err unless an error is already recorded.
  void SetError(Error err);
  Status status() const;
  bool ok() const;
  // The field path of a member in error texts ("args.limit").
  std::string PathOf(std::string_view key) const;

 private:
  struct Shared;
  ObjectReader(const nlohmann::json* object, ReadOptions options, std::string path,
               std::shared_ptr<Shared> shared);
  static bool IsNull(const nlohmann::json& value);
  friend Status DecodeObject(std::string_view text, ReadOptions options,
                             const std::function<void(ObjectReader&)>& fn);
  void TypeError(std::string_view key, const nlohmann::json& value, std::string_view type);

  const nlohmann::json* object_;  // nullptr: no members
  ReadOptions options_;
  std::string path_;  // of this object, "" at the top
  std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------------------
// Records
//
// A record type T with a JSON form declares, in its own namespace (found by ADL):
//   void WriteJson(json::Writer& w, const T& value);     // writes one value (an object)
//   void ReadJson(json::ObjectReader& r, T& out);        // reads the members of an object;
//                                                        // errors are recorded in r
// Encode and Decode wrap them for whole texts.

template <class T>
Result<std::string> Encode(const T& value) {
  Writer w;
  WriteJson(w, value);
  return w.Finish();
}

// Parses text and hands its top-level object to fn; answers the syntax error, or the first
// decode error fn recorded.
Status DecodeObject(std::string_view text, ReadOptions options,
                    const std::function<void(ObjectReader&)>& fn);

template <class T>
Status DecodeInto(std::string_view text, T& out, ReadOptions options = {}) {
  return DecodeObject(text, std::move(options), [&out](ObjectReader& r) { ReadJson(r, out); });
}

template <class T>
Result<T> Decode(std::string_view text, ReadOptions options = {}) {
  T out{};
  if (auto st = DecodeInto(text, out, std::move(options)); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace orvello::json
