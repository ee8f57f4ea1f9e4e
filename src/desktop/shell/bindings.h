// The methods the page may call, by name.
//
// A method is any callable; its parameters are read from the call's positional JSON array and
// its answer is written as the call's JSON result:
//
//   shell::Bindings b;
//   b.Bind("AppVersion", [&] { return app.AppVersion(); });                  // -> "dev"
//   b.Bind("CreateSession", [&](std::string ws) { return app.CreateSession(ws); });
//   auto r = b.Call("CreateSession", R"(["/home/me/code"])");               // r.ok, r.value
//
// Parameter types: std::string, bool, the integer types, double, RawJSON (any value, kept as
// text), std::optional<T> (null is none), std::vector<T>, and records with a `ReadJson(
// json::ObjectReader&, T&)` found by argument-dependent lookup. JSON null leaves a parameter
// at its default value. Answer types: the same (records with `WriteJson(json::Writer&, const
// T&)`), void (null), and Result<T> / Status, whose error rejects the call with the error's
// text as it is.
//
// Rejections made here, exactly (M is the method name, N counts from 1):
//   unknown method: M
//   M: arguments must be a JSON array
//   M: expects 2 arguments, got 3
//   M: argument N: json: cannot unmarshal string into value of type int64
//   M: argument N: <the record's decode error>
//   M: internal error              (the method threw, or its answer could not be written;
//                                   the cause is logged, never shown to the page)
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvello::desktop::shell {

// A JSON value carried as its text: as a parameter, the argument written again (compact, keys
// in ascending byte order, numbers in their shortest form); as an answer, text embedded as it
// is (it must be valid JSON, else the call fails with "M: internal error").
struct RawJSON {
  std::string text;
};

// The outcome of one call: the result's JSON text when ok, else the rejection text.
struct CallResult {
  bool ok = false;
  std::string value;

  static CallResult Resolve(std::string json) { return {true, std::move(json)}; }
  static CallResult Reject(std::string text) { return {false, std::move(text)}; }
};

namespace bindings_internal {

// Reading one argument value; the errors are the cause texts of the rejection.
bool IsNull(const nlohmann::json& v);
bool IsArray(const nlohmann::json& v);
size_t Size(const nlohmann::json& v);
const nlohmann::json& At(const nlohmann::json& array, size_t i);
Status Read(const nlohmann::json& v, std::string& out);
Status Read(const nlohmann::json& v, bool& out);
Status Read(const nlohmann::json& v, int64_t& out);
Status Read(const nlohmann::json& v, uint64_t& out);
Status Read(const nlohmann::json& v, double& out);
Status Read(const nlohmann::json& v, RawJSON& out);
Status ReadRecord(const nlohmann::json& v, const std::function<void(json::ObjectReader&)>& fn);
Status TypeError(const nlohmann::json& v, std::string_view type);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
concept ReadableRecord = requires(json::ObjectReader& r, T& v) { ReadJson(r, v); };
template <class T>
concept WritableRecord = requires(json::Writer& w, const T& v) { WriteJson(w, v); };

template <class T>
Status ReadValue(const nlohmann::json& v, T& out) {
  if (IsNull(v)) return Ok();  // null leaves the default
  if constexpr (IsVector<T>::value) {
    if (!IsArray(v)) return TypeError(v, "list");
    out.clear();
    for (size_t i = 0; i < Size(v); ++i) {
      typename T::value_type item{};
      if (auto st = ReadValue(At(v, i), item); !st) return st;
      out.push_back(std::move(item));
    }
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto st = ReadValue(v, inner); !st) return st;
    out = std::move(inner);
    return Ok();
  } else if constexpr (std::same_as<T, bool> || std::same_as<T, std::string> ||
                       std::same_as<T, double> || std::same_as<T, RawJSON>) {
    return Read(v, out);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t n = 0;
      if (auto st = Read(v, n); !st) return st;
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
        return Fail("json: cannot unmarshal number " + std::to_string(n) +
                    " into value of type int" + std::to_string(sizeof(T) * 8));
      }
      out = static_cast<T>(n);
    } else {
      uint64_t n = 0;
      if (auto st = Read(v, n); !st) return st;
      if (n > std::numeric_limits<T>::max()) {
        return Fail("json: cannot unmarshal number " + std::to_string(n) +
                    " into value of type uint" + std::to_string(sizeof(T) * 8));
      }
      out = static_cast<T>(n);
    }
    return Ok();
  } else if constexpr (ReadableRecord<T>) {
    return ReadRecord(v, [&out](json::ObjectReader& r) { ReadJson(r, out); });
  } else {
    static_assert(sizeof(T) == 0, "unsupported parameter type of a bound method");
  }
}

