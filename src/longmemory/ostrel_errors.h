// The three classes of every failure of the Ostrel client. Callers branch on the class with
// Is(err, ErrOstrelAuth) and never on texts; a classed error reads "<class text>: <detail>".
#pragma once

#include <string_view>

#include "base/error.h"

namespace orvello::longmemory {

// The service refused the credentials (401 or 403).
inline constexpr Sentinel ErrOstrelAuth{"ostrel authentication failed"};
// Transient: transport failures (deadlines and cancellation included), server errors, a body
// that could not be read, rate limits.
inline constexpr Sentinel ErrOstrelRetryable{"ostrel request failed and can be retried"};
// Retrying cannot help: a bad endpoint, token file or request, another refusal, an answer that
// does not decode.
inline constexpr Sentinel ErrOstrelMisconfigured{"ostrel memory backend is misconfigured"};

// "<class text>: <detail>", of that class.
inline Error OstrelError(const Sentinel& cls, std::string_view detail) {
  return WrapText(Error(cls), std::string(cls.text) + ": " + std::string(detail));
}

}  // namespace orvello::longmemory
