/*
 * Errors that carry a structured Diagnostic. Attach wraps a diagnostic and an optional cause in a
 * DiagnosticDetail, builds the carrier Error with that detail's text, and is the only path New and
 * Wrap use to build errors. Wrap completes the diagnostic it finds on the chain instead of
 * stacking a second one, and FromError reads the diagnostic back, filled for display. CleanContext
 * drops empty keys and absent JSON values.
 */
#include "diagnostic/diagnostic.h"

#include <memory>

#include "base/text.h"

namespace orvello::diagnostic {

void WriteJson(json::Writer& w, const Diagnostic& v) {
  w.BeginObject()
      .FieldOmitEmpty("code", v.code)
      .FieldOmitEmpty("source", v.source)
      .FieldOmitEmpty("severity", v.severity)
      .FieldOmitEmpty("message", v.message)
      .FieldOmitEmpty("detail", v.detail)
      .FieldOmitEmpty("recoverable", v.recoverable);
  // context is written as a nested map, and only when it has entries.
  if (!v.context.empty()) {
    w.Key("context");
    types::WriteJsonMap(w, v.context);
  }
  w.FieldOmitEmpty("cause", v.cause).EndObject();
}

void ReadJson(json::ObjectReader& r, Diagnostic& out) {
  r.Get("code", out.code);
  r.Get("source", out.source);
  r.Get("severity", out.severity);
  r.Get("message", out.message);
  r.Get("detail", out.detail);
  r.Get("recoverable", out.recoverable);
  types::ReadJsonMap(r, "context", out.context);
  r.Get("cause", out.cause);
}

std::string DiagnosticDetail::Text() const {
  // Example: with message "", a cause "timeout" and code "x", the text is "timeout"; with no cause
  // either, it is "x".
  if (!diagnostic_.message.empty()) return diagnostic_.message;
  if (err_) return err_->Message();
  return diagnostic_.code;
}

Error Attach(Diagnostic d, std::optional<Error> err) {
  auto detail = std::make_shared<const DiagnosticDetail>(std::move(d), err);
  std::string text = detail->Text();
  // With a cause, the carrier wraps it, so walking the causes from the returned error reaches err.
  Error carrier = err ? WrapText(*err, std::move(text)) : Error(std::move(text));
  return carrier.WithDetail(std::move(detail));
}

Error New(std::string code, std::string source, std::string message, const ContextMap& context) {
  Diagnostic d;
  d.code = std::move(code);
  d.source = std::move(source);
  d.severity = std::string(kSeverityError);
  // detail is copied before message is moved from; the reverse order would copy a moved-from
  // string.
  d.detail = message;
  d.message = std::move(message);
  d.context = CleanContext(context);
  return Attach(std::move(d));
}

Error Wrap(const Error& err, std::string code, std::string source, std::string message,
           const ContextMap& context) {
  ContextMap cleaned = CleanContext(context);
  if (const auto* found = As<DiagnosticDetail>(err)) {
    Diagnostic d = found->diagnostic();
    if (d.code.empty()) d.code = std::move(code);
    if (d.source.empty()) d.source = std::move(source);
    if (d.message.empty()) d.message = std::move(message);
    // The detail falls back to the full text of err, not of the diagnostic's own cause.
    if (d.detail.empty()) d.detail = err.Message();
    if (d.severity.empty()) d.severity = std::string(kSeverityError);
    // Facts recorded closer to the failure win over those added on the way up.
    for (auto& [key, value] : CleanContext(d.context)) cleaned.insert_or_assign(key, value);
    d.context = std::move(cleaned);
    // The cause is the error the found diagnostic wraps, not err itself.
    if (d.cause.empty() && found->err() != nullptr) d.cause = found->err()->Message();
    // The new carrier wraps all of err, the earlier diagnostic included. FromError then finds this
    // completed copy first.
    return Attach(std::move(d), err);
  }
  Diagnostic d;
  d.code = std::move(code);
  d.source = std::move(source);
  d.severity = std::string(kSeverityError);
  d.message = std::move(message);
  d.detail = err.Message();
  d.context = std::move(cleaned);
  // Without an earlier diagnostic, detail and cause are both err's full text.
  d.cause = err.Message();
  return Attach(std::move(d), err);
}

std::optional<Diagnostic> FromError(const Error& err) {
  const auto* found = As<DiagnosticDetail>(err);
  if (found == nullptr) return std::nullopt;
  // The stored diagnostic is copied, so the filled-in fields never change the error itself.
  Diagnostic d = found->diagnostic();
  if (d.message.empty()) d.message = err.Message();
  if (d.detail.empty()) d.detail = err.Message();
  if (d.severity.empty()) d.severity = std::string(kSeverityError);
  if (d.cause.empty() && found->err() != nullptr) d.cause = found->err()->Message();
  return d;
}

ContextMap CleanContext(const ContextMap& context) {
  ContextMap out;
  for (const auto& [key, value] : context) {
    if (key.empty() || internal::AbsentJson(value)) continue;
    out.emplace(key, value);
  }
  return out;
}

namespace internal {

bool AbsentJson(std::string_view text) {
  std::string_view trimmed = text::TrimSpace(text);
  // Example: "" and " null " count as absent, while "0", "false" and "\"\"" are kept.
  return trimmed.empty() || trimmed == "null";
}

std::optional<std::string> DoubleText(double value) {
  auto text = json::FormatDouble(value);
  // A number json::FormatDouble cannot write becomes absent, so AddPair drops its pair.
  if (!text) return std::nullopt;
  return *text;
}

std::string StringListText(const std::vector<std::string>& values) {
  // The list becomes compact JSON array text, which is how a context holds its values.
  json::Writer w;
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
  return w.Take();
}

}  // namespace internal
}  // namespace orvello::diagnostic