inline void WriteValue(json::Writer& w, const std::string& v) { w.String(v); }
inline void WriteValue(json::Writer& w, std::string_view v) { w.String(v); }
inline void WriteValue(json::Writer& w, const char* v) { w.String(v); }
inline void WriteValue(json::Writer& w, bool v) { w.Bool(v); }
inline void WriteValue(json::Writer& w, double v) { w.Double(v); }
void WriteValue(json::Writer& w, const RawJSON& v);
// Declared ahead of the list and optional forms, which call it for their items.
template <WritableRecord T>
void WriteValue(json::Writer& w, const T& v);
template <class T>
requires(std::is_integral_v<T> && !std::same_as<T, bool>) void WriteValue(json::Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(v);
  } else {
    w.Uint(v);
  }
}
template <class T>
void WriteValue(json::Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& item : v) WriteValue(w, item);
  w.EndArray();
}
template <class T>
void WriteValue(json::Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.Null();
  } else {
    WriteValue(w, *v);
  }
}
template <WritableRecord T>
void WriteValue(json::Writer& w, const T& v) {
  WriteJson(w, v);
}

// The answer's JSON text, or the reason it could not be written.
template <class T>
Result<std::string> Encode(const T& value) {
  json::Writer w;
  WriteValue(w, value);
  return w.Finish();
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};

CallResult EncodeFailure(std::string_view method, const Error& err);
CallResult ArityRejection(std::string_view method, size_t want, size_t got);
CallResult ArgumentRejection(std::string_view method, size_t index, const Error& err);

template <class R>
CallResult Answer(std::string_view method, R&& r) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) return CallResult::Reject(r.error().Message());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return CallResult::Resolve("null");
    } else {
      return Answer(method, std::move(*r));
    }
  } else {
    auto text = Encode(r);
    if (!text) return EncodeFailure(method, text.error());
    return CallResult::Resolve(std::move(*text));
  }
}

template <class F>
CallResult Invoke(const F& fn, std::string_view method, const nlohmann::json& args) {
  using Sig = Signature<std::decay_t<F>>;
  using Args = typename Sig::Args;
  constexpr size_t kArity = std::tuple_size_v<Args>;
  if (Size(args) != kArity) return ArityRejection(method, kArity, Size(args));
  Args values{};
  std::optional<CallResult> rejected;
  auto read_one = [&]<size_t I>() {
    if (rejected) return;
    if (auto st = ReadValue(At(args, I), std::get<I>(values)); !st) {
      rejected = ArgumentRejection(method, I + 1, st.error());
    }
  };
  [&]<size_t... I>(std::index_sequence<I...>) {
    (read_one.template operator()<I>(), ...);
  }(std::make_index_sequence<kArity>{});
  if (rejected) return *rejected;
  if constexpr (std::is_void_v<typename Sig::Return>) {
    std::apply(fn, std::move(values));
    return CallResult::Resolve("null");
  } else {
    return Answer(method, std::apply(fn, std::move(values)));
  }
}

}  // namespace bindings_internal

// Thread safety: Bind before the shell runs, one thread at a time; from then on the table is
// constant and Call may run on any number of threads at once (the methods themselves must be
// thread-safe).
class Bindings {
 public:
  // REQUIRES: name is a letter or "_" followed by letters, digits and "_" (it travels in a URL
  // path), and not bound yet. A broken contract aborts.
  template <class F>
  Bindings& Bind(std::string name, F fn) {
    std::string method = name;
    Add(std::move(name), [fn = std::move(fn), method](const nlohmann::json& args) {
      return bindings_internal::Invoke(fn, method, args);
    });
    return *this;
  }

  // Runs the method with the arguments (a JSON array) on this thread.
  CallResult Call(std::string_view method, std::string_view args_json) const;
  CallResult Call(std::string_view method, const nlohmann::json& args) const;

  bool Has(std::string_view method) const;
  std::vector<std::string> Names() const;

 private:
  using Invoker = std::function<CallResult(const nlohmann::json& args)>;
  void Add(std::string name, Invoker invoker);

  std::map<std::string, Invoker, std::less<>> methods_;
};

}  // namespace orvello::desktop::shell
