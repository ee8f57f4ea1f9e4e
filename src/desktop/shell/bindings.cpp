/*
 * Implements the non-template half of the bound-method table: readers for the scalar parameter
 * types, the fixed rejection texts, name checks and dispatch. Bind in the header wraps each
 * callable in an Invoker. That Invoker reads arguments through ReadValue, which ends in the Read
 * overloads here, and answers through Answer and Encode. Call parses the argument text, looks up
 * the Invoker in methods_ and turns any exception into a generic rejection. methods_ is filled by
 * Add before the shell runs and only read afterwards.
 */
#include "desktop/shell/bindings.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace orvello::desktop::shell {

namespace bindings_internal {

namespace {

std::string NumberText(const nlohmann::json& v) {
  auto text = json::Marshal(v);
  // If the number cannot be marshalled, the message shows "?" in its place.
  return text ? *text : std::string("?");
}

}  // namespace

bool IsNull(const nlohmann::json& v) { return v.is_null(); }
bool IsArray(const nlohmann::json& v) { return v.is_array(); }
size_t Size(const nlohmann::json& v) { return v.is_array() ? v.size() : 0; }
const nlohmann::json& At(const nlohmann::json& array, size_t i) { return array[i]; }

Status TypeError(const nlohmann::json& v, std::string_view type) {
  std::string what(json::KindOf(v));
  // A number names its value, so 2.5 read as int64 gives "cannot unmarshal number 2.5 into value
  // of type int64". Any other kind gives only the kind's name, such as "string".
  if (v.is_number()) what = "number " + NumberText(v);
  return Fail("json: cannot unmarshal " + what + " into value of type " + std::string(type));
}

Status Read(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return TypeError(v, "string");
  out = v.get_ref<const std::string&>();
  return Ok();
}

Status Read(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return TypeError(v, "bool");
  out = v.get<bool>();
  return Ok();
}

Status Read(const nlohmann::json& v, int64_t& out) {
  // Non-negative integers arrive as unsigned, and those above INT64_MAX, such as 2^63, are refused
  // rather than wrapped.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(v, "int64");
    }
    out = static_cast<int64_t>(n);
    return Ok();
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Ok();
  }
  if (v.is_number_float()) {
    // Pages write whole numbers above 2^53 or with an exponent as floats; a whole value that
    // fits is the number meant.
    double d = v.get<double>();
    // The bounds are -2^63 inclusive and 2^63 exclusive; 2^63 is exact as a double but would
    // overflow the cast. For example, 1e2 passes as 100, and 2.5 fails the trunc test.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return TypeError(v, "int64");
}

Status Read(const nlohmann::json& v, uint64_t& out) {
  // A negative integer is neither unsigned nor float, so -1 falls through to "cannot unmarshal
  // number -1 into value of type uint64".
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return Ok();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0) {
      out = static_cast<uint64_t>(d);
      return Ok();
    }
  }
  return TypeError(v, "uint64");
}

Status Read(const nlohmann::json& v, double& out) {
  if (!v.is_number()) return TypeError(v, "float64");
  out = v.get<double>();
  return Ok();
}

Status Read(const nlohmann::json& v, RawJSON& out) {
  auto text = json::Marshal(v);
  if (!text) return Fail(text.error());
  out.text = std::move(*text);
  return Ok();
}

Status ReadRecord(const nlohmann::json& v, const std::function<void(json::ObjectReader&)>& fn) {
  if (!v.is_object()) return TypeError(v, "object");
  json::ObjectReader reader(v);
  // The record's ReadJson reports field errors into the reader, so the outcome is taken from
  // reader.status() after fn returns.
  fn(reader);
  return reader.status();
}

void WriteValue(json::Writer& w, const RawJSON& v) {
  // An invalid text writes nothing; writing NaN in its place records a failure in the writer,
  // so the answer is refused as a whole rather than sent broken.
  if (auto st = w.Raw(v.text); !st) w.Double(NAN);
}

CallResult EncodeFailure(std::string_view method, const Error& err) {
  log::Error("shell: bound method answer cannot be written",
             {{"method", method}, {"error", err}});
  return CallResult::Reject(std::string(method) + ": internal error");
}

CallResult ArityRejection(std::string_view method, size_t want, size_t got) {
  // A want of 1 selects the singular, as in "Maybe: expects 1 argument, got 0".
  return CallResult::Reject(std::string(method) + ": expects " + std::to_string(want) +
                            (want == 1 ? " argument" : " arguments") + ", got " +
                            std::to_string(got));
}

CallResult ArgumentRejection(std::string_view method, size_t index, const Error& err) {
  return CallResult::Reject(std::string(method) + ": argument " + std::to_string(index) + ": " +
                            err.Message());
}

}  // namespace bindings_internal

namespace {

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    // Digits are allowed only after the first character, so "1st" fails while "a1" passes.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

void Bindings::Add(std::string name, Invoker invoker) {
  // A bad or repeated name aborts at bind time instead of surfacing later as a call rejection.
  if (!ValidName(name) || methods_.contains(name)) {
    log::Error("shell: invalid or repeated bound method name", {{"method", name}});
    std::abort();
  }
  methods_.emplace(std::move(name), std::move(invoker));
}

CallResult Bindings::Call(std::string_view method, std::string_view args_json) const {
  // This is checked before parsing, so an unknown method is reported as such even when its
  // argument text is broken.
  if (!methods_.contains(method)) return CallResult::Reject("unknown method: " + std::string(method));
  // Empty text counts as no arguments, so "" calls a zero-parameter method; text that fails to
  // parse gets the same rejection as a non-array.
  auto args = json::Parse(args_json.empty() ? std::string_view("[]") : args_json);
  if (!args || !args->is_array()) {
    return CallResult::Reject(std::string(method) + ": arguments must be a JSON array");
  }
  // The JSON overload repeats the lookup and the array check, so it stands on its own when called
  // directly.
  return Call(method, *args);
}

CallResult Bindings::Call(std::string_view method, const nlohmann::json& args) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) return CallResult::Reject("unknown method: " + std::string(method));
  if (!args.is_array()) {
    return CallResult::Reject(std::string(method) + ": arguments must be a JSON array");
  }
  // Exceptions are caught so a throwing method never unwinds into the caller. Only the log sees
  // e.what(); the page gets the generic text below.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    log::Error("shell: bound method threw", {{"method", method}, {"error", e.what()}});
  } catch (...) {
    log::Error("shell: bound method threw", {{"method", method}, {"error", "unknown exception"}});
  }
  return CallResult::Reject(std::string(method) + ": internal error");
}

bool Bindings::Has(std::string_view method) const { return methods_.contains(method); }

std::vector<std::string> Bindings::Names() const {
  std::vector<std::string> out;
  // methods_ is a std::map, so the names come out in ascending order.
  for (const auto& [name, _] : methods_) out.push_back(name);
  return out;
}

}  // namespace orvello::desktop::shell
