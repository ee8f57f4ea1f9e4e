/*
 * Implements the shared render_ui reading, text and result helpers declared in
 * render_ui_internal.h. The reader helpers look members up with Find and, on a wrong type, record
 * an error in the reader through TypeMismatch instead of returning one, so callers check
 * r.status() after reading. The text rules trim before checking, except OptionalText, and ids
 * accept only ASCII letters, digits, _ and -. DecodeData turns a reader failure into the messages
 * the model sees. The result writers emit the fixed envelope and metadata objects around data
 * written raw.
 */
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tools/builtin/render_ui_internal.h"

namespace orvello::tools::builtin::renderui {

namespace {

// The prefix of the reader's refused-key message, which UnknownJSONField strips.
constexpr std::string_view kUnknownFieldPrefix = "json: unknown field ";
constexpr std::size_t kMaxIDBytes = 80;

// Reads one member by its exact name through r, or else by parsing args again with a
// case-insensitive reader, so "Version" answers for "version". A parse error of args or a type
// error of either reader is returned.
template <class T>
Result<T> Probe(json::ObjectReader& r, std::string_view args, std::string_view key) {
  T value{};
  if (r.Has(key)) {
    r.Get(key, value);
    if (auto st = r.status(); !st) return std::unexpected(st.error());
    return value;
  }
  // Reparsing happens only when the exact name is missing, which keeps the usual path to a single
  // parse.
  auto parsed = json::Parse(args);
  if (!parsed) return std::unexpected(parsed.error());
  json::ObjectReader lenient(*parsed, json::ReadOptions{.case_insensitive = true});
  lenient.Get(key, value);
  if (auto st = lenient.status(); !st) return std::unexpected(st.error());
  return value;
}

// The byte is unsigned, so every non-ASCII UTF-8 byte (128 and up) falls outside these ranges and
// fails.
bool IDByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

void ReadJson(json::ObjectReader& r, V3Request& out) {
  r.RejectUnknown({"version", "channel", "uiId", "template", "title", "data", "config", "actions",
                   "rendererHint"});
  r.Get("version", out.version);
  r.Get("channel", out.channel);
  r.Get("uiId", out.ui_id);
  r.Get("template", out.template_name);
  r.Get("title", out.title);
  GetRaw(r, "data", out.data);
  // config and rendererHint keep their raw text only when present; when absent they stay empty.
  if (r.Has("config")) r.GetRaw("config", out.config);
  // actions is only counted; a non-array records the reader's type error and counts 0.
  out.actions = CountList(r, "actions");
  if (r.Has("rendererHint")) r.GetRaw("rendererHint", out.renderer_hint);
}

Result<int64_t> ProbeInt(json::ObjectReader& r, std::string_view args, std::string_view key) {
  return Probe<int64_t>(r, args, key);
}

Result<std::string> ProbeText(json::ObjectReader& r, std::string_view args, std::string_view key) {
  return Probe<std::string>(r, args, key);
}

// ---------------------------------------------------------------------------------------
// Text, id and enumeration rules

std::string_view Trim(std::string_view s) { return text::TrimSpace(s); }

bool Blank(std::string_view s) { return Trim(s).empty(); }

std::optional<std::string> UnknownJSONField(const Error& err) {
  std::string_view msg = err.Message();
  // Example: json: unknown field "color" yields color; any other message yields nullopt.
  if (!msg.starts_with(kUnknownFieldPrefix)) return std::nullopt;
  msg.remove_prefix(kUnknownFieldPrefix.size());
  while (!msg.empty() && msg.front() == '"') msg.remove_prefix(1);
  while (!msg.empty() && msg.back() == '"') msg.remove_suffix(1);
  return std::string(msg);
}

bool NonEmptyRawJSON(std::string_view raw) {
  std::string_view t = Trim(raw);
  // Only these four exact trimmed forms count as empty, so "[ ]" or "{ }" with inner spaces counts
  // as non-empty.
  return !(t.empty() || t == "null" || t == "{}" || t == "[]");
}

bool ValidTemplateID(std::string_view id) {
  std::string_view t = Trim(id);
  // The trimmed length is checked, so " ab " passes with 2 bytes, while 81 id bytes fail.
  if (t.empty() || t.size() > kMaxIDBytes) return false;
  for (char c : t) {
    if (!IDByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Status IDSet::Require(std::string_view id, std::string_view field) {
  if (!ValidTemplateID(id)) {
    return Fail(fmt::format("{} must be a non-empty id using letters, numbers, _ or -", field));
  }
  // The id is registered untrimmed, so "a" and " a" both pass as distinct ids.
  if (!ids_.emplace(id).second) {
    return Fail(fmt::format("{} {} is duplicated", field, text::Quote(id)));
  }
  return Ok();
}

Status RequireText(std::string_view value, std::string_view field, std::size_t max) {
  std::string_view t = Trim(value);
  // Example: "  " fails as required; a title of 121 trimmed bytes with max 120 reports 121 bytes.
  if (t.empty()) return Fail(fmt::format("{} is required", field));
  if (t.size() > max) {
    return Fail(fmt::format("{} is too long: {} bytes (max {})", field, t.size(), max));
  }
  return Ok();
}

Status RequireTexts(const std::vector<std::string>& texts, std::string_view prefix,
                    std::size_t max) {
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (auto st = RequireText(texts[k], fmt::format("{}[{}]", prefix, k), max); !st) return st;
  }
  return Ok();
}

Status OptionalText(std::string_view value, std::string_view field, std::size_t max) {
  // Empty text passes; length is counted untrimmed, so surrounding spaces count toward the limit.
  if (value.size() > max) {
    return Fail(fmt::format("{} is too long: {} bytes (max {})", field, value.size(), max));
  }
  return Ok();
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

std::string CellText(const nlohmann::json* value) {
  if (value == nullptr) return {};
  switch (value->type()) {
    case nlohmann::json::value_t::null:
      return {};
    case nlohmann::json::value_t::string:
      return value->get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value->get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned integers are read as their own types, so values above the int64_t
      // range print unchanged.
      return std::to_string(value->get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value->get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      // Parsed numbers are always finite.
      return json::FormatDouble(value->get<double>()).value_or(std::string());
    // Arrays and objects; a marshal failure gives empty text.
    default: {
      auto compact = json::Marshal(*value);
      return compact ? std::move(*compact) : std::string();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Decoding

Status DecodeData(const RawJSON& data, std::string_view name,
                  const std::function<void(json::ObjectReader&)>& read) {
  // A present member with empty text counts as absent; a given null has the text null and passes
  // this check.
  if (!data.present() || data.text.empty()) return Fail(fmt::format("{} data is required", name));
  json::ObjectReader r(*data.value);
  // read runs only when the reader over the value starts without error; otherwise that error goes
  // into the invalid-data message.
  if (r.ok()) read(r);
  if (auto st = r.status(); !st) {
    // A refused key becomes unknown field data.<key>; for example, key "size" gives unknown field
    // data.size.
    if (auto key = UnknownJSONField(st.error())) {
      return Fail(fmt::format("unknown field data.{}", *key));
    }
    return Fail(
        WrapText(st.error(), fmt::format("invalid {} data: {}", name, st.error().Message())));
  }
  return Ok();
}

void TypeMismatch(json::ObjectReader& r, std::string_view key, const nlohmann::json& value,
                  std::string_view type) {
  // The path comes from the reader, so a nested member's message names its full path.
  r.SetError(Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                               value.type_name(), r.PathOf(key), type)));
}

bool IsGiven(const json::ObjectReader& r, std::string_view key) {
  const nlohmann::json* v = r.Find(key);
  // A null member counts as not given.
  return v != nullptr && !v->is_null();
}

void GetRaw(json::ObjectReader& r, std::string_view key, RawJSON& out) {
  out.value = r.Find(key);
  // The text is read only for a present member; an absent one leaves value null and text empty.
  if (out.value != nullptr) r.GetRaw(key, out.text);
}

void GetNumbers(json::ObjectReader& r, std::string_view key, std::vector<double>& out) {
  const nlohmann::json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return TypeMismatch(r, key, *v, "[]float64");
  out.reserve(v->size());
  for (const auto& element : *v) {
    // A null element counts as 0, so [1, null] reads as 1, 0.
    if (element.is_null()) {
      out.push_back(0);
    } else if (element.is_number()) {
      out.push_back(element.get<double>());
    } else {
      // The first non-number stops the read, keeping the numbers read so far and recording the
      // error.
      return TypeMismatch(r, key, element, "float64");
    }
  }
}

void GetTextRows(json::ObjectReader& r, std::string_view key,
                 std::vector<std::vector<std::string>>& out) {
  const nlohmann::json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return TypeMismatch(r, key, *v, "[][]string");
  for (const auto& row : *v) {
    // The row is appended before it is checked, so a null row reads as an empty row, and a bad row
    // leaves an empty row behind.
    std::vector<std::string>& cells = out.emplace_back();
    if (row.is_null()) continue;
    if (!row.is_array()) return TypeMismatch(r, key, row, "[]string");
    for (const auto& cell : row) {
      if (cell.is_null()) {
        // Null cells read as empty strings, which keeps the column positions.
        cells.emplace_back();
      } else if (cell.is_string()) {
        cells.push_back(cell.get<std::string>());
      } else {
        return TypeMismatch(r, key, cell, "string");
      }
    }
  }
}

std::size_t CountList(json::ObjectReader& r, std::string_view key) {
  const nlohmann::json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_array()) {
    TypeMismatch(r, key, *v, "[]any");
    return 0;
  }
  return v->size();
}

bool GetKeys(json::ObjectReader& r, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_object()) {
    TypeMismatch(r, key, *v, "map[string]any");
    return false;
  }
  // nlohmann::json objects keep their keys in a sorted std::map, so the names come out in
  // ascending byte order.
  for (const auto& [k, unused] : v->items()) out.push_back(k);
  return true;
}

// ---------------------------------------------------------------------------------------
// Results

void BeginResult(json::Writer& w, int version, std::string_view title, std::string_view ui_id,
                 std::string_view channel) {
  // Title and uiId are trimmed here, so the result drops the surrounding white space that the
  // checks ignored.
  w.BeginObject()
      .Field("type", "render_ui")
      .Field("version", version)
      .Field("title", Trim(title))
      .Field("uiId", Trim(ui_id))
      .Field("channel", channel);
}

Status WriteTemplateMetadata(json::Writer& w, std::string_view name, std::string_view data) {
  w.Key("template").BeginObject().Field("name", name).Field("channel", kTemplateChannel);
  // On a RawField failure the object stays open; callers return the error and drop the writer.
  if (auto st = w.RawField("data", data); !st) return st;
  w.EndObject();
  return Ok();
}

Status WriteChannelMetadata(json::Writer& w, std::string_view channel, std::string_view kind,
                            std::string_view data) {
  // kind is omitted when empty.
  w.Key("channelMetadata").BeginObject().Field("channel", channel).FieldOmitEmpty("kind", kind);
  if (auto st = w.RawField("data", data); !st) return st;
  w.EndObject();
  return Ok();
}

}  // namespace orvello::tools::builtin::renderui
