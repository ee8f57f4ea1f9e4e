#include "types/json_fields.h"

#include <nlohmann/json.hpp>

namespace orvello::types {
namespace {

std::string_view KindOf(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

}  // namespace

void WriteRaw(json::Writer& w, std::string_view key, std::string_view raw) {
  if (w.RawField(key, raw)) return;
  w.Key(key).String(raw);
}

void WriteRawOmitEmpty(json::Writer& w, std::string_view key, std::string_view raw) {
  if (!raw.empty()) WriteRaw(w, key, raw);
}

void WriteTime(json::Writer& w, std::string_view key, Time t) {
  w.Field(key, FormatRFC3339Nano(t));
}

bool ReadTime(json::ObjectReader& r, std::string_view key, Time& out) {
  std::string text;
  if (!r.Get(key, text)) return false;
  auto t = ParseRFC3339(text);
  if (!t) {
    r.SetError(t.error());
    return false;
  }
  out = *t;
  return true;
}

void WriteJsonMap(json::Writer& w, const JsonMap& values) {
  w.BeginObject();
  for (const auto& [key, raw] : values) {
    // Nested objects in key order, as reading gives them back; invalid text goes out as a
    // string (see WriteRaw).
    Result<std::string> sorted = json::CompactSorted(raw);
    WriteRaw(w, key, sorted ? *sorted : raw);
  }
  w.EndObject();
}

bool ReadJsonMap(json::ObjectReader& r, std::string_view key, JsonMap& out) {
  const nlohmann::json* v = r.Find(key);
  if (v == nullptr) return false;
  if (v->is_null()) {
    out.clear();
    return false;
  }
  if (!v->is_object()) {
    r.SetError(Error("json: cannot unmarshal " + std::string(KindOf(*v)) + " into field " +
                     r.PathOf(key) + " of type map[string]interface {}"));
    return false;
  }
  // Each value's text as it stands in the source (number texts kept), in the form
  // WriteJsonMap writes, so that a record read and written again keeps its bytes.
  json::ObjectReader members = r.Object(key);
  JsonMap values;
  for (const auto& [k, element] : v->items()) {
    std::string raw;
    members.GetRaw(k, raw);
    Result<std::string> text = json::CompactSorted(raw);
    if (!text) {
      r.SetError(text.error());
      return false;
    }
    values.emplace(k, std::move(*text));
  }
  out = std::move(values);
  return true;
}

void WriteListOrNull(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.Key(key).Null();
  } else {
    w.Field(key, v);
  }
}

bool Present(const json::ObjectReader& r, std::string_view key) {
  const nlohmann::json* v = r.Find(key);
  return v != nullptr && !v->is_null();
}

}  // namespace orvello::types
