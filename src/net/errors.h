// Typed details of transport failures, for callers that decide about retries.
//
// A failed exchange reads `<Op> "<redacted url>": <cause>` (Op is the method as "Get",
// "Post", ...) and carries a URLError detail; its cause carries a NetError detail when the
// failure came from the network rather than from a policy or the caller's context, so
// Is(err, kCanceled) and Is(err, kDeadlineExceeded) see through the wrapper.
#pragma once

#include <string>

#include "base/error.h"

namespace orvello::net {

struct NetError : ErrorDetail {
  enum class Kind {
    kResolve,        // name resolution
    kConnect,        // connecting (the proxy included)
    kTLS,            // TLS handshake or certificate
    kSend,           // writing the request
    kRecv,           // reading the response
    kTimeout,        // a time-out of the client (connect, response headers, whole exchange)
    kUnexpectedEOF,  // the connection ended before the body was complete
    kProtocol,       // a malformed response
    kTooLarge,       // the response body passed the caller's cap
    kOther,
  };
  Kind kind = Kind::kOther;
  int sys_errno = 0;  // the system error number behind it, when known (ECONNRESET, ...)
  int curl_code = 0;

  bool Timeout() const { return kind == Kind::kTimeout; }
};

// The exchange that failed.
struct URLError : ErrorDetail {
  std::string op;   // "Get", "Post", ...
  std::string url;  // redacted: no user information, query or fragment
};

// `err` with a NetError detail attached (the text stays the same).
Error WithNetDetail(const Error& err, NetError::Kind kind, int sys_errno = 0, int curl_code = 0);

// The NetError of an error chain, or nullptr.
inline const NetError* AsNetError(const Error& err) { return As<NetError>(err); }

}  // namespace orvello::net
