// Structured descriptions of failures that travel inside errors. Any layer attaches a
// Diagnostic to an error with Wrap (or New); the top layer finds it again with FromError and
// turns it into what the user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "types/json_fields.h"

namespace orvello::diagnostic {

// How grave a failure is; every diagnostic of the program is "error".
using Severity = std::string;
inline constexpr std::string_view kSeverityError = "error";

// Facts about a failure: keys to JSON values (each held as its compact JSON text). A context
// never holds an empty key or an absent (null) value.
using ContextMap = types::JsonMap;

// Every key is left out of the JSON when empty.
struct Diagnostic {
  std::string code;    // "provider.openai.complete_failed"
  std::string source;  // "provider/openai/complete"
  Severity severity;
  std::string message;  // short text for the user
  std::string detail;   // longer text, by default the full error text
  bool recoverable = false;
  ContextMap context;
  std::string cause;  // the text of the underlying error

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

void WriteJson(json::Writer& w, const Diagnostic& v);
void ReadJson(json::ObjectReader& r, Diagnostic& out);

// The detail that makes an orvello::Error carry a Diagnostic, with the error it wraps.
class DiagnosticDetail final : public ErrorDetail {
 public:
  DiagnosticDetail(Diagnostic diagnostic, std::optional<Error> err)
      : diagnostic_(std::move(diagnostic)), err_(std::move(err)) {}

  const Diagnostic& diagnostic() const { return diagnostic_; }
  // The wrapped cause, or nullptr.
  const Error* err() const { return err_ ? &*err_ : nullptr; }
  // The error's text: the message when set, else the cause's text, else the code.
  std::string Text() const;

 private:
  Diagnostic diagnostic_;
  std::optional<Error> err_;
};

// An error carrying d and wrapping err (when given); its text is DiagnosticDetail::Text.
// Walking its causes reaches err.
Error Attach(Diagnostic d, std::optional<Error> err = std::nullopt);

// A new error without cause: severity "error", detail = message, not recoverable, the
// cleaned context, no cause.
Error New(std::string code, std::string source, std::string message,
          const ContextMap& context = {});

// Attaches a diagnostic to err. When err's chain already carries one (the outermost), that
// one is completed (empty fields take the arguments; set fields are kept, and so are
// existing context values) rather than replaced.
Error Wrap(const Error& err, std::string code, std::string source, std::string message,
           const ContextMap& context = {});

// The outermost diagnostic along err's chain, completed for display (an empty message and
// detail take err's full text, severity defaults to "error", an empty cause takes the text of
// the error that diagnostic wraps); nullopt when the chain carries none.
std::optional<Diagnostic> FromError(const Error& err);

// The entries of context with a non-empty key and a present value.
ContextMap CleanContext(const ContextMap& context);

// A JSON value given as its text (a list, an object) for Context.
struct JsonText {
  std::string text;
};

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

bool AbsentJson(std::string_view text);
std::optional<std::string> DoubleText(double value);
std::string StringListText(const std::vector<std::string>& values);

template <class K>
std::optional<std::string> ContextKey(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view> &&
                !std::is_same_v<K, std::nullptr_t>) {
    if constexpr (std::is_pointer_v<K>) {
      if (key == nullptr) return std::nullopt;
    }
    return std::string(std::string_view(key));
  } else {
    return std::nullopt;
  }
}

// The JSON text of a context value; nullopt for an absent one.
template <class V>
std::optional<std::string> ContextValue(const V& value) {
  if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
    return std::nullopt;
  } else if constexpr (IsOptional<V>::value) {
    if (!value) return std::nullopt;
    return ContextValue(*value);
  } else if constexpr (std::is_same_v<V, JsonText>) {
    if (AbsentJson(value.text)) return std::nullopt;
    return value.text;
  } else if constexpr (std::is_same_v<V, bool>) {
    return std::string(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<V>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return DoubleText(static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    return StringListText(value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    if constexpr (std::is_pointer_v<V>) {
      if (value == nullptr) return std::nullopt;
    }
    return json::QuoteString(std::string_view(value));
  } else {
    static_assert(sizeof(V) == 0, "unsupported diagnostic context value");
  }
}

template <class K, class V>
void AddPair(ContextMap& out, const K& key, const V& value) {
  std::optional<std::string> k = ContextKey(key);
  if (!k || k->empty()) return;
  std::optional<std::string> v = ContextValue(value);
  if (!v) return;
  out.insert_or_assign(std::move(*k), std::move(*v));
}

}  // namespace internal

// A context from key/value pairs: Context("model", name, "attempt", 3). A pair counts when
// its key is a non-empty text and its value is present (nullptr, nullopt, an empty optional
// and JSON null are absent); other pairs are skipped, an odd last argument is ignored, and a
// later pair replaces an earlier one with the same key. Values: texts, numbers, booleans,
// lists of texts, optionals of these and JsonText.
template <class... Args>
ContextMap Context(const Args&... args) {
  ContextMap out;
  auto all = std::forward_as_tuple(args...);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (internal::AddPair(out, std::get<2 * I>(all), std::get<2 * I + 1>(all)), ...);
  }
  (std::make_index_sequence<sizeof...(Args) / 2>{});
  return out;
}

}  // namespace orvello::diagnostic
