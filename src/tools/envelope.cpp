/*
 * Builds the JSON result envelope that tools answer with. Each builder fills a ResultEnvelope and
 * passes it to MarshalEnvelope. MarshalEnvelope writes the members through a json::Writer in call
 * order, then re-indents the compact text. Data holds either a JSON value or already encoded
 * record text; the record text is spliced in raw. A failure while writing the data, finishing the
 * writer or indenting replaces the whole answer with the compact text from MarshalFailed.
 * FailureWithData takes its truncated flag from the data through Data::Truncated instead of from
 * the caller.
 */
#include "tools/envelope.h"

#include "base/json.h"
#include "base/text.h"

namespace orvello::tools {

// value_ stays null here, so IsAbsent is false even when the encoding failed; that failure only
// comes out when the envelope is marshalled.
Data Data::Record(Result<std::string> encoded) {
  Data d;
  d.record_ = std::move(encoded);
  return d;
}

// A record is parsed again and the parsed value is checked instead of value_. An encoding error or
// text that does not parse gives false, not an error. Example: {"truncated":"true"} gives false
// because the member is a string, not a boolean.
bool Data::Truncated() const {
  // value points at value_ unless a record was parsed; it then points at the local parsed, which
  // lives until the function returns.
  const nlohmann::json* value = &value_;
  nlohmann::json parsed;
  if (record_) {
    if (!record_->has_value()) return false;
    auto p = json::Parse(**record_);
    if (!p) return false;
    parsed = std::move(*p);
    value = &parsed;
  }
  // Arrays, strings and null cannot carry the member, so only objects are searched.
  if (!value->is_object()) return false;
  auto it = value->find("truncated");
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

namespace internal {

namespace {

// Built by string concatenation rather than through the writer, so this text skips Finish and
// Indent and stays on one compact line; text::Quote turns the message into a JSON string literal.
std::string MarshalFailed(std::string_view message) {
  return R"({"ok":false,"summary":"tool result marshal failed","error":{"code":)"
         R"("tool.result_marshal_failed","message":)" +
         text::Quote(message) + R"(,"recoverable":false},"truncated":false})";
}

// The value branch always returns Ok, so any trouble with the value itself can only show up later,
// at Finish or Indent.
Status WriteData(json::Writer& w, const Data& data) {
  w.Key("data");
  if (!data.record()) {
    w.Value(data.value());
    return Ok();
  }
  const Result<std::string>& record = *data.record();
  // The record's own error message becomes the message of the fallback envelope; for example,
  // "json: unsupported value: -Inf" passes through unchanged.
  if (!record) return Fail(record.error());
  // The record text goes in as it is, so it keeps its member order and number spellings such as
  // 1.50, which sorted value output would not.
  return w.Raw(*record);
}

}  // namespace

// Members come out in the order they are written here: ok, summary, data, error, truncated,
// diagnostics.
std::string MarshalEnvelope(const ResultEnvelope& envelope) {
  json::Writer w;
  w.BeginObject().Field("ok", envelope.ok).Field("summary", envelope.summary);
  // A missing data, or a null value with no record, leaves out the "data" key entirely rather than
  // writing null.
  if (envelope.data && !envelope.data->IsAbsent()) {
    if (Status st = WriteData(w, *envelope.data); !st) return MarshalFailed(st.error().Message());
  }
  if (envelope.error) {
    const ResultError& e = *envelope.error;
    w.Key("error")
        .BeginObject()
        .Field("code", e.code)
        .Field("message", e.message)
        .Field("recoverable", e.recoverable);
    // Null details, and details that are an empty object, are left out, so Failure's default
    // nullptr adds nothing.
    if (!e.details.is_null() && !e.details.empty()) w.ValueField("details", e.details);
    w.EndObject();
  }
  // truncated is written every time, false included, unlike data, error and diagnostics.
  w.Field("truncated", envelope.truncated);
  if (!envelope.diagnostics.empty()) {
    w.Key("diagnostics").BeginArray();
    for (const nlohmann::json& d : envelope.diagnostics) w.Value(d);
    w.EndArray();
  }
  w.EndObject();
  // Finish yields compact text. Indent with an empty prefix and two spaces gives the final form.
  // An error from either step falls back to the compact failure text.
  auto compact = w.Finish();
  if (!compact) return MarshalFailed(compact.error().Message());
  auto indented = json::Indent(*compact, "", "  ");
  if (!indented) return MarshalFailed(indented.error().Message());
  return std::move(*indented);
}

}  // namespace internal

namespace {

// ok keeps its default false, and data and truncated keep their defaults; the caller adds the
// rest.
ResultEnvelope FailureEnvelope(std::string_view summary, std::string_view code,
                               std::string_view message, bool recoverable,
                               const nlohmann::json& details) {
  ResultEnvelope env;
  env.summary = summary;
  ResultError& err = env.error.emplace();
  err.code = code;
  err.message = message;
  err.recoverable = recoverable;
  err.details = details;
  return env;
}

}  // namespace

std::string Success(std::string_view summary, const Data& data) {
  // Same as SuccessTruncated with truncated fixed to false, whatever the data holds.
  return SuccessTruncated(summary, data, false);
}

// truncated is taken as given here; the data is not inspected.
std::string SuccessTruncated(std::string_view summary, const Data& data, bool truncated) {
  ResultEnvelope env;
  env.ok = true;
  env.summary = summary;
  env.data = data;
  env.truncated = truncated;
  return internal::MarshalEnvelope(env);
}

std::string Failure(std::string_view summary, std::string_view code, std::string_view message,
                    bool recoverable, const nlohmann::json& details) {
  return internal::MarshalEnvelope(FailureEnvelope(summary, code, message, recoverable, details));
}

std::string FailureWithData(std::string_view summary, std::string_view code,
                            std::string_view message, bool recoverable, const Data& data,
                            const nlohmann::json& details) {
  ResultEnvelope env = FailureEnvelope(summary, code, message, recoverable, details);
  env.data = data;
  // The caller cannot choose the flag: it is true only when the data (or the parsed record text)
  // is an object whose "truncated" member is boolean true.
  env.truncated = data.Truncated();
  return internal::MarshalEnvelope(env);
}

}  // namespace orvello::tools
