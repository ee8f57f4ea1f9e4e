// URLs parsed by libcurl's own parser. The same parsed handle is handed to the transfer, so
// the host that a policy checked is exactly the host that is dialled (libcurl normalises,
// for example, "0x7f.1" and "2130706433" to "127.0.0.1" when parsing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct Curl_URL CURLU;

namespace orvello::net {

class URL {
 public:
  URL() = default;  // the empty URL; String() is ""
  URL(const URL& other);
  URL& operator=(const URL& other);
  URL(URL&& other) noexcept;
  URL& operator=(URL&& other) noexcept;
  ~URL();

  // Parses an absolute URL of any scheme. Errors read `parse "<text>": <reason>`, with the
  // text redacted as RedactURLText does.
  static Result<URL> Parse(std::string_view text);

  bool Empty() const { return handle_ == nullptr; }

  // The whole URL in normalised form.
  std::string String() const;
  // Lower-cased by the parser.
  std::string Scheme() const;
  // The host name without brackets and without IPv6 zone; internationalised names in
  // their ASCII (punycode) form where that conversion works.
  std::string Host() const;
  // The port written in the URL, if any.
  std::optional<int> ExplicitPort() const;
  // The written port, else the scheme's default (80 for http, 443 for https, 0 unknown).
  int Port() const;
  std::string Path() const;
  std::string Query() const;  // without "?"; "" when absent
  // True when the URL carries user information (a user name, possibly empty, or a password).
  bool HasUserInfo() const;
  // "scheme://host[:port]" with the port only when written.
  std::string Origin() const;
  // For messages: scheme, host, port and path; never user information, query or fragment.
  std::string Redacted() const;

  // `ref` resolved against this URL (a Location header, for example).
  Result<URL> Resolve(std::string_view ref) const;

  // The libcurl handle (owned by this URL), for CURLOPT_CURLU.
  CURLU* Handle() const { return handle_; }

 private:
  explicit URL(CURLU* handle) : handle_(handle) {}
  std::string Part(int part, unsigned flags = 0) const;
  CURLU* handle_ = nullptr;
};

// For messages about a URL text that may not parse: user information is replaced by "***"
// and query and fragment are dropped.
std::string RedactURLText(std::string_view text);

// A text escaped for use as one query component: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);

}  // namespace orvello::net
