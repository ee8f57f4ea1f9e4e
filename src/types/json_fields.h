// Member helpers shared by the record packages: raw JSON members that must never be lost,
// points in time, maps of JSON values, nested records and lists of records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace orvello::types {

// A map from text to any JSON value; each value is held as its compact JSON text.
using JsonMap = std::map<std::string, std::string>;

// Raw JSON as the value of a member. Empty text is written as null. Text that is not valid
// JSON is written as a JSON string holding it, so that the record carrying it still goes out.
void WriteRaw(json::Writer& w, std::string_view key, std::string_view raw);
// Leaves the member out when the text is empty.
void WriteRawOmitEmpty(json::Writer& w, std::string_view key, std::string_view raw);

// A point in time in RFC 3339 with nanoseconds, in UTC.
void WriteTime(json::Writer& w, std::string_view key, Time t);
// Reads a time member; a text that is not RFC 3339 records a decode error.
bool ReadTime(json::ObjectReader& r, std::string_view key, Time& out);

// A JSON object of the map's values in ascending key order; objects nested in the values
// have their keys in ascending byte order at every level too, number texts as given
// (json::CompactSorted).
void WriteJsonMap(json::Writer& w, const JsonMap& values);
// Reads an object member into out (replacing it); null clears it. Each value is kept in the
// form WriteJsonMap writes, with its number texts as they stand in the source text (under
// json::DecodeObject), so that writing, reading and writing again gives the same bytes.
bool ReadJsonMap(json::ObjectReader& r, std::string_view key, JsonMap& out);

// A list of texts, written as null when it is empty (a list no producer filled in).
void WriteListOrNull(json::Writer& w, std::string_view key, const std::vector<std::string>& v);

// True when the member is present and not null.
bool Present(const json::ObjectReader& r, std::string_view key);

// Records: T has WriteJson / ReadJson found by ADL.
template <class T>
void WriteRecord(json::Writer& w, std::string_view key, const T& value) {
  w.Key(key);
  WriteJson(w, value);
}

template <class T>
void WriteOptionalRecord(json::Writer& w, std::string_view key, const std::optional<T>& value) {
  if (value) {
    WriteRecord(w, key, *value);
  } else {
    w.Key(key).Null();
  }
}

template <class T>
void WriteOptionalRecordOmitEmpty(json::Writer& w, std::string_view key,
                                  const std::optional<T>& value) {
  if (value) WriteRecord(w, key, *value);
}

template <class T>
void WriteRecords(json::Writer& w, std::string_view key, const std::vector<T>& values) {
  w.Key(key).BeginArray();
  for (const T& v : values) WriteJson(w, v);
  w.EndArray();
}

// An empty list as null (Go's nil list).
template <class T>
void WriteRecordsOrNull(json::Writer& w, std::string_view key, const std::vector<T>& values) {
  if (values.empty()) {
    w.Key(key).Null();
  } else {
    WriteRecords(w, key, values);
  }
}

template <class T>
void WriteRecordsOmitEmpty(json::Writer& w, std::string_view key, const std::vector<T>& values) {
  if (!values.empty()) WriteRecords(w, key, values);
}

template <class T>
bool ReadRecord(json::ObjectReader& r, std::string_view key, T& out) {
  if (!Present(r, key)) return false;
  json::ObjectReader nested = r.Object(key);
  ReadJson(nested, out);
  return r.ok();
}

// Absent leaves out unchanged, null resets it.
template <class T>
bool ReadOptionalRecord(json::ObjectReader& r, std::string_view key, std::optional<T>& out) {
  if (!r.Has(key)) return false;
  if (!Present(r, key)) {
    out.reset();
    return false;
  }
  T value{};
  json::ObjectReader nested = r.Object(key);
  ReadJson(nested, value);
  out = std::move(value);
  return r.ok();
}

// Absent leaves out unchanged, null empties it.
template <class T>
bool ReadRecords(json::ObjectReader& r, std::string_view key, std::vector<T>& out) {
  if (!r.Has(key)) return false;
  std::vector<T> values;
  bool ok = r.ForEach(key, [&values](json::ObjectReader& item) {
    T value{};
    ReadJson(item, value);
    values.push_back(std::move(value));
  });
  if (ok || !Present(r, key)) out = std::move(values);
  return ok;
}

}  // namespace orvello::types
