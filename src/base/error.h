// Errors are values. An Error carries its full text ("action: cause"), the cause it wraps,
// an optional sentinel identity (checked with Is) and an optional typed detail (found with
// As<T>, e.g. a diagnostic record or an API error record). Errors are immutable and cheap to
// copy: copies share one representation.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvello {

// A fixed, comparable error identity, usable as a constant:
//   inline constexpr Sentinel kSessionBusy{"session is busy"};
//   if (Is(err, kSessionBusy)) ...
struct Sentinel {
  std::string_view text;
};

inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};
inline constexpr Sentinel kEndOfStream{"EOF"};
inline constexpr Sentinel kClosed{"channel closed"};

// Typed information attached to an error. Derive from it and attach with WithDetail.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message);
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): sentinels convert

  const std::string& Message() const { return rep_->message; }

  // The wrapped cause; nullptr when this error wraps nothing.
  const Error* Cause() const { return rep_->cause.get(); }
  // The detail attached at this level (not searched through the causes).
  const ErrorDetail* Detail() const { return rep_->detail.get(); }
  const Sentinel* Identity() const { return rep_->identity; }

  // This error with `detail` attached at its own level: same text, cause and identity, no
  // layer added, so a walk of Cause() meets exactly the wraps that were made. An error that
  // carries a detail already keeps it; the new one then goes on a layer of its own with the
  // same text, so that neither is lost.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  // Two Error values are the same error when they share one representation.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  friend Error WrapText(const Error& cause, std::string text);
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
    const Sentinel* identity = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// "action: cause" with the cause reachable (Go's fmt.Errorf("action: %w", cause)).
Error Wrap(const Error& cause, std::string_view action);
// An error whose whole text is `text` and whose cause is `cause` (for texts where the cause
// does not stand at the end, or where the caller composed the text already).
Error WrapText(const Error& cause, std::string text);

// True when err or any of its causes is the sentinel / the same error as target.
bool Is(const Error& err, const Sentinel& target);
bool Is(const Error& err, const Error& target);

// The first detail of type T along the chain of causes, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const auto* d = dynamic_cast<const T*>(e->Detail())) return d;
  }
  return nullptr;
}

// A value or the error that stopped it. Returned results may not be ignored: handle them, or
// discard one with (void) and the reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}        // NOLINT
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}  // NOLINT
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) {
  return std::unexpected<Error>(Error(std::string(message)));
}
inline std::unexpected<Error> Fail(const Sentinel& sentinel) {
  return std::unexpected<Error>(Error(sentinel));
}

inline Status Ok() { return {}; }

}  // namespace orvello
