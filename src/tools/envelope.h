// The result envelope: the JSON text every tool answers.
//
//   {"ok", "summary", "data"?, "error"? {"code", "message", "recoverable", "details"?},
//    "truncated", "diagnostics"?}
//
// indented by two spaces, without a final line break. Should the envelope have no JSON form
// (a NaN or infinite number in its data or details), the answer is one compact line instead:
// a failure with the code "tool.result_marshal_failed" and the serialiser's error as message.
//
// This header brings in nlohmann/json.hpp; include it from tool implementations only.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvello::tools {

// The "data" member. Either a JSON value, whose objects are written with their keys in
// ascending byte order at every level (the form tools build their data in), or the JSON text
// of a record, written with its members in the record's own order.
class Data {
 public:
  // JSON null stands for "no data".
  Data(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Data(std::nullptr_t) {}                                   // NOLINT(google-explicit-constructor)

  // From json::Encode of a record; an encoding error makes the envelope unserialisable.
  static Data Record(Result<std::string> encoded);

  bool IsAbsent() const { return !record_ && value_.is_null(); }
  // True when the data is an object whose member "truncated" is the boolean true.
  bool Truncated() const;

  const nlohmann::json& value() const { return value_; }
  const std::optional<Result<std::string>>& record() const { return record_; }

 private:
  Data() = default;
  nlohmann::json value_;
  std::optional<Result<std::string>> record_;
};

struct ResultError {
  std::string code;  // dotted lower case: "tool.invalid_args", "path.not_found"
  std::string message;
  bool recoverable = false;
  nlohmann::json details;  // a string-keyed object; left out when null or empty
};

struct ResultEnvelope {
  bool ok = false;
  std::string summary;  // written also when empty
  std::optional<Data> data;
  std::optional<ResultError> error;
  bool truncated = false;
  std::vector<nlohmann::json> diagnostics;  // left out when empty
};

// ok, no error, truncated false.
std::string Success(std::string_view summary, const Data& data = Data(nullptr));
std::string SuccessTruncated(std::string_view summary, const Data& data, bool truncated);
// ok false, no data, truncated false.
std::string Failure(std::string_view summary, std::string_view code, std::string_view message,
                    bool recoverable, const nlohmann::json& details = nullptr);
// As Failure, with the data; truncated exactly when the data is an object whose member
// "truncated" is the boolean true.
std::string FailureWithData(std::string_view summary, std::string_view code,
                            std::string_view message, bool recoverable, const Data& data,
                            const nlohmann::json& details = nullptr);

namespace internal {
// The serialiser behind the builders.
std::string MarshalEnvelope(const ResultEnvelope& envelope);
}  // namespace internal

}  // namespace orvello::tools
