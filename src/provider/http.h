// The HTTP client that model adapters share: dialling through the endpoint policy, the
// connection and header time-outs of the model settings, the proxy from the environment, and
// the product headers every model request carries.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "net/client.h"
#include "net/headers.h"

namespace orvello::provider {

// Time-outs of 0 or less take the defaults: dial 10 s, TLS handshake 10 s, response headers
// 60 s, expect-continue 1 s. There is no whole-request time-out; the caller's context bounds
// a request.
struct HTTPSettings {
  Duration dial_timeout{0};
  Duration tls_handshake_timeout{0};
  Duration response_header_timeout{0};
  Duration expect_continue_timeout{0};
  // Whether local addresses (loopback, private, link-local, ...) may be dialled.
  bool allow_local_endpoints = false;
};

Duration DurationOrDefault(Duration value, Duration fallback);

// A client that dials only what the endpoint policy allows. It never follows redirects on
// its own (requests default to no redirects), so a bearer key never reaches another origin.
std::shared_ptr<net::Client> NewHTTPClient(const HTTPSettings& settings);

// X-Orvello-App (the trimmed app name, "orvello" when blank), then X-Orvello-Version and
// X-Orvello-Distribution when not blank.
net::Headers ProductHeaders(std::string_view app_name, std::string_view version,
                            std::string_view distribution);

// The standard reason phrase of an HTTP status ("Too Many Requests" for 429); "" for a status
// without one.
std::string_view StatusText(int status);

// Keys shorter than this are not hidden: the placeholder keys given to local servers ("k",
// "none") are no secrets, and hiding them would mangle every word that contains them.
inline constexpr size_t kMinRedactedKeyBytes = 8;

// text with every occurrence of key replaced by "[redacted]": an endpoint that echoes the
// key in an error message must not put it into our errors. The search goes on after each
// replacement, so a key that occurs in "[redacted]" itself is replaced once. Keys shorter
// than kMinRedactedKeyBytes leave the text as it is. Every place that hides a key uses this.
std::string RedactKey(std::string text, std::string_view key);

}  // namespace orvello::provider
