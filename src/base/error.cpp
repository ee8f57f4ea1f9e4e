/*
 * Builds Error representations: each constructor and each wrap allocates one immutable Rep, and
 * the two Is overloads walk the Cause chain, matching a sentinel by address or an error by shared
 * Rep or by identity.
 */
#include "base/error.h"

namespace orvello {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr, nullptr})) {}

Error::Error(const Sentinel& sentinel)
    : rep_(std::make_shared<const Rep>(Rep{std::string(sentinel.text), nullptr, nullptr, &sentinel})) {}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  // This level holds a detail already, so the result is a new layer with the same text whose cause
  // is this error; As then meets the new detail first and the old one next.
  if (rep_->detail != nullptr) {
    return Error(std::make_shared<const Rep>(
        Rep{rep_->message, std::make_shared<const Error>(*this), std::move(detail), nullptr}));
  }
  // No detail yet: the fields are copied with the detail filled in, so no layer is added and the
  // identity stays.
  return Error(std::make_shared<const Rep>(
      Rep{rep_->message, rep_->cause, std::move(detail), rep_->identity}));
}

Error Wrap(const Error& cause, std::string_view action) {
  std::string text;
  // The 2 is the ": " separator.
  text.reserve(action.size() + 2 + cause.Message().size());
  text.append(action).append(": ").append(cause.Message());
  return WrapText(cause, std::move(text));
}

Error WrapText(const Error& cause, std::string text) {
  return Error(std::make_shared<const Error::Rep>(
      Error::Rep{std::move(text), std::make_shared<const Error>(cause), nullptr, nullptr}));
}

bool Is(const Error& err, const Sentinel& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Identity is compared by the sentinel's address, so an Error built from a string with the
    // same text never matches.
    if (e->Identity() == &target) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
    // Two Errors built separately from one sentinel have different Reps, but they still match here
    // through their shared identity.
    if (target.Identity() != nullptr && e->Identity() == target.Identity()) return true;
  }
  return false;
}

}  // namespace orvello
